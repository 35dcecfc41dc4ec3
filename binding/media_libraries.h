// Process-wide bindings of the media libraries and the runtime-support
// library. Loaded once on the user-interface thread before any conversion;
// the tables are then read without locks by every thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binding/entry_points.h"

namespace kelvaro {

// The generation of the media libraries this build is written against.
// Only these majors are accepted at run time.
struct LibraryMajors {
  static constexpr int AVUtil = 57;
  static constexpr int AVCodec = 59;
  static constexpr int AVFormat = 59;
  static constexpr int SwScale = 6;
  static constexpr int AVFilter = 8;
  static constexpr int SwResample = 4;
};

struct EntryPointSlot {
  const char *name;
  void *slot;  // address of a function-pointer member
};

// One shared library: its file names, its handle and its bound entry points.
class LibraryBinding {
 public:
  // `versionedFormat` holds one %d for `major`; an empty one means the
  // library has a single, plain name. `versionSymbol` names the entry point
  // whose result is checked against `major` (none for our own library).
  LibraryBinding(const char *displayName, const char *versionedFormat, int major, const char *plainName,
                 const char *versionSymbol);
  LibraryBinding(const LibraryBinding &) = delete;
  LibraryBinding &operator=(const LibraryBinding &) = delete;
  virtual ~LibraryBinding() = default;

  // Loads the module if not loaded, binds the entry points if not bound.
  // `registering` is accepted for the callers' sake: this generation of the
  // libraries needs no registration call. On failure `error` gets the text.
  bool Load(const std::string &folder, bool versioned, bool registering, std::string &error);
  bool Load(const std::string &folder, bool versioned, std::string &error) {
    return Load(folder, versioned, false, error);
  }
  void Unload();
  bool IsBound() const { return bound_; }
  bool IsLoaded() const { return handle_ != nullptr; }
  std::string FileName() const;
  const std::string &LastError() const { return lastError_; }
  const char *DisplayName() const { return displayName_; }
  void *Handle() const { return handle_; }

 protected:
  virtual std::vector<EntryPointSlot> Slots() = 0;

 private:
  bool CheckVersion(std::string &error);

  const char *displayName_;
  const char *versionedFormat_;
  int major_;
  const char *plainName_;
  const char *versionSymbol_;
  bool versioned_ = true;
  void *handle_ = nullptr;
  bool bound_ = false;
  std::string lastError_;
};

#define KELVARO_DECLARE_SLOT(name) decltype(&::name) name = nullptr;
#define KELVARO_LIST_SLOT(name) EntryPointSlot{#name, &this->name},

#define KELVARO_DEFINE_BINDING(ClassName, LIST)                                                    \
  class ClassName final : public LibraryBinding {                                                  \
   public:                                                                                         \
    using LibraryBinding::LibraryBinding;                                                          \
    LIST(KELVARO_DECLARE_SLOT)                                                                     \
   protected:                                                                                      \
    std::vector<EntryPointSlot> Slots() override { return {LIST(KELVARO_LIST_SLOT)}; }            \
  };

KELVARO_DEFINE_BINDING(MyUtilBinding, KELVARO_MYUTIL_ENTRY_POINTS)
KELVARO_DEFINE_BINDING(AVUtilBinding, KELVARO_AVUTIL_ENTRY_POINTS)
KELVARO_DEFINE_BINDING(SwScaleBinding, KELVARO_SWSCALE_ENTRY_POINTS)
KELVARO_DEFINE_BINDING(SwResampleBinding, KELVARO_SWRESAMPLE_ENTRY_POINTS)
KELVARO_DEFINE_BINDING(AVFilterBinding, KELVARO_AVFILTER_ENTRY_POINTS)
KELVARO_DEFINE_BINDING(AVFormatBinding, KELVARO_AVFORMAT_ENTRY_POINTS)
KELVARO_DEFINE_BINDING(AVCodecBinding, KELVARO_AVCODEC_ENTRY_POINTS)

#undef KELVARO_DEFINE_BINDING

extern AVUtilBinding LibAVUtil;
extern AVCodecBinding LibAVCodec;
extern AVFormatBinding LibAVFormat;
extern SwScaleBinding LibSwScale;
extern AVFilterBinding LibAVFilter;
extern SwResampleBinding LibSwResample;
extern MyUtilBinding LibMyUtil;

// The component's load: every library, stopping at the first failure, which
// unloads them all again. A second call after success returns at once.
bool LoadMediaLibraries(const std::string &folder, bool versioned);
void UnloadMediaLibraries();
bool MediaLibrariesLoaded();
std::string MediaLibrariesError();
// The libraries' log level read back after the last change (library scale).
int SavedLibraryLogLevel();
void SetSavedLibraryLogLevel(int level);

// The probe's load: only the four libraries a probe needs.
bool LoadProbeLibraries(const std::string &folder, bool versioned, std::string &error);
// Empty when the probe's libraries are bound, otherwise "LibXxx not loaded.".
std::string ProbeLibrariesMissingText();

// The message for an error code of the libraries met while opening, reading
// or writing a file. The general messages ("Error while opening file",
// "Error while parsing header") end with the library's text for the code.
std::string FileErrorText(const std::string &subject, int code);
// `message` + ": " + the library's text for `code` ("No space left on device").
std::string WithLibraryCause(const std::string &message, int code);
// Tells "Unknown format" from "Error while parsing header" for an input that
// failed to open with invalid data, EINVAL or end of file: these codes no
// longer say which it was, so the file is probed again to see whether a
// demuxer recognises its content. Returns the code `FileErrorText` should
// be given (invalid data for a bad header).
int ClassifyOpenError(const std::string &fileName, int code);

// Engine log levels (-1 quiet .. 3 trace) to the libraries' scale and back.
int ToLibraryLogLevel(int engineLevel);
int FromLibraryLogLevel(int libraryLevel);

// Inline helpers of the headers that call into the libraries cannot be used
// without linking them; these are their bound equivalents.
int64_t AvioTell(AVIOContext *context);
inline double Q2D(AVRational value) { return value.num / static_cast<double>(value.den); }
inline AVRational MakeQ(int num, int den) { return AVRational{num, den}; }
inline AVRational InvQ(AVRational value) { return AVRational{value.den, value.num}; }
int CompareQ(AVRational a, AVRational b);
std::string ErrorText(int code);  // av_strerror with a fallback

}  // namespace kelvaro
