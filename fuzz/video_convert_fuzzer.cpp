// A mutated video file opened and converted as a video profile would: to a
// small MPEG-4, FLV, MPEG-1 or Windows Media picture with sound, for at
// most one second of output. Failing is fine; crashing, hanging, leaking
// or writing more than a second of such video can hold is not (a damaged
// timestamp once filled hours with repeated pictures).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "engine/engine.h"

namespace {

std::filesystem::path WorkFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kelvaro-video-fuzz-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

struct VideoOutput {
  const char *file;
  const char *options;
};

// One second at 25 pictures of 96x64 and 200 kbit/s, with sound: far
// below this, whatever the container adds.
constexpr std::uintmax_t kMaxOutputBytes = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!kelvaro::LoadMediaLibraries(kelvaro::DefaultLibraryFolder(), true)) __builtin_trap();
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
  // The last byte picks the output, as the profiles would: the MP4 and MOV
  // family, Flash video, MPEG-1 program streams, Windows Media.
  static const VideoOutput kOutputs[] = {
      {"output.mp4", "vcodec=mpeg4\nacodec=aac"},
      {"output.flv", "vcodec=flv\nacodec=libmp3lame\nar=22050"},
      {"output.mpg", "vcodec=mpeg1video\nacodec=mp2"},
      {"output.wmv", "vcodec=wmv2\nacodec=wmav2"},
  };
  const VideoOutput &chosen = kOutputs[size > 0 ? data[size - 1] & 3 : 0];
  const std::string output = (WorkFolder() / chosen.file).string();
  {
    TCustomFFmpeg engine;
    engine.Prepare();
    try {
      engine.ApplyOptionText("probesize=32768\nanalyzeduration=500000");
      if (engine.OpenInputFile(input)) {
        engine.ApplyOptionText(std::string(chosen.options) + "\ns=96x64\nr=25\nb=200k\nab=64k\nt=1");
        if (engine.OpenOutputFile(output)) engine.Transcode();
      }
    } catch (const FFMpegException &) {
    }
    engine.ReleaseTaskResources();
  }
  std::error_code error;
  const std::uintmax_t written = std::filesystem::file_size(output, error);
  if (!error && written > kMaxOutputBytes) __builtin_trap();
  std::filesystem::remove(output, error);
  return 0;
}
