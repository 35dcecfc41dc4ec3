// A plan run as two shards side by side (what a 2-task job array does on
// one node) against one kelvaro-convert --jobs 2 over the same files: the
// shards should cost no more than 1.1x the single run. The files are short
// OGG tones made here; every result of each way is checked to exist.
// Then a 30 s 720p clip split with --split-video 10: two shard processes of
// one codec thread each plus the join, against one process with two codec
// threads (target: at most 1.1x).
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
  std::fflush(stdout);

  media::VideoSpec video = media::Mp4Video();
  video.width = 1280;
  video.height = 720;
  video.seconds = 30;
  video.bitRate = 4000000;
  const std::string clip = Quoted(media::WriteVideo(dir.Path() / "clip720.mp4", video));
  const fs::path splitPlan = dir.Path() / "split.jsonl";
  Check(std::system((convert + " --plan --split-video 10 --format mkv --output " +
                     Quoted((dir.Path() / "split").string()) + " " + clip + " > " + Quoted(splitPlan.string()))
                        .c_str()),
        "--plan --split-video");
  const double whole = Seconds([&] {
    Check(std::system((convert + " --format mkv --threads 2 --output " + Quoted((dir.Path() / "whole").string()) +
                       " " + clip + " > /dev/null")
                          .c_str()),
          "one process");
  });
  const double pieces = Seconds([&] {
    const std::string shard = convert + " --run-plan " + Quoted(splitPlan.string()) + " --jobs 1 --threads 1 --shard ";
    // The join waits for the other shard's pieces; the last run does it.
    [[maybe_unused]] const int waiting = std::system(("(" + shard + "0/2 > /dev/null & " + shard + "1/2 > /dev/null & wait)").c_str());
    Check(std::system((convert + " --run-plan " + Quoted(splitPlan.string()) + " > /dev/null").c_str()), "join");
  });
  std::printf("30 s 1280x720 clip to MKV Video (libx264)\n");
  std::printf("one process, 2 codec threads:        %.2f s\n2 piece processes of 1 thread + join: %.2f s\n"
              "ratio: %.3f (target <= 1.10)\n",
              whole, pieces, pieces / whole);
  return 0;
}
