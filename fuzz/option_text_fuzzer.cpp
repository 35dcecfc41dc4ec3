// Option text as a user or a saved setting may hand it over: any bytes,
// applied to a fresh task. Refusing a line is fine; crashing, hanging or
// leaking is not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "engine/engine.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!kelvaro::LoadMediaLibraries(kelvaro::DefaultLibraryFolder(), true)) __builtin_trap();
  // Library log lines would drown libFuzzer's own report.
  kelvaro::LibAVUtil.av_log_set_callback([](void *, int, const char *, va_list) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace kelvaro;
  const std::string text(reinterpret_cast<const char *>(data), size);
  TCustomFFmpeg engine;
  engine.Prepare();
  try {
    engine.ApplyOptionText(text);
  } catch (const FFMpegException &) {
    // A refused line ends the option text, as it ends a task's set-up.
  }
  // Each name the front end would check must be answerable too.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    TCustomFFmpeg::IsKnownOptionName(line.substr(0, line.find('=')));
    start = end + 1;
  }
  // "v" changes the libraries' log level for the process.
  LibAVUtil.av_log_set_level(AV_LOG_QUIET);
  return 0;
}
