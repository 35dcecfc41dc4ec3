// A plan is made once and run in slices, anywhere, any number of times:
// the names it decides must be stable and clash-free, the slices must cover
// it, and running a slice again must convert nothing twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "planning/plan.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

// Each test gets a fresh temporary folder holding five one-second Ogg tones in the subfolders a, b
// and c. sources_ keeps their paths in creation order, which is also the order MakePlan passes
// them and the order plan items are numbered.
class PlanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tm::EnsureLibraries();
    tm::ToneSpec spec = tm::OggTone();
    spec.seconds = 1.0;
    // Two sources share a name: their results must not share one.
    for (const char *name : {"a/intro.ogg", "b/intro.ogg", "b/outro.ogg", "c/song.ogg", "c/song two.ogg"}) {
      // The subfolder must exist before WriteTone writes into it; "c/song two.ogg" also puts a
      // space into one name.
      fs::create_directories((dir_.Path() / name).parent_path());
      sources_.push_back(tm::WriteTone(dir_.Path() / name, spec));
    }
  }

  // Writes the plan to a file and returns its items.
  std::vector<TPlanItem> MakePlan(const fs::path &planFile) {
    // With --plan the converter prints one plan line per source instead of converting. The sources
    // follow the options, so item i stands for sources_[i].
    std::vector<std::string> arguments = {"--plan", "--output", (dir_.Path() / "out").string()};
    arguments.insert(arguments.end(), sources_.begin(), sources_.end());
    const RunResult plan = RunConverter(arguments, false);
    EXPECT_EQ(plan.status, 0) << plan.output;
    // The plan text is saved as printed, so later --run-plan calls read exactly the lines parsed
    // here.
    std::ofstream(planFile) << plan.output;
    std::vector<TPlanItem> items;
    std::istringstream lines(plan.output);
    for (std::string line; std::getline(lines, line);) {
      TPlanItem item;
      std::string error;
      // The check does not stop the loop, so a line that fails to parse still adds an item and the
      // count stays equal to the number of lines.
      EXPECT_TRUE(ParsePlanLine(line, item, error)) << error << ": " << line;
      items.push_back(item);
    }
    return items;
  }

  tm::TempDir dir_;
  std::vector<std::string> sources_;
};

TEST_F(PlanRun, ThePlanNamesEveryResultOnceAndTheSameEachTime) {
  const std::vector<TPlanItem> items = MakePlan(dir_.Path() / "plan.jsonl");
  // Five sources give five items, numbered 0 to 4 in command-line order.
  ASSERT_EQ(items.size(), sources_.size());
  std::set<std::string> outputs;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Item, static_cast<int64_t>(i));
    EXPECT_EQ(items[i].Source, sources_[i]);
    // set::insert reports false for a repeated path, which catches the two intro.ogg sources being
    // given the same result.
    EXPECT_TRUE(outputs.insert(items[i].Output).second) << items[i].Output << " planned twice";
    // The tones last one second, so the planned duration must be 1000 ms, give or take 50.
    EXPECT_NEAR(items[i].DurationMs, 1000, 50);
    EXPECT_EQ(items[i].SourceBytes, static_cast<int64_t>(fs::file_size(items[i].Source)));
  }
  // items[1] is b/intro.ogg, the second source named intro. Given file by file, its result takes a
  // " [1]" marker before the extension.
  EXPECT_EQ(fs::path(items[1].Output).filename(), "intro (MP3 MPEG Layer-3 [1]).mp3");
  EXPECT_FALSE(fs::exists(items[0].Output)) << "planning converts nothing";
  // A second plan from the same sources must name every result the same way, so plans made at
  // different times agree.
  const std::vector<TPlanItem> again = MakePlan(dir_.Path() / "plan2.jsonl");
  ASSERT_EQ(again.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(again[i].Output, items[i].Output);
}

TEST_F(PlanRun, AFolderIsPlannedThroughItsTreeAndMirroredBelowTheOutput) {
  const fs::path out = dir_.Path() / "out";
  // Here the folder itself is the source, so the plan walks its tree instead of taking a list of
  // files.
  const RunResult plan = RunConverter({"--plan", "--output", out.string(), dir_.Path().string()}, false);
  ASSERT_EQ(plan.status, 0) << plan.output;
  std::set<std::string> outputs;
  std::istringstream lines(plan.output);
  for (std::string line; std::getline(lines, line);) {
    TPlanItem item;
    std::string error;
    ASSERT_TRUE(ParsePlanLine(line, item, error)) << error;
    // fs::relative strips the output root, so out/b/intro (...).mp3 is compared as b/intro
    // (...).mp3. Mirroring the subfolders keeps the two intros apart without a marker.
    outputs.insert(fs::relative(item.Output, out).string());
  }
  const std::set<std::string> expected = {"a/intro (MP3 MPEG Layer-3).mp3", "b/intro (MP3 MPEG Layer-3).mp3",
                                          "b/outro (MP3 MPEG Layer-3).mp3", "c/song (MP3 MPEG Layer-3).mp3",
                                          "c/song two (MP3 MPEG Layer-3).mp3"};
  EXPECT_EQ(outputs, expected);
}

TEST_F(PlanRun, ShardsConvertEachItemOnceAndARunAgainConvertsNothing) {
  const fs::path planFile = dir_.Path() / "plan.jsonl";
  const std::vector<TPlanItem> items = MakePlan(planFile);
  ASSERT_EQ(items.size(), 5u);
  // Judging by the check below, shard 0/2 takes the even items 0, 2 and 4, three of the five.
  // --json-summary adds a line for each item.
  const RunResult first = RunConverter({"--run-plan", planFile.string(), "--shard", "0/2", "--json-summary"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(Says(first, "3 converted, 0 up to date, 0 failed, 0 stopped")) << first.output;
  EXPECT_TRUE(Says(first, R"({"item":2,"status":"converted")")) << first.output;
  for (const TPlanItem &item : items) EXPECT_EQ(fs::exists(item.Output), item.Item % 2 == 0) << item.Output;

  // Shard 1/2 takes the odd items 1 and 3, so the two shards together cover all five.
  const RunResult rest = RunConverter({"--run-plan", planFile.string(), "--shard", "1/2"});
  ASSERT_EQ(rest.status, 0) << rest.output;
  EXPECT_TRUE(Says(rest, "2 converted, 0 up to date")) << rest.output;
  for (const TPlanItem &item : items) {
    const tm::MediaFacts facts = tm::DecodeFile(item.Output);
    // Each result must decode to about one second of sound, within 0.06 s.
    EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 1.0, 0.06) << item.Output;
  }
  // This counts every regular file under out, including any stray or duplicate ones. Exactly five
  // therefore means nothing extra was written.
  const auto countFiles = [&] {
    size_t count = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir_.Path() / "out")) count += entry.is_regular_file();
    return count;
  };
  ASSERT_EQ(countFiles(), 5u);

  // --items 1-3 is inclusive, giving three items. They all exist already, so each must be reported
  // up to date rather than converted again.
  const RunResult again = RunConverter({"--run-plan", planFile.string(), "--items", "1-3", "--json-summary"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(Says(again, "0 converted, 3 up to date, 0 failed, 0 stopped")) << again.output;
  EXPECT_TRUE(Says(again, R"({"item":3,"status":"up to date")")) << again.output;
  EXPECT_EQ(countFiles(), 5u) << "nothing converted twice under another name";
}

TEST_F(PlanRun, AMissingSourceFailsItsItemAndABadPlanIsAUsageError) {
  const fs::path planFile = dir_.Path() / "plan.jsonl";
  const std::vector<TPlanItem> items = MakePlan(planFile);
  // Removing the last source, c/song two.ogg, makes item 4 fail while item 3 in the same run still
  // converts. One failed item gives status 1.
  fs::remove(items[4].Source);
  const RunResult run = RunConverter({"--run-plan", planFile.string(), "--items", "3-4"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Says(run, "1 converted, 0 up to date, 1 failed, 0 stopped")) << run.output;
  EXPECT_TRUE(fs::exists(items[3].Output));

  std::ofstream(dir_.Path() / "bad.jsonl") << FormatPlanLine(items[0]) << "\n{\"item\":1}\n";
  const RunResult bad = RunConverter({"--run-plan", (dir_.Path() / "bad.jsonl").string()});
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_TRUE(Says(bad, "bad.jsonl:2:")) << bad.output;
  // Choosing a shard and an item range together is also refused as a usage error.
  const RunResult both = RunConverter({"--run-plan", planFile.string(), "--shard", "0/2", "--items", "1-2"});
  EXPECT_EQ(both.status, 2) << both.output;
}

// A long video spread over machines: pieces cut at key frames, converted
// by two processes at once, joined without encoding again.
TEST_F(PlanRun, ASplitVideoJoinsIntoEveryPictureInItsPlaceWithItsSound) {
  tm::VideoSpec spec = tm::Mp4Video();
  spec.seconds = 6.0;
  const std::string clip = tm::WriteVideo(dir_.Path() / "clip.mp4", spec);
  const fs::path out = dir_.Path() / "split";
  const fs::path planFile = dir_.Path() / "split.jsonl";
  const RunResult plan =
      RunConverter({"--plan", "--split-video", "2", "--format", "mkv", "--option", "b=0", "--option", "crf=30",
                    "--output", out.string(), clip},
                   false);
  ASSERT_EQ(plan.status, 0) << plan.output;
  std::ofstream(planFile) << plan.output;
  std::vector<TPlanItem> items;
  std::istringstream lines(plan.output);
  for (std::string line; std::getline(lines, line);) {
    std::string error;
    // emplace_back returns a reference to the new item, which ParsePlanLine fills in place.
    ASSERT_TRUE(ParsePlanLine(line, items.emplace_back(), error)) << error;
  }
  // The order is the pieces first, then the sound item second to last, then the join last.
  ASSERT_GE(items.size(), 4u) << plan.output;  // at least two pieces, the sound, the join
  EXPECT_EQ(items.back().Kind, kPlanJoin);
  EXPECT_EQ(items[items.size() - 2].Kind, kPlanSound);
  const std::string result = items.back().Output;

  // Two hosts' worth of processes at once; the join may find its parts
  // still missing and wait for the next run.
  RunResult shards[2];
  // The thread runs shard 1 while this thread runs shard 0 on the same plan and output folder.
  // Each writes only its own slot of shards, and join() makes shards[1] safe to read afterwards.
  std::thread other([&] { shards[1] = RunConverter({"--run-plan", planFile.string(), "--shard", "1/2"}); });
  shards[0] = RunConverter({"--run-plan", planFile.string(), "--shard", "0/2"});
  other.join();
  for (const RunResult &shard : shards)
    EXPECT_TRUE(shard.status == 0 || Says(shard, "waiting for their parts")) << shard.output;
  // A plain run of the whole plan then finishes whatever is left, the join included.
  const RunResult rest = RunConverter({"--run-plan", planFile.string()});
  ASSERT_EQ(rest.status, 0) << rest.output;
  ASSERT_TRUE(fs::exists(result)) << rest.output;
  for (const auto &entry : fs::directory_iterator(out))
    EXPECT_EQ(entry.path().filename().string()[0] != '.', true) << "left behind: " << entry.path();

  tm::DecodeOptions pictures;
  pictures.keepPictures = true;
  pictures.keepLuma = true;
  const tm::MediaFacts source = tm::DecodeFile(clip, pictures);
  const tm::MediaFacts joined = tm::DecodeFile(result, pictures);
  const tm::StreamFacts &sourceVideo = source.First(AVMEDIA_TYPE_VIDEO);
  const tm::StreamFacts &video = joined.First(AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(video.decodeErrors, 0);
  // Equal decoded frame counts mean no picture was lost or repeated at a seam.
  ASSERT_EQ(video.decodedFrames, sourceVideo.decodedFrames) << "every picture once";
  ASSERT_EQ(video.pictures.size(), sourceVideo.pictures.size());
  // For example, at 30 pictures a second this is about 33 ms, so neighbouring pictures must be 17
  // to 50 ms apart.
  const double frame = 1.0 / spec.fps;
  for (size_t i = 0; i < video.pictures.size(); ++i) {
    // Each picture in its place: the moving bar makes every picture's mean
    // brightness its own, and a seam would show as a jump in time.
    EXPECT_NEAR(video.pictures[i].meanLuma, sourceVideo.pictures[i].meanLuma, 2.0) << "picture " << i;
    if (i > 0) {
      EXPECT_NEAR(video.pictures[i].seconds - video.pictures[i - 1].seconds, frame, frame / 2) << i;
    }
  }
  // No visible seam: at constant quality the pictures that open a piece
  // are as close to the source as the file's pictures on average. Single
  // pictures differ by several dB with their place in the source's own
  // groups of pictures, so the three that open each piece are taken
  // together.
  double sum = 0;
  std::vector<double> psnr;
  for (size_t i = 0; i < video.pictures.size(); ++i) {
    psnr.push_back(tm::LumaPsnr(video.pictures[i], sourceVideo.pictures[i]));
    sum += psnr.back();
  }
  const double mean = sum / static_cast<double>(psnr.size());
  const TPlanItem &join = items.back();
  for (const int64_t startUs : join.PieceStartsUs) {
    // A piece start in microseconds becomes a picture index by multiplying by the frame rate and
    // rounding. At 30 fps, a start of 2,000,000 µs gives picture 60.
    const auto picture = static_cast<size_t>(std::llround(startUs * 1e-6 * spec.fps));
    // The three pictures opening the piece must all exist before they are averaged.
    ASSERT_LT(picture + 2, psnr.size());
    const double opening = (psnr[picture] + psnr[picture + 1] + psnr[picture + 2]) / 3;
    EXPECT_GE(opening, mean - 1.0) << "seam at picture " << picture;
  }
  const tm::StreamFacts &sound = joined.First(AVMEDIA_TYPE_AUDIO);
  // The sound must last as long as the source's pictures, within two frame times.
  EXPECT_NEAR(sound.DecodedSeconds(), sourceVideo.DecodedSeconds(), 2 * frame);
  EXPECT_NEAR(sound.firstSeconds, video.firstSeconds, frame) << "sound and picture start together";
}

TEST_F(PlanRun, ASplitThatCouldNotKeepEveryPictureIsRefused) {
  tm::VideoSpec spec = tm::Mp4Video();
  spec.seconds = 3.0;
  const std::string clip = tm::WriteVideo(dir_.Path() / "clip.mp4", spec);
  struct Case {
    std::vector<std::string> arguments;
    const char *says;
  };
  // Each case pairs extra arguments with a fragment of the refusal message. Every one must fail at
  // planning time with status 2.
  const Case cases[] = {
      {{"--format", "mp4"}, "keeps the source's frame rate"},
      {{"--format", "mkv", "--rate", "30"}, "keeps the source's frame rate"},
      {{"--format", "mkv", "--option", "pass=1"}, "two-pass"},
      {{"--format", "mkv", "--option", "t=2"}, "ss or t"},
      {{"--format", "wmv"}, "cannot be joined without encoding again"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> arguments = {"--plan", "--split-video", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.push_back(clip);
    const RunResult run = RunConverter(arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_TRUE(Says(run, c.says)) << run.output;
  }
  // Asking for a split without --plan is a usage error as well.
  const RunResult alone = RunConverter({"--split-video", "1", clip});
  EXPECT_EQ(alone.status, 2) << alone.output;
}

}  // namespace
}  // namespace kelvaro
