// A plan run as two shards side by side (what a 2-task job array does on
// one node) against one kelvaro-convert --jobs 2 over the same files: the
// shards should cost no more than 1.1x the single run. The files are short
// OGG tones made here; every result of each way is checked to exist.
//   bench_plan_shards [files] [seconds]     (default 40 files of 20 s)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/media/test_media.h"

namespace media = kelvaro::testmedia;
namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

void Check(int status, const char *what) {
  if (status != 0) {
    std::fprintf(stderr, "%s failed (%d)\n", what, status);
    std::exit(1);
  }
}

template <typename F>
double Seconds(F &&work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t CountFiles(const fs::path &folder) {
  size_t count = 0;
  for (const auto &entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  const int fileCount = argc > 1 ? std::atoi(argv[1]) : 40;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
  media::EnsureLibraries();
  media::TempDir dir;
  std::string files;
  media::ToneSpec spec = media::OggTone();
  spec.seconds = seconds;
  for (int i = 0; i < fileCount; ++i) {
    spec.frequencyHz = 220.0 + 11.0 * i;
    files += " " + Quoted(media::WriteTone(dir.Path() / ("in" + std::to_string(i) + ".ogg"), spec));
  }
  const std::string convert = Quoted(KELVARO_CONVERT_PATH);
  const fs::path plan = dir.Path() / "plan.jsonl";
  Check(std::system((convert + " --plan --output " + Quoted((dir.Path() / "shards").string()) + files + " > " +
                     Quoted(plan.string()))
                        .c_str()),
        "--plan");

  const double jobs = Seconds([&] {
    Check(std::system((convert + " --jobs 2 --output " + Quoted((dir.Path() / "jobs").string()) + files +
                       " > /dev/null")
                          .c_str()),
          "--jobs 2");
  });
  const double shards = Seconds([&] {
    // Two processes at once, one file and one codec thread each, as two
    // array tasks of one processor each would run.
    const std::string shard = convert + " --run-plan " + Quoted(plan.string()) + " --jobs 1 --threads 1 --shard ";
    Check(std::system(("(" + shard + "0/2 > /dev/null & " + shard + "1/2 > /dev/null & wait)").c_str()), "shards");
  });
  if (CountFiles(dir.Path() / "jobs") != static_cast<size_t>(fileCount) ||
      CountFiles(dir.Path() / "shards") != static_cast<size_t>(fileCount)) {
    std::fprintf(stderr, "a result is missing\n");
    return 1;
  }
  std::printf("%d files of %.0f s, OGG Vorbis -> MP3\n", fileCount, seconds);
  std::printf("--jobs 2:              %.2f s\n2 shards side by side: %.2f s\nratio: %.3f (target <= 1.10)\n", jobs,
              shards, shards / jobs);
  return 0;
}
