/*
 * Formats printf-style text into a std::string, trims option text and gives the engine's exception
 * and the codec lock their definitions. StringFormat and FFMpegException::Format both go through
 * VStringFormat.
 */
#include "engine/common.h"

#include <cstdarg>
#include <cstdio>

namespace kelvaro {

std::string VStringFormat(const char *format, va_list args) {
  va_list copy;
  // The sizing pass uses up a va_list, so it runs on a copy and the original is kept for the real
  // pass.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result or a formatting error gives an empty string.
  if (size <= 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  // The extra byte is room for the terminator vsnprintf always writes.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string StringFormat(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VStringFormat(format, args);
  va_end(args);
  return text;
}

std::string TrimText(const std::string &text) {
  // Any byte up to the space character is trimmed, e.g. "\t a \n" gives "a".
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

FFMpegException FFMpegException::Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VStringFormat(format, args);
  va_end(args);
  return FFMpegException(text);
}

std::mutex &CodecLock() {
  // A function-local static is built once, on first use, even when several threads call at once.
  static std::mutex lock;
  return lock;
}

}  // namespace kelvaro
