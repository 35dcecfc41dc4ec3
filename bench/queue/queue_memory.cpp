// Peak memory of kelvaro-convert against the length of its queue: one small
// MP4 file, then the same converted as N queued copies with --jobs 1. A
// task waiting its turn should hold only what it needs to start, so the
// peak should not grow with the queue (target: ratio <= 1.3).
//   bench_queue_memory [FILES=100] [FORMAT=mp3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/media/test_media.h"

extern char **environ;

namespace media = kelvaro::testmedia;
namespace fs = std::filesystem;

namespace {

// Runs kelvaro-convert on `files`; its peak resident memory in MB.
double PeakMb(const std::vector<std::string> &files, const std::string &format, const fs::path &output) {
  fs::remove_all(output);
  fs::create_directories(output);
  std::vector<std::string> arguments = {KELVARO_CONVERT_PATH, "--jobs", "1", "--format", format,
                                        "--output", output.string()};
  arguments.insert(arguments.end(), files.begin(), files.end());
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, KELVARO_CONVERT_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start kelvaro-convert\n");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "kelvaro-convert failed (%d)\n", status);
    std::exit(1);
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char **argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string format = argc > 2 ? argv[2] : "mp3";
  if (count < 1) {
    std::fprintf(stderr, "usage: bench_queue_memory [FILES] [FORMAT]\n");
    return 2;
  }
  media::EnsureLibraries();
  media::TempDir dir("kelvaro-bench-queue");
  media::VideoSpec spec = media::Mp4Video();
  spec.width = 160;
  spec.height = 120;
  spec.seconds = 0.5;
  const std::string source = media::WriteVideo(dir / "clip.mp4", spec);
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    const fs::path copy = dir / ("clip" + std::to_string(i) + ".mp4");
    fs::copy_file(source, copy);
    files.push_back(copy.string());
  }
  const double one = PeakMb({files.front()}, format, dir / "one");
  const double queued = PeakMb(files, format, dir / "queue");
  std::printf("peak RSS, --jobs 1 to %s: 1 file %.1f MB, %d files %.1f MB, ratio %.2f (target <= 1.30)\n",
              format.c_str(), one, count, queued, queued / one);
  return 0;
}
