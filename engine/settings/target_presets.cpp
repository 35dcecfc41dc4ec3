// Disc and camcorder presets: one step that makes an output conform to
// VCD, SVCD, DVD or DV, with the television norm given or detected.
#include "engine/engine.h"

#include <cmath>

namespace kelvaro {

namespace {

// The norms a target is made for; Film takes NTSC's frame sizes and GOP length but a 24000/1001
// frame rate.
enum class TNorm { Pal, Ntsc, Film };

// Any name other than "film" or "ntsc" falls back to PAL.
TNorm FallbackNorm(const std::string &name) {
  if (name == "film") return TNorm::Film;
  if (name == "ntsc") return TNorm::Ntsc;
  return TNorm::Pal;
}

// Frames per second × 1000, rounded half to even; 0 when unknown.
int64_t MilliRate(int64_t numerator, int64_t denominator) {
  // Example: 30000/1001 gives 29970.03, stored as 29970; 24000/1001 gives 23976; 25/1 gives 25000.
  if (denominator == 0) return 0;
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(numerator) * 1000.0 / denominator));
}

// PAL for 25 fps, NTSC for 29.97 or 23.976 fps; false for anything else.
bool NormOfRate(int64_t milliRate, TNorm &norm) {
  // Only these exact rounded values decide a norm, so a 30 fps source (30000) or a 50 fps one
  // leaves the norm open.
  if (milliRate == 25000) {
    norm = TNorm::Pal;
    return true;
  }
  if (milliRate == 29970 || milliRate == 23976) {
    norm = TNorm::Ntsc;
    return true;
  }
  return false;
}

}  // namespace

void TCustomFFmpeg::SetTarget(const std::string &value) {
  // A leading "pal-", "ntsc-" or "film-" fixes the norm and is cut off: "pal-dvd" gives norm "pal"
  // and type "dvd"; a bare "dvd" is detected, with NTSC when nothing decides.
  const std::string text = TrimText(value);
  std::string norm = "auto";
  std::string type = text;
  if (text.rfind("pal-", 0) == 0) {
    norm = "pal";
    type = text.substr(4);
  } else if (text.rfind("ntsc-", 0) == 0) {
    norm = "ntsc";
    type = text.substr(5);
  } else if (text.rfind("film-", 0) == 0) {
    norm = "film";
    type = text.substr(5);
  }
  ApplyTargetPreset(type, norm, "ntsc");
}

void TCustomFFmpeg::ApplyTargetPreset(const std::string &type, const std::string &normName,
                                      const std::string &fallbackNorm) {
  TNorm norm = TNorm::Pal;
  if (normName == "pal") {
    norm = TNorm::Pal;
  } else if (normName == "ntsc") {
    norm = TNorm::Ntsc;
  } else if (normName == "film") {
    norm = TNorm::Film;
  } else {
    // Detection first tries the frame rate already set for the output; a zero denominator there
    // ends the preset with an exception before any input is looked at.
    if (Settings.FrameRate.den == 0) throw FFMpegException("frame_rate is invalid.");
    bool decided = NormOfRate(MilliRate(Settings.FrameRate.num, Settings.FrameRate.den), norm);
    // The first video stream of the inputs at a standard rate decides. The
    // codec time base is what older decoders reported; the stream's real
    // frame rate covers codecs whose time base counts fields.
    for (int file = 0; !decided && file < Files.InputFileCount; ++file) {
      const AVFormatContext *context = Files.InputFiles[file].Context.get();
      if (!context) continue;
      for (unsigned index = 0; !decided && index < context->nb_streams; ++index) {
        AVStream *stream = context->streams[index];
        if (!stream || !stream->codecpar || stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        const AVRational timeBase = LibAVFormat.av_stream_get_codec_timebase(stream);
        // The codec time base is seconds per frame, so its denominator over its numerator is the
        // rate: a time base of 1001/30000 gives 29970 and NTSC.
        if (timeBase.num > 0) decided = NormOfRate(MilliRate(timeBase.den, timeBase.num), norm);
        if (!decided && stream->r_frame_rate.den > 0)
          decided = NormOfRate(MilliRate(stream->r_frame_rate.num, stream->r_frame_rate.den), norm);
      }
    }
    // No set rate and no input video stream at 25, 29.97 or 23.976 fps: the caller's fallback name
    // decides.
    if (!decided) norm = FallbackNorm(fallbackNorm);
    if (Settings.Verbose > 0) Log(1, "Assuming %s for target.", norm == TNorm::Pal ? "PAL" : "NTSC");
  }

  const bool pal = norm == TNorm::Pal;
  // PAL runs at 25 fps with a 15-picture GOP; NTSC and film both use 18.
  const char *frameRate = pal ? "25" : norm == TNorm::Ntsc ? "30000/1001" : "24000/1001";
  const char *gop = pal ? "15" : "18";

  // Each type sets codecs, container, picture size, frame rate and rates through the same setters
  // the options use.
  if (type == "vcd") {
    SetCodecName(AVMEDIA_TYPE_VIDEO, "mpeg1video");
    SetCodecName(AVMEDIA_TYPE_AUDIO, "mp2");
    SetOutputFormatName("vcd");
    SetFrameSizeText(pal ? "352x288" : "352x240");
    SetFrameRateText(frameRate);
    SetLibraryOption("gop", gop);
    SetLibraryOption("b", "1150000");
    SetLibraryOption("maxrate", "1150000");
    SetLibraryOption("minrate", "1150000");
    SetLibraryOption("bufsize", "327680");
    SetLibraryOption("ab", "224000");
    // VCD forces 44.1 kHz stereo whatever was set before.
    Settings.AudioSampleRate = 44100;
    Settings.AudioChannels = 2;
    SetLibraryOption("packetsize", "2324");
    SetLibraryOption("muxrate", "1411200");
    Settings.MuxPreload = 0.44f;
  } else if (type == "svcd") {
    SetCodecName(AVMEDIA_TYPE_VIDEO, "mpeg2video");
    SetCodecName(AVMEDIA_TYPE_AUDIO, "mp2");
    SetOutputFormatName("svcd");
    SetFrameSizeText(pal ? "480x576" : "480x480");
    SetFrameRateText(frameRate);
    SetLibraryOption("gop", gop);
    SetLibraryOption("b", "2040000");
    SetLibraryOption("maxrate", "2516000");
    SetLibraryOption("minrate", "0");
    SetLibraryOption("bufsize", "1835008");
    SetLibraryOption("flags", "+scan_offset");
    SetLibraryOption("ab", "224000");
    Settings.AudioSampleRate = 44100;
    SetLibraryOption("packetsize", "2324");
    // SVCD and DVD only raise mono to stereo; any other channel count already set is kept.
    if (Settings.AudioChannels == 1) Settings.AudioChannels = 2;
  } else if (type == "dvd") {
    SetCodecName(AVMEDIA_TYPE_VIDEO, "mpeg2video");
    SetCodecName(AVMEDIA_TYPE_AUDIO, "ac3");
    SetOutputFormatName("dvd");
    SetFrameSizeText(pal ? "720x576" : "720x480");
    SetFrameRateText(frameRate);
    SetLibraryOption("gop", gop);
    SetLibraryOption("b", "6000000");
    SetLibraryOption("maxrate", "9000000");
    SetLibraryOption("minrate", "0");
    SetLibraryOption("bufsize", "1835008");
    SetLibraryOption("packetsize", "2048");
    SetLibraryOption("muxrate", "10080000");
    SetLibraryOption("ab", "448000");
    Settings.AudioSampleRate = 48000;
    if (Settings.AudioChannels == 1) Settings.AudioChannels = 2;
  } else if (type == "dv" || type == "dv50") {
    SetOutputFormatName("dv");
    SetFrameSizeText(pal ? "720x576" : "720x480");
    // DV50 is always 4:2:2; plain DV is 4:2:0 for PAL and 4:1:1 for NTSC and film.
    SetPixelFormatText(type == "dv50" ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    SetFrameRateText(frameRate);
    Settings.AudioSampleRate = 48000;
    Settings.AudioChannels = 2;
  } else {
    // Reached only after the norm is resolved, but before any setting has been changed.
    throw FFMpegException("Unknown target type");
  }

  // An aspect that is already set is kept; DV gets no default aspect.
  if (Settings.FrameAspectRatio == 0.0f) {
    if (type == "vcd" || type == "svcd") {
      DoLog(1, "Assuming 4:3 for aspect ratio");
      SetAspectText("4:3");
    } else if (type == "dvd") {
      DoLog(1, "Assuming 16:9 for aspect ratio");
      SetAspectText("16:9");
    }
  }
}

}  // namespace kelvaro
