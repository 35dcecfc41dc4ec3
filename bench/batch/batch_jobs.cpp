// Batch speed-up of the command-line converter: the same eight files with
// --jobs 1 and --jobs 2. On a machine with two free cores the second run
// should take close to half the time (target: a speed-up of at least 1.8).
#include <sys/wait.h>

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

double RunSeconds(const std::vector<std::string> &files, int jobs, const fs::path &output) {
  std::string command = std::string("'") + KELVARO_CONVERT_PATH + "' --jobs " + std::to_string(jobs) + " --output '" +
                        output.string() + "'";
  for (const std::string &file : files) command += " '" + file + "'";
  command += " > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "kelvaro-convert failed (%d)\n", status);
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char **argv) {
  const int fileCount = 8;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  media::EnsureLibraries();
  media::TempDir dir;
  std::vector<std::string> files;
  media::ToneSpec spec = media::OggTone();
  spec.seconds = seconds;
  for (int i = 0; i < fileCount; ++i) {
    spec.frequencyHz = 330.0 + 55.0 * i;
    files.push_back(media::WriteTone(dir.Path() / ("in" + std::to_string(i) + ".ogg"), spec));
  }
  const double one = RunSeconds(files, 1, dir.Path() / "jobs1");
  const double two = RunSeconds(files, 2, dir.Path() / "jobs2");
  std::printf("%d files of %.0f s, OGG Vorbis -> MP3\n", fileCount, seconds);
  std::printf("--jobs 1: %.2f s\n--jobs 2: %.2f s\nspeed-up: %.2fx (target >= 1.8 on 2 free cores)\n", one, two,
              one / two);
  return 0;
}
