/*
 * Takes option lines of the form name=value and changes the record fields they name.
 * LetOptionLinesOverrideRecord splits the text into lines and runs the table's action for each
 * line whose name it knows. Most actions reset a field to empty, -1 or 0. alang and slang copy the
 * line's value, async, vsync and padcolor copy it when it is an integer, and copyts sets a flag.
 */
#include "planning/option_overrides.h"

#include <charconv>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace kelvaro {

namespace {

// A plain decimal integer; false when the text is none (the engine then
// reports the line itself).
bool ReadInt(std::string_view text, int32_t &value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Spaces and tabs are already trimmed. The '+' is dropped because from_chars accepts only '-'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is empty after trimming is refused, as is text with anything after the number. So
  // "12 " passes but "1 2" does not.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

using Override = std::function<void(TOutputOptions &, std::string_view value)>;

// A function-local static, so the table is built once, on first use. Its string_view keys refer to
// string literals, which live for the whole program.
const std::unordered_map<std::string_view, Override> &Overrides() {
  using O = TOutputOptions &;
  using V = std::string_view;
  // Some fields have two names: "g" and "gop" both reset GOPSize, and "b" and "vb" both reset
  // VideoBitrate.
  static const std::unordered_map<std::string_view, Override> table = {
      {"f", [](O o, V) { o.FileFormat.clear(); }},
      {"packetsize", [](O o, V) { o.PacketSize = -1; }},
      {"muxrate", [](O o, V) { o.MuxRate = -1; }},
      {"muxdelay", [](O o, V) { o.MuxDelay = -1.0f; }},
      {"muxpreload", [](O o, V) { o.MuxPreload = -1.0f; }},
      {"acodec", [](O o, V) { o.AudioCodec.clear(); }},
      {"vol", [](O o, V) { o.AudioVolume = -1; }},
      {"ac", [](O o, V) { o.AudioChannels = -1; }},
      {"ar", [](O o, V) { o.AudioSampleRate = -1; }},
      {"ab", [](O o, V) { o.AudioBitrate = -1; }},
      {"abt", [](O o, V) { o.AudioBitrateTolerance = -1; }},
      {"alang", [](O o, V v) { o.AudioLanguage = std::string(v); }},
      {"async",
       [](O o, V v) {
         // The record's AudioSync changes only when the value reads as an integer; otherwise the
         // line has no effect here.
         if (int32_t method; ReadInt(v, method)) o.AudioSync = method;
       }},
      {"atag", [](O o, V) { o.AudioTag.clear(); }},
      {"vcodec", [](O o, V) { o.VideoCodec.clear(); }},
      {"r", [](O o, V) { o.FrameRate.clear(); }},
      {"s", [](O o, V) { o.FrameSize.clear(); }},
      {"aspect", [](O o, V) { o.FrameAspectRatio.clear(); }},
      {"croptop", [](O o, V) { o.CropTop = -1; }},
      {"cropbottom", [](O o, V) { o.CropBottom = -1; }},
      {"cropleft", [](O o, V) { o.CropLeft = -1; }},
      {"cropright", [](O o, V) { o.CropRight = -1; }},
      {"padtop", [](O o, V) { o.PadTop = -1; }},
      {"padbottom", [](O o, V) { o.PadBottom = -1; }},
      {"padleft", [](O o, V) { o.PadLeft = -1; }},
      {"padright", [](O o, V) { o.PadRight = -1; }},
      {"padcolor",
       [](O o, V v) {
         // The value is read as a signed number and then cast, so "-1" becomes 4294967295.
         if (int32_t colour; ReadInt(v, colour)) o.PadColor = static_cast<uint32_t>(colour);
       }},
      {"g", [](O o, V) { o.GOPSize = -1; }},
      {"gop", [](O o, V) { o.GOPSize = -1; }},
      // "b" is the video bit rate in this vocabulary; the audio one is "ab".
      {"b", [](O o, V) { o.VideoBitrate = -1; }},
      {"vb", [](O o, V) { o.VideoBitrate = -1; }},
      {"maxrate", [](O o, V) { o.VideoMaxRate = -1; }},
      {"minrate", [](O o, V) { o.VideoMinRate = -1; }},
      {"bt", [](O o, V) { o.VideoBitrateTolerance = -1; }},
      {"bufsize", [](O o, V) { o.VideoBufSize = -1; }},
      {"vsync",
       [](O o, V v) {
         if (int32_t method; ReadInt(v, method)) o.VideoSync = method;
       }},
      {"vtag", [](O o, V) { o.VideoTag.clear(); }},
      {"vfilters", [](O o, V) { o.VideoFilters.clear(); }},
      {"slang", [](O o, V v) { o.SubtitleLanguage = std::string(v); }},
      {"copyts", [](O o, V) { o.CopyTimestamps = true; }},
      {"t", [](O o, V) { o.RecordingTime = -1; }},
      {"timestamp", [](O o, V) { o.Timestamp = -1.0; }},
      {"title", [](O o, V) { o.Title.clear(); }},
      {"author", [](O o, V) { o.Author.clear(); }},
      {"copyright", [](O o, V) { o.Copyright.clear(); }},
      {"comment", [](O o, V) { o.Comment.clear(); }},
      {"album", [](O o, V) { o.Album.clear(); }},
      {"genre", [](O o, V) { o.Genre.clear(); }},
      {"target", [](O o, V) { o.Target = 0; }},
  };
  return table;
}

}  // namespace

void LetOptionLinesOverrideRecord(const std::string &optionLines, TOutputOptions &options) {
  const auto &table = Overrides();
  size_t position = 0;
  // Lines end at either '\r' or '\n'. A "\r\n" pair therefore leaves an empty line between them,
  // and an empty name matches nothing.
  while (position < optionLines.size()) {
    size_t end = optionLines.find_first_of("\r\n", position);
    if (end == std::string::npos) end = optionLines.size();
    const std::string_view line(optionLines.data() + position, end - position);
    position = end + 1;
    // The name is everything before the first '='. A line without '=' is all name, with an empty
    // value. Names must match exactly, including letter case and spaces.
    const size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    // Lines whose name is not in the table are skipped.
    if (const auto entry = table.find(name); entry != table.end()) entry->second(options, value);
  }
}

}  // namespace kelvaro
