/*
 * Names the partial file that an output is written under, by inserting kPartialMarker before the
 * extension of its file name, and recognises such names.
 */
#include "platform/partial_output.h"

#include <string_view>

namespace kelvaro {

namespace {

// Where the extension of the path's file name starts, or the path's length.
size_t ExtensionStart(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A dot that lies only in a folder name, or that leads the file name, starts no extension, so
  // the marker then goes at the end.
  if (dot == std::string::npos || dot <= nameStart) return path.size();
  return dot;
}

}  // namespace

std::string PartialOutputName(const std::string &path) {
  if (path.empty()) return path;
  std::string name = path;
  name.insert(ExtensionStart(path), kPartialMarker);
  return name;
}

bool IsPartialOutputName(const std::string &path) {
  const std::string_view marker = kPartialMarker;
  const size_t end = ExtensionStart(path);
  return end >= marker.size() && std::string_view(path).substr(end - marker.size(), marker.size()) == marker;
}

}  // namespace kelvaro
