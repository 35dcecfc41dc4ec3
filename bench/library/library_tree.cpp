// A music library converted as a tree against the same files given flat,
// and a run again with nothing changed. Targets: the tree within 1.1x the
// flat time with --jobs equal to the processors, and the unchanged run
// under a second per thousand files (no file decoded).
//   bench_library_tree [tracks] [seconds per track] [unchanged-run tracks]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/media/test_media.h"

namespace media = kelvaro::testmedia;
namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Wall seconds of one kelvaro-convert run; its summary line in `summary`.
double RunSeconds(const std::vector<std::string> &arguments, std::string &summary) {
  std::string command = Quote(KELVARO_CONVERT_PATH);
  for (const std::string &argument : arguments) command += " " + Quote(argument);
  command += " 2>&1";
  const auto start = std::chrono::steady_clock::now();
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) std::exit(1);
  std::string output;
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  const int status = pclose(pipe);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "kelvaro-convert failed:\n%s", output.c_str());
    std::exit(1);
  }
  const size_t line = output.rfind(" converted");
  const size_t begin = line == std::string::npos ? 0 : output.rfind('\n', line) + 1;
  summary = line == std::string::npos ? std::string() : output.substr(begin, output.find('\n', line) - begin);
  return seconds;
}

// `count` tracks in artist/album folders of ten tracks each; the flat copy
// holds the same files under unique names in one folder.
std::vector<std::string> MakeLibrary(const fs::path &tree, const fs::path &flat, int count, double seconds) {
  media::ToneSpec spec = media::FlacTone();
  spec.seconds = seconds;
  std::vector<std::string> flatFiles;
  for (int i = 0; i < count; ++i) {
    const int album = i / 10;
    const fs::path folder = tree / ("Artist " + std::to_string(album / 4)) / ("Album " + std::to_string(album));
    fs::create_directories(folder);
    char name[32];
    std::snprintf(name, sizeof name, "%02d Track.flac", i % 10 + 1);
    spec.frequencyHz = 220.0 + 5.0 * (i % 40);
    const std::string file = media::WriteTone(folder / name, spec);
    if (!flat.empty()) {
      fs::create_directories(flat);
      const fs::path copy = flat / ("album" + std::to_string(album) + "-" + name);
      fs::copy_file(file, copy);
      flatFiles.push_back(copy.string());
    }
  }
  return flatFiles;
}

}  // namespace

int main(int argc, char **argv) {
  const int tracks = argc > 1 ? std::atoi(argv[1]) : 200;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int unchangedTracks = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string jobs = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  media::EnsureLibraries();
  media::TempDir dir;
  const fs::path tree = dir / "library", flat = dir / "flat";
  const std::vector<std::string> flatFiles = MakeLibrary(tree, flat, tracks, seconds);

  std::string summary;
  std::vector<std::string> flatArguments = {"--jobs", jobs, "--output", (dir / "out-flat").string()};
  flatArguments.insert(flatArguments.end(), flatFiles.begin(), flatFiles.end());
  const double flatSeconds = RunSeconds(flatArguments, summary);
  const double treeSeconds =
      RunSeconds({"--jobs", jobs, "--output", (dir / "out-tree").string(), "--skip-existing", tree.string()}, summary);
  const std::string treeSummary = summary;
  const double againSeconds =
      RunSeconds({"--jobs", jobs, "--output", (dir / "out-tree").string(), "--skip-existing", tree.string()}, summary);
  const std::string againSummary = summary;

  std::printf("%d tracks of %.1f s, FLAC -> MP3, --jobs %s\n", tracks, seconds, jobs.c_str());
  std::printf("flat:  %.2f s\ntree:  %.2f s (%s)\nratio: %.3f (target <= 1.10)\n", flatSeconds, treeSeconds,
              treeSummary.c_str(), treeSeconds / flatSeconds);
  std::printf("unchanged run over %d tracks: %.3f s (%s), %.3f s per thousand files (target < 1)\n", tracks,
              againSeconds, againSummary.c_str(), againSeconds * 1000.0 / tracks);

  if (unchangedTracks > 0) {
    // A larger tree of very short tracks for the unchanged run alone.
    media::TempDir big;
    MakeLibrary(big.Path() / "library", {}, unchangedTracks, 0.1);
    const std::vector<std::string> arguments = {"--jobs", jobs, "--output", (big.Path() / "out").string(),
                                                "--skip-existing", (big.Path() / "library").string()};
    RunSeconds(arguments, summary);
    const double unchanged = RunSeconds(arguments, summary);
    std::printf("unchanged run over %d tracks: %.3f s (%s), %.3f s per thousand files (target < 1)\n",
                unchangedTracks, unchanged, summary.c_str(), unchanged * 1000.0 / unchangedTracks);
  }
  return 0;
}
