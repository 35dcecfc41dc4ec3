// A mutated media file opened and converted as a task would: written to a
// temporary file, converted for at most a few seconds of output to MP3,
// WAV, WMA or AC-3. Failing is fine; crashing, hanging or leaking is not.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "engine/engine.h"

namespace {

std::filesystem::path WorkFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kelvaro-fuzz-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!kelvaro::LoadMediaLibraries(kelvaro::DefaultLibraryFolder(), true)) __builtin_trap();
  // Library log lines would drown libFuzzer's own report.
  kelvaro::LibAVUtil.av_log_set_callback([](void *, int, const char *, va_list) {});
  kelvaro::LibAVUtil.av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kelvaro;
  const std::string input = (WorkFolder() / "input").string();
  if (FILE *file = std::fopen(input.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, file);
    std::fclose(file);
  } else {
    return 0;
  }
  // The last byte picks the output, so the media bytes stay as they are:
  // a framed encoder with a short last frame, plain samples, and two that
  // take whole frames only.
  static const char *const kOutputs[] = {"output.mp3", "output.wav", "output.wma", "output.ac3"};
  const std::string output = (WorkFolder() / kOutputs[size > 0 ? data[size - 1] & 3 : 0]).string();
  {
    TCustomFFmpeg engine;
    engine.Prepare();
    try {
      // Short output and a small probe keep one run well under a second.
      engine.ApplyOptionText("probesize=32768\nanalyzeduration=500000");
      if (engine.OpenInputFile(input)) {
        engine.ApplyOptionText("t=2\nvn\nmap_meta_data=0:0");
        if (engine.OpenOutputFile(output)) engine.Transcode();
      }
    } catch (const FFMpegException &) {
    }
    engine.ReleaseTaskResources();
  }
  std::filesystem::remove(output);
  return 0;
}
