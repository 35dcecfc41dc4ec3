// A conversion plan: one line of JSON per conversion, written before
// anything converts, so that any slice of it can run anywhere that sees the
// same files, in any order and any number of times. Each line names its
// source, its output (decided up front, clashes already resolved), the
// profile and the options, and the source's size and duration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "planning/option_choices.h"

namespace kelvaro {

// What a line does. "convert": one source to one result. A long video
// split over many machines becomes "piece" lines (pictures from one key
// frame to the next cut), one "sound" line (the sound converted once), and a
// "join" line that puts them together into the result without encoding
// again; pieces and sound are written beside the result, hidden, and are up
// to date once the result exists.
inline constexpr const char *kPlanConvert = "convert";
inline constexpr const char *kPlanPiece = "piece";
inline constexpr const char *kPlanSound = "sound";
inline constexpr const char *kPlanJoin = "join";

struct TPlanItem {
  int64_t Item = 0;                 // the line's number, from 0
  std::string Kind = kPlanConvert;
  std::string Source;
  std::string Output;
  std::string Profile;  // the profile's display text
  TOptionChoices Choices;
  std::vector<std::string> OutputOptions;  // "name=value" engine option lines
  std::vector<std::string> InputOptions;
  int64_t SourceBytes = -1;  // -1: unknown
  int64_t DurationMs = -1;   // -1: unknown
  std::string Result;        // piece and sound lines: the result they are part of
  // Join lines: the pieces in order, where each starts in the source
  // (microseconds from the first picture), and the sound (empty: none).
  std::vector<std::string> Pieces;
  std::vector<int64_t> PieceStartsUs;
  std::string Sound;
};

// The item as one JSON object on one line (no line end). Texts are written
// as UTF-8 with JSON escapes for quotes, backslashes and control characters;
// a file name that is not UTF-8 keeps its bytes, which ParsePlanLine reads
// back unchanged.
std::string FormatPlanLine(const TPlanItem &item);

// Reads a line FormatPlanLine wrote (members in any order; unknown members
// are ignored, so later plans can carry more). False with a message when the
// line is no such object or lacks the item number, source, output or profile.
bool ParsePlanLine(std::string_view line, TPlanItem &item, std::string &error);

// What became of one item in a run of the plan, for --json-summary.
struct TPlanResult {
  int64_t Item = 0;
  std::string Status;  // "converted", "up to date", "failed", "stopped"
  std::string Source, Output, Message;
};
std::string FormatPlanResultLine(const TPlanResult &result);

// "I/N": the items whose number modulo N is I.
struct TShard {
  int64_t Index = 0;
  int64_t Count = 1;
};
bool ParseShard(std::string_view text, TShard &shard, std::string &error);
bool InShard(int64_t item, const TShard &shard);

// "A-B" (both included) or "A".
bool ParseItemRange(std::string_view text, int64_t &first, int64_t &last, std::string &error);

}  // namespace kelvaro
