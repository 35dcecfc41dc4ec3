// What every part of the engine shares: the table limits, the engine's
// error, text helpers and the process-wide codec lock.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kelvaro {

constexpr int MaxFiles = 20;
constexpr int MaxStreams = 20;
constexpr int MaxStreamMaps = MaxFiles * MaxStreams;
constexpr int MaxMetaDataMaps = 20;
constexpr int64_t NoLimitRecordingTime = INT64_MAX;

// The engine's error: a fixed English message with its placeholders filled.
class FFMpegException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static FFMpegException Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
};

// printf-style formatting into a std::string.
std::string StringFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The same with the arguments as a va_list.
std::string VStringFormat(const char *format, va_list args);

// The text without leading and trailing blanks and control characters, as
// option texts and values are trimmed.
std::string TrimText(const std::string &text);

// Every codec open and close, and the stream-information probe of an input,
// is serialised across all tasks of the process.
std::mutex &CodecLock();

}  // namespace kelvaro
