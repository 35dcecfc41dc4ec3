// The process-wide list of unfinished outputs is shared by every task
// running at once; a hard exit must still find each unfinished file and
// leave the finished ones alone.
#include "platform/temporary_outputs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kelvaro {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryOutputs, TasksListingAndPublishingAtOnceKeepTheListWhole) {
  const fs::path folder = fs::temp_directory_path() / ("kelvaro-temporary-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);

  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  std::vector<std::vector<std::string>> published(kThreads), unfinished(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string finalName = (folder / ("out-" + std::to_string(t) + "-" + std::to_string(round))).string();
        int error = 0;
        const std::string temporary = CreateTemporaryOutput(finalName, error);
        if (temporary.empty()) return;
        switch (round % 3) {
          case 0: {  // a task that finished
            const std::string name = PublishTemporaryOutput(
                temporary, [&](int attempt) { return attempt == 0 ? finalName : std::string(); }, error);
            if (!name.empty()) published[t].push_back(name);
            break;
          }
          case 1:  // a task that failed
            DiscardTemporaryOutput(temporary);
            break;
          default:  // a task still writing when the process exits
            unfinished[t].push_back(temporary);
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  RemoveTemporaryOutputsNow();
  size_t files = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(published[t].size(), static_cast<size_t>(kRounds / 3));
    for (const std::string &name : published[t]) EXPECT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(unfinished[t].size(), static_cast<size_t>(kRounds / 3));
    for (const std::string &name : unfinished[t]) EXPECT_FALSE(fs::exists(name)) << name;
    files += published[t].size();
  }
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())), files);

  // Leave the process-wide list empty.
  for (int t = 0; t < kThreads; ++t)
    for (const std::string &name : unfinished[t]) DiscardTemporaryOutput(name);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kelvaro
