// A plan is made once and run in slices, anywhere, any number of times:
// the names it decides must be stable and clash-free, the slices must cover
// it, and running a slice again must convert nothing twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "planning/plan.h"
#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

class PlanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    tm::EnsureLibraries();
    tm::ToneSpec spec = tm::OggTone();
    spec.seconds = 1.0;
    // Two sources share a name: their results must not share one.
    for (const char *name : {"a/intro.ogg", "b/intro.ogg", "b/outro.ogg", "c/song.ogg", "c/song two.ogg"}) {
      fs::create_directories((dir_.Path() / name).parent_path());
      sources_.push_back(tm::WriteTone(dir_.Path() / name, spec));
    }
  }

  // Writes the plan to a file and returns its items.
  std::vector<TPlanItem> MakePlan(const fs::path &planFile) {
    std::vector<std::string> arguments = {"--plan", "--output", (dir_.Path() / "out").string()};
    arguments.insert(arguments.end(), sources_.begin(), sources_.end());
    const RunResult plan = RunConverter(arguments, false);
    EXPECT_EQ(plan.status, 0) << plan.output;
    std::ofstream(planFile) << plan.output;
    std::vector<TPlanItem> items;
    std::istringstream lines(plan.output);
    for (std::string line; std::getline(lines, line);) {
      TPlanItem item;
      std::string error;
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
  ASSERT_EQ(items.size(), sources_.size());
  std::set<std::string> outputs;
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].Item, static_cast<int64_t>(i));
    EXPECT_EQ(items[i].Source, sources_[i]);
    EXPECT_TRUE(outputs.insert(items[i].Output).second) << items[i].Output << " planned twice";
    EXPECT_NEAR(items[i].DurationMs, 1000, 50);
    EXPECT_EQ(items[i].SourceBytes, static_cast<int64_t>(fs::file_size(items[i].Source)));
  }
  EXPECT_EQ(fs::path(items[1].Output).filename(), "intro (MP3 MPEG Layer-3 [1]).mp3");
  EXPECT_FALSE(fs::exists(items[0].Output)) << "planning converts nothing";
  const std::vector<TPlanItem> again = MakePlan(dir_.Path() / "plan2.jsonl");
  ASSERT_EQ(again.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(again[i].Output, items[i].Output);
}

TEST_F(PlanRun, ShardsConvertEachItemOnceAndARunAgainConvertsNothing) {
  const fs::path planFile = dir_.Path() / "plan.jsonl";
  const std::vector<TPlanItem> items = MakePlan(planFile);
  ASSERT_EQ(items.size(), 5u);
  const RunResult first = RunConverter({"--run-plan", planFile.string(), "--shard", "0/2", "--json-summary"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(Says(first, "3 converted, 0 up to date, 0 failed, 0 stopped")) << first.output;
  EXPECT_TRUE(Says(first, R"({"item":2,"status":"converted")")) << first.output;
  for (const TPlanItem &item : items) EXPECT_EQ(fs::exists(item.Output), item.Item % 2 == 0) << item.Output;

  const RunResult rest = RunConverter({"--run-plan", planFile.string(), "--shard", "1/2"});
  ASSERT_EQ(rest.status, 0) << rest.output;
  EXPECT_TRUE(Says(rest, "2 converted, 0 up to date")) << rest.output;
  for (const TPlanItem &item : items) {
    const tm::MediaFacts facts = tm::DecodeFile(item.Output);
    EXPECT_NEAR(facts.First(AVMEDIA_TYPE_AUDIO).DecodedSeconds(), 1.0, 0.06) << item.Output;
  }
  const auto countFiles = [&] {
    size_t count = 0;
    for (const auto &entry : fs::recursive_directory_iterator(dir_.Path() / "out")) count += entry.is_regular_file();
    return count;
  };
  ASSERT_EQ(countFiles(), 5u);

  const RunResult again = RunConverter({"--run-plan", planFile.string(), "--items", "1-3", "--json-summary"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(Says(again, "0 converted, 3 up to date, 0 failed, 0 stopped")) << again.output;
  EXPECT_TRUE(Says(again, R"({"item":3,"status":"up to date")")) << again.output;
  EXPECT_EQ(countFiles(), 5u) << "nothing converted twice under another name";
}

TEST_F(PlanRun, AMissingSourceFailsItsItemAndABadPlanIsAUsageError) {
  const fs::path planFile = dir_.Path() / "plan.jsonl";
  const std::vector<TPlanItem> items = MakePlan(planFile);
  fs::remove(items[4].Source);
  const RunResult run = RunConverter({"--run-plan", planFile.string(), "--items", "3-4"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_TRUE(Says(run, "1 converted, 0 up to date, 1 failed, 0 stopped")) << run.output;
  EXPECT_TRUE(fs::exists(items[3].Output));

  std::ofstream(dir_.Path() / "bad.jsonl") << FormatPlanLine(items[0]) << "\n{\"item\":1}\n";
  const RunResult bad = RunConverter({"--run-plan", (dir_.Path() / "bad.jsonl").string()});
  EXPECT_EQ(bad.status, 2) << bad.output;
  EXPECT_TRUE(Says(bad, "bad.jsonl:2:")) << bad.output;
  const RunResult both = RunConverter({"--run-plan", planFile.string(), "--shard", "0/2", "--items", "1-2"});
  EXPECT_EQ(both.status, 2) << both.output;
}

}  // namespace
}  // namespace kelvaro
