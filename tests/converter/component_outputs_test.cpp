// What the component reports about a task's output: the name the file was
// written under, and a failure when nothing could be written.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "binding/module_loader.h"
#include "converter/component.h"
#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

// One record per OnTerminate event, copied under the mutex so the test thread reads them only
// after the run-end event.
struct Ended {
  int index;
  bool finished;
  bool exception;
  std::string message;
  std::string output;  // the component's OutputFile, read inside the event
};

TEST(ComponentOutputs, ReportTheNameWrittenAndFailWhenNothingWasDecoded) {
  tm::EnsureLibraries();
  tm::TempDir dir;
  const std::string input = tm::WriteTone(dir / "in.ogg", tm::OggTone());
  VARUDAradivaze component;
  ASSERT_TRUE(component.LoadLibraries(DefaultLibraryFolder(), true)) << component.LastErrorText();
  component.SetLogLevel(llQuiet);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Ended> ended;
  component.OnTerminate = [&](int index, bool finished, bool exception, const std::string &message) {
    std::lock_guard lock(mutex);
    // Index -1 marks the end of the whole run and has no task, so no output name is read for it.
    ended.push_back({index, finished, exception, message, index >= 0 ? component.OutputFile(index) : ""});
    changed.notify_all();
  };

  const fs::path planned = dir / "in.flac";
  // Naming rule for a taken name: attempt 0 gives "in.flac", attempt 1 gives "in [1].flac", and so
  // on.
  auto rule = [&](int attempt) {
    return attempt == 0 ? planned.string() : (dir / ("in [" + std::to_string(attempt) + "].flac")).string();
  };
  TOutputOptions flac;
  flac.AudioCodec = "flac";
  ASSERT_EQ(component.AddInput(input), 0);
  ASSERT_TRUE(component.SetOutput(0, planned.string(), &flac, rule)) << component.LastErrorText();
  TOutputOptions pastTheEnd = flac;
  // A start time far past the input's end leaves nothing to decode, so task 1 must fail rather
  // than write "late.flac".
  pastTheEnd.ExtOptions = "ss=99999";
  ASSERT_EQ(component.AddInput(input), 1);
  ASSERT_TRUE(component.SetOutput(1, (dir / "late.flac").string(), &pastTheEnd)) << component.LastErrorText();
  EXPECT_EQ(component.OutputFile(0), planned.string()) << "the planned name until written";
  // Taken by someone else before the run writes it.
  std::ofstream(planned) << "not ours";

  // One job runs the tasks one after another, so ended[0] is task 0 and ended[1] is task 1.
  component.Start(1);
  {
    std::unique_lock lock(mutex);
    // Waits up to 60 seconds for the run-end event, which always comes last.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return !ended.empty() && ended.back().index == -1; }));
  }
  // Task 0, task 1, then the run-end event.
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_TRUE(ended[0].finished);
  EXPECT_FALSE(ended[0].exception) << ended[0].message;
  // The planned name was taken by the file written above, so the rule's first retry name is
  // reported.
  EXPECT_EQ(ended[0].output, (dir / "in [1].flac").string());
  EXPECT_FALSE(ended[1].finished);
  EXPECT_TRUE(ended[1].exception);
  EXPECT_EQ(ended[1].message, "the start time is past the end of " + input);
  EXPECT_FALSE(fs::exists(dir / "late.flac"));
  component.ClearTasks();
}

}  // namespace
}  // namespace kelvaro
