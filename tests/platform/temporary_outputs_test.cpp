// The process-wide list of unfinished outputs is shared by every task
// running at once; a hard exit must still find each unfinished file and
// leave the finished ones alone.
#include "platform/temporary_outputs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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


fs::path FreshFolder(const std::string &name) {
  const fs::path folder = fs::temp_directory_path() / ("kelvaro-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A run that creates its temporary and is killed before it can publish or
// remove it; returns the name it left.
std::string KilledRunsTemporary(const fs::path &finalName) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    int error = 0;
    const std::string name = CreateTemporaryOutput(finalName.string(), error);
    if (write(channel[1], name.c_str(), name.size()) < 0) _exit(1);
    raise(SIGKILL);
  }
  close(channel[1]);
  std::string name;
  char buffer[512];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) name.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return name;
}

void MakeOld(const fs::path &file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

TEST(TemporaryOutputs, AKilledRunsTemporaryIsRemovedAndLiveOnesAndOtherFilesStay) {
  const fs::path folder = FreshFolder("stale");
  const std::string killed = KilledRunsTemporary(folder / "song.mp3");
  ASSERT_FALSE(killed.empty());
  ASSERT_TRUE(fs::exists(killed)) << "the killed run left nothing to clean";
  MakeOld(killed);

  // This process has not written into the folder yet: its first temporary
  // there removes what the killed run left.
  int error = 0;
  const std::string live = CreateTemporaryOutput((folder / "film.mp4").string(), error);
  ASSERT_FALSE(live.empty()) << error;
  EXPECT_FALSE(fs::exists(killed));

  // What another sweep must leave alone: a live temporary however old, a
  // fresh one whose creator may not hold its lock yet, and names that are
  // not of this naming.
  MakeOld(live);
  const fs::path fresh = folder / ".clip.avi.00112233445566ff.part";
  const fs::path notOurs[] = {folder / ".hidden.part", folder / ".x.0011223344556677.partial",
                              folder / ".x.00112233445566GG.part", folder / "song.0011223344556677.part"};
  std::ofstream(fresh) << "being created";
  for (const fs::path &file : notOurs) {
    std::ofstream(file) << "the user's";
    MakeOld(file);
  }
  const fs::path stale = folder / ".old.mkv.0123456789abcdef.part";
  std::ofstream(stale) << "left by a crash";
  MakeOld(stale);

  EXPECT_EQ(RemoveStaleTemporaryOutputs(folder.string()), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(fresh));
  for (const fs::path &file : notOurs) EXPECT_TRUE(fs::exists(file)) << file;

  // Once discarded it holds nothing: a later sweep may take what is left.
  EXPECT_TRUE(DiscardTemporaryOutput(live));
  EXPECT_FALSE(fs::exists(live));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace kelvaro
