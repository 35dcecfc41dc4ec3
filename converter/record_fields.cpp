/*
 * Turns the output record into typed engine settings, and lets the user's option lines take fields
 * back from the record, through one table of rows. ApplyOutputRecord walks the rows in order and
 * calls each row's setter, which itself skips a field left at its unset value.
 * LetOptionLinesOverrideRecord cuts the option text into lines, takes the text before '=' as the
 * option name and, for each row listing that name, resets or rewrites the record's field. It has
 * to change the record before ApplyOutputRecord reads it for the line to win. ApplyInputRecord
 * does the same job for an input record without a table.
 */
#include "converter/record_fields.h"

#include <charconv>
#include <ctime>

#include "converter/component.h"
#include "converter/task.h"
#include "platform/system.h"

namespace kelvaro {

namespace {

// A plain decimal integer; false when the text is none (the engine then
// reports the line itself).
bool ReadInt(std::string_view text, int32_t &value) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars refuses a leading '+', so it is dropped here. A lone "+" or blank text leaves
  // nothing and gives false.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // " 12 " reads as 12; "12x" stops before the end and gives false, and so does a number past
  // int32, through result_out_of_range.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

using T = TCustomFFmpeg &;
using R = const TOutputOptions &;
using W = TOutputOptions &;
using V = std::string_view;
using TBand = TCustomFFmpeg::TBand;

// The record's text fields hold at most 511 (genre 31) characters.
void SetText(T t, const char *key, const std::string &text, size_t limit) {
  // An empty field leaves the key unset; longer text is cut to its first `limit` characters of the
  // std::string.
  if (!text.empty()) t.SetMetadataText(key, text.substr(0, limit));
}

// Rows with no option names have a null LetLineWin and are never touched by lines. Rows whose
// setter skips unset values reset the field to unset. Rows whose setter runs regardless take the
// line's value instead: alang and slang copy it, async, vsync and padcolor take it only when it
// parses, and copyts becomes true whatever the value.
const std::vector<TRecordField> kRows = {
    {{"f"}, [](T t, R o) { if (!o.FileFormat.empty()) t.SetOutputFormatName(o.FileFormat); },
     [](W o, V) { o.FileFormat.clear(); }},
    {{"packetsize"}, [](T t, R o) { if (o.PacketSize > 0) t.SetLibraryOptionInt("packetsize", o.PacketSize); },
     [](W o, V) { o.PacketSize = -1; }},
    {{"muxrate"}, [](T t, R o) { if (o.MuxRate > 0) t.SetLibraryOptionInt("muxrate", o.MuxRate); },
     [](W o, V) { o.MuxRate = -1; }},
    {{"muxdelay"}, [](T t, R o) { if (o.MuxDelay > 0) t.SetMuxDelaySeconds(o.MuxDelay); },
     [](W o, V) { o.MuxDelay = -1.0f; }},
    {{"muxpreload"}, [](T t, R o) { if (o.MuxPreload > 0) t.SetMuxPreloadSeconds(o.MuxPreload); },
     [](W o, V) { o.MuxPreload = -1.0f; }},
    {{"acodec"}, [](T t, R o) { t.SetCodecName(AVMEDIA_TYPE_AUDIO, o.AudioCodec); },
     [](W o, V) { o.AudioCodec.clear(); }},
    {{}, [](T t, R o) { if (o.DisableAudio) t.SetStreamDisabled(AVMEDIA_TYPE_AUDIO); }, nullptr},
    {{"vol"}, [](T t, R o) { if (o.AudioVolume >= 0) t.SetAudioVolumeValue(o.AudioVolume); },
     [](W o, V) { o.AudioVolume = -1; }},
    {{"ac"}, [](T t, R o) { t.SetAudioChannelsValue(o.AudioChannels); }, [](W o, V) { o.AudioChannels = -1; }},
    {{"ar"}, [](T t, R o) { t.SetAudioSampleRateValue(o.AudioSampleRate); },
     [](W o, V) { o.AudioSampleRate = -1; }},
    {{"ab"}, [](T t, R o) { if (o.AudioBitrate > 0) t.SetLibraryOptionInt("ab", o.AudioBitrate); },
     [](W o, V) { o.AudioBitrate = -1; }},
    {{"abt"},
     [](T t, R o) { if (o.AudioBitrateTolerance > 0) t.SetLibraryOptionInt("abt", o.AudioBitrateTolerance); },
     [](W o, V) { o.AudioBitrateTolerance = -1; }},
    {{"alang"}, [](T t, R o) { t.SetLanguage(AVMEDIA_TYPE_AUDIO, o.AudioLanguage); },
     [](W o, V v) { o.AudioLanguage = std::string(v); }},
    {{"async"}, [](T t, R o) { t.SetAudioSyncMethodValue(o.AudioSync); },
     [](W o, V v) {
       // An unreadable value leaves the record's method, which Apply then sets anyway.
       if (int32_t method; ReadInt(v, method)) o.AudioSync = method;
     }},
    {{"atag"}, [](T t, R o) { t.SetCodecTag(AVMEDIA_TYPE_AUDIO, o.AudioTag); }, [](W o, V) { o.AudioTag.clear(); }},
    {{"vcodec"}, [](T t, R o) { t.SetCodecName(AVMEDIA_TYPE_VIDEO, o.VideoCodec); },
     [](W o, V) { o.VideoCodec.clear(); }},
    {{}, [](T t, R o) { if (o.DisableVideo) t.SetStreamDisabled(AVMEDIA_TYPE_VIDEO); }, nullptr},
    {{"r"}, [](T t, R o) { t.SetFrameRateText(o.FrameRate); }, [](W o, V) { o.FrameRate.clear(); }},
    {{"s"}, [](T t, R o) { t.SetFrameSizeText(o.FrameSize, false); }, [](W o, V) { o.FrameSize.clear(); }},
    {{"aspect"}, [](T t, R o) { t.SetAspectText(o.FrameAspectRatio); }, [](W o, V) { o.FrameAspectRatio.clear(); }},
    {{"croptop"}, [](T t, R o) { t.SetCrop(TBand::Top, o.CropTop); }, [](W o, V) { o.CropTop = -1; }},
    {{"cropbottom"}, [](T t, R o) { t.SetCrop(TBand::Bottom, o.CropBottom); }, [](W o, V) { o.CropBottom = -1; }},
    {{"cropleft"}, [](T t, R o) { t.SetCrop(TBand::Left, o.CropLeft); }, [](W o, V) { o.CropLeft = -1; }},
    {{"cropright"}, [](T t, R o) { t.SetCrop(TBand::Right, o.CropRight); }, [](W o, V) { o.CropRight = -1; }},
    {{"padtop"}, [](T t, R o) { t.SetPad(TBand::Top, o.PadTop); }, [](W o, V) { o.PadTop = -1; }},
    {{"padbottom"}, [](T t, R o) { t.SetPad(TBand::Bottom, o.PadBottom); }, [](W o, V) { o.PadBottom = -1; }},
    {{"padleft"}, [](T t, R o) { t.SetPad(TBand::Left, o.PadLeft); }, [](W o, V) { o.PadLeft = -1; }},
    {{"padright"}, [](T t, R o) { t.SetPad(TBand::Right, o.PadRight); }, [](W o, V) { o.PadRight = -1; }},
    {{"padcolor"}, [](T t, R o) { t.SetPadColorValue(static_cast<int32_t>(o.PadColor & 0xffffff)); },
     [](W o, V v) {
       // The line's int32 is stored as uint32 and Apply keeps the low 24 bits: "-1" becomes
       // 0xFFFFFFFF and is applied as 0xFFFFFF.
       if (int32_t colour; ReadInt(v, colour)) o.PadColor = static_cast<uint32_t>(colour);
     }},
    {{"g", "gop"}, [](T t, R o) { if (o.GOPSize > 0) t.SetLibraryOptionInt("gop", o.GOPSize); },
     [](W o, V) { o.GOPSize = -1; }},
    // "b" is the video bit rate in this vocabulary; the audio one is "ab".
    {{"b", "vb"}, [](T t, R o) { if (o.VideoBitrate > 0) t.SetLibraryOptionInt("vb", o.VideoBitrate); },
     [](W o, V) { o.VideoBitrate = -1; }},
    {{"maxrate"}, [](T t, R o) { if (o.VideoMaxRate > 0) t.SetLibraryOptionInt("maxrate", o.VideoMaxRate); },
     [](W o, V) { o.VideoMaxRate = -1; }},
    {{"minrate"}, [](T t, R o) { if (o.VideoMinRate > 0) t.SetLibraryOptionInt("minrate", o.VideoMinRate); },
     [](W o, V) { o.VideoMinRate = -1; }},
    {{"bt"},
     [](T t, R o) { if (o.VideoBitrateTolerance > 0) t.SetLibraryOptionInt("bt", o.VideoBitrateTolerance); },
     [](W o, V) { o.VideoBitrateTolerance = -1; }},
    {{"bufsize"}, [](T t, R o) { if (o.VideoBufSize > 0) t.SetLibraryOptionInt("bufsize", o.VideoBufSize); },
     [](W o, V) { o.VideoBufSize = -1; }},
    {{"vsync"}, [](T t, R o) { t.SetVideoSyncMethodValue(o.VideoSync); },
     [](W o, V v) {
       // As with async, an unreadable value keeps the record's method.
       if (int32_t method; ReadInt(v, method)) o.VideoSync = method;
     }},
    {{"vtag"}, [](T t, R o) { t.SetCodecTag(AVMEDIA_TYPE_VIDEO, o.VideoTag); }, [](W o, V) { o.VideoTag.clear(); }},
    {{"vfilters"}, [](T t, R o) { t.SetFilterChain(o.VideoFilters); }, [](W o, V) { o.VideoFilters.clear(); }},
    {{}, [](T t, R o) { if (o.DisableSubtitle) t.SetStreamDisabled(AVMEDIA_TYPE_SUBTITLE); }, nullptr},
    {{}, [](T t, R o) { if (o.DisableCoverPictures) t.SetCoverPicturesDisabled(); }, nullptr},
    {{"slang"}, [](T t, R o) { t.SetLanguage(AVMEDIA_TYPE_SUBTITLE, o.SubtitleLanguage); },
     [](W o, V v) { o.SubtitleLanguage = std::string(v); }},
    {{"copyts"}, [](T t, R o) { t.SetCopyTimestamps(o.CopyTimestamps); }, [](W o, V) { o.CopyTimestamps = true; }},
    {{"t"}, [](T t, R o) { if (o.RecordingTime > 0) t.SetOutputDurationMs(o.RecordingTime); },
     [](W o, V) { o.RecordingTime = -1; }},
    {{"timestamp"},
     [](T t, R o) {
       // Zero asks for the current time; a positive value is converted with the local bias; a
       // negative value sets nothing.
       if (o.Timestamp == 0.0)
         t.SetRecordingTimestamp(static_cast<int64_t>(std::time(nullptr)));
       else if (o.Timestamp > 0.0)
         t.SetRecordingTimestamp(DateTimeToUnixSeconds(o.Timestamp, TimeZoneBiasMinutes()));
     },
     [](W o, V) { o.Timestamp = -1.0; }},
    {{}, [](T t, R o) { if (o.Year > 0) t.SetYearValue(o.Year); }, nullptr},
    {{}, [](T t, R o) { if (o.Track > 0) t.SetTrackValue(o.Track); }, nullptr},
    {{"title"}, [](T t, R o) { SetText(t, "title", o.Title, 511); }, [](W o, V) { o.Title.clear(); }},
    {{"author"}, [](T t, R o) { SetText(t, "author", o.Author, 511); }, [](W o, V) { o.Author.clear(); }},
    {{"copyright"}, [](T t, R o) { SetText(t, "copyright", o.Copyright, 511); }, [](W o, V) { o.Copyright.clear(); }},
    {{"comment"}, [](T t, R o) { SetText(t, "comment", o.Comment, 511); }, [](W o, V) { o.Comment.clear(); }},
    {{"album"}, [](T t, R o) { SetText(t, "album", o.Album, 511); }, [](W o, V) { o.Album.clear(); }},
    {{"genre"}, [](T t, R o) { SetText(t, "genre", o.Genre, 31); }, [](W o, V) { o.Genre.clear(); }},
    {{"target"},
     [](T t, R o) {
       // Target picks the preset by index, 1 for vcd up to 3 for dvd. TargetNorm 1 is pal, 2 is
       // ntsc, anything else auto. Frame-rate norm 1 is pal, otherwise ntsc. Target 3, TargetNorm
       // 0 and TargetFrameRateNorm 2 give ApplyTargetPreset("dvd", "auto", "ntsc").
       if (o.Target < 1 || o.Target > 3) return;
       static const char *const kTypes[] = {"vcd", "svcd", "dvd"};
       const char *norm = o.TargetNorm == 1 ? "pal" : o.TargetNorm == 2 ? "ntsc" : "auto";
       t.ApplyTargetPreset(kTypes[o.Target - 1], norm, o.TargetFrameRateNorm == 1 ? "pal" : "ntsc");
     },
     [](W o, V) { o.Target = 0; }},
};

}  // namespace

// Every call returns the same static table, so rows may be kept across calls.
const std::vector<TRecordField> &OutputRecordFields() { return kRows; }

void ApplyInputRecord(TCustomFFmpeg &task, const TInputOptions &record) {
  // The option text goes first, so the typed fields set after it take precedence.
  task.ApplyOptionText(record.ExtOptions);
  if (!record.FileFormat.empty()) task.SetInputFormatName(record.FileFormat);
  // Widened before the multiplication: 3,000,000 ms times 1000 would overflow int32. The unset -1
  // gives -1000 and is skipped, and so is 0.
  const int64_t startUs = static_cast<int64_t>(record.StartTime) * 1000;
  if (startUs > 0) task.SetStartOffsetUs(startUs);
  // Program 0 is a real choice; only negative values mean none.
  if (record.ProgramID >= 0) task.SetProgramIdValue(record.ProgramID);
}

void ApplyOutputRecord(TCustomFFmpeg &task, const TOutputOptions &record) {
  // Every row is called; unset fields are skipped inside the row, not here.
  for (const TRecordField &row : kRows) row.Apply(task, record);
}

void LetOptionLinesOverrideRecord(const std::string &optionLines, TOutputOptions &record) {
  size_t position = 0;
  while (position < optionLines.size()) {
    // "\r\n" splits twice, leaving an empty line between; an empty name matches no option, so it
    // does nothing.
    size_t end = optionLines.find_first_of("\r\n", position);
    if (end == std::string::npos) end = optionLines.size();
    const std::string_view line(optionLines.data() + position, end - position);
    position = end + 1;
    // Without '=', the whole line is the name and the value is empty: "copyts" alone still sets
    // CopyTimestamps. The name is not trimmed, so "b = 100" names "b " and matches nothing.
    const size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    for (const TRecordField &row : kRows) {
      // Rows without a LetLineWin cannot be overridden by a line.
      if (!row.LetLineWin) continue;
      for (const std::string_view option : row.OptionNames)
        if (option == name) row.LetLineWin(record, value);
    }
  }
}

}  // namespace kelvaro
