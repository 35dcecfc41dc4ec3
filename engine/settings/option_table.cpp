// The option vocabulary of a task: option text, the option table, the
// fallback onto the libraries' generic options and the typed setters.
#include "engine/engine.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "binding/module_loader.h"
#include "platform/system.h"

namespace kelvaro {

namespace {

// Whether an option belongs to video encoders, audio ones, or none (video
// first: "preset" is private to both kinds).
AVMediaType PrivateEncoderOptionKind(const char *key) {
  // Walks every codec the library registers and asks each encoder's private option class whether
  // it declares the key, using a fake object so no encoder instance is needed. The first video
  // encoder that declares it ends the walk. An audio match is only remembered, so if an audio
  // encoder is met first and a video encoder later, the result is still video.
  bool audio = false;
  void *state = nullptr;
  while (const AVCodec *codec = LibAVCodec.av_codec_iterate(&state)) {
    if (!codec->priv_class || !LibAVCodec.av_codec_is_encoder(codec)) continue;
    // av_opt_find takes a non-const object pointer, and with AV_OPT_SEARCH_FAKE_OBJ that object is
    // the address of a class pointer. The cast only satisfies that signature.
    if (!LibAVUtil.av_opt_find(const_cast<AVClass **>(&codec->priv_class), key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      continue;
    if (codec->type == AVMEDIA_TYPE_VIDEO) return AVMEDIA_TYPE_VIDEO;
    audio |= codec->type == AVMEDIA_TYPE_AUDIO;
  }
  return audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_UNKNOWN;
}

// True as soon as any registered muxer's private class declares the key. Demuxers and encoders are
// not consulted here.
bool IsPrivateMuxerOption(const char *key) {
  void *state = nullptr;
  while (const AVOutputFormat *format = LibAVFormat.av_muxer_iterate(&state))
    if (format->priv_class &&
        LibAVUtil.av_opt_find(const_cast<AVClass **>(&format->priv_class), key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      return true;
  return false;
}


// Every caller that is about to use the av* bindings goes through this first, so a missing library
// becomes an FFMpegException rather than a call through an unbound entry.
void RequireLibraries() {
  if (!LibAVUtil.IsBound() || !LibAVCodec.IsBound() || !LibAVFormat.IsBound())
    throw FFMpegException("The media libraries are not loaded");
}

// Decimal, or hexadecimal after "$", "x", "X", "0x" or "0X"; leading blanks
// and a sign allowed, nothing else. Hexadecimal covers the full unsigned
// width and wraps, so colour values with the high bit set stay usable.
template <class T>
bool ParseInteger(const std::string &text, T &result) {
  using U = std::make_unsigned_t<T>;
  // Works on the unsigned type so that overflow can be checked before it happens and the final
  // negation wraps instead of being undefined.
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The sign comes before any hex prefix, so "-0x10" is accepted while "0x-10" fails on the '-' as
  // a non-digit.
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned base = 10;
  if (i < n && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < n && (text[i] == 'x' || text[i] == 'X')) {
    base = 16;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix with no digits after it fails, for example "-", "$" or "0x". A lone "0" is
  // decimal, because the "0x" test needs a second character.
  if (i >= n) return false;
  // For int32 the decimal limit is 2147483647, or 2147483648 when negative, so "-2147483648"
  // parses. Hex may use all 32 bits, so "0xFFFFFFFF" becomes -1.
  const U limit = base == 16 ? std::numeric_limits<U>::max()
                             : static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1u : 0u);
  U value = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    // Multiplying out value*base+digit > limit would itself overflow, so the test is rearranged to
    // a division. For example, with limit 2147483647 and value 214748364, digit 7 passes
    // ((2147483647-7)/10 = 214748364) but digit 8 fails.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  // Negation is done in unsigned arithmetic. "-1" gives U max, which the cast on the next line
  // turns back into -1.
  if (negative) value = static_cast<U>(U{0} - value);
  result = static_cast<T>(value);
  return true;
}

// A decimal number with '.' as separator and an optional exponent; blanks
// around it are allowed. Not "inf", "nan" or hexadecimal notation.
bool ParseFloat(const std::string &text, float &result) {
  const size_t n = text.size();
  size_t first = 0;
  size_t last = n;
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  size_t i = first;
  bool negative = false;
  if (i < last && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // from_chars does not accept a leading '+', so the sign is read here and the span passed on
  // starts after it. The sign is applied again when the result is stored.
  const size_t numberStart = i;
  size_t digits = 0;
  while (i < last && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < last && text[i] == '.') {
    ++i;
    while (i < last && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // Counts digits on both sides of the point, so ".5" and "5." are accepted but "." and "e5" are
  // not.
  if (digits == 0) return false;
  if (i < last && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < last && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponentDigits = 0;
    while (i < last && text[i] >= '0' && text[i] <= '9') ++i, ++exponentDigits;
    // An exponent marker needs at least one digit, so "1e" and "1e+" fail.
    if (exponentDigits == 0) return false;
  }
  // After blanks are trimmed, anything left over rejects the whole text, for example "1.5f" or
  // "1,5".
  if (i != last) return false;
  double value = 0.0;
  // The pattern above has already been checked, so from_chars is given exactly the validated span
  // of digits, point and exponent.
  const auto parsed = std::from_chars(text.data() + numberStart, text.data() + last, value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a number we can store.
    if (std::fabs(value) > 1.0) return false;
    value = 0.0;
  } else if (parsed.ec != std::errc() || parsed.ptr != text.data() + last) {
    return false;
  }
  // A finite double beyond float range, for example "1e39", is refused rather than turned into
  // infinity by the cast.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return false;
  result = static_cast<float>(negative ? -value : value);
  return true;
}

// strtol/strtod of the runtime-support library on a string that may hold
// anything; results outside 32 bits are clamped so they can never alias a
// valid index.
int32_t ReadLong(const char *&cursor) {
  // The runtime-support strtol is given base 0 and a cursor that callers share across several
  // reads.
  char *end = nullptr;
  const long value = LibMyUtil.my_strtol(cursor, &end, 0);
  // The cursor only moves when an end pointer came back, so the caller's next read starts after
  // the digits that were consumed.
  if (end) cursor = end;
  // Clamping, for example 5000000000 to INT32_MAX, keeps a huge index from wrapping into a small
  // one after truncation.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Same cursor convention as ReadLong, without clamping.
double ReadDouble(const char *&cursor) {
  char *end = nullptr;
  const double value = LibMyUtil.my_strtod(cursor, &end);
  if (end) cursor = end;
  return value;
}

// Steps over exactly one separator of any kind, so "0:1" and "0.1" both split into 0 and 1. It
// never steps past the terminating NUL.
void SkipOneCharacter(const char *&cursor) {
  if (*cursor) ++cursor;
}

// Bitstream filters renamed since the option vocabulary was defined.
const char *BitstreamFilterSuccessor(const std::string &name) {
  // Built once on first use. A name that is absent maps to nullptr, and the caller then keeps the
  // name as given.
  static const std::unordered_map<std::string, const char *> renamed = {
      {"dump_extradata", "dump_extra"},     {"remove_extradata", "remove_extra"},
      {"mp3_header_decompress", "mp3decomp"}, {"mjpega_dump_header", "mjpegadump"},
      {"imx_dump_header", "imxdump"},
  };
  const auto found = renamed.find(name);
  return found == renamed.end() ? nullptr : found->second;
}

// Splits a flags value such as "+scan_offset+psnr" into the part the
// generic "flags" option still knows and whether scan_offset was named
// (and with which sign).
struct FlagsSplit {
  // The tokens that do not name scan_offset, concatenated with their signs in their original
  // order.
  std::string generic;
  int scanOffset = -1;  // -1 not named, 0 cleared, 1 set
};

// Splits the value into tokens that each start at a '+' or '-' sign; the first token may be
// unsigned. Given "psnr-scan_offset", the generic part is "psnr" and scanOffset is 0. Given
// "+scan_offset+psnr", scanOffset is 1 and the generic part is "+psnr".
FlagsSplit SplitScanOffset(const std::string &value) {
  FlagsSplit split;
  size_t i = 0;
  while (i < value.size()) {
    // Starting the scan at i+1 keeps a token's own leading sign from ending it, and it also
    // guarantees every token is non-empty, so token[0] below is always valid.
    size_t end = i + 1;
    while (end < value.size() && value[end] != '+' && value[end] != '-') ++end;
    std::string token = value.substr(i, end - i);
    const bool signedToken = token[0] == '+' || token[0] == '-';
    const std::string bare = signedToken ? token.substr(1) : token;
    // An unsigned or '+' token sets the flag and '-' clears it. If scan_offset appears more than
    // once, the last one wins.
    if (bare == "scan_offset")
      split.scanOffset = token[0] == '-' ? 0 : 1;
    else
      split.generic += token;
    i = end;
  }
  return split;
}

using OptionHandler = void (*)(TCustomFFmpeg &engine, const std::string &name, const std::string &value);

// Logs at level 1 and drops the value, so these names are accepted without changing any setting.
void DoNothing(TCustomFFmpeg &engine, const std::string &name, const std::string &) {
  engine.DoLog(1, "Do nothing: option - " + name);
}

// Throws for every value, so an option routed here always fails the call that set it.
void Refuse(TCustomFFmpeg &, const std::string &name, const std::string &) {
  throw FFMpegException("TODO: option - " + name);
}

// Names found here are handled in-process. Every other name falls through to SetLibraryOption. The
// keys are views of string literals, so they remain valid for the lifetime of the static map.
const std::unordered_map<std::string_view, OptionHandler> &OptionTable() {
  using E = TCustomFFmpeg;
  using S = const std::string &;
  // Initialised on the first call. Each handler receives the option name as written, which lets
  // shared handlers such as SetMetadataText and SetBitRate tell their names apart.
  static const std::unordered_map<std::string_view, OptionHandler> table = {
      // Accepted, no effect.
      {"L", DoNothing},
      {"h", DoNothing},
      {"version", DoNothing},
      {"formats", DoNothing},
      {"i", DoNothing},
      {"y", DoNothing},
      {"benchmark", DoNothing},
      {"apre", DoNothing},
      {"vpre", DoNothing},
      {"spre", DoNothing},
      // The thread count reaches a task only through the component.
      {"threads", Refuse},

      // General and timing options.
      {"f", [](E &e, S, S v) { e.SetFormatName(v); }},
      {"v",
       [](E &e, S, S v) {
         // Verbose is stored before the library check, so it keeps the new value even if the
         // libraries are not loaded and the next line throws.
         e.Settings.Verbose = E::ParseIntValue(v);
         RequireLibraries();
         LibAVUtil.av_log_set_level(ToLibraryLogLevel(e.Settings.Verbose));
         // The saved level is read back from the library, so it records the level the library
         // actually holds.
         SetSavedLibraryLogLevel(LibAVUtil.av_log_get_level());
       }},
      {"t",
       [](E &e, S n, S v) {
         // av_parse_time yields microseconds, and this divides them down to milliseconds. Thirty
         // days is 2592000000 ms, which exceeds INT32_MAX and is clamped. Values that are zero or
         // negative are then ignored by SetOutputDurationMs.
         const int64_t ms = e.ParseTimeValue(n, v, true) / 1000;
         e.SetOutputDurationMs(ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms));
       }},
      {"fs", [](E &e, S, S v) { e.Settings.LimitFileSize = E::ParseInt64Value(v); }},
      {"ss", [](E &e, S n, S v) { e.Settings.StartTime = e.ParseTimeValue(n, v, true); }},
      {"itsoffset", [](E &e, S n, S v) { e.Settings.InputTsOffsetOption = e.ParseTimeValue(n, v, true); }},
      {"itsscale", [](E &e, S, S v) { e.SetInputTsScale(v); }},
      {"timestamp",
       [](E &e, S n, S v) {
         // A date parsed in microseconds is rounded to whole seconds, so 1600000 µs gives 2.
         e.Settings.RecTimestamp = static_cast<int64_t>(std::nearbyint(e.ParseTimeValue(n, v, false) / 1000000.0));
       }},
      {"dframes", [](E &e, S, S v) { e.Settings.MaxFrames[AVMEDIA_TYPE_DATA] = E::ParseIntValue(v); }},
      {"vframes", [](E &e, S, S v) { e.Settings.MaxFrames[AVMEDIA_TYPE_VIDEO] = E::ParseIntValue(v); }},
      {"aframes", [](E &e, S, S v) { e.Settings.MaxFrames[AVMEDIA_TYPE_AUDIO] = E::ParseIntValue(v); }},
      {"dump", [](E &e, S, S) { e.Settings.PacketDump = 1; }},
      {"hex", [](E &e, S, S) { e.Settings.HexDump = 1; }},
      {"re", [](E &e, S, S) { e.Settings.RateEmu = 1; }},
      {"loop_input", [](E &e, S, S) { e.Settings.LoopInput = 1; }},
      {"loop_output", [](E &e, S, S v) { e.Settings.LoopOutput = E::ParseIntValue(v); }},
      {"target", [](E &e, S, S v) { e.SetTarget(v); }},
      {"vsync", [](E &e, S, S v) { e.Settings.VideoSyncMethod = E::ParseIntValue(v); }},
      {"async", [](E &e, S, S v) { e.Settings.AudioSyncMethod = E::ParseIntValue(v); }},
      {"adrift_threshold", [](E &e, S, S v) { e.Settings.AudioDriftThreshold = E::ParseFloatValue(v); }},
      {"copyts", [](E &e, S, S) { e.SetCopyTimestamps(true); }},
      {"shortest", [](E &e, S, S) { e.Settings.Shortest = 1; }},
      {"dts_delta_threshold", [](E &e, S, S v) { e.Settings.DtsDeltaThreshold = E::ParseFloatValue(v); }},
      {"programid", [](E &e, S, S v) { e.Settings.ProgramId = E::ParseIntValue(v); }},
      {"xerror", [](E &e, S, S) { e.Settings.ExitOnError = 1; }},
      {"isync", [](E &e, S, S) { e.Settings.InputSync = 1; }},
      {"stages", [](E &e, S, S v) { e.Settings.PipelineStages = E::ParseIntValue(v) != 0 ? 1 : 0; }},
      {"muxdelay", [](E &e, S, S v) { e.Settings.MuxMaxDelay = E::ParseFloatValue(v); }},
      {"muxpreload", [](E &e, S, S v) { e.Settings.MuxPreload = E::ParseFloatValue(v); }},
      {"map", [](E &e, S, S v) { e.SetStreamMap(v); }},
      {"map_meta_data", [](E &e, S, S v) { e.SetMetaDataMap(v); }},
      {"title", [](E &e, S n, S v) { e.SetMetadataText(n, v); }},
      {"author", [](E &e, S n, S v) { e.SetMetadataText(n, v); }},
      {"copyright", [](E &e, S n, S v) { e.SetMetadataText(n, v); }},
      {"comment", [](E &e, S n, S v) { e.SetMetadataText(n, v); }},
      {"genre", [](E &e, S n, S v) { e.SetMetadataText(n, v); }},
      {"album", [](E &e, S n, S v) { e.SetMetadataText(n, v); }},
      {"pass",
       [](E &e, S, S v) {
         // Only passes 1 and 2 exist. Any other number, including 0, is refused before PassNumber
         // changes.
         const int32_t pass = E::ParseIntValue(v);
         if (pass != 1 && pass != 2) throw FFMpegException("pass number can be only 1 or 2");
         e.Settings.PassNumber = pass;
       }},
      {"passlogfile", [](E &e, S, S v) { e.Settings.PassLogFileName = v; }},
      {"psnr", [](E &e, S, S) { e.Settings.DoPsnr = 1; }},
      {"vstats", [](E &e, S, S) { e.SetVStatsDefaultName(); }},
      {"vstats_file", [](E &e, S, S v) { e.Settings.VStatsFileName = v; }},
      {"b", [](E &e, S n, S v) { e.SetBitRate(n, v); }},
      {"vb", [](E &e, S n, S v) { e.SetBitRate(n, v); }},
      {"ab", [](E &e, S n, S v) { e.SetBitRate(n, v); }},
      {"absf", [](E &e, S n, S v) { e.SetBitstreamFilter(n, v); }},
      {"vbsf", [](E &e, S n, S v) { e.SetBitstreamFilter(n, v); }},
      {"sbsf", [](E &e, S n, S v) { e.SetBitstreamFilter(n, v); }},

      // Video options.
      {"r", [](E &e, S, S v) { e.SetFrameRateText(v); }},
      {"s", [](E &e, S, S v) { e.SetFrameSizeText(v); }},
      {"aspect", [](E &e, S, S v) { e.SetAspectText(v); }},
      {"pix_fmt", [](E &e, S, S v) { e.SetPixelFormatText(v); }},
      {"croptop", [](E &e, S, S v) { e.SetCrop(E::TBand::Top, E::ParseIntValue(v)); }},
      {"cropbottom", [](E &e, S, S v) { e.SetCrop(E::TBand::Bottom, E::ParseIntValue(v)); }},
      {"cropleft", [](E &e, S, S v) { e.SetCrop(E::TBand::Left, E::ParseIntValue(v)); }},
      {"cropright", [](E &e, S, S v) { e.SetCrop(E::TBand::Right, E::ParseIntValue(v)); }},
      {"padtop", [](E &e, S, S v) { e.SetPad(E::TBand::Top, E::ParseIntValue(v)); }},
      {"padbottom", [](E &e, S, S v) { e.SetPad(E::TBand::Bottom, E::ParseIntValue(v)); }},
      {"padleft", [](E &e, S, S v) { e.SetPad(E::TBand::Left, E::ParseIntValue(v)); }},
      {"padright", [](E &e, S, S v) { e.SetPad(E::TBand::Right, E::ParseIntValue(v)); }},
      {"padcolor", [](E &e, S, S v) { e.SetPadColorValue(E::ParseIntValue(v)); }},
      {"intra", [](E &e, S, S) { e.Settings.IntraOnly = 1; }},
      {"vn", [](E &e, S, S) { e.SetStreamDisabled(AVMEDIA_TYPE_VIDEO); }},
      {"vdt", [](E &e, S, S v) { e.Settings.VideoDiscard = E::ParseIntValue(v); }},
      {"qscale",
       [](E &e, S, S v) {
         const float scale = E::ParseFloatValue(v);
         // Written as a negated range test, so a value that fails either bound, 0 and negatives
         // included, throws. The accepted range is (0, 255].
         if (!(scale > 0.0f && scale <= 255.0f)) throw FFMpegException("qscale must be > 0.0 and <= 255");
         e.Settings.VideoQScale = scale;
       }},
      {"rc_override", [](E &e, S, S v) { e.Settings.RcOverride = v; }},
      {"vcodec", [](E &e, S, S v) { e.SetCodecName(AVMEDIA_TYPE_VIDEO, v); }},
      {"me_threshold", [](E &e, S, S v) { e.Settings.MeThreshold = E::ParseIntValue(v); }},
      {"sameq", [](E &e, S, S) { e.Settings.SameQuality = 1; }},
      {"deinterlace", [](E &e, S, S) { e.Settings.Deinterlace = 1; }},
      {"vhook", [](E &e, S, S v) { e.SetVideoHook(v); }},
      {"vfilters", [](E &e, S, S v) { e.SetFilterChain(v); }},
      {"intra_matrix", [](E &e, S, S v) { e.SetQuantiserMatrix(true, v); }},
      {"inter_matrix", [](E &e, S, S v) { e.SetQuantiserMatrix(false, v); }},
      {"top", [](E &e, S, S v) { e.Settings.TopFieldFirst = E::ParseIntValue(v); }},
      {"dc", [](E &e, S, S v) { e.Settings.IntraDcPrecision = E::ParseIntValue(v); }},
      {"vtag", [](E &e, S, S v) { e.SetCodecTag(AVMEDIA_TYPE_VIDEO, v); }},
      {"newvideo", [](E &e, S, S) { e.AddStreamToLastOutput(AVMEDIA_TYPE_VIDEO); }},
      {"qphist", [](E &e, S, S) { e.Settings.QpHistogram = 1; }},
      {"vc", [](E &e, S, S v) { e.Settings.VideoChannel = E::ParseIntValue(v); }},
      {"tvstd", [](E &e, S, S v) { e.Settings.VideoStandard = v; }},
      {"vglobal", [](E &e, S, S v) { e.Settings.VideoGlobalHeader = E::ParseIntValue(v); }},

      // Audio and subtitle options.
      {"aq", [](E &e, S, S v) { e.Settings.AudioQScale = E::ParseFloatValue(v); }},
      {"ar", [](E &e, S, S v) { e.SetAudioSampleRateValue(E::ParseIntValue(v)); }},
      {"ac", [](E &e, S, S v) { e.SetAudioChannelsValue(E::ParseIntValue(v)); }},
      {"an", [](E &e, S, S) { e.SetStreamDisabled(AVMEDIA_TYPE_AUDIO); }},
      {"acodec", [](E &e, S, S v) { e.SetCodecName(AVMEDIA_TYPE_AUDIO, v); }},
      {"atag", [](E &e, S, S v) { e.SetCodecTag(AVMEDIA_TYPE_AUDIO, v); }},
      {"vol", [](E &e, S, S v) { e.Settings.AudioVolume = E::ParseIntValue(v); }},
      {"newaudio", [](E &e, S, S) { e.AddStreamToLastOutput(AVMEDIA_TYPE_AUDIO); }},
      {"alang", [](E &e, S, S v) { e.SetLanguage(AVMEDIA_TYPE_AUDIO, v); }},
      {"sample_fmt", [](E &e, S, S v) { e.SetSampleFormatText(v); }},
      {"sn", [](E &e, S, S) { e.SetStreamDisabled(AVMEDIA_TYPE_SUBTITLE); }},
      {"scodec", [](E &e, S, S v) { e.SetCodecName(AVMEDIA_TYPE_SUBTITLE, v); }},
      {"newsubtitle", [](E &e, S, S) { e.AddStreamToLastOutput(AVMEDIA_TYPE_SUBTITLE); }},
      {"slang", [](E &e, S, S v) { e.SetLanguage(AVMEDIA_TYPE_SUBTITLE, v); }},
  };
  // The same map serves both SetOption and IsKnownOptionName.
  return table;
}

}  // namespace

// ---- Value kinds ------------------------------------------------------------

int32_t TCustomFFmpeg::ParseIntValue(const std::string &value) {
  // Wraps ParseInteger, so "$FF", "0x10" and "-5" are valid, while trailing blanks and any other
  // text throw.
  int32_t result = 0;
  if (!ParseInteger(value, result)) throw FFMpegException::Format("'%s' is not a valid integer value", value.c_str());
  return result;
}

// Same grammar as ParseIntValue, with 64-bit limits.
int64_t TCustomFFmpeg::ParseInt64Value(const std::string &value) {
  int64_t result = 0;
  if (!ParseInteger(value, result)) throw FFMpegException::Format("'%s' is not a valid integer value", value.c_str());
  return result;
}

// Wraps ParseFloat, which accepts "inf", "nan" and values beyond float range as invalid and throws
// on them.
float TCustomFFmpeg::ParseFloatValue(const std::string &value) {
  float result = 0.0f;
  if (!ParseFloat(value, result))
    throw FFMpegException::Format("'%s' is not a valid floating point value", value.c_str());
  return result;
}

// av_parse_time reads durations when the flag is 1 and dates when it is 0, and reports
// microseconds. A parse that leaves AV_NOPTS_VALUE is treated as failure as well.
int64_t TCustomFFmpeg::ParseTimeValue(const std::string &option, const std::string &value, bool isDuration) {
  RequireLibraries();
  int64_t result = AV_NOPTS_VALUE;
  if (LibAVUtil.av_parse_time(&result, value.c_str(), isDuration ? 1 : 0) < 0 || result == AV_NOPTS_VALUE)
    throw FFMpegException::Format("Invalid %s specification for %s: %s", isDuration ? "duration" : "date",
                                  option.c_str(), value.c_str());
  return result;
}

// ---- Option text and dispatch -----------------------------------------------

void TCustomFFmpeg::ApplyOptionText(const std::string &text) {
  // Only the whole text is trimmed. Each line keeps its blanks, so "b =1" yields the name "b " and
  // misses the table entry "b".
  const std::string trimmed = TrimText(text);
  std::string normalised;
  normalised.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '\r') {
      normalised += '\n';
      // CRLF becomes one LF and a lone CR becomes LF too, so "a=1\r\nb=2\rc" gives three lines and
      // no empty one between them.
      if (i + 1 < trimmed.size() && trimmed[i + 1] == '\n') ++i;
    } else {
      normalised += trimmed[i];
    }
  }
  size_t position = 0;
  while (position < normalised.size()) {
    size_t lineEnd = normalised.find('\n', position);
    if (lineEnd == std::string::npos) lineEnd = normalised.size();
    const std::string line = normalised.substr(position, lineEnd - position);
    // Moves past the LF. A blank line in the middle becomes SetOption("", ""), and the library
    // fallback declines it because the name is empty.
    position = lineEnd + 1;
    // Only the first '=' splits, so a value may itself contain '='. A line with no '=' passes an
    // empty value.
    const size_t equals = line.find('=');
    if (equals == std::string::npos)
      SetOption(line, std::string());
    else
      SetOption(line.substr(0, equals), line.substr(equals + 1));
  }
}

void TCustomFFmpeg::SetOption(const std::string &name, const std::string &value) {
  const auto &table = OptionTable();
  // The table is consulted first, so a name it holds never reaches the libraries, even when a
  // library option shares that name.
  const auto entry = table.find(std::string_view(name));
  if (entry != table.end()) {
    entry->second(*this, name, value);
    return;
  }
  // The fallback's boolean result is dropped, so a name that nobody recognises is ignored without
  // an error.
  SetLibraryOption(name, value);
}

// ---- Library fallback -------------------------------------------------------

bool TCustomFFmpeg::SetLibraryOption(const std::string &name, const std::string &value) {
  // A name or value that is blank after trimming is declined. Callers such as SetBitRate see false
  // and stop there.
  if (TrimText(name).empty() || TrimText(value).empty()) return false;
  // The libraries see C strings; a name or value cut short by a NUL byte
  // would set something other than what was asked for.
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) return false;
  // The holders below belong to libavutil's option API, so without that binding nothing can be
  // set.
  if (!LibAVUtil.IsBound()) return false;

  // Options that are private to one muxer or encoder in this library
  // generation: kept for the open call of the output or video stream.
  if (name == "muxrate" || name == "preload") {
    // Kept verbatim until the output opens. A later value for the same name replaces the earlier
    // one.
    Settings.PendingMuxerOptions[name] = value;
    return true;
  }
  // Only a flags value that names scan_offset takes this branch. Otherwise the original value goes
  // down the generic path unchanged.
  if (name == "flags") {
    const FlagsSplit split = SplitScanOffset(value);
    if (split.scanOffset >= 0) {
      Settings.PendingVideoEncoderOptions["scan_offset"] = split.scanOffset ? "1" : "0";
      if (split.generic.empty()) return true;
      // The remainder no longer mentions scan_offset, so this recursion goes at most one level
      // deep. Its result is ignored, and the call reports true because scan_offset itself was
      // stored.
      SetLibraryOption(name, split.generic);
      return true;
    }
  }
  // Renamed generic options.
  const std::string libraryName = name == "gop" ? std::string("g") : name;

  // Indexed by the AVMediaType values video, audio, data, subtitle and attachment. Zero puts no
  // type restriction on the search.
  static constexpr int kTypeFlags[5] = {AV_OPT_FLAG_VIDEO_PARAM, AV_OPT_FLAG_AUDIO_PARAM, 0,
                                        AV_OPT_FLAG_SUBTITLE_PARAM, 0};
  const AVOption *option = nullptr;
  const char *key = libraryName.c_str();
  // The loop runs only when holder 0 exists, because every type's search is made on holder 0 with
  // that type's flag mask.
  if (Settings.CodecOptions[0]) {
    for (int type = 0; type < 5; ++type) {
      if (!Settings.CodecOptions[type]) continue;
      const AVOption *found = LibAVUtil.av_opt_find(Settings.CodecOptions[0].get(), key, nullptr, kTypeFlags[type], 0);
      // The value is set on each type's own holder that accepts it, so one option can land on
      // several holders. option records the last success.
      if (found && LibAVUtil.av_opt_set(Settings.CodecOptions[type].get(), key, value.c_str(), 0) >= 0) option = found;
    }
  }
  // Tried in order, format holder first and then scaler holder. It stops at the first holder that
  // accepts the value and does nothing once any earlier step succeeded.
  auto trySet = [&](void *holder) {
    if (option || !holder) return;
    const AVOption *found = LibAVUtil.av_opt_find(holder, key, nullptr, 0, 0);
    if (found && LibAVUtil.av_opt_set(holder, key, value.c_str(), 0) >= 0) option = found;
  };
  trySet(Settings.FormatOptions.get());
  trySet(Settings.ScalerOptions.get());
  // A leading type letter picks the holder and the rest is the option name, so "ab" sets "b" on
  // the audio holder. The size test stops a single letter such as "v" from turning into an empty
  // name.
  if (!option && libraryName.size() > 1) {
    void *holder = nullptr;
    switch (libraryName[0]) {
      case 'a':
        holder = Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get();
        break;
      case 'v':
        holder = Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get();
        break;
      case 's':
        holder = Settings.CodecOptions[AVMEDIA_TYPE_SUBTITLE].get();
        break;
      default: break;
    }
    if (holder) {
      const char *stripped = key + 1;
      const AVOption *found = LibAVUtil.av_opt_find(holder, stripped, nullptr, 0, 0);
      if (found && LibAVUtil.av_opt_set(holder, stripped, value.c_str(), 0) >= 0) option = found;
    }
  }
  if (!option) {
    // Options private to some encoders ("crf", "preset", "cpu-used", ...)
    // wait for the next stream of that kind; its encoder takes them when it
    // opens, and another encoder leaves them unused.
    switch (PrivateEncoderOptionKind(key)) {
      // Stored under the name after renaming, so "gop" would be kept as "g".
      case AVMEDIA_TYPE_VIDEO: Settings.PendingVideoEncoderOptions[libraryName] = value; return true;
      case AVMEDIA_TYPE_AUDIO: Settings.PendingAudioEncoderOptions[libraryName] = value; return true;
      default: break;
    }
    // And options private to some muxers ("movflags"), for the next output.
    if (!IsPrivateMuxerOption(key)) return false;
    Settings.PendingMuxerOptions[libraryName] = value;
    return true;
  }

  // Records the library's own spelling of the option so that CopyRecordedOptions can replay it
  // later. Setting the same option twice records it twice.
  Settings.OptionNames.emplace_back(option->name);

  // This is checked after every successful set, not only after setting "debug". Whenever either
  // holder's debug field is non-zero, library logging is raised to debug and Verbose to 2.
  const bool debugging = (Settings.CodecOptions[0] && Settings.CodecOptions[0]->debug) ||
                         (Settings.FormatOptions && Settings.FormatOptions->debug);
  if (debugging) {
    LibAVUtil.av_log_set_level(AV_LOG_DEBUG);
    SetSavedLibraryLogLevel(AV_LOG_DEBUG);
    Settings.Verbose = 2;
  }
  return true;
}

// Passes the number as decimal text, so it follows every rule of SetLibraryOption.
bool TCustomFFmpeg::SetLibraryOptionInt(const std::string &name, int32_t value) {
  return SetLibraryOption(name, std::to_string(value));
}

// Replays each recorded option from holder onto target. The current value is read as text, and it
// is copied only when the option passes mask in holder. A failure on target is ignored.
void TCustomFFmpeg::CopyRecordedOptions(void *target, void *holder, int mask) {
  if (!target || !holder || !LibAVUtil.IsBound()) return;
  for (const std::string &name : Settings.OptionNames) {
    uint8_t *text = nullptr;
    if (LibAVUtil.av_opt_get(holder, name.c_str(), 0, &text) < 0 || !text) continue;
    // Takes the buffer that av_opt_get allocated, so each pass through the loop releases its own
    // text.
    AvMemoryPtr<uint8_t> owned(text);
    const AVOption *option = LibAVUtil.av_opt_find(holder, name.c_str(), nullptr, mask, 0);
    if (option) LibAVUtil.av_opt_set(target, name.c_str(), reinterpret_cast<const char *>(text), 0);
  }
}

// ---- Handlers ---------------------------------------------------------------

void TCustomFFmpeg::SetFormatName(const std::string &value) {
  // Both lookups are made, and each one overwrites the earlier forced format, with a null result
  // if the name is unknown. It throws only when the name is neither a demuxer nor a muxer.
  if (value.empty()) return;
  RequireLibraries();
  std::string name = value;
  // "pgmyuv" is looked up as "image2" and sets PgmYuvCompat, so later stages can tell the alias
  // was used.
  if (name == "pgmyuv") {
    name = "image2";
    Settings.PgmYuvCompat = 1;
    DoLog(1, "pgmyuv format is deprecated, use image2");
  }
  Settings.ForcedInputFormat = LibAVFormat.av_find_input_format(name.c_str());
  Settings.ForcedOutputFormat = LibAVFormat.av_guess_format(name.c_str(), nullptr, nullptr);
  if (!Settings.ForcedInputFormat && !Settings.ForcedOutputFormat)
    throw FFMpegException::Format("Unknown input or output format: %s", value.c_str());
}

// Same alias handling, but it checks only the demuxer. The error message reports the name the
// caller gave.
void TCustomFFmpeg::SetInputFormatName(const std::string &name) {
  if (name.empty()) return;
  RequireLibraries();
  std::string lookup = name;
  if (lookup == "pgmyuv") {
    lookup = "image2";
    Settings.PgmYuvCompat = 1;
    DoLog(1, "pgmyuv format is deprecated, use image2");
  }
  const AVInputFormat *format = LibAVFormat.av_find_input_format(lookup.c_str());
  if (!format) throw FFMpegException::Format("Unknown input format: %s", name.c_str());
  Settings.ForcedInputFormat = format;
}

// The muxer-only counterpart of SetInputFormatName.
void TCustomFFmpeg::SetOutputFormatName(const std::string &name) {
  if (name.empty()) return;
  RequireLibraries();
  std::string lookup = name;
  if (lookup == "pgmyuv") {
    lookup = "image2";
    Settings.PgmYuvCompat = 1;
    DoLog(1, "pgmyuv format is deprecated, use image2");
  }
  const AVOutputFormat *format = LibAVFormat.av_guess_format(lookup.c_str(), nullptr, nullptr);
  if (!format) throw FFMpegException::Format("Unknown output format: %s", name.c_str());
  Settings.ForcedOutputFormat = format;
}

void TCustomFFmpeg::SetFrameRateText(const std::string &value) {
  if (value.empty()) return;
  RequireLibraries();
  AVRational rate{0, 0};
  // av_parse_video_rate accepts a fraction, a decimal or an abbreviation. A failure throws before
  // FrameRate changes.
  if (LibAVUtil.av_parse_video_rate(&rate, value.c_str()) < 0) throw FFMpegException("Incorrect frame rate");
  // "23.97", "29.97" and "59.94" name the NTSC rates, which no encoder's
  // list holds as written.
  for (const int whole : {24, 30, 60}) {
    const double ntsc = whole * 1000.0 / 1001.0;
    if (rate.den > 0 && rate.den != 1001 && std::fabs(static_cast<double>(rate.num) / rate.den - ntsc) < 0.01)
      rate = AVRational{whole * 1000, 1001};
  }
  Settings.FrameRate = rate;
}

// Width and height come from av_parse_video_size, for example "640x480". Both are stored only
// after the optional even check passes.
void TCustomFFmpeg::SetFrameSizeText(const std::string &value, bool requireEven) {
  if (value.empty()) return;
  RequireLibraries();
  int width = 0;
  int height = 0;
  if (LibAVUtil.av_parse_video_size(&width, &height, value.c_str()) < 0)
    throw FFMpegException("Incorrect frame size");
  if (requireEven && ((width % 2) != 0 || (height % 2) != 0))
    throw FFMpegException("Frame size must be a multiple of 2");
  Settings.FrameWidth = width;
  Settings.FrameHeight = height;
}

// Either "w:h" with integers or a single decimal number. A part that fails to parse counts as 0,
// so "16:0", "a:9" and "x" all end with ratio 0 and throw. "16:9" gives 1.7778.
void TCustomFFmpeg::SetAspectText(const std::string &value) {
  if (value.empty()) return;
  double ratio = 0.0;
  const size_t colon = value.find(':');
  if (colon == std::string::npos) {
    float number = 0.0f;
    if (ParseFloat(value, number)) ratio = number;
  } else {
    int32_t width = 0;
    int32_t height = 0;
    if (!ParseInteger(value.substr(0, colon), width)) width = 0;
    if (!ParseInteger(value.substr(colon + 1), height)) height = 0;
    ratio = height <= 0 ? 0.0 : static_cast<double>(width) / height;
  }
  if (ratio == 0.0) throw FFMpegException("Incorrect aspect ratio specification.");
  Settings.FrameAspectRatio = static_cast<float>(ratio);
  Settings.FrameAspectChosen = true;
}

// Returns before touching the libraries when no log handler is set. A NONE format produces the
// header line, and every entry after it reuses the same 128-byte buffer.
void TCustomFFmpeg::LogFormatList(bool pixelFormats) {
  if (!OnLog) return;
  RequireLibraries();
  char line[128];
  auto send = [&](const char *text) {
    if (text) DoLog(1, TrimText(text));
  };
  if (pixelFormats) {
    send(LibAVUtil.av_get_pix_fmt_string(line, sizeof line, AV_PIX_FMT_NONE));
    for (int format = 0; format < AV_PIX_FMT_NB; ++format) {
      // The running library may know fewer formats than these headers.
      if (!LibAVUtil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format))) break;
      send(LibAVUtil.av_get_pix_fmt_string(line, sizeof line, static_cast<AVPixelFormat>(format)));
    }
  } else {
    send(LibAVUtil.av_get_sample_fmt_string(line, sizeof line, AV_SAMPLE_FMT_NONE));
    // The sample format walk stops at the header's count without a descriptor check.
    for (int format = 0; format < AV_SAMPLE_FMT_NB; ++format)
      send(LibAVUtil.av_get_sample_fmt_string(line, sizeof line, static_cast<AVSampleFormat>(format)));
  }
}

void TCustomFFmpeg::SetPixelFormatText(const std::string &value) {
  // "list" only logs the formats and leaves FramePixFmt as it was.
  if (value == "list") {
    LogFormatList(true);
    return;
  }
  RequireLibraries();
  // An unknown name is stored as whatever av_get_pix_fmt returns for it, AV_PIX_FMT_NONE, and no
  // exception is thrown.
  Settings.FramePixFmt = LibAVUtil.av_get_pix_fmt(value.c_str());
}

void TCustomFFmpeg::SetSampleFormatText(const std::string &value) {
  if (value == "list") {
    LogFormatList(false);
    return;
  }
  RequireLibraries();
  // Same for sample formats: an unknown name stores AV_SAMPLE_FMT_NONE.
  Settings.AudioSampleFmt = LibAVUtil.av_get_sample_fmt(value.c_str());
}

void TCustomFFmpeg::SetCrop(TBand band, int32_t size) {
  // Negative sizes are ignored. Odd sizes throw with a message chosen by the band's enum value.
  if (size < 0) return;
  static const char *const kOddMessages[] = {
      "Top crop size must be a multiple of 2", "Bottom crop size must be a multiple of 2",
      "Left crop size must be a multiple of 2", "Right crop size must be a multiple of 2"};
  if (size % 2 != 0) throw FFMpegException(kOddMessages[static_cast<int>(band)]);
  const bool vertical = band == TBand::Top || band == TBand::Bottom;
  // Each crop is checked against the current frame size and then subtracted from it, so the size
  // must be set first. With height 480, croptop 16 leaves 464, after which cropbottom 464 throws.
  // With no size set, even a crop of 0 throws.
  if (vertical && size >= Settings.FrameHeight)
    throw FFMpegException(
        "Vertical crop dimensions are outside the range of the original image.\n"
        "Remember to crop first and scale second.");
  if (!vertical && size >= Settings.FrameWidth)
    throw FFMpegException(
        "Horizontal crop dimensions are outside the range of the original image.\n"
        "Remember to crop first and scale second.");
  switch (band) {
    case TBand::Top:
      Settings.CropTop = size;
      break;
    case TBand::Bottom:
      Settings.CropBottom = size;
      break;
    case TBand::Left:
      Settings.CropLeft = size;
      break;
    case TBand::Right:
      Settings.CropRight = size;
      break;
  }
  if (vertical)
    Settings.FrameHeight -= size;
  else
    Settings.FrameWidth -= size;
}

// Pads are checked only for evenness, and unlike crops they leave the frame dimensions alone.
void TCustomFFmpeg::SetPad(TBand band, int32_t size) {
  if (size < 0) return;
  static const char *const kOddMessages[] = {
      "Top pad size must be a multiple of 2", "Bottom pad size must be a multiple of 2",
      "Left pad size must be a multiple of 2", "Right pad size must be a multiple of 2"};
  if (size % 2 != 0) throw FFMpegException(kOddMessages[static_cast<int>(band)]);
  switch (band) {
    case TBand::Top:
      Settings.PadTop = size;
      break;
    case TBand::Bottom:
      Settings.PadBottom = size;
      break;
    case TBand::Left:
      Settings.PadLeft = size;
      break;
    case TBand::Right:
      Settings.PadRight = size;
      break;
  }
}

void TCustomFFmpeg::SetPadColorValue(int32_t rgb) {
  const uint32_t colour = static_cast<uint32_t>(rgb);
  // The colour is taken as r in the lowest byte, then g, then b.
  const uint32_t r = colour & 0xFF;
  const uint32_t g = (colour >> 8) & 0xFF;
  const uint32_t b = (colour >> 16) & 0xFF;
  // 10-bit fixed point on the 32-bit pattern; only the low byte is used.
  const uint32_t y = (307 * r + 602 * g + 117 * b + 512) >> 10;
  // The negative terms wrap in 32-bit arithmetic. Since 2^32 is a multiple of 1024·256, shifting
  // right by 10 and masking to 8 bits gives the same byte as a signed floor division. Pure red
  // 0x0000FF gives Y 76, U 85 and V 255.
  const uint32_t u = ((0u - 173 * r - 340 * g + 512 * b + 511) >> 10) + 128;
  const uint32_t v = ((512 * r - 429 * g - 84 * b + 511) >> 10) + 128;
  Settings.PadColor = {static_cast<int32_t>(y & 0xFF), static_cast<int32_t>(u & 0xFF), static_cast<int32_t>(v & 0xFF)};
}

// "copy" clears the codec name and sets the stream-copy flag. Any other name replaces the codec
// name and leaves that flag as it is. Types other than video, audio and subtitle are ignored.
void TCustomFFmpeg::SetCodecName(AVMediaType type, const std::string &value) {
  if (value.empty()) return;
  std::string *name = nullptr;
  int32_t *copy = nullptr;
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      name = &Settings.VideoCodecName;
      copy = &Settings.VideoStreamCopy;
      break;
    case AVMEDIA_TYPE_AUDIO:
      name = &Settings.AudioCodecName;
      copy = &Settings.AudioStreamCopy;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      name = &Settings.SubtitleCodecName;
      copy = &Settings.SubtitleStreamCopy;
      break;
    default: return;
  }
  name->clear();
  if (value == "copy")
    *copy = 1;
  else
    *name = value;
}

void TCustomFFmpeg::SetCodecTag(AVMediaType type, const std::string &value) {
  if (value.empty()) return;
  // Exactly four bytes are required. Any type other than audio is reported and stored as video.
  if (value.size() != 4)
    throw FFMpegException(type == AVMEDIA_TYPE_AUDIO ? "audio tag parameter must be 4 chars"
                                                     : "video tag parameter must be 4 chars");
  const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(value[i])); };
  // Little-endian packing: "avc1" puts 'a' in the lowest byte and '1' in the highest.
  const uint32_t tag = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  if (type == AVMEDIA_TYPE_AUDIO)
    Settings.AudioCodecTag = tag;
  else
    Settings.VideoCodecTag = tag;
}

// Exactly 64 comma-separated values are needed. Text after the 64th is ignored, and the matrix
// replaces the stored one only after all 64 have been read.
void TCustomFFmpeg::SetQuantiserMatrix(bool intra, const std::string &value) {
  std::vector<uint16_t> matrix(64, 0);
  const char *cursor = value.c_str();
  for (int i = 0; i < 64; ++i) {
    // An integer at the cursor, as atoi reads it.
    const char *p = cursor;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t number = 0;
    while (*p >= '0' && *p <= '9') number = number * 10 + static_cast<uint32_t>(*p++ - '0');
    matrix[i] = static_cast<uint16_t>(negative ? 0u - number : number);
    if (i == 63) break;
    // The comma is searched for from the start of the current field, because the digit scan above
    // moves only p and not cursor. The reported coefficient index is 0-based.
    const char *comma = std::strchr(cursor, ',');
    if (!comma) throw FFMpegException::Format("Syntax error in matrix \"%s\" at coeff %d", value.c_str(), i);
    cursor = comma + 1;
  }
  (intra ? Settings.IntraMatrix : Settings.InterMatrix) = std::move(matrix);
}

void TCustomFFmpeg::SetBitstreamFilter(const std::string &option, const std::string &value) {
  // An empty value, or one with nothing before '=', is ignored without an error.
  if (value.empty() || value[0] == '=') return;
  RequireLibraries();
  const size_t equals = value.find('=');
  std::string name = equals == std::string::npos ? value : value.substr(0, equals);
  // Names in the rename table are replaced with their successor before the lookup, and the chain
  // stores the successor.
  if (const char *successor = BitstreamFilterSuccessor(name)) name = successor;
  if (name.find('\0') != std::string::npos || !LibAVCodec.av_bsf_get_by_name(name.c_str()))
    throw FFMpegException::Format("Unknown bitstream filter %s", TrimText(value).c_str());
  // Only the filter name up to '=' is pushed. A name starting with 'v' goes to the video chain,
  // 'a' to the audio chain, and anything else, including "sbsf" and an empty name, to the subtitle
  // chain.
  std::vector<std::string> &chain = option.empty()     ? Settings.SubtitleBsfChain
                                    : option[0] == 'v' ? Settings.VideoBsfChain
                                    : option[0] == 'a' ? Settings.AudioBsfChain
                                                       : Settings.SubtitleBsfChain;
  chain.push_back(name);
}

void TCustomFFmpeg::SetBitRate(const std::string &name, const std::string &value) {
  // The warning is only considered when the library accepted the value and a log handler exists.
  // It reads "b" back from the audio holder for names that start with 'a' and from the video
  // holder otherwise, so "b=128" warns and "b=128000" does not.
  if (!SetLibraryOption(name, value) || !OnLog) return;
  void *holder = (!name.empty() && name[0] == 'a') ? Settings.CodecOptions[AVMEDIA_TYPE_AUDIO].get()
                                                   : Settings.CodecOptions[AVMEDIA_TYPE_VIDEO].get();
  int64_t bitRate = 0;
  if (holder && LibAVUtil.av_opt_get_int(holder, "b", 0, &bitRate) >= 0 && bitRate > 0 && bitRate < 1000)
    DoLog(1, "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
}

void TCustomFFmpeg::SetStreamMap(const std::string &value) {
  // Capacity is checked before parsing, so the call that would exceed MaxStreamMaps throws without
  // changing anything.
  if (Settings.StreamMapCount >= MaxStreamMaps)
    throw FFMpegException::Format("Too many stream maps (at most %d)", MaxStreamMaps);
  RequireLibraries();
  TStreamMapEntry entry;
  const char *cursor = value.c_str();
  entry.FileIndex = ReadLong(cursor);
  SkipOneCharacter(cursor);
  entry.StreamIndex = ReadLong(cursor);
  // "0:1" maps file 0, stream 1 and syncs to itself. "0:1:2:3" syncs to file 2, stream 3. Each
  // separator is one character of any kind.
  if (*cursor) {
    ++cursor;
    entry.SyncFileIndex = ReadLong(cursor);
    SkipOneCharacter(cursor);
    entry.SyncStreamIndex = ReadLong(cursor);
  } else {
    entry.SyncFileIndex = entry.FileIndex;
    entry.SyncStreamIndex = entry.StreamIndex;
  }
  Settings.StreamMaps[Settings.StreamMapCount++] = entry;
}

void TCustomFFmpeg::SetMetaDataMap(const std::string &value) {
  if (Settings.MetaDataMapCount >= MaxMetaDataMaps)
    throw FFMpegException::Format("Too many metadata maps (at most %d)", MaxMetaDataMaps);
  RequireLibraries();
  TMetaDataMapEntry entry;
  const char *cursor = value.c_str();
  entry.OutFileIndex = ReadLong(cursor);
  SkipOneCharacter(cursor);
  entry.InFileIndex = ReadLong(cursor);
  // "out:in". The two indices are stored without range checks.
  Settings.MetaDataMaps[Settings.MetaDataMapCount++] = entry;
}

// "stream:scale", for example "1:0.5". The scale applies to the input file that will be added
// next, which is index InputFileCount. Both indices are checked before the table is written.
void TCustomFFmpeg::SetInputTsScale(const std::string &value) {
  RequireLibraries();
  const char *cursor = value.c_str();
  const int32_t stream = ReadLong(cursor);
  SkipOneCharacter(cursor);
  const double scale = ReadDouble(cursor);
  if (stream >= MaxStreams) throw FFMpegException::Format("stream index over MAX_STREAMS(%d)", MaxStreams);
  if (stream < 0) throw FFMpegException::Format("Invalid stream index %d", stream);
  if (Files.InputFileCount >= MaxFiles) throw FFMpegException::Format("Too many input files (at most %d)", MaxFiles);
  Settings.InputTsScale[Files.InputFileCount][stream] = scale;
}

void TCustomFFmpeg::SetVideoHook(const std::string &value) {
  // UsingVHook is set only after the hook list accepts the entry.
  if (Settings.HookList.Add(value) != HookOk) throw FFMpegException("Failed to add video hook function: " + value);
  Settings.UsingVHook = 1;
}

void TCustomFFmpeg::SetVStatsDefaultName() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  // Local time as HHMMSS, so 14:05:09 yields "vstats_140509.log" inside the executable's folder.
  std::snprintf(clock, sizeof clock, "%02d%02d%02d", local.tm_hour, local.tm_min, local.tm_sec);
  Settings.VStatsFileName = StringFormat("%svstats_%s.log", (ExecutableFolder() + "/").c_str(), clock);
}

void TCustomFFmpeg::AddStreamToLastOutput(AVMediaType type) {
  // Streams are always added to the most recently added output file. If no output exists yet, this
  // throws. Types other than video, audio and subtitle are ignored.
  AVFormatContext *last =
      Files.OutputFileCount > 0 ? Files.OutputFiles[Files.OutputFileCount - 1].Context.get() : nullptr;
  if (!last) throw FFMpegException("At least one output file must be specified");
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: new_video_stream(last); break;
    case AVMEDIA_TYPE_AUDIO: new_audio_stream(last); break;
    case AVMEDIA_TYPE_SUBTITLE: new_subtitle_stream(last); break;
    default: break;
  }
}

// ---- Typed setters ----------------------------------------------------------

void TCustomFFmpeg::SetStartOffsetUs(int64_t offsetUs) {
  // Only positive offsets replace StartTime; zero and negative values leave it unchanged.
  if (offsetUs > 0) Settings.StartTime = offsetUs;
}

void TCustomFFmpeg::SetProgramIdValue(int32_t id) {
  if (id >= 0) Settings.ProgramId = id;
}

// RecordingTime is kept in microseconds and TotalDuration in milliseconds. For example, 1500 gives
// 1500000 and 1500.
void TCustomFFmpeg::SetOutputDurationMs(int32_t durationMs) {
  if (durationMs <= 0) return;
  Settings.RecordingTime = static_cast<int64_t>(durationMs) * 1000;
  TotalDuration = durationMs;
}

void TCustomFFmpeg::SetAudioVolumeValue(int32_t volume) {
  if (volume >= 0) Settings.AudioVolume = volume;
}

// Channels and rates that are zero or negative are ignored, so parsed values such as "-ac 0" do
// nothing.
void TCustomFFmpeg::SetAudioChannelsValue(int32_t channels) {
  if (channels > 0) Settings.AudioChannels = channels;
}

void TCustomFFmpeg::SetAudioSampleRateValue(int32_t rate) {
  if (rate > 0) Settings.AudioSampleRate = rate;
}

// Each call only sets a flag. Nothing here clears one again.
void TCustomFFmpeg::SetStreamDisabled(AVMediaType type) {
  if (type == AVMEDIA_TYPE_VIDEO) Settings.VideoDisable = 1;
  if (type == AVMEDIA_TYPE_AUDIO) Settings.AudioDisable = 1;
  if (type == AVMEDIA_TYPE_SUBTITLE) Settings.SubtitleDisable = 1;
}

// Types other than audio and subtitle are ignored.
void TCustomFFmpeg::SetLanguage(AVMediaType type, const std::string &language) {
  if (type == AVMEDIA_TYPE_AUDIO) Settings.AudioLanguage = language;
  if (type == AVMEDIA_TYPE_SUBTITLE) Settings.SubtitleLanguage = language;
}

void TCustomFFmpeg::SetFilterChain(const std::string &chain) {
  if (!chain.empty()) Settings.FilterChain = chain;
}

void TCustomFFmpeg::SetCopyTimestamps(bool copy) { Settings.CopyTs = copy ? 1 : 0; }

void TCustomFFmpeg::SetRecordingTimestamp(int64_t seconds) { Settings.RecTimestamp = seconds; }

void TCustomFFmpeg::SetAudioSyncMethodValue(int32_t method) { Settings.AudioSyncMethod = method; }

void TCustomFFmpeg::SetVideoSyncMethodValue(int32_t method) { Settings.VideoSyncMethod = method; }

// The table's "muxdelay" and "muxpreload" write the fields directly, while these setters ignore
// values that are zero or negative.
void TCustomFFmpeg::SetMuxDelaySeconds(float seconds) {
  if (seconds > 0) Settings.MuxMaxDelay = seconds;
}

void TCustomFFmpeg::SetMuxPreloadSeconds(float seconds) {
  if (seconds > 0) Settings.MuxPreload = seconds;
}

void TCustomFFmpeg::SetYearValue(int32_t year) {
  if (year > 0) Settings.Year = year;
}

void TCustomFFmpeg::SetCoverPicturesDisabled() { Settings.CoverPictures = false; }

void TCustomFFmpeg::SetTrackValue(int32_t track) {
  if (track > 0) Settings.Track = track;
}

// The option name selects the field, and names outside the six listed are ignored. An empty value
// keeps what was there.
void TCustomFFmpeg::SetMetadataText(const std::string &option, const std::string &value) {
  if (value.empty()) return;
  if (option == "title")
    Settings.Title = value;
  else if (option == "author")
    Settings.Author = value;
  else if (option == "copyright")
    Settings.Copyright = value;
  else if (option == "comment")
    Settings.Comment = value;
  else if (option == "genre")
    Settings.Genre = value;
  else if (option == "album")
    Settings.Album = value;
}

}  // namespace kelvaro

namespace kelvaro {

bool IsKnownEngineOptionName(const std::string &name) { return TCustomFFmpeg::IsKnownOptionName(name); }

// Checks the table first, which needs no libraries. Only after that does it require them, so this
// throws when the libraries are missing and the name is not in the table.
bool TCustomFFmpeg::IsKnownOptionName(const std::string &name) {
  if (name.empty()) return false;
  if (OptionTable().count(std::string_view(name)) > 0) return true;
  RequireLibraries();
  if (name.find('\0') != std::string::npos) return false;
  // The names SetLibraryOption places by hand.
  if (name == "muxrate" || name == "preload" || name == "gop") return true;

  // Generic and private options of every codec, muxer, demuxer and the
  // scaler; a fake object lets the search walk each class's children.
  FormatContextPtr format(LibAVFormat.avformat_alloc_context());
  // A minimal 16x16 scaler is created only to reach its option class. The cast below reads the
  // AVClass pointer that an AVOptions-enabled struct holds as its first field.
  SwsContextPtr scaler(LibSwScale.sws_getContext(16, 16, AV_PIX_FMT_YUV420P, 16, 16, AV_PIX_FMT_YUV420P, 0, nullptr,
                                                 nullptr, nullptr));
  const AVClass *classes[] = {LibAVCodec.avcodec_get_class(), format ? format->av_class : nullptr,
                              scaler ? *reinterpret_cast<const AVClass *const *>(scaler.get()) : nullptr};
  auto known = [&](const char *key) {
    for (const AVClass *cls : classes) {
      const AVClass *fake = cls;
      // A local copy is used because av_opt_find wants the address of a class pointer. With
      // AV_OPT_SEARCH_CHILDREN the search also covers the child classes, such as codec and format
      // private options.
      if (fake && LibAVUtil.av_opt_find(&fake, key, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ | AV_OPT_SEARCH_CHILDREN))
        return true;
    }
    return false;
  };
  // The type-letter fallback mirrors the prefix stripping in SetLibraryOption, so "ab" counts as
  // known when "b" is.
  if (known(name.c_str())) return true;
  // "ab", "vb", "sfoo": a type letter before a codec option.
  return name.size() > 1 && (name[0] == 'a' || name[0] == 'v' || name[0] == 's') && known(name.c_str() + 1);
}

}  // namespace kelvaro
