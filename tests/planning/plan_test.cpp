// Plan lines are read on other hosts, by other runs, maybe much later: what
// one run writes must come back exactly, and the shards must split the
// items so that every item runs in exactly one of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planning/plan.h"

namespace kelvaro {
namespace {

// Sets every convert field to a non-default value, so any field the line format drops or misreads
// shows up as a mismatch. Kind, Result, Pieces, PieceStartsUs and Sound keep their defaults here.
TPlanItem FullItem() {
  TPlanItem item;
  item.Item = 41;
  // The name holds a quote, a backslash, a tab, a control byte and non-ASCII characters, and each
  // must survive the round trip.
  item.Source = "/music/Artist/Album/01 \"Intro\" \\ \t\x01 é 曲.flac";
  item.Output = "/out/Artist/Album/01 Intro (MP3 MPEG Layer-3).mp3";
  item.Profile = "MP3 MPEG Layer-3 (*.mp3)";
  item.Choices.AudioChannels = 2;
  item.Choices.AudioSampleRateHz = 44100;
  item.Choices.AudioBitrateBps = 192000;
  item.Choices.VideoBitrateBps = 768000;
  item.Choices.FrameWidth = 640;
  item.Choices.FrameHeight = 360;
  item.Choices.FrameAspectRatio = "16:9";
  item.Choices.FrameRate = "25";
  item.OutputOptions = {"t=30", "title=a \"b\""};
  item.InputOptions = {"ss=1"};
  // 123456789012 is above 2^32 (4294967296), so a count cut to 32 bits would fail the comparison.
  item.SourceBytes = 123456789012;
  item.DurationMs = 3723000;
  return item;
}

// Compares field by field, so a failure names the field that did not come back.
void ExpectSame(const TPlanItem &a, const TPlanItem &b) {
  EXPECT_EQ(a.Item, b.Item);
  EXPECT_EQ(a.Kind, b.Kind);
  EXPECT_EQ(a.Source, b.Source);
  EXPECT_EQ(a.Output, b.Output);
  EXPECT_EQ(a.Profile, b.Profile);
  EXPECT_EQ(a.Choices.AudioChannels, b.Choices.AudioChannels);
  EXPECT_EQ(a.Choices.AudioSampleRateHz, b.Choices.AudioSampleRateHz);
  EXPECT_EQ(a.Choices.AudioBitrateBps, b.Choices.AudioBitrateBps);
  EXPECT_EQ(a.Choices.VideoBitrateBps, b.Choices.VideoBitrateBps);
  EXPECT_EQ(a.Choices.FrameWidth, b.Choices.FrameWidth);
  EXPECT_EQ(a.Choices.FrameHeight, b.Choices.FrameHeight);
  EXPECT_EQ(a.Choices.FrameAspectRatio, b.Choices.FrameAspectRatio);
  EXPECT_EQ(a.Choices.FrameRate, b.Choices.FrameRate);
  EXPECT_EQ(a.OutputOptions, b.OutputOptions);
  EXPECT_EQ(a.InputOptions, b.InputOptions);
  EXPECT_EQ(a.SourceBytes, b.SourceBytes);
  EXPECT_EQ(a.DurationMs, b.DurationMs);
  EXPECT_EQ(a.Result, b.Result);
  EXPECT_EQ(a.Pieces, b.Pieces);
  EXPECT_EQ(a.PieceStartsUs, b.PieceStartsUs);
  EXPECT_EQ(a.Sound, b.Sound);
}

TEST(PlanLine, WhatIsWrittenComesBackExactly) {
  TPlanItem bare;
  bare.Source = "a.ogg";
  bare.Output = "a (MP3 MPEG Layer-3).mp3";
  bare.Profile = "MP3 MPEG Layer-3 (*.mp3)";
  TPlanItem notUtf8 = bare;
  // These bytes are not valid UTF-8, and they must still come back byte for byte.
  notUtf8.Source = std::string("caf\xe9 \xff.ogg");  // a Latin-1 name on a UTF-8 system
  TPlanItem join = FullItem();
  join.Kind = kPlanJoin;
  join.Pieces = {"/out/.a.mkv.pieces/piece-0000.mkv", "/out/.a.mkv.pieces/piece-0001.mkv"};
  join.PieceStartsUs = {0, 10000000};
  join.Sound = "/out/.a.mkv.pieces/sound.mka";
  TPlanItem piece = FullItem();
  piece.Kind = kPlanPiece;
  piece.Result = "/out/a.mkv";
  // Covers a full item, a minimal one, a non-UTF-8 name, a join and a piece.
  for (const TPlanItem &item : {FullItem(), bare, notUtf8, join, piece}) {
    const std::string line = FormatPlanLine(item);
    // The plan holds one item per line, so no written line may contain a newline.
    EXPECT_EQ(line.find('\n'), std::string::npos) << "one line per item";
    TPlanItem back;
    std::string error;
    ASSERT_TRUE(ParsePlanLine(line, back, error)) << error << "\n" << line;
    ExpectSame(item, back);
  }
}

TEST(PlanLine, ReadsEscapesAndIgnoresMembersItDoesNotKnow) {
  TPlanItem item;
  std::string error;
  ASSERT_TRUE(ParsePlanLine(R"({"source":"a\u00e9\ud83c\udfb5\/b","item":3,"future":"x","output":"o","profile":"p"})",
                            item, error))
      << error;
  // é becomes the two bytes C3 A9, and the surrogate pair becomes a single four-byte UTF-8
  // sequence.
  EXPECT_EQ(item.Source, "a\xc3\xa9\xf0\x9f\x8e\xb5/b");
  EXPECT_EQ(item.Item, 3);
  // When a line has no "kind" member, the kind defaults to "convert".
  EXPECT_EQ(item.Kind, "convert");
}

// Each bad line must fail with a non-empty error. The last one is a join that lists pieces but
// gives no piece start times.
TEST(PlanLine, RefusesLinesThatAreNoPlanItem) {
  const char *const lines[] = {
      "",
      "not json",
      R"({"item":1,"source":"a","output":"o"})",                  // no profile
      R"({"source":"a","output":"o","profile":"p"})",             // no item number
      R"({"item":-1,"source":"a","output":"o","profile":"p"})",   // negative item
      R"({"item":1,"source":2,"output":"o","profile":"p"})",      // source not a string
      R"({"item":1,"source":"a","output":"o","profile":"p"} x)",  // text after the object
      R"({"item":1,"source":"a\q","output":"o","profile":"p"})",  // unknown escape
      R"({"item":1,"source":"a","output":"o","profile":"p")",     // not closed
      R"({"item":1,"kind":"join","source":"a","output":"o","profile":"p","pieces":["x"]})",  // no start
  };
  for (const char *line : lines) {
    TPlanItem item;
    std::string error;
    EXPECT_FALSE(ParsePlanLine(line, item, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

// For 1 to 7 shards and items 0 to 59, InShard must be true for exactly one shard index.
TEST(PlanShards, EveryItemFallsInExactlyOneShard) {
  for (int64_t count = 1; count <= 7; ++count) {
    for (int64_t item = 0; item < 60; ++item) {
      int hits = 0;
      for (int64_t index = 0; index < count; ++index) hits += InShard(item, TShard{index, count}) ? 1 : 0;
      EXPECT_EQ(hits, 1) << "item " << item << " of " << count << " shards";
    }
  }
}

// A shard is "index/count" with 0 ≤ index < count and nothing after it. A range is "first-last" or
// a single number, with first ≤ last and no negative numbers.
TEST(PlanShards, ShardAndRangeTextsAreChecked) {
  struct Case {
    const char *text;
    bool ok;
    int64_t index, count;
  };
  const Case shards[] = {{"0/1", true, 0, 1}, {"3/4", true, 3, 4}, {"4/4", false, 0, 0}, {"-1/4", false, 0, 0},
                         {"1/0", false, 0, 0}, {"1", false, 0, 0},  {"a/b", false, 0, 0}, {"1/4x", false, 0, 0}};
  for (const Case &c : shards) {
    TShard shard;
    std::string error;
    // The parsed index and count are compared only for texts that must succeed.
    EXPECT_EQ(ParseShard(c.text, shard, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(shard.Index, c.index);
      EXPECT_EQ(shard.Count, c.count);
    }
  }
  struct Range {
    const char *text;
    bool ok;
    int64_t first, last;
  };
  const Range ranges[] = {{"0-9", true, 0, 9}, {"5", true, 5, 5},    {"9-0", false, 0, 0},
                          {"-3", false, 0, 0}, {"1-", false, 0, 0}, {"x", false, 0, 0}};
  for (const Range &r : ranges) {
    int64_t first = -1, last = -1;
    std::string error;
    EXPECT_EQ(ParseItemRange(r.text, first, last, error), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(first, r.first);
      EXPECT_EQ(last, r.last);
    }
  }
}

}  // namespace
}  // namespace kelvaro
