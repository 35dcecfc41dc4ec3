/*
 * Loads the media libraries and libmyutil at run time from a folder, binds their entry points and
 * checks each library's major version, then supplies error texts, open-error classification,
 * log-level mapping and a rational compare. LoadMediaLibraries drives one LibraryBinding per
 * library through Load in a fixed order, stops at the first failure and unloads the whole set;
 * LoadProbeLibraries does the same for a four-library subset. The loaded flag, last error and
 * saved log level are shared, the level being read by the log callback on worker threads.
 */
#include "binding/media_libraries.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "binding/module_loader.h"

namespace kelvaro {

// Arguments: display name, printf pattern for the versioned file name, expected major, unversioned
// name and version symbol. With a major of 7, FileName gives libavutil.so.7 on a versioned load
// and libavutil.so otherwise.
AVUtilBinding LibAVUtil("LibAVUtil", "libavutil.so.%d", LibraryMajors::AVUtil, "libavutil.so", "avutil_version");
AVCodecBinding LibAVCodec("LibAVCodec", "libavcodec.so.%d", LibraryMajors::AVCodec, "libavcodec.so",
                          "avcodec_version");
AVFormatBinding LibAVFormat("LibAVFormat", "libavformat.so.%d", LibraryMajors::AVFormat, "libavformat.so",
                            "avformat_version");
SwScaleBinding LibSwScale("LibSwScale", "libswscale.so.%d", LibraryMajors::SwScale, "libswscale.so",
                          "swscale_version");
AVFilterBinding LibAVFilter("LibAVFilter", "libavfilter.so.%d", LibraryMajors::AVFilter, "libavfilter.so",
                            "avfilter_version");
SwResampleBinding LibSwResample("LibSwResample", "libswresample.so.%d", LibraryMajors::SwResample,
                                "libswresample.so", "swresample_version");
// The empty pattern makes FileName return the plain name even on a versioned load, and the null
// version symbol makes CheckVersion pass without calling anything.
MyUtilBinding LibMyUtil("LibMyUtil", "", 0, "libmyutil.so", nullptr);

namespace {

// Measures with a null buffer, sizes the string to exactly that, then writes with one byte more,
// which std::string keeps for its terminator.
std::string Format(const char *format, const std::string &a, const std::string &b) {
  const int size = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, a.c_str(), b.c_str());
  return text;
}

std::string Format(const char *format, const std::string &a, const std::string &b, const std::string &c) {
  const int size = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str(), c.c_str());
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, a.c_str(), b.c_str(), c.c_str());
  return text;
}

// Workers read the flag and the level from the library's log callback
// while the caller's thread may be setting options for the next task.
struct LibrarySetState {
  std::atomic<bool> loaded{false};
  std::string error;
  std::atomic<int> savedLogLevel{AV_LOG_INFO};
};
LibrarySetState librarySet;

}  // namespace

LibraryBinding::LibraryBinding(const char *displayName, const char *versionedFormat, int major,
                               const char *plainName, const char *versionSymbol)
    : displayName_(displayName),
      versionedFormat_(versionedFormat),
      major_(major),
      plainName_(plainName),
      versionSymbol_(versionSymbol) {}

std::string LibraryBinding::FileName() const {
  if (!versioned_ || versionedFormat_[0] == '\0') return plainName_;
  char name[128];
  std::snprintf(name, sizeof name, versionedFormat_, major_);
  return name;
}

// The handle survives a failed bind: a later call reuses it and only resolves the names again. The
// versioned flag is stored on every call, so it picks the file name for this load and for its
// error texts.
bool LibraryBinding::Load(const std::string &folder, bool versioned, bool /*registering*/, std::string &error) {
  versioned_ = versioned;
  if (!handle_) {
    std::string loaderError;
    handle_ = LoadModuleFromFolder(folder, FileName(), &loaderError);
    if (!handle_) {
      lastError_ = Format("Load libraray %s error: %s", FileName(), loaderError);
      error = lastError_;
      return false;
    }
  }
  if (!bound_) {
    for (const EntryPointSlot &entry : Slots()) {
      std::string loaderError;
      void *symbol = ResolveSymbol(handle_, entry.name, &loaderError);
      if (!symbol) {
        lastError_ = Format("Load function %s@%s error: %s", entry.name, FileName(), loaderError);
        error = lastError_;
        return false;
      }
      // The address is copied bytewise into the typed slot because standard C++ has no portable
      // cast from an object pointer to a function pointer; a missing name returns early with
      // bound_ still false.
      std::memcpy(entry.slot, &symbol, sizeof symbol);
    }
    if (!CheckVersion(error)) return false;
    bound_ = true;
  }
  return true;
}

// The version function returns the packed major, minor and micro numbers; only the major is
// compared. For 59 << 16 | 8 << 8 | 100 against an expected 58 the check fails, reporting version
// 59.8.100.
bool LibraryBinding::CheckVersion(std::string &error) {
  if (!versionSymbol_) return true;
  using VersionFunction = unsigned (*)();
  void *symbol = ResolveSymbol(handle_, versionSymbol_);
  if (!symbol) return true;  // unreachable: the symbol is in the table
  VersionFunction version;
  std::memcpy(&version, &symbol, sizeof symbol);
  const unsigned found = version();
  if (static_cast<int>(found >> 16) == major_) return true;
  char text[256];
  std::snprintf(text, sizeof text, "Load libraray %s error: version %u.%u.%u found, major %d expected",
                FileName().c_str(), found >> 16, (found >> 8) & 0xff, found & 0xff, major_);
  lastError_ = text;
  error = lastError_;
  return false;
}

void LibraryBinding::Unload() {
  if (!handle_) return;
  FreeModule(handle_);
  handle_ = nullptr;
  bound_ = false;
}

// Returns at once after an earlier success. The && chain stops at the first library that fails, so
// error holds that one's message, and then every library is unloaded, including those bound by an
// earlier LoadProbeLibraries.
bool LoadMediaLibraries(const std::string &folder, bool versioned) {
  if (librarySet.loaded) return true;
  librarySet.error.clear();
  std::string &error = librarySet.error;
  const bool ok = LibAVCodec.Load(folder, versioned, true, error) &&
                  LibAVFilter.Load(folder, versioned, true, error) &&
                  LibAVFormat.Load(folder, versioned, true, error) && LibAVUtil.Load(folder, versioned, error) &&
                  LibSwScale.Load(folder, versioned, error) && LibSwResample.Load(folder, versioned, error) &&
                  LibMyUtil.Load(folder, false, error);
  librarySet.loaded = ok;
  if (ok) {
    librarySet.savedLogLevel = LibAVUtil.av_log_get_level();
  } else {
    UnloadMediaLibraries();
  }
  return ok;
}

void UnloadMediaLibraries() {
  librarySet.loaded = false;
  LibAVCodec.Unload();
  LibAVFilter.Unload();
  LibAVFormat.Unload();
  LibAVUtil.Unload();
  LibSwScale.Unload();
  LibSwResample.Unload();
  LibMyUtil.Unload();
}

bool MediaLibrariesLoaded() { return librarySet.loaded; }
std::string MediaLibrariesError() { return librarySet.error; }
int SavedLibraryLogLevel() { return librarySet.savedLogLevel; }
void SetSavedLibraryLogLevel(int level) { librarySet.savedLogLevel = level; }

// Returns true at once when all four are bound. On failure all four are unloaded, even ones bound
// before this call; the shared loaded flag is neither read nor set.
bool LoadProbeLibraries(const std::string &folder, bool versioned, std::string &error) {
  if (LibAVCodec.IsBound() && LibAVFormat.IsBound() && LibAVUtil.IsBound() && LibSwScale.IsBound()) return true;
  const bool ok = LibAVCodec.Load(folder, versioned, true, error) && LibAVFormat.Load(folder, versioned, true, error) &&
                  LibAVUtil.Load(folder, versioned, error) && LibSwScale.Load(folder, versioned, error);
  if (!ok) {
    LibAVCodec.Unload();
    LibAVFormat.Unload();
    LibAVUtil.Unload();
    LibSwScale.Unload();
  }
  return ok;
}

std::string ProbeLibrariesMissingText() {
  if (!LibAVCodec.IsBound()) return "LibAVCodec not loaded.";
  if (!LibAVFormat.IsBound()) return "LibAVFormat not loaded.";
  if (!LibAVUtil.IsBound()) return "LibAVUtil not loaded.";
  if (!LibSwScale.IsBound()) return "LibSwScale not loaded.";
  return {};
}

namespace {
// The original codes of the error table, which this generation spells
// differently.
constexpr int kUnknownFormatCode = -42;
constexpr int kParseHeaderCode = -22;
}  // namespace

// libraryCode keeps the caller's code for the cause text while code is folded onto the table's
// spellings. AVERROR_INVALIDDATA yields "subject: Error while parsing header: " plus av_strerror's
// text; a missing demuxer or protocol yields "subject: Unknown format" with no cause.
std::string FileErrorText(const std::string &subject, int code) {
  const int libraryCode = code;
  if (code == AVERROR_INVALIDDATA) code = kParseHeaderCode;
  if (code == AVERROR_DEMUXER_NOT_FOUND || code == AVERROR_PROTOCOL_NOT_FOUND) code = kUnknownFormatCode;
  const char *format;
  // The general messages do not say what went wrong; the library's own text
  // for the code follows them (a full disk, a denied permission).
  bool withCause = false;
  switch (code) {
    case kUnknownFormatCode: format = "%s: Unknown format"; break;
    case AVERROR(EDOM):
      format =
          "%s: Incorrect image filename syntax.\r\n"
          "Use '%%d' to specify the image number:\r\n"
          "  for img1.jpg, img2.jpg, ..., use 'img%%d.jpg';\r\n"
          "  for img001.jpg, img002.jpg, ..., use 'img%%03d.jpg'.";
      break;
    case kParseHeaderCode:
      format = "%s: Error while parsing header";
      withCause = true;
      break;
    case AVERROR(ENOMEM): format = "%s: memory allocation error occurred"; break;
    case AVERROR(EIO):
      format = "%s: I/O error occurred\r\nUsually that means that input file is truncated and/or corrupted.";
      break;
    case AVERROR(ENOENT): format = "%s: no such file or directory"; break;
    default:
      format = "%s: Error while opening file";
      withCause = true;
      break;
  }
  const int size = std::snprintf(nullptr, 0, format, subject.c_str());
  std::string text(static_cast<size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, format, subject.c_str());
  return withCause ? WithLibraryCause(text, libraryCode) : text;
}

std::string WithLibraryCause(const std::string &message, int code) { return message + ": " + ErrorText(code); }

int ClassifyOpenError(const std::string &fileName, int code) {
  // The libraries now try a demuxer picked on a weak guess (the extension, a
  // few matching bytes) and fail with "invalid data", EINVAL or end of file
  // for a file nothing recognises: that is an unknown format. A file whose
  // content a demuxer recognises but that still fails has a bad header.
  if (code != AVERROR_INVALIDDATA && code != AVERROR_EOF && code != AVERROR(EINVAL)) return code;
  if (!LibAVFormat.IsBound()) return code;
  AVIOContext *io = nullptr;
  if (LibAVFormat.avio_open(&io, fileName.c_str(), AVIO_FLAG_READ) < 0) return code;
  const AVInputFormat *format = nullptr;
  // Only a found format scoring above AVPROBE_SCORE_RETRY counts as recognised, returning
  // AVERROR_INVALIDDATA, which FileErrorText reports as a bad header; a low score or a negative
  // result returns kUnknownFormatCode, reported as an unknown format.
  const int score = LibAVFormat.av_probe_input_buffer2(io, &format, fileName.c_str(), nullptr, 0, 0);
  LibAVFormat.avio_closep(&io);
  return (format && score > AVPROBE_SCORE_RETRY) ? AVERROR_INVALIDDATA : kUnknownFormatCode;
}

int ToLibraryLogLevel(int engineLevel) {
  if (engineLevel < 0) return AV_LOG_QUIET;
  switch (engineLevel) {
    case 0: return AV_LOG_ERROR;
    case 1: return AV_LOG_INFO;
    case 2: return AV_LOG_DEBUG;
    default: return AV_LOG_TRACE;
  }
}

// Maps ranges back, so warnings fall to 1 and verbose to 2; an engine level survives a round trip,
// 1 to AV_LOG_INFO and back to 1. Levels below AV_LOG_PANIC give -1.
int FromLibraryLogLevel(int libraryLevel) {
  if (libraryLevel < AV_LOG_PANIC) return -1;
  if (libraryLevel <= AV_LOG_ERROR) return 0;
  if (libraryLevel <= AV_LOG_INFO) return 1;
  if (libraryLevel <= AV_LOG_DEBUG) return 2;
  return 3;
}

int64_t AvioTell(AVIOContext *context) { return LibAVFormat.avio_seek(context, 0, SEEK_CUR); }

// The sign of the 64-bit cross product decides; XOR with both denominators flips it once per
// negative denominator, >> 63 gives -1 or 0, | 1 gives -1 or 1. For 1/2 against 1/3 the cross is
// 1, giving 1. Equal values give 0; two non-zero numerators over zero compare signs.
int CompareQ(AVRational a, AVRational b) {
  const int64_t cross = static_cast<int64_t>(a.num) * b.den - static_cast<int64_t>(b.num) * a.den;
  if (cross) return static_cast<int>((cross ^ a.den ^ b.den) >> 63) | 1;
  if (b.den && a.den) return 0;
  if (a.num && b.num) return (a.num >> 31) - (b.num >> 31);
  return INT32_MIN;
}

// Falls back to "Error number N occurred" when libavutil is unbound or av_strerror reports
// failure.
std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (!LibAVUtil.IsBound() || LibAVUtil.av_strerror(code, text, sizeof text) < 0)
    std::snprintf(text, sizeof text, "Error number %d occurred", code);
  return text;
}

}  // namespace kelvaro
