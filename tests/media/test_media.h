// Media made at test time: tones, test-pattern videos and broken files,
// written through the bound media libraries, and a full decode of a file
// that reports what each stream really holds. Nothing here is committed
// as a binary fixture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace kelvaro::testmedia {

// Every failure of the generator or of the decode helper.
class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Tags = std::map<std::string, std::string>;

// title, artist, album, track, date, genre, comment: one value each.
Tags DefaultTags();

// Loads the media libraries once per process; throws MediaError on failure.
void EnsureLibraries();

// A picture embedded in a music file: the image file's bytes, its MIME
// type and the libraries' name of its type ("Cover (front)").
struct Picture {
  std::vector<uint8_t> bytes;
  std::string mimeType = "image/jpeg";
  std::string type = "Cover (front)";
  std::string description;
  int width = 0, height = 0;
};

// A small test image, `codec` "mjpeg" (a JPEG file) or "png"; `shade`
// changes its colours so that two pictures differ.
Picture MakePicture(const std::string &codec, int width = 64, int height = 48, int shade = 0);

// One audio track: a sine per channel, channel c at frequencyHz * (1 + c/2)
// (440 Hz left, 660 Hz right by default).
struct ToneSpec {
  double seconds = 2.0;
  int sampleRate = 44100;
  int channels = 2;
  std::string codec = "libvorbis";  // encoder name
  std::string format;               // muxer short name; empty: from the file extension
  int64_t bitRate = 0;              // 0: a sensible default for the codec
  double frequencyHz = 440.0;
  double amplitude = 0.5;
  std::string sampleFormat;         // encoder sample format name; empty: the encoder's first
  int bitsPerRawSample = 0;         // e.g. 24 for 24-bit FLAC in s32 samples
  Tags tags;                        // file tags (also stream tags where the container keeps them there)
  std::string language;             // stream "language", 3 letters; empty: none
  // Written where the container keeps pictures: an attached picture (MP3
  // APIC, FLAC PICTURE, MP4 covr), a Matroska attachment, an Ogg/Opus
  // METADATA_BLOCK_PICTURE comment; other containers get none.
  std::vector<Picture> pictures;
  std::string title;                // stream "title"; empty: none
};

// Presets of the files most tests need (2 s unless changed).
ToneSpec OggTone();    // stereo 44100 Hz Vorbis, tagged
ToneSpec WavTone();    // stereo 44100 Hz pcm_s16le, tagged
ToneSpec Mp3Tone();    // stereo 44100 Hz MP3, tagged
ToneSpec MonoOggTone();  // mono 22050 Hz Vorbis
ToneSpec Wav24Tone();  // stereo 44100 Hz pcm_s24le
ToneSpec FlacTone();   // stereo 44100 Hz FLAC, 16 bit

// A moving coloured bar over a gradient, yuv420p, optionally with a tone.
struct VideoSpec {
  int width = 320;
  int height = 240;
  int fps = 25;
  AVRational frameRate{0, 1};  // when set, overrides `fps` (e.g. 30000/1001)
  double seconds = 2.0;
  std::string codec = "mpeg4";
  std::string format;  // empty: from the file extension
  int64_t bitRate = 400000;
  AVRational sampleAspect{1, 1};
  // Two fields per picture, top field first, each sampled at its own time,
  // so the bar is combed when it moves; coded as interlaced.
  bool interlaced = false;
  bool audio = true;
  ToneSpec audioTrack;  // used when `audio`; its format and tags are ignored
  // When >= 0: a black picture and silence until this time, the usual
  // picture and the tone from it on, so that where sound and picture start
  // can be found in a converted file.
  double cueSeconds = -1;
  Tags tags;
  std::string language;
  // The encoder's pixel format (e.g. "yuv420p10le", "yuv422p"); the pattern
  // is drawn in 8-bit 4:2:0 and converted. Empty: yuv420p.
  std::string pixelFormat;
  // Display-matrix side data on the video stream: the counterclockwise turn
  // in degrees (as av_display_rotation_set takes it), then a horizontal flip
  // when `displayFlip`. 0 and false: no side data.
  double displayRotationDegrees = 0;
  bool displayFlip = false;
  // Flat grey with a white block in the top-left corner of the stored
  // picture instead of the bar, so that where that corner went can be seen.
  bool cornerMarker = false;
  // The grey ramp alone, without the moving bar.
  bool rampOnly = false;
  // Fine detail over the picture, drifting right a pixel a picture: a fixed
  // pseudo-random pattern of 2x2 cells, +-24 in luma. Encoders must spend
  // bits on it, so quality levels part as they do on camera footage.
  bool texture = false;
  // Pictures spaced unevenly, as phones and screen recorders write them:
  // millisecond times, gaps of 1, 1.5, 0.5, 2, 0.5 and 0.5 frames of the
  // nominal rate in turn (the same rate on average).
  bool unevenTimes = false;
  // With unevenTimes and a cue: no picture for this long before the cue,
  // the first one after the pause exactly at it (a screen recording that
  // only writes a picture when something changes).
  double pauseBeforeCue = 0;
  // Colour tags of the video stream (the encoder writes them too).
  AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic colorTransfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
  // More audio tracks after the first (their seconds follow the video's).
  std::vector<ToneSpec> moreAudio;
  // Subtitle tracks: text ("subrip", "webvtt", "mov_text") or pictures
  // ("dvd_subtitle"); a cue "Line N" (as text, or a bitmap at the foot of
  // the picture) from N * 0.5 + 0.1 s for 0.3 s while the video lasts.
  struct Subtitles {
    std::string codec = "subrip";
    std::string language;
    std::string title;
  };
  std::vector<Subtitles> subtitles;
  struct Chapter {
    double startSeconds = 0;
    double endSeconds = 0;
    std::string title;
  };
  std::vector<Chapter> chapters;
};

VideoSpec Mp4Video();  // mpeg4 + AAC in MP4
VideoSpec AviVideo();  // mpeg4 + MP3 in AVI
VideoSpec VideoOnly(); // mpeg4 in AVI, no audio

// Each writer creates (or replaces) the file and returns its path as UTF-8
// text. They throw MediaError with the library's reason on failure.
std::string WriteTone(const std::filesystem::path &file, const ToneSpec &spec);
std::string WriteVideo(const std::filesystem::path &file, const VideoSpec &spec);
// Several audio tracks in one file; `format` empty means from the extension.
// The tracks' own formats and tags are ignored; `tags` go to the file.
std::string WriteAudioTracks(const std::filesystem::path &file, const std::vector<ToneSpec> &tracks,
                             const std::string &format = {}, const Tags &tags = {});
// Matroska with two Vorbis tracks, languages "eng" and "ger", 440/550 Hz.
std::string WriteTwoAudioStreams(const std::filesystem::path &file);
// In an MPEG program stream (mpeg1video or mpeg2video in "mpeg"/"vob"), the
// timestamps of the video packet that starts picture `picture` (0-based,
// counting packets that carry a timestamp) moved `seconds` forward, in
// place: the broken file a damaged download gives. Throws MediaError when
// the file has no such packet.
void PatchProgramStreamVideoTime(const std::filesystem::path &file, int picture, double seconds);
// In an FLV file, the timestamp of packet `packet` (0-based) of the first
// stream of `type` moved `seconds` forward, in place. Throws MediaError when
// the file has no such packet.
void PatchFlvTime(const std::filesystem::path &file, AVMediaType type, int packet, double seconds);
// The first half of `source` (bytes) copied to `file`.
std::string WriteTruncated(const std::filesystem::path &file, const std::filesystem::path &source);
std::string WriteText(const std::filesystem::path &file, const std::string &text = {});
std::string WriteEmpty(const std::filesystem::path &file);

// What a full decode of one stream found.
// What a decoded 8-bit YUV picture looks like, for checking what was done
// to it.
struct PictureFacts {
  double meanLuma = 0;
  // Mean luma step between neighbouring lines over the step between lines
  // two apart: well above 1 where two fields of moving content are woven.
  double combing = 0;
  int topLeft[3] = {0, 0, 0};  // Y, U, V of the top-left pixel
  // Mean luma of the top-left, top-right, bottom-left and bottom-right
  // eighths (by width and height) of the picture.
  double cornerLuma[4] = {0, 0, 0, 0};
  // Luma across the middle line at x = (2k + 1) / 16 of the width.
  int rowLuma[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double seconds = -1;         // the picture's timestamp, -1 when it had none
  std::vector<uint8_t> luma;   // the whole luma plane, row by row, when asked for
};

// Luma PSNR of two pictures of one size, in dB (99 when they are equal).
double LumaPsnr(const PictureFacts &a, const PictureFacts &b);

// The bounding box of the pixels brighter than `threshold` in a picture kept
// with its luma: the picture without black bands around it.
struct PictureArea {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};
PictureArea BrightArea(const PictureFacts &picture, int width, int height, int threshold = 40);

struct StreamFacts {
  int index = -1;
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  std::string codecName;  // the codec id's name ("vorbis", "mp3", "mpeg4", "aac", ...)
  AVRational timeBase{0, 1};
  double containerSeconds = -1;  // the stream's own duration, -1 when unknown
  Tags tags;                     // stream metadata
  std::string language;
  // audio
  int sampleRate = 0;
  int channels = 0;
  std::string sampleFormat;  // decoder output format name
  int bitsPerRawSample = 0;
  int64_t bitRate = 0;
  int64_t decodedSamples = 0;  // per channel
  // video
  int width = 0;
  int height = 0;
  std::string pixelFormat;
  AVRational frameRate{0, 1};  // the stream's real frame rate
  AVRational sampleAspect{0, 1};
  // The container's own sample aspect (players prefer it to the codec's);
  // 0/1 when it has none.
  AVRational containerSampleAspect{0, 1};
  int profile = -99;  // the codec's profile number (FF_PROFILE_*), -99 when unknown
  int level = -99;    // e.g. 31 for H.264 level 3.1, -99 when unknown
  AVColorPrimaries colorPrimaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic colorTransfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace colorSpace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange colorRange = AVCOL_RANGE_UNSPECIFIED;
  // The stream's display matrix, when it has one: the counterclockwise turn
  // (av_display_rotation_get) and whether it mirrors.
  bool hasDisplayMatrix = false;
  double displayRotationDegrees = 0;
  bool displayMirrored = false;
  // both
  int64_t decodedFrames = 0;
  double firstSeconds = -1;  // timestamp of the first decoded frame, -1 when none had one
  // audio: when the first sample above 1/8 of full scale plays, by the
  // timestamp of its frame; -1 when none is that loud
  double loudFromSeconds = -1;
  bool interlacedFrames = false;  // some decoded picture was flagged interlaced
  int decodeErrors = 0;
  // subtitles: the text of the first cue as decoded (the ASS event's text
  // field, without its leading fields)
  std::string firstCueText;
  int firstCueWidth = 0;  // subtitles: the first cue's picture width, 0 for text
  // Interleaved samples scaled to the full 32-bit range (s16 << 16, s32 as is,
  // floats times 2^31), kept only when asked for.
  std::vector<int32_t> samples;
  // One per decoded video picture in decoding output order, kept only when
  // asked for and only for 8-bit planar YUV.
  std::vector<PictureFacts> pictures;
  // A cover picture (attached picture): its bytes as the container holds them.
  bool attachedPicture = false;
  std::vector<uint8_t> pictureBytes;

  double DecodedSeconds() const;  // audio: samples / rate; video: frames / frame rate
};

struct MediaFacts {
  std::string formatName;  // the demuxer's short name
  double durationSeconds = -1;
  Tags tags;  // file metadata
  std::vector<StreamFacts> streams;
  struct Chapter {
    double startSeconds = 0;
    std::string title;
  };
  std::vector<Chapter> chapters;

  // Streams of a type; video counts neither cover pictures nor attachments.
  int Count(AVMediaType type) const;
  // The cover pictures, in stream order.
  std::vector<const StreamFacts *> Pictures() const;
  // The first stream of a type; throws MediaError when there is none.
  const StreamFacts &First(AVMediaType type) const;
  // A tag from the file or, failing that, from the first stream that has it
  // (Ogg keeps its comments on the stream); empty when none.
  std::string Tag(const std::string &key) const;
};

struct DecodeOptions {
  bool keepSamples = false;
  bool keepPictures = false;
  bool keepLuma = false;  // with keepPictures: each picture's luma plane too
};

// Opens `file`, decodes every audio and video stream to the end and reports
// the facts. Throws MediaError when the file cannot be opened; decode errors
// inside the file are counted per stream instead.
MediaFacts DecodeFile(const std::filesystem::path &file, const DecodeOptions &options = {});

// A fresh directory under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "kelvaro-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace kelvaro::testmedia
