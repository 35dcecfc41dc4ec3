/*
 * Generates test media with the FFmpeg libraries, reads files back into plain facts, and patches
 * or damages files for tests. Writing goes through MediaWriter: each Write* function builds one
 * for a file, sets file tags, adds tracks, pictures, subtitle cues and chapters, then Run writes
 * the header, the attached pictures, every cue, the audio and video frames interleaved by time,
 * and the trailer. Tags must be set before tracks are added and pictures after, because Ogg-family
 * outputs copy both onto each track's stream. DecodeFile records container facts per stream, then
 * decodes every audio, video and subtitle packet into counts, timings, samples and picture
 * measurements held in MediaFacts. The patch helpers edit timestamps in MPEG program stream and
 * FLV bytes directly.
 */
#include "tests/media/test_media.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>

#include "binding/av_ptr.h"
#include "binding/media_libraries.h"
#include "binding/module_loader.h"

namespace kelvaro::testmedia {

namespace {

// Throws MediaError whose text joins the caller's description, the text ErrorText gives for the
// code, and the code's number in brackets.
[[noreturn]] void Fail(const std::string &what, int code) {
  throw MediaError(what + ": " + ErrorText(code) + " (" + std::to_string(code) + ")");
}

// Library calls report failure as a negative code; zero and positive results pass, so calls that
// return a count or an index can also go through Check.
void Check(int code, const std::string &what) {
  if (code < 0) Fail(what, code);
}

// Paths are handed to the libraries as the bytes the system uses (UTF-8 here).
std::string PathText(const std::filesystem::path &file) { return file.string(); }

// Decides which codecs AddAudio leaves without a default bit rate: the pcm_* IDs, which lie in the
// codec ID list from the first audio ID up to the first ADPCM one, plus four lossless codecs.
bool IsLosslessOrPcm(AVCodecID id) {
  if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;  // the pcm_* family
  return id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC || id == AV_CODEC_ID_WAVPACK || id == AV_CODEC_ID_TTA;
}

// An explicit fractional rate wins when both parts are positive, e.g. {30000, 1001}; otherwise the
// whole-number fps is used as fps/1.
AVRational RateOf(const VideoSpec &spec) {
  return spec.frameRate.num > 0 && spec.frameRate.den > 0 ? spec.frameRate : AVRational{spec.fps, 1};
}

// Standard Base64 with '=' padding, three input bytes to four characters. For the single byte
// 0xFF, v is 0xFF0000, the first two indices are 63 and 48, giving "/w", and the two missing bytes
// become "==", so the result is "/w==". Empty input gives an empty string.
std::string Base64Text(const std::vector<uint8_t> &bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero so the last group can still be split into four 6-bit
    // indices; the '=' checks below replace the characters that come only from those zeros.
    const uint32_t a = bytes[i], b = i + 1 < bytes.size() ? bytes[i + 1] : 0, c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t v = (a << 16) | (b << 8) | c;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Appends the four bytes most significant first, e.g. 3 becomes 00 00 00 03.
void PutBigEndian32(std::vector<uint8_t> &out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The FLAC picture block an Ogg comment carries (type from the picture's
// type name, "Cover (front)" being 3).
std::vector<uint8_t> PictureBlock(const Picture &picture) {
  // The index of the matching name becomes the block's picture type; a name not in the list leaves
  // type 0.
  static const char *const kTypes[] = {"Other", "32x32 pixels 'file icon'", "Other file icon", "Cover (front)",
                                       "Cover (back)"};
  uint32_t type = 0;
  for (uint32_t i = 0; i < 5; ++i)
    if (picture.type == kTypes[i]) type = i;
  // Fields in FLAC picture-block order: type, MIME length and text, description length and text,
  // then width, height, colour depth and colour count, all four written as zero here, then the
  // data length and the image bytes.
  std::vector<uint8_t> block;
  PutBigEndian32(block, type);
  PutBigEndian32(block, static_cast<uint32_t>(picture.mimeType.size()));
  block.insert(block.end(), picture.mimeType.begin(), picture.mimeType.end());
  PutBigEndian32(block, static_cast<uint32_t>(picture.description.size()));
  block.insert(block.end(), picture.description.begin(), picture.description.end());
  for (int i = 0; i < 4; ++i) PutBigEndian32(block, 0);
  PutBigEndian32(block, static_cast<uint32_t>(picture.bytes.size()));
  block.insert(block.end(), picture.bytes.begin(), picture.bytes.end());
  return block;
}

// Any MIME type other than image/png is stored as MJPEG-coded.
AVCodecID PictureCodec(const Picture &picture) {
  return picture.mimeType == "image/png" ? AV_CODEC_ID_PNG : AV_CODEC_ID_MJPEG;
}

// One encoded track of the file being written.
struct Track {
  CodecContextPtr encoder;
  AVStream *stream = nullptr;
  // Selects which spec below drives the track and whether Run calls MakePicture or MakeSamples for
  // it.
  bool video = false;
  ToneSpec tone;
  VideoSpec picture;
  int64_t nextPts = 0;  // encoder time base: samples or frames
  int64_t total = 0;    // samples or frames to produce
  // Samples per audio frame, known only once AddAudio has opened the encoder.
  int frameSamples = 0;
  double cueSeconds = -1;  // silence / black before it
  // Set by Run after the encoder has been flushed and drained; finished tracks are left out when
  // Run picks the next track.
  bool finished = false;
  // Reused for every frame of the track; with a pixel format conversion it receives the converted
  // picture, otherwise the drawn one.
  FramePtr frame;
  // Pictures are drawn in yuv420p here and converted when the encoder
  // takes another format.
  FramePtr drawn;
  // Converts drawn to the encoder's pixel format; set only together with drawn.
  SwsContextPtr converter;
  // Counts pictures made; it differs from nextPts when times are uneven, where nextPts is in
  // milliseconds.
  int64_t pictureIndex = 0;
};

// An empty name means yuv420p, the format MakePicture draws in, so no conversion is needed; an
// unknown name throws.
AVPixelFormat PixelFormatOf(const VideoSpec &spec) {
  if (spec.pixelFormat.empty()) return AV_PIX_FMT_YUV420P;
  const AVPixelFormat format = LibAVUtil.av_get_pix_fmt(spec.pixelFormat.c_str());
  if (format == AV_PIX_FMT_NONE) throw MediaError("unknown pixel format " + spec.pixelFormat);
  return format;
}

// The writer of one output file: streams are added, then `Run` encodes
// every track to its end, interleaved by time.
class MediaWriter {
 public:
  // An empty format lets the library choose the muxer from the file name; the file itself is
  // opened only in Run.
  MediaWriter(const std::filesystem::path &file, const std::string &format) : fileName_(PathText(file)) {
    EnsureLibraries();
    AVFormatContext *raw = nullptr;
    const int code = LibAVFormat.avformat_alloc_output_context2(&raw, nullptr, format.empty() ? nullptr : format.c_str(),
                                                                fileName_.c_str());
    if (code < 0 || !raw) Fail("no muxer for " + fileName_ + (format.empty() ? "" : " (" + format + ")"), code);
    output_.reset(raw);
  }

  // Tags go on the file's metadata now and are kept so OpenTrack can copy them onto each stream of
  // an Ogg-family muxer; tracks added before this call do not get them.
  void SetTags(const Tags &tags) {
    for (const auto &[key, value] : tags) LibAVUtil.av_dict_set(&output_->metadata, key.c_str(), value.c_str(), 0);
    fileTags_ = tags;
  }

  // cueSeconds, when not negative, keeps the tone silent before that time. Rate, layout, sample
  // format, time base and bit rate must all be set before OpenTrack opens the encoder.
  void AddAudio(const ToneSpec &spec, double cueSeconds = -1) {
    const AVCodec *codec = FindEncoder(spec.codec);
    if (codec->type != AVMEDIA_TYPE_AUDIO) throw MediaError(spec.codec + " is not an audio encoder");
    Track track;
    track.tone = spec;
    track.cueSeconds = cueSeconds;
    track.encoder.reset(LibAVCodec.avcodec_alloc_context3(codec));
    if (!track.encoder) throw MediaError("cannot allocate an encoder context");
    AVCodecContext *enc = track.encoder.get();
    enc->sample_rate = spec.sampleRate;
    LibAVUtil.av_channel_layout_default(&enc->ch_layout, spec.channels);
    enc->sample_fmt = ChooseSampleFormat(codec, spec);
    enc->bits_per_raw_sample = spec.bitsPerRawSample;
    // One tick per sample, so nextPts and total count samples.
    enc->time_base = AVRational{1, spec.sampleRate};
    if (spec.bitRate > 0) {
      enc->bit_rate = spec.bitRate;
    } else if (codec->id == AV_CODEC_ID_VORBIS) {
      // Quality mode: an average bit rate may not exist for every rate and layout.
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      enc->global_quality = 4 * FF_QP2LAMBDA;
    } else if (!IsLosslessOrPcm(codec->id)) {
      // Lossy codecs with no bit rate given get 128 kb/s for more than one channel and 64 kb/s for
      // mono; lossless and PCM codecs get none.
      enc->bit_rate = spec.channels > 1 ? 128000 : 64000;
    }
    // For example, 2.5 s at 44100 Hz is 110250 samples.
    track.total = static_cast<int64_t>(std::llround(spec.seconds * spec.sampleRate));
    OpenTrack(track, codec, spec.language);
    if (!spec.title.empty()) LibAVUtil.av_dict_set(&track.stream->metadata, "title", spec.title.c_str(), 0);
    // frame_size is known only after the open. Codecs that accept any frame size, or report none,
    // get 1024-sample frames.
    const bool variable = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0;
    track.frameSamples = (enc->frame_size > 0 && !variable) ? enc->frame_size : 1024;
    tracks_.push_back(std::move(track));
  }

  // Unlike audio, a video track takes its cue from the spec. Pictures are always drawn in yuv420p,
  // and any other encoder format gets a converter below.
  void AddVideo(const VideoSpec &spec) {
    const AVCodec *codec = FindEncoder(spec.codec);
    if (codec->type != AVMEDIA_TYPE_VIDEO) throw MediaError(spec.codec + " is not a video encoder");
    Track track;
    track.video = true;
    track.picture = spec;
    track.encoder.reset(LibAVCodec.avcodec_alloc_context3(codec));
    if (!track.encoder) throw MediaError("cannot allocate an encoder context");
    AVCodecContext *enc = track.encoder.get();
    enc->width = spec.width;
    enc->height = spec.height;
    enc->pix_fmt = PixelFormatOf(spec);
    const AVRational rate = RateOf(spec);
    // With uneven times the encoder counts milliseconds and MakePicture chooses the gaps;
    // otherwise one tick per picture, so a rate of 30000/1001 gives a time base of 1001/30000.
    enc->time_base = spec.unevenTimes ? AVRational{1, 1000} : AVRational{rate.den, rate.num};
    enc->framerate = rate;
    // A key frame at least every 12 pictures.
    enc->gop_size = 12;
    enc->bit_rate = spec.bitRate;
    enc->sample_aspect_ratio = spec.sampleAspect;
    enc->color_primaries = spec.colorPrimaries;
    enc->color_trc = spec.colorTransfer;
    enc->colorspace = spec.colorSpace;
    if (spec.interlaced) {
      // Interlaced coding with the top field first, as MakePicture marks its frames.
      enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
      enc->field_order = AV_FIELD_TT;
    }
    // In ticks of the time base chosen above: 2 s is 2000 ms with uneven times, or 50 pictures at
    // 25/1.
    track.total = spec.unevenTimes ? static_cast<int64_t>(std::llround(spec.seconds * 1000))
                                   : static_cast<int64_t>(std::llround(spec.seconds * rate.num / rate.den));
    track.cueSeconds = spec.cueSeconds;
    OpenTrack(track, codec, spec.language);
    // Set after OpenTrack because the stream exists only once it returns; the aspect goes on the
    // stream as well as in the codec parameters.
    track.stream->sample_aspect_ratio = spec.sampleAspect;
    track.stream->avg_frame_rate = rate;
    // The display matrix is nine 32-bit values of stream side data; the rotation is set first and
    // the flip, horizontal only, is applied to that matrix.
    if (spec.displayRotationDegrees != 0 || spec.displayFlip) {
      auto *matrix = reinterpret_cast<int32_t *>(
          LibAVFormat.av_stream_new_side_data(track.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
      if (!matrix) throw MediaError("cannot add a display matrix");
      LibAVUtil.av_display_rotation_set(matrix, spec.displayRotationDegrees);
      if (spec.displayFlip) LibAVUtil.av_display_matrix_flip(matrix, 1, 0);
    }
    // Only formats other than yuv420p get drawn and converter; MakePicture tests drawn to decide
    // whether to convert.
    if (enc->pix_fmt != AV_PIX_FMT_YUV420P) {
      track.drawn.reset(LibAVUtil.av_frame_alloc());
      track.converter.reset(LibSwScale.sws_getContext(spec.width, spec.height, AV_PIX_FMT_YUV420P, spec.width,
                                                      spec.height, enc->pix_fmt, SWS_BICUBIC, nullptr, nullptr,
                                                      nullptr));
      if (!track.drawn || !track.converter) throw MediaError("cannot set up the pixel format conversion");
    }
    tracks_.push_back(std::move(track));
  }

  // Pictures where the container keeps them; ignored elsewhere.
  void AddPictures(const std::vector<Picture> &pictures) {
    // The muxer's short name decides how pictures are stored; muxers not named below keep none.
    const std::string muxer = output_->oformat->name;
    int attachment = 0;
    for (const Picture &picture : pictures) {
      if (KeepsCommentsOnStreams()) {
        // The Ogg muxer keeps one comment of a name: the first picture.
        if (&picture != &pictures.front()) continue;
        for (Track &track : tracks_)
          LibAVUtil.av_dict_set(&track.stream->metadata, "METADATA_BLOCK_PICTURE",
                                Base64Text(PictureBlock(picture)).c_str(), AV_DICT_MULTIKEY);
      } else if (muxer == "matroska") {
        // A Matroska attachment: the image bytes go in extradata, zero-padded as the library
        // expects of extradata, and no packets are written for it.
        AVStream *stream = LibAVFormat.avformat_new_stream(output_.get(), nullptr);
        if (!stream) throw MediaError("cannot add an attachment");
        stream->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        stream->codecpar->codec_id = PictureCodec(picture);
        stream->codecpar->extradata =
            static_cast<uint8_t *>(LibAVUtil.av_mallocz(picture.bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(stream->codecpar->extradata, picture.bytes.data(), picture.bytes.size());
        stream->codecpar->extradata_size = static_cast<int>(picture.bytes.size());
        // The first attachment is named cover.*, every later one back.*; the extension is png or
        // jpg from the MIME type.
        const std::string name = (attachment++ == 0 ? "cover." : "back.") +
                                 std::string(picture.mimeType == "image/png" ? "png" : "jpg");
        LibAVUtil.av_dict_set(&stream->metadata, "filename", name.c_str(), 0);
        LibAVUtil.av_dict_set(&stream->metadata, "mimetype", picture.mimeType.c_str(), 0);
      } else if (muxer == "mp3" || muxer == "flac" || muxer == "ipod" || muxer == "mp4" || muxer == "mov") {
        // An attached-picture stream: the picture's type name goes in the "comment" tag, and its
        // bytes wait in pictures_ for Run to write as one packet at time 0.
        AVStream *stream = LibAVFormat.avformat_new_stream(output_.get(), nullptr);
        if (!stream) throw MediaError("cannot add a picture stream");
        stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        stream->codecpar->codec_id = PictureCodec(picture);
        stream->codecpar->width = picture.width;
        stream->codecpar->height = picture.height;
        stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
        stream->time_base = AVRational{1, 90000};
        LibAVUtil.av_dict_set(&stream->metadata, "comment", picture.type.c_str(), 0);
        if (!picture.description.empty())
          LibAVUtil.av_dict_set(&stream->metadata, "title", picture.description.c_str(), 0);
        pictures_.emplace_back(stream->index, picture.bytes);
      }
    }
  }

  // Cues "Line N" from N * 0.5 + 0.1 s for 0.3 s. SubRip and WebVTT cues
  // go straight into packets (the text is the packet); the other codecs'
  // cues are made by their encoder: mov_text from the text, picture
  // subtitles from a small bitmap. Written first, the muxer interleaves them.
  void AddSubtitles(const VideoSpec::Subtitles &spec, const VideoSpec &video) {
    // The codec is looked up by name among all descriptors, so a known name with no encoder fails
    // only at the encoder lookup below.
    const AVCodecDescriptor *codec = LibAVCodec.avcodec_descriptor_get_by_name(spec.codec.c_str());
    if (!codec || codec->type != AVMEDIA_TYPE_SUBTITLE) throw MediaError("no subtitle codec named " + spec.codec);
    AVStream *stream = LibAVFormat.avformat_new_stream(output_.get(), nullptr);
    if (!stream) throw MediaError("cannot add a stream to " + fileName_);
    stream->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    stream->codecpar->codec_id = codec->id;
    stream->time_base = AVRational{1, 1000};
    if (!spec.language.empty()) LibAVUtil.av_dict_set(&stream->metadata, "language", spec.language.c_str(), 0);
    if (!spec.title.empty()) LibAVUtil.av_dict_set(&stream->metadata, "title", spec.title.c_str(), 0);
    CodecContextPtr encoder;
    // SubRip and WebVTT get no encoder, since Run writes their plain text as the packet; any other
    // codec is opened here and each cue encoded once now.
    if (codec->id != AV_CODEC_ID_SUBRIP && codec->id != AV_CODEC_ID_WEBVTT) {
      const AVCodec *found = LibAVCodec.avcodec_find_encoder(codec->id);
      if (!found) throw MediaError("no encoder for " + spec.codec);
      encoder.reset(LibAVCodec.avcodec_alloc_context3(found));
      if (!encoder) throw MediaError("cannot allocate an encoder context");
      encoder->time_base = AVRational{1, 1000};
      // The picture size lets bitmap cues be placed relative to the video.
      encoder->width = video.width;
      encoder->height = video.height;
      if (codec->props & AV_CODEC_PROP_TEXT_SUB) {
        // Text encoders read their styles from an ASS header; the context frees it.
        static const char kHeader[] =
            "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n[V4+ Styles]\r\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
            "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
            "MarginL, MarginR, MarginV, Encoding\r\nStyle: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,"
            "100,0,0,1,1,0,2,10,10,10,0\r\n\r\n[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, "
            "MarginR, MarginV, Effect, Text\r\n";
        // The header is copied with av_strdup because the context frees subtitle_header; the size
        // leaves out the string's final zero.
        encoder->subtitle_header = reinterpret_cast<uint8_t *>(LibAVUtil.av_strdup(kHeader));
        encoder->subtitle_header_size = static_cast<int>(sizeof kHeader - 1);
      }
      Check(LibAVCodec.avcodec_open2(encoder.get(), found, nullptr), "cannot open the " + spec.codec + " encoder");
      Check(LibAVCodec.avcodec_parameters_from_context(stream->codecpar, encoder.get()),
            "cannot describe the " + spec.codec + " stream");
    }
    // One cue per half second while its start is before the video's end: 2 s gives cues 0 to 3
    // starting at 0.1, 0.6, 1.1 and 1.6 s.
    for (int n = 0; n * 0.5 + 0.1 < video.seconds; ++n)
      cues_.push_back({stream, n, encoder ? EncodeCue(*encoder, n) : std::vector<uint8_t>{}});
  }

  // One cue through a subtitle encoder: the text "Line N", or for picture
  // subtitles a 64x16 block, a white bar on black, N + 1 pixels wide, at
  // the foot of the picture.
  static std::vector<uint8_t> EncodeCue(AVCodecContext &encoder, int number) {
    // Frees the subtitle's rectangles on every way out, including the throws below, since
    // everything is allocated into it with the library's allocator.
    struct OwnedSubtitle {
      AVSubtitle value{};
      ~OwnedSubtitle() { LibAVCodec.avsubtitle_free(&value); }
    } cue;
    AVSubtitle &subtitle = cue.value;
    // AVSubtitle pts is in AV_TIME_BASE microseconds, so cue 2 starts at (2*500+100)*1000 =
    // 1100000; the display time is in milliseconds from that start.
    subtitle.pts = static_cast<int64_t>(number * 500 + 100) * 1000;
    subtitle.end_display_time = 300;
    subtitle.rects = static_cast<AVSubtitleRect **>(LibAVUtil.av_mallocz(sizeof(AVSubtitleRect *)));
    if (!subtitle.rects) throw MediaError("cannot allocate a cue");
    AVSubtitleRect *rect = subtitle.rects[0] = static_cast<AVSubtitleRect *>(LibAVUtil.av_mallocz(sizeof(AVSubtitleRect)));
    if (!rect) throw MediaError("cannot allocate a cue");
    subtitle.num_rects = 1;
    const AVCodecDescriptor *codec = LibAVCodec.avcodec_descriptor_get(encoder.codec_id);
    // Bitmap codecs get a four-colour paletted picture; every other codec gets an ASS event line.
    if (codec && (codec->props & AV_CODEC_PROP_BITMAP_SUB)) {
      rect->type = SUBTITLE_BITMAP;
      rect->w = 64;
      rect->h = 16;
      // Centred horizontally and 8 pixels above the bottom, clamped to 0 for pictures smaller than
      // the block.
      rect->x = std::max(0, (encoder.width - rect->w) / 2);
      rect->y = std::max(0, encoder.height - rect->h - 8);
      rect->nb_colors = 4;
      rect->linesize[0] = rect->w;
      rect->data[0] = static_cast<uint8_t *>(LibAVUtil.av_mallocz(static_cast<size_t>(rect->w * rect->h)));
      rect->data[1] = static_cast<uint8_t *>(LibAVUtil.av_mallocz(4 * sizeof(uint32_t)));
      if (!rect->data[0] || !rect->data[1]) throw MediaError("cannot allocate a cue");
      // Index 1 fills the block and index 2 draws the bar, as the loop below sets them.
      const uint32_t palette[4] = {0x00000000, 0xff000000, 0xffffffff, 0xff808080};
      std::memcpy(rect->data[1], palette, sizeof palette);
      // The bar covers rows 4 to 11 and columns 4 to 4+number, so cue 0 is one pixel wide and cue
      // 5 six.
      for (int y = 0; y < rect->h; ++y)
        for (int x = 0; x < rect->w; ++x)
          rect->data[0][y * rect->w + x] = (y >= 4 && y < 12 && x >= 4 && x < 4 + number + 1) ? 2 : 1;
    } else {
      rect->type = SUBTITLE_ASS;
      // The fields before the text are ReadOrder, Layer, Style, Name, the three margins and
      // Effect, the same eight DecodeFile skips to find the text.
      rect->ass = LibAVUtil.av_strdup(("0,0,Default,,0,0,0,,Line " + std::to_string(number)).c_str());
      if (!rect->ass) throw MediaError("cannot allocate a cue");
    }
    // The encoded cue must fit in 64 KiB; the vector is cut to the size the encoder reports.
    std::vector<uint8_t> bytes(64 * 1024);
    const int size = LibAVCodec.avcodec_encode_subtitle(&encoder, bytes.data(), static_cast<int>(bytes.size()), &subtitle);
    // A zero size counts as a failure too, reported with EINVAL since the encoder gave no error
    // code of its own.
    if (size <= 0) Fail("cannot encode a cue", size < 0 ? size : AVERROR(EINVAL));
    bytes.resize(static_cast<size_t>(size));
    return bytes;
  }

  // Chapters are appended to the context's own array, grown with av_realloc so the context can
  // free it later.
  void AddChapter(const VideoSpec::Chapter &chapter) {
    auto *entry = static_cast<AVChapter *>(LibAVUtil.av_mallocz(sizeof(AVChapter)));
    if (!entry) throw MediaError("cannot allocate a chapter");
    AVFormatContext *oc = output_.get();
    // On failure the old array stays valid and the entry, not yet linked in, is freed here.
    auto *list = static_cast<AVChapter **>(LibAVUtil.av_realloc(oc->chapters, (oc->nb_chapters + 1) * sizeof(AVChapter *)));
    if (!list) {
      LibAVUtil.av_free(entry);
      throw MediaError("cannot allocate a chapter");
    }
    // The context frees its chapters and their tags.
    oc->chapters = list;
    oc->chapters[oc->nb_chapters++] = entry;
    // Ids run from 1 in the order chapters are added.
    entry->id = oc->nb_chapters;
    entry->time_base = AVRational{1, 1000};
    entry->start = std::llround(chapter.startSeconds * 1000);
    entry->end = std::llround(chapter.endSeconds * 1000);
    LibAVUtil.av_dict_set(&entry->metadata, "title", chapter.title.c_str(), 0);
  }

  // Expects every track, picture, cue and chapter to be added already, since writing the header
  // fixes the streams.
  void Run() {
    // Muxers flagged AVFMT_NOFILE do their own output and get no file opened here.
    if (!(output_->oformat->flags & AVFMT_NOFILE))
      Check(LibAVFormat.avio_open(&output_->pb, fileName_.c_str(), AVIO_FLAG_WRITE), "cannot create " + fileName_);
    Check(LibAVFormat.avformat_write_header(output_.get(), nullptr), "cannot write the header of " + fileName_);
    PacketPtr packet(LibAVCodec.av_packet_alloc());
    if (!packet) throw MediaError("cannot allocate a packet");
    // Each picture is one key packet at time 0 on its own stream.
    for (const auto &[index, bytes] : pictures_) {
      Check(LibAVCodec.av_new_packet(packet.get(), static_cast<int>(bytes.size())), "cannot allocate a packet");
      std::memcpy(packet->data, bytes.data(), bytes.size());
      packet->stream_index = index;
      packet->flags |= AV_PKT_FLAG_KEY;
      packet->pts = packet->dts = 0;
      Check(LibAVFormat.av_interleaved_write_frame(output_.get(), packet.get()), "cannot write a picture");
    }
    for (const Cue &cue : cues_) {
      const std::string text = "Line " + std::to_string(cue.number);
      // Cues without encoded bytes are SubRip or WebVTT, whose packet is the text "Line N".
      const std::vector<uint8_t> bytes = cue.bytes.empty() ? std::vector<uint8_t>(text.begin(), text.end()) : cue.bytes;
      Check(LibAVCodec.av_new_packet(packet.get(), static_cast<int>(bytes.size())), "cannot allocate a cue");
      std::memcpy(packet->data, bytes.data(), bytes.size());
      // The cue times in milliseconds, rescaled to whatever time base the muxer settled on in
      // write_header: cue 1 starts at 600 ms and lasts 300 ms.
      packet->pts = packet->dts = LibAVUtil.av_rescale_q(cue.number * 500 + 100, AVRational{1, 1000}, cue.stream->time_base);
      packet->duration = LibAVUtil.av_rescale_q(300, AVRational{1, 1000}, cue.stream->time_base);
      packet->stream_index = cue.stream->index;
      packet->flags |= AV_PKT_FLAG_KEY;
      Check(LibAVFormat.av_interleaved_write_frame(output_.get(), packet.get()), "cannot write " + fileName_);
    }
    // Each pass picks the unfinished track whose next frame time is earliest, compared across time
    // bases, so encoders run interleaved by time and the muxer's queue stays short. On a tie the
    // track added first goes first.
    for (;;) {
      Track *next = nullptr;
      for (Track &track : tracks_) {
        if (track.finished) continue;
        if (!next || LibAVUtil.av_compare_ts(track.nextPts, track.encoder->time_base, next->nextPts,
                                             next->encoder->time_base) < 0)
          next = &track;
      }
      if (!next) break;
      // A track that has made all its frames is flushed with a null frame, drained to the end and
      // marked finished; the loop ends when every track is finished.
      if (next->nextPts >= next->total) {
        Check(LibAVCodec.avcodec_send_frame(next->encoder.get(), nullptr), "cannot flush the encoder");
        Drain(*next, packet.get());
        next->finished = true;
        continue;
      }
      AVFrame *frame = next->video ? MakePicture(*next) : MakeSamples(*next);
      Check(LibAVCodec.avcodec_send_frame(next->encoder.get(), frame), "encoding failed in " + fileName_);
      // Sending took the encoder's own reference, so the track's frame can be released and
      // refilled for the next call.
      LibAVUtil.av_frame_unref(frame);
      Drain(*next, packet.get());
    }
    Check(LibAVFormat.av_write_trailer(output_.get()), "cannot finish " + fileName_);
    // pb is set only when Run opened a file, so it is closed only then.
    if (output_->pb) LibAVFormat.avio_closep(&output_->pb);
  }

  // The Ogg-family muxers, which keep tags and pictures as comments on each stream rather than on
  // the file.
  bool KeepsCommentsOnStreams() const {
    const std::string name = output_->oformat->name;
    return name == "ogg" || name == "oga" || name == "opus" || name == "spx";
  }

 private:
  // Throws when no encoder has this name, so callers never see null.
  static const AVCodec *FindEncoder(const std::string &name) {
    const AVCodec *codec = LibAVCodec.avcodec_find_encoder_by_name(name.c_str());
    if (!codec) throw MediaError("no encoder named " + name);
    return codec;
  }

  // A sample format named in the spec wins and is not checked against the codec's list here.
  static AVSampleFormat ChooseSampleFormat(const AVCodec *codec, const ToneSpec &spec) {
    if (!spec.sampleFormat.empty()) {
      const AVSampleFormat wanted = LibAVUtil.av_get_sample_fmt(spec.sampleFormat.c_str());
      if (wanted == AV_SAMPLE_FMT_NONE) throw MediaError("unknown sample format " + spec.sampleFormat);
      return wanted;
    }
    // A codec that lists no formats gets S16.
    if (!codec->sample_fmts) return AV_SAMPLE_FMT_S16;
    // Above 16 bits the first 32-bit format the codec lists, packed or planar, is taken;
    // otherwise, or when it lists none, the codec's first format.
    if (spec.bitsPerRawSample > 16) {
      for (const AVSampleFormat *f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_S32 || *f == AV_SAMPLE_FMT_S32P) return *f;
    }
    return codec->sample_fmts[0];
  }

  // The global-header flag must be set before the open, which is when the encoder makes its header
  // data. The stream's parameters are copied from the opened context, and its time base set to the
  // encoder's; the muxer may change that at write_header, which is why Drain rescales packet
  // times.
  void OpenTrack(Track &track, const AVCodec *codec, const std::string &language) {
    AVCodecContext *enc = track.encoder.get();
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Check(LibAVCodec.avcodec_open2(enc, codec, nullptr), std::string("cannot open the encoder ") + codec->name);
    track.stream = LibAVFormat.avformat_new_stream(output_.get(), nullptr);
    if (!track.stream) throw MediaError("cannot add a stream to " + fileName_);
    Check(LibAVCodec.avcodec_parameters_from_context(track.stream->codecpar, enc), "cannot copy codec parameters");
    track.stream->time_base = enc->time_base;
    if (!language.empty()) LibAVUtil.av_dict_set(&track.stream->metadata, "language", language.c_str(), 0);
    // Ogg-family streams also get the file tags, so SetTags must come before this.
    if (KeepsCommentsOnStreams())
      for (const auto &[key, value] : fileTags_)
        LibAVUtil.av_dict_set(&track.stream->metadata, key.c_str(), value.c_str(), 0);
    track.frame.reset(LibAVUtil.av_frame_alloc());
    if (!track.frame) throw MediaError("cannot allocate a frame");
  }

  // Builds the next frame of the tone starting at nextPts, then advances nextPts by the frame's
  // sample count.
  AVFrame *MakeSamples(Track &track) {
    AVCodecContext *enc = track.encoder.get();
    const bool shortLastAllowed =
        enc->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    // The last frame holds only the remaining samples if the codec accepts a short final frame;
    // otherwise it is filled to full size with more tone, so nextPts can pass total. With 1000
    // samples left and 1024-sample frames, that is 1000 or 1024.
    int count = static_cast<int>(std::min<int64_t>(track.frameSamples, track.total - track.nextPts));
    if (count < track.frameSamples && !shortLastAllowed) count = track.frameSamples;
    AVFrame *frame = track.frame.get();
    frame->nb_samples = count;
    frame->format = enc->sample_fmt;
    frame->sample_rate = enc->sample_rate;
    Check(LibAVUtil.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout), "cannot copy the channel layout");
    // The buffer is allocated again each time because Run released the previous one after sending
    // it.
    Check(LibAVUtil.av_frame_get_buffer(frame, 0), "cannot allocate samples");
    const ToneSpec &spec = track.tone;
    const int channels = enc->ch_layout.nb_channels;
    const bool planar = LibAVUtil.av_sample_fmt_is_planar(enc->sample_fmt);
    // The packed twin of a planar format gives the per-sample layout StoreSample writes.
    const AVSampleFormat packed = LibAVUtil.av_get_packed_sample_fmt(enc->sample_fmt);
    const int bytes = LibAVUtil.av_get_bytes_per_sample(enc->sample_fmt);
    // Each channel's sine is advanced by rotation, re-anchored at every frame
    // so the error cannot build up over long files; one sin() per sample
    // would dominate the time of a long lossless file.
    const double t0 = static_cast<double>(track.nextPts) / spec.sampleRate;
    for (int c = 0; c < channels; ++c) {
      // Channel c plays the base frequency times 1 + c/2, so with 440 Hz channel 0 is at 440 and
      // channel 1 at 660, and the channels can be told apart.
      const double w = 2.0 * std::numbers::pi * spec.frequencyHz * (1.0 + c / 2.0);
      double sine = std::sin(w * t0);
      double cosine = std::cos(w * t0);
      // One step rotates the (sine, cosine) pair by the angle of one sample.
      const double stepSine = std::sin(w / spec.sampleRate);
      const double stepCosine = std::cos(w / spec.sampleRate);
      for (int i = 0; i < count; ++i) {
        // Planar formats keep each channel in its own plane; packed formats interleave channels
        // sample by sample.
        uint8_t *at = planar ? frame->extended_data[c] + static_cast<size_t>(i) * bytes
                             : frame->extended_data[0] + (static_cast<size_t>(i) * channels + c) * bytes;
        // Before the cue time the stored sample is zero, while the rotation keeps running so the
        // tone resumes at its proper phase.
        const bool quiet = track.cueSeconds >= 0 && t0 + static_cast<double>(i) / spec.sampleRate < track.cueSeconds;
        StoreSample(at, packed, quiet ? 0.0 : spec.amplitude * sine, spec.bitsPerRawSample);
        const double nextSine = sine * stepCosine + cosine * stepSine;
        cosine = cosine * stepCosine - sine * stepSine;
        sine = nextSine;
      }
    }
    frame->pts = track.nextPts;
    track.nextPts += count;
    return frame;
  }

  // Scales v from [-1, 1] into the format's integer range, or stores it unchanged for float
  // formats; any other format throws.
  static void StoreSample(uint8_t *at, AVSampleFormat packed, double v, int bits) {
    switch (packed) {
      // Unsigned 8-bit centres on 128: v = 1 gives 255 and v = -1 gives 1.
      case AV_SAMPLE_FMT_U8: *at = static_cast<uint8_t>(std::lround(v * 127.0) + 128); break;
      case AV_SAMPLE_FMT_S16: {
        const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
        std::memcpy(at, &s, sizeof s);
        break;
      }
      // With 24 bits, v = 1 gives 8388607 shifted up 8 bits, 2147483392; a bits value of 0 or 32
      // uses the full 32-bit range.
      case AV_SAMPLE_FMT_S32: {
        // Sub-32-bit content sits in the top bits with the rest zero.
        const int32_t s = bits > 0 && bits < 32 ? static_cast<int32_t>(std::lround(v * ((1 << (bits - 1)) - 1))) *
                                                      (1 << (32 - bits))
                                                : static_cast<int32_t>(std::llround(v * 2147483647.0));
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case AV_SAMPLE_FMT_S64: {
        // A 64-bit sample carries a 32-bit value in its top half, which ScaledSample reads back.
        const auto s = static_cast<int64_t>(std::llround(v * 2147483647.0)) * (int64_t{1} << 32);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        const auto s = static_cast<float>(v);
        std::memcpy(at, &s, sizeof s);
        break;
      }
      case AV_SAMPLE_FMT_DBL: std::memcpy(at, &v, sizeof v); break;
      default: throw MediaError("unsupported sample format");
    }
  }

  // A coloured bar one eighth of the width that crosses the picture once a
  // second, over a horizontal grey ramp.
  AVFrame *MakePicture(Track &track) {
    // Draws the picture for nextPts in yuv420p, converts it when the encoder wants another format,
    // and advances nextPts by one picture or by an uneven gap.
    AVCodecContext *enc = track.encoder.get();
    // Drawing goes into drawn when a conversion follows, leaving frame free for the converted
    // result.
    AVFrame *frame = track.drawn ? track.drawn.get() : track.frame.get();
    LibAVUtil.av_frame_unref(frame);
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = enc->width;
    frame->height = enc->height;
    Check(LibAVUtil.av_frame_get_buffer(frame, 0), "cannot allocate a picture");
    const int w = enc->width;
    const int h = enc->height;
    // The bar is at least 2 pixels wide, e.g. 40 at width 320.
    const int barWidth = std::max(2, w / 8);
    const bool uneven = track.picture.unevenTimes;
    // With uneven times nextPts is in milliseconds, so the picture number comes from pictureIndex
    // and the time from nextPts; otherwise nextPts is the picture number and its time is n * den /
    // num.
    const int64_t n = uneven ? track.pictureIndex : track.nextPts;
    const AVRational rate = RateOf(track.picture);
    const double pictureSeconds = uneven ? track.nextPts / 1000.0 : static_cast<double>(n) * rate.den / rate.num;
    // Position of the bar at picture n, or at field 2n / 2n+1 when interlaced.
    auto barAt = [&](int64_t step, int64_t stepsPerPicture) {
      // The bar travels one full width per second and wraps: at width 320 and 25/1, picture 5 puts
      // it at 5*320/25 = 64. With two steps per picture, the odd field lands half a picture later.
      return static_cast<int>((step * w * rate.den / (rate.num * stepsPerPicture)) % w);
    };
    const int barX = track.picture.interlaced ? barAt(2 * n, 2) : barAt(n, 1);
    for (int y = 0; y < h; ++y) {
      uint8_t *row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
      // Odd rows of an interlaced picture belong to the second field and show the bar at that
      // field's later position.
      const int lineBarX = (track.picture.interlaced && y % 2 == 1) ? barAt(2 * n + 1, 2) : barX;
      for (int x = 0; x < w; ++x) {
        const bool inBar = !track.picture.rampOnly && ((x - lineBarX + w) % w) < barWidth;
        // Outside the bar, luma ramps from 16 at the left edge to 235 at the right; the bar is a
        // flat 82.
        row[x] = inBar ? 82 : static_cast<uint8_t>(16 + (x * 219) / std::max(1, w - 1));
        if (track.picture.texture) {
          // Adds a per-2x2-cell offset from -24 to +24 that drifts one pixel per picture, clamped
          // to 16..235; the large constant keeps x - n positive so halving groups pixels the same
          // way for every n.
          uint32_t cell = static_cast<uint32_t>((x - n + 1000000) / 2) * 73856093u ^ static_cast<uint32_t>(y / 2) * 19349663u;
          cell ^= cell >> 13;
          cell *= 0x5bd1e995u;
          cell ^= cell >> 15;
          row[x] = static_cast<uint8_t>(std::clamp<int>(row[x] + static_cast<int>(cell % 49) - 24, 16, 235));
        }
      }
    }
    // The bar's U value cycles through 90 to 149 as pictures advance, so neighbouring pictures
    // differ in colour as well as position.
    const uint8_t barU = static_cast<uint8_t>(90 + (n * 7) % 60);
    // Chroma planes are half size, rounded up; their bar follows the first field's position.
    for (int y = 0; y < (h + 1) / 2; ++y) {
      uint8_t *u = frame->data[1] + static_cast<ptrdiff_t>(y) * frame->linesize[1];
      uint8_t *v = frame->data[2] + static_cast<ptrdiff_t>(y) * frame->linesize[2];
      for (int x = 0; x < (w + 1) / 2; ++x) {
        const bool inBar = !track.picture.rampOnly && ((2 * x - barX + w) % w) < barWidth;
        u[x] = inBar ? barU : 128;
        v[x] = inBar ? 240 : 128;
      }
    }
    // Before the cue time the whole picture is overwritten with black: luma 16, chroma 128.
    if (track.cueSeconds >= 0 && pictureSeconds < track.cueSeconds)
      for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? (h + 1) / 2 : h); ++y)
          std::memset(frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane], plane ? 128 : 16,
                      static_cast<size_t>(plane ? (w + 1) / 2 : w));
    // The marker replaces everything drawn so far: flat luma 100 and neutral chroma, with luma 235
    // over the top-left quarter of the width and height.
    if (track.picture.cornerMarker)
      for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane ? 1 : 0;
        for (int y = 0; y < ((h + 1) >> shift); ++y) {
          uint8_t *row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
          const int planeWidth = (w + 1) >> shift;
          std::memset(row, plane ? 128 : 100, static_cast<size_t>(planeWidth));
          if (plane == 0 && y < h / 4) std::memset(row, 235, static_cast<size_t>(w / 4));
        }
      }
    // The yuv420p drawing is converted into the track's frame, which is the one sent to the
    // encoder.
    if (track.drawn) {
      AVFrame *converted = track.frame.get();
      LibAVUtil.av_frame_unref(converted);
      converted->format = enc->pix_fmt;
      converted->width = w;
      converted->height = h;
      Check(LibAVUtil.av_frame_get_buffer(converted, 0), "cannot allocate a picture");
      LibSwScale.sws_scale(track.converter.get(), frame->data, frame->linesize, 0, h, converted->data,
                           converted->linesize);
      frame = converted;
    }
    frame->pts = track.nextPts;
    frame->interlaced_frame = track.picture.interlaced ? 1 : 0;
    frame->top_field_first = track.picture.interlaced ? 1 : 0;
    // Uneven times step through six gaps measured in picture times: at 25/1, one picture is 40 ms,
    // giving 40, 60, 20, 80, 20 and 20 ms. Each gap is at least 1 ms.
    if (uneven) {
      static constexpr double kGaps[] = {1.0, 1.5, 0.5, 2.0, 0.5, 0.5};
      const double frameMs = 1000.0 * rate.den / rate.num;
      track.nextPts += std::max<int64_t>(1, std::llround(kGaps[track.pictureIndex % 6] * frameMs));
      const double pause = track.picture.pauseBeforeCue;
      const int64_t cueMs = std::llround(track.cueSeconds * 1000);
      // With a pause, the last picture before the cue is stretched to end exactly at the cue once
      // the next time would fall inside the pause: cue 2 s, pause 0.5 s, any next time past 1500
      // ms becomes 2000.
      if (pause > 0 && pictureSeconds < track.cueSeconds && track.nextPts > cueMs - std::llround(pause * 1000))
        track.nextPts = cueMs;
    } else {
      track.nextPts += 1;
    }
    ++track.pictureIndex;
    return frame;
  }

  // Writes every packet the encoder has ready, its times rescaled from the encoder's to the
  // stream's time base; EAGAIN means the encoder wants more input and EOF that it is fully
  // flushed.
  void Drain(Track &track, AVPacket *packet) {
    for (;;) {
      const int code = LibAVCodec.avcodec_receive_packet(track.encoder.get(), packet);
      if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return;
      Check(code, "encoding failed in " + fileName_);
      LibAVCodec.av_packet_rescale_ts(packet, track.encoder->time_base, track.stream->time_base);
      packet->stream_index = track.stream->index;
      // The muxer takes the packet's reference, also when it fails.
      Check(LibAVFormat.av_interleaved_write_frame(output_.get(), packet), "cannot write " + fileName_);
    }
  }

  // A subtitle cue waiting for Run to write it.
  struct Cue {
    AVStream *stream;
    int number;
    std::vector<uint8_t> bytes;  // the encoded cue; empty: the text itself
  };
  // Filled by AddSubtitles in stream order, then cue order.
  std::vector<Cue> cues_;
  std::string fileName_;
  OutputFormatContextPtr output_;
  Tags fileTags_;
  std::vector<Track> tracks_;
  // Stream index and image bytes of each attached picture, which Run writes as one packet.
  std::vector<std::pair<int, std::vector<uint8_t>>> pictures_;  // attached pictures' streams
};

// Reads one sample and scales it to signed 32-bit full scale so samples of every format compare
// alike: S16 16384 and float 0.5 both become 1073741824. Float values beyond full scale are
// clamped.
int32_t ScaledSample(const uint8_t *at, AVSampleFormat packed) {
  switch (packed) {
    // The shift is done on an unsigned value so negative samples move into the top bits without
    // signed-shift trouble.
    case AV_SAMPLE_FMT_U8: return static_cast<int32_t>(static_cast<uint32_t>(*at - 128) << 24);
    case AV_SAMPLE_FMT_S16: {
      int16_t s;
      std::memcpy(&s, at, sizeof s);
      return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(s)) << 16);
    }
    case AV_SAMPLE_FMT_S32: {
      int32_t s;
      std::memcpy(&s, at, sizeof s);
      return s;
    }
    case AV_SAMPLE_FMT_S64: {
      int64_t s;
      std::memcpy(&s, at, sizeof s);
      // Only the top 32 bits are kept, the reverse of StoreSample's 64-bit case.
      return static_cast<int32_t>(s >> 32);
    }
    case AV_SAMPLE_FMT_FLT: {
      float s;
      std::memcpy(&s, at, sizeof s);
      return static_cast<int32_t>(std::clamp(std::llround(s * 2147483648.0), -2147483648LL, 2147483647LL));
    }
    case AV_SAMPLE_FMT_DBL: {
      double s;
      std::memcpy(&s, at, sizeof s);
      return static_cast<int32_t>(std::clamp(std::llround(s * 2147483648.0), -2147483648LL, 2147483647LL));
    }
    default: throw MediaError("unsupported decoded sample format");
  }
}

// Appends every sample of the frame to facts.samples interleaved, sample 0 of each channel, then
// sample 1, and so on, whatever the frame's own layout.
void KeepSamples(const AVFrame *frame, StreamFacts &facts) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = LibAVUtil.av_sample_fmt_is_planar(format);
  const AVSampleFormat packed = LibAVUtil.av_get_packed_sample_fmt(format);
  const int bytes = LibAVUtil.av_get_bytes_per_sample(format);
  const int channels = frame->ch_layout.nb_channels;
  facts.samples.reserve(facts.samples.size() + static_cast<size_t>(frame->nb_samples) * channels);
  for (int i = 0; i < frame->nb_samples; ++i)
    for (int c = 0; c < channels; ++c) {
      const uint8_t *at = planar ? frame->extended_data[c] + static_cast<size_t>(i) * bytes
                                 : frame->extended_data[0] + (static_cast<size_t>(i) * channels + c) * bytes;
      facts.samples.push_back(ScaledSample(at, packed));
    }
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so this walks the whole dictionary;
// assignment by key means a repeated key keeps its last value.
Tags ReadTags(const AVDictionary *dictionary) {
  Tags tags;
  const AVDictionaryEntry *entry = nullptr;
  while ((entry = LibAVUtil.av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)))
    tags[entry->key] = entry->value;
  return tags;
}

}  // namespace

// Throws with the loader's error text when the libraries cannot be loaded from the default folder.
void EnsureLibraries() {
  if (!LoadMediaLibraries(DefaultLibraryFolder(), true))
    throw MediaError("media libraries not loaded: " + MediaLibrariesError());
}

// The fixed tag set that several presets carry and that tests look up through MediaFacts::Tag.
Tags DefaultTags() {
  return {{"title", "Kelvaro Test Tone"}, {"artist", "Kelvaro Tests"}, {"album", "Generated Media"},
          {"track", "7"},                 {"date", "2009"},          {"genre", "Test"},
          {"comment", "made at test time"}};
}

// Starts from ToneSpec's defaults and adds only the default tags.
ToneSpec OggTone() {
  ToneSpec spec;
  spec.tags = DefaultTags();
  return spec;
}

ToneSpec WavTone() {
  ToneSpec spec;
  spec.codec = "pcm_s16le";
  spec.tags = DefaultTags();
  return spec;
}

ToneSpec Mp3Tone() {
  ToneSpec spec;
  spec.codec = "libmp3lame";
  spec.tags = DefaultTags();
  return spec;
}

// Mono at 22050 Hz; unlike OggTone, it does not set the default tags.
ToneSpec MonoOggTone() {
  ToneSpec spec;
  spec.sampleRate = 22050;
  spec.channels = 1;
  return spec;
}

// 24-bit PCM; bitsPerRawSample 24 also makes ChooseSampleFormat prefer a 32-bit format and
// StoreSample place the 24 bits at the top.
ToneSpec Wav24Tone() {
  ToneSpec spec;
  spec.codec = "pcm_s24le";
  spec.bitsPerRawSample = 24;
  return spec;
}

ToneSpec FlacTone() {
  ToneSpec spec;
  spec.codec = "flac";
  spec.tags = DefaultTags();
  return spec;
}

// AAC for the audio track and the default tags on the file.
VideoSpec Mp4Video() {
  VideoSpec spec;
  spec.audioTrack.codec = "aac";
  spec.tags = DefaultTags();
  return spec;
}

VideoSpec AviVideo() {
  VideoSpec spec;
  spec.audioTrack.codec = "libmp3lame";
  return spec;
}

// With audio false, WriteVideo adds no main audio track.
VideoSpec VideoOnly() {
  VideoSpec spec;
  spec.audio = false;
  return spec;
}

// Order matters: tags before the track so Ogg streams copy them, pictures after it so Ogg picture
// comments land on its stream. Returns the path as text.
std::string WriteTone(const std::filesystem::path &file, const ToneSpec &spec) {
  MediaWriter writer(file, spec.format);
  writer.SetTags(spec.tags);
  writer.AddAudio(spec);
  writer.AddPictures(spec.pictures);
  writer.Run();
  return PathText(file);
}

// The main audio track takes the video's length and cue, so it stays silent while the picture is
// black; extra audio tracks take only the length. Subtitles and chapters follow before everything
// is written.
std::string WriteVideo(const std::filesystem::path &file, const VideoSpec &spec) {
  MediaWriter writer(file, spec.format);
  writer.SetTags(spec.tags);
  writer.AddVideo(spec);
  if (spec.audio) {
    ToneSpec audio = spec.audioTrack;
    audio.seconds = spec.seconds;
    writer.AddAudio(audio, spec.cueSeconds);
  }
  for (ToneSpec audio : spec.moreAudio) {
    audio.seconds = spec.seconds;
    writer.AddAudio(audio);
  }
  for (const VideoSpec::Subtitles &subtitles : spec.subtitles) writer.AddSubtitles(subtitles, spec);
  for (const VideoSpec::Chapter &chapter : spec.chapters) writer.AddChapter(chapter);
  writer.Run();
  return PathText(file);
}

// Any number of audio tracks, each from its own spec, in one file; an empty format lets the file
// name choose the muxer.
std::string WriteAudioTracks(const std::filesystem::path &file, const std::vector<ToneSpec> &tracks,
                             const std::string &format, const Tags &tags) {
  MediaWriter writer(file, format);
  writer.SetTags(tags);
  for (const ToneSpec &track : tracks) writer.AddAudio(track);
  writer.Run();
  return PathText(file);
}

// Two Matroska tones that differ in frequency and language, for tests that must tell streams
// apart.
std::string WriteTwoAudioStreams(const std::filesystem::path &file) {
  ToneSpec first;
  first.language = "eng";
  ToneSpec second;
  second.frequencyHz = 550.0;
  second.language = "ger";
  return WriteAudioTracks(file, {first, second}, "matroska", DefaultTags());
}

namespace {

// An MPEG system timestamp: 33 bits in five bytes with marker bits.
int64_t ReadSystemTime(const uint8_t *at) {
  // Bits 32-30 come from byte 0, 29-15 from bytes 1 and 2, 14-0 from bytes 3 and 4; the low bit of
  // bytes 0, 2 and 4 is a marker and is dropped.
  return (static_cast<int64_t>(at[0] & 0x0E) << 29) | (static_cast<int64_t>(at[1]) << 22) |
         (static_cast<int64_t>(at[2] & 0xFE) << 14) | (static_cast<int64_t>(at[3]) << 7) | (at[4] >> 1);
}

// The reverse of ReadSystemTime: the value wraps to 33 bits, the top four bits of byte 0 (the
// field's prefix) are kept, and every marker bit is set to 1.
void WriteSystemTime(uint8_t *at, int64_t ticks) {
  ticks &= (int64_t{1} << 33) - 1;
  at[0] = static_cast<uint8_t>((at[0] & 0xF0) | ((ticks >> 29) & 0x0E) | 1);
  at[1] = static_cast<uint8_t>(ticks >> 22);
  at[2] = static_cast<uint8_t>(((ticks >> 14) & 0xFE) | 1);
  at[3] = static_cast<uint8_t>(ticks >> 7);
  at[4] = static_cast<uint8_t>(((ticks << 1) & 0xFE) | 1);
}

}  // namespace

// Adds seconds to the PTS, and to the DTS when present, of one video packet of an MPEG program
// stream, counting from 0 only video packets that carry a time. The file is read whole and
// rewritten whole; with no such packet it throws.
void PatchProgramStreamVideoTime(const std::filesystem::path &file, int picture, double seconds) {
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // In 90 kHz ticks, so 0.5 s is 45000.
  const auto shift = static_cast<int64_t>(std::llround(seconds * 90000));
  int seen = 0;
  for (size_t i = 0; i + 16 < bytes.size(); ++i) {
    // A video PES packet begins 00 00 01 followed by a stream ID from E0 to EF.
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1 || (bytes[i + 3] & 0xF0) != 0xE0) continue;
    size_t at = i + 6;  // past the start code and the packet length
    std::vector<size_t> times;
    // The top two bits 10 mark an MPEG-2 header: the PTS follows the two flag bytes and the header
    // length at +3, and the DTS 5 bytes later when both flags are set.
    if ((bytes[at] & 0xC0) == 0x80) {  // MPEG-2 header: flags, then the header's length
      const int flags = bytes[at + 1] >> 6;
      if (flags & 2) times.push_back(at + 3);
      if (flags == 3) times.push_back(at + 8);
    } else {  // MPEG-1: stuffing, an optional buffer size, then the times
      while (at < bytes.size() && bytes[at] == 0xFF) ++at;
      if ((bytes[at] & 0xC0) == 0x40) at += 2;
      if ((bytes[at] & 0xE0) == 0x20) times.push_back(at);
      if ((bytes[at] & 0xF0) == 0x30) times.push_back(at + 5);
    }
    // Packets with no time, or too near the end of the file, are not counted.
    if (times.empty() || at + 10 >= bytes.size()) continue;
    if (seen++ != picture) continue;
    for (size_t t : times) WriteSystemTime(&bytes[t], ReadSystemTime(&bytes[t]) + shift);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw MediaError("cannot rewrite " + PathText(file));
    return;
  }
  throw MediaError("no timed video packet " + std::to_string(picture) + " in " + PathText(file));
}

// Adds seconds to the timestamp of one tag of the given type, counting that type's tags from 0,
// and writes back only the four changed bytes in place; throws when there is no such tag.
void PatchFlvTime(const std::filesystem::path &file, AVMediaType type, int packet, double seconds) {
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(io)), std::istreambuf_iterator<char>());
  // Tags after the 9-byte header and the first "previous tag size": type,
  // 24-bit size, 24-bit milliseconds and their top 8 bits, stream id, data,
  // then the tag's own size.
  const uint8_t tagType = type == AVMEDIA_TYPE_VIDEO ? 9 : 8;
  int seen = 0;
  // Each step skips the 11-byte tag header, the data, and the 4-byte size that follows it.
  for (size_t at = 13; at + 11 <= bytes.size();) {
    const size_t size = (size_t{bytes[at + 1]} << 16) | (size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    if (bytes[at] == tagType && seen++ == packet) {
      // The extension byte holds the top 8 bits of the 32-bit milliseconds: 40 ms plus 0.25 s
      // becomes 290 ms, written back in the same split.
      uint32_t ms = (uint32_t{bytes[at + 7]} << 24) | (uint32_t{bytes[at + 4]} << 16) |
                    (uint32_t{bytes[at + 5]} << 8) | bytes[at + 6];
      ms += static_cast<uint32_t>(std::lround(seconds * 1000));
      bytes[at + 4] = static_cast<uint8_t>(ms >> 16);
      bytes[at + 5] = static_cast<uint8_t>(ms >> 8);
      bytes[at + 6] = static_cast<uint8_t>(ms);
      bytes[at + 7] = static_cast<uint8_t>(ms >> 24);
      // Reading to the end set the stream's end-of-file state, which must be cleared before
      // seeking and writing can work.
      io.clear();
      io.seekp(static_cast<std::streamoff>(at + 4));
      io.write(reinterpret_cast<const char *>(&bytes[at + 4]), 4);
      if (!io) throw MediaError("cannot rewrite " + PathText(file));
      return;
    }
    at += 11 + size + 4;
  }
  throw MediaError("no packet " + std::to_string(packet) + " of that type in " + PathText(file));
}

// Keeps the first half of source, rounded down, so 1001 bytes give 500 and the result ends
// mid-stream.
std::string WriteTruncated(const std::filesystem::path &file, const std::filesystem::path &source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw MediaError("cannot read " + PathText(source));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(bytes.size() / 2);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw MediaError("cannot write " + PathText(file));
  return PathText(file);
}

// An empty text writes a fixed two-line text instead, so the file never ends up empty.
std::string WriteText(const std::filesystem::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << (text.empty() ? std::string("This is a plain text file, not media.\nIt has two lines.\n") : text);
  if (!out) throw MediaError("cannot write " + PathText(file));
  return PathText(file);
}

// Creates the file or empties an existing one, leaving zero bytes.
std::string WriteEmpty(const std::filesystem::path &file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw MediaError("cannot write " + PathText(file));
  return PathText(file);
}

// Length from what was decoded rather than the container: samples over rate for audio, frames
// times den/num for video, so 50 frames at 25/1 give 2.0 s. Other types, or a missing rate, give
// 0.
double StreamFacts::DecodedSeconds() const {
  if (type == AVMEDIA_TYPE_AUDIO) return sampleRate > 0 ? static_cast<double>(decodedSamples) / sampleRate : 0.0;
  if (type == AVMEDIA_TYPE_VIDEO && frameRate.num > 0 && frameRate.den > 0)
    return static_cast<double>(decodedFrames) * frameRate.den / frameRate.num;
  return 0.0;
}

// Attached pictures are video streams too but are left out of the count.
int MediaFacts::Count(AVMediaType type) const {
  return static_cast<int>(std::count_if(streams.begin(), streams.end(), [type](const StreamFacts &s) {
    return s.type == type && !s.attachedPicture;
  }));
}

// The pointers point into streams, so they stay valid only while this MediaFacts lives and streams
// is unchanged.
std::vector<const StreamFacts *> MediaFacts::Pictures() const {
  std::vector<const StreamFacts *> pictures;
  for (const StreamFacts &stream : streams)
    if (stream.attachedPicture) pictures.push_back(&stream);
  return pictures;
}

// Encodes one still image in memory: PNG from RGB24, any other encoder from yuvj420p. The pattern
// depends on position, plane and shade, so different shades give different bytes. Type and
// description are left for the caller to fill.
Picture MakePicture(const std::string &codecName, int width, int height, int shade) {
  EnsureLibraries();
  const AVCodec *codec = LibAVCodec.avcodec_find_encoder_by_name(codecName.c_str());
  if (!codec) throw MediaError("no encoder named " + codecName);
  CodecContextPtr encoder(LibAVCodec.avcodec_alloc_context3(codec));
  if (!encoder) throw MediaError("cannot allocate an encoder context");
  const bool png = codec->id == AV_CODEC_ID_PNG;
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = png ? AV_PIX_FMT_RGB24 : AV_PIX_FMT_YUVJ420P;
  encoder->time_base = AVRational{1, 25};
  Check(LibAVCodec.avcodec_open2(encoder.get(), codec, nullptr), "cannot open the encoder " + codecName);
  FramePtr frame(LibAVUtil.av_frame_alloc());
  if (!frame) throw MediaError("cannot allocate a frame");
  frame->width = width;
  frame->height = height;
  frame->format = encoder->pix_fmt;
  Check(LibAVUtil.av_frame_get_buffer(frame.get(), 0), "cannot allocate a picture");
  for (int plane = 0; plane < (png ? 1 : 3); ++plane) {
    // PNG's single packed plane is three bytes per pixel wide; chroma planes are half size,
    // rounded up.
    const int w = png ? width * 3 : plane ? (width + 1) / 2 : width;
    const int h = plane ? (height + 1) / 2 : height;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        frame->data[plane][y * frame->linesize[plane] + x] =
            static_cast<uint8_t>((x * 7 + y * 3 + shade * 40 + plane * 60) & 0xFF);
  }
  // Sending the frame and then flushing before receiving leaves exactly the picture's packet
  // ready.
  Check(LibAVCodec.avcodec_send_frame(encoder.get(), frame.get()), "cannot encode the picture");
  Check(LibAVCodec.avcodec_send_frame(encoder.get(), nullptr), "cannot flush the picture encoder");
  PacketPtr packet(LibAVCodec.av_packet_alloc());
  if (!packet) throw MediaError("cannot allocate a packet");
  Check(LibAVCodec.avcodec_receive_packet(encoder.get(), packet.get()), "no picture came out");
  Picture picture;
  picture.bytes.assign(packet->data, packet->data + packet->size);
  picture.mimeType = png ? "image/png" : "image/jpeg";
  picture.width = width;
  picture.height = height;
  return picture;
}

// Returns the first stream of the type in file order, attached pictures included unlike Count, and
// throws when there is none.
const StreamFacts &MediaFacts::First(AVMediaType type) const {
  for (const StreamFacts &stream : streams)
    if (stream.type == type) return stream;
  throw MediaError("no stream of the asked type");
}

// File-level tags are searched first, then each stream's in order; a missing key gives an empty
// string.
std::string MediaFacts::Tag(const std::string &key) const {
  if (auto it = tags.find(key); it != tags.end()) return it->second;
  for (const StreamFacts &stream : streams)
    if (auto it = stream.tags.find(key); it != stream.tags.end()) return it->second;
  return {};
}

namespace {

// The first sample of channel 0 above 1/8 of full scale in `frame`, timed
// by the frame's timestamp; nothing when there is none or no timestamp.
void FindLoudStart(const AVFrame *frame, StreamFacts &s) {
  // Frames without a timestamp or a rate are skipped; the caller keeps trying later frames while
  // loudFromSeconds is still negative.
  if (frame->best_effort_timestamp == AV_NOPTS_VALUE || frame->sample_rate <= 0) return;
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = LibAVUtil.av_sample_fmt_is_planar(format);
  const AVSampleFormat packed = LibAVUtil.av_get_packed_sample_fmt(format);
  const int bytes = LibAVUtil.av_get_bytes_per_sample(format);
  const int channels = frame->ch_layout.nb_channels;
  for (int i = 0; i < frame->nb_samples; ++i) {
    // Only channel 0 is tested: its own plane in planar formats, the first value of each
    // interleaved group otherwise.
    const uint8_t *at = planar ? frame->extended_data[0] + static_cast<size_t>(i) * bytes
                               : frame->extended_data[0] + static_cast<size_t>(i) * channels * bytes;
    // 1 << 28 is one eighth of 32-bit full scale after ScaledSample; in S16 that means a magnitude
    // above 4096.
    if (std::abs(static_cast<int64_t>(ScaledSample(at, packed))) > (int64_t{1} << 28)) {
      s.loudFromSeconds = frame->best_effort_timestamp * Q2D(s.timeBase) + static_cast<double>(i) / frame->sample_rate;
      return;
    }
  }
}

// Measures one decoded picture: mean luma, a combing ratio, values at fixed spots, corner averages
// and its time, and optionally all luma. Only planar 8-bit non-RGB frames with at least three
// components are measured; others are skipped silently.
void KeepPicture(const AVFrame *frame, StreamFacts &s, bool keepLuma) {
  const AVPixFmtDescriptor *desc = LibAVUtil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  if (!desc || !(desc->flags & AV_PIX_FMT_FLAG_PLANAR) || (desc->flags & AV_PIX_FMT_FLAG_RGB) ||
      desc->comp[0].depth != 8 || desc->nb_components < 3)
    return;
  PictureFacts p;
  const int w = frame->width, h = frame->height;
  auto luma = [&](int x, int y) { return static_cast<int>(frame->data[0][y * frame->linesize[0] + x]); };
  // near sums differences between adjacent rows, far between rows two apart; rows taken from two
  // different moments differ more from their neighbours than from the next row of their own field,
  // raising combing. The +1 avoids dividing by zero.
  double sum = 0, near = 0, far = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      sum += luma(x, y);
      if (y + 2 < h) {
        near += std::abs(luma(x, y) - luma(x, y + 1));
        far += std::abs(luma(x, y) - luma(x, y + 2));
      }
    }
  p.meanLuma = w * h > 0 ? sum / (w * h) : 0;
  p.combing = near / (far + 1);
  if (keepLuma) {
    // Luma is copied row by row without the line padding, so pixel (x, y) sits at y * w + x as
    // BrightArea expects.
    p.luma.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
      std::memcpy(p.luma.data() + static_cast<size_t>(y) * w, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                  static_cast<size_t>(w));
  }
  p.topLeft[0] = frame->data[0][0];
  p.topLeft[1] = frame->data[1][0];
  p.topLeft[2] = frame->data[2][0];
  // Eight samples across the middle row at the centres of its eighths: at width 320, x = 20, 60,
  // ..., 300.
  for (int k = 0; k < 8; ++k) p.rowLuma[k] = luma((2 * k + 1) * w / 16, h / 2);
  const int boxWidth = std::max(1, w / 8), boxHeight = std::max(1, h / 8);
  // Corner 0 is top-left, 1 top-right, 2 bottom-left and 3 bottom-right; each value is the mean
  // over a box one eighth of the width and height.
  for (int corner = 0; corner < 4; ++corner) {
    const int x0 = corner % 2 ? w - boxWidth : 0, y0 = corner / 2 ? h - boxHeight : 0;
    double total = 0;
    for (int y = y0; y < y0 + boxHeight; ++y)
      for (int x = x0; x < x0 + boxWidth; ++x) total += luma(x, y);
    p.cornerLuma[corner] = total / (boxWidth * boxHeight);
  }
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE) p.seconds = frame->best_effort_timestamp * Q2D(s.timeBase);
  s.pictures.push_back(p);
}

}  // namespace

// Bounding box of pixels brighter than threshold, with right and bottom exclusive. With no such
// pixel it stays left = width, top = height, right = bottom = 0, so left > right marks it empty.
// width and height must be those of the kept picture.
PictureArea BrightArea(const PictureFacts &picture, int width, int height, int threshold) {
  if (picture.luma.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
    throw MediaError("the picture's luma was not kept");
  PictureArea area{width, height, 0, 0};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (picture.luma[static_cast<size_t>(y) * width + x] > threshold) {
        area.left = std::min(area.left, x);
        area.right = std::max(area.right, x + 1);
        area.top = std::min(area.top, y);
        area.bottom = std::max(area.bottom, y + 1);
      }
  return area;
}

// PSNR over the kept luma with 255 as peak: a mean squared error of 1 gives 10 log10(65025), about
// 48.1 dB. Identical pictures give 99 instead of infinity.
double LumaPsnr(const PictureFacts &a, const PictureFacts &b) {
  if (a.luma.size() != b.luma.size() || a.luma.empty()) throw MediaError("pictures of different sizes");
  double squares = 0;
  for (size_t i = 0; i < a.luma.size(); ++i) {
    const double d = static_cast<double>(a.luma[i]) - static_cast<double>(b.luma[i]);
    squares += d * d;
  }
  if (squares == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (squares / static_cast<double>(a.luma.size())));
}

// Opens the file, records container facts for every stream, opens a decoder for each audio, video
// and subtitle stream, then reads every packet and flushes at the end. Errors from sending packets
// or receiving frames are counted in decodeErrors; failing to open, probe or find a decoder
// throws.
MediaFacts DecodeFile(const std::filesystem::path &file, const DecodeOptions &options) {
  EnsureLibraries();
  const std::string name = PathText(file);
  AVFormatContext *raw = nullptr;
  int code = LibAVFormat.avformat_open_input(&raw, name.c_str(), nullptr, nullptr);
  if (code < 0) Fail("cannot open " + name, code);
  InputFormatContextPtr input(raw);
  // Probing fills in stream parameters, such as rates and formats, that the header alone may not
  // give.
  Check(LibAVFormat.avformat_find_stream_info(input.get(), nullptr), "no stream information in " + name);

  MediaFacts facts;
  facts.formatName = input->iformat->name;
  // The container duration is in AV_TIME_BASE units, microseconds.
  if (input->duration != AV_NOPTS_VALUE) facts.durationSeconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  facts.tags = ReadTags(input->metadata);
  for (unsigned c = 0; c < input->nb_chapters; ++c) {
    const AVChapter *chapter = input->chapters[c];
    const AVDictionaryEntry *title = LibAVUtil.av_dict_get(chapter->metadata, "title", nullptr, 0);
    facts.chapters.push_back({chapter->start * Q2D(chapter->time_base), title ? title->value : ""});
  }
  // Indexed like the file's streams; streams of other types keep a null decoder and their packets
  // are dropped below.
  std::vector<CodecContextPtr> decoders(input->nb_streams);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream *stream = input->streams[i];
    const AVCodecParameters *par = stream->codecpar;
    StreamFacts s;
    s.index = static_cast<int>(i);
    s.type = par->codec_type;
    s.codecName = LibAVCodec.avcodec_get_name(par->codec_id);
    s.timeBase = stream->time_base;
    if (stream->duration != AV_NOPTS_VALUE) s.containerSeconds = stream->duration * Q2D(stream->time_base);
    s.tags = ReadTags(stream->metadata);
    if (auto it = s.tags.find("language"); it != s.tags.end()) s.language = it->second;
    s.sampleRate = par->sample_rate;
    s.channels = par->ch_layout.nb_channels;
    s.bitRate = par->bit_rate;
    s.width = par->width;
    s.height = par->height;
    // A negative format means none is known, leaving pixelFormat empty.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->format >= 0)
      s.pixelFormat = LibAVUtil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
    s.frameRate = stream->r_frame_rate;
    s.sampleAspect = par->sample_aspect_ratio;
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
      s.attachedPicture = true;
      // The picture's bytes come from the packet the library keeps with an attached-picture
      // stream.
      s.pictureBytes.assign(stream->attached_pic.data, stream->attached_pic.data + stream->attached_pic.size);
    }
    s.containerSampleAspect = stream->sample_aspect_ratio;
    s.profile = par->profile;
    s.colorPrimaries = par->color_primaries;
    s.colorTransfer = par->color_trc;
    s.colorSpace = par->color_space;
    s.colorRange = par->color_range;
    s.level = par->level;
    if (const auto *matrix = reinterpret_cast<const int32_t *>(
            LibAVFormat.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
      s.hasDisplayMatrix = true;
      s.displayRotationDegrees = LibAVUtil.av_display_rotation_get(matrix);
      // A mirroring matrix turns the picture over: its 2x2 part has a
      // negative determinant.
      s.displayMirrored = static_cast<int64_t>(matrix[0]) * matrix[4] - static_cast<int64_t>(matrix[1]) * matrix[3] < 0;
    }
    // Facts are pushed before any decoder is opened, so every stream of any type sits in
    // facts.streams at its file index.
    facts.streams.push_back(s);
    if (par->codec_type != AVMEDIA_TYPE_AUDIO && par->codec_type != AVMEDIA_TYPE_VIDEO &&
        par->codec_type != AVMEDIA_TYPE_SUBTITLE)
      continue;
    const AVCodec *codec = LibAVCodec.avcodec_find_decoder(par->codec_id);
    // A stream of these types with no decoder fails the whole call.
    if (!codec) throw MediaError("no decoder for " + s.codecName + " in " + name);
    CodecContextPtr decoder(LibAVCodec.avcodec_alloc_context3(codec));
    if (!decoder) throw MediaError("cannot allocate a decoder context");
    Check(LibAVCodec.avcodec_parameters_to_context(decoder.get(), par), "cannot copy codec parameters");
    // Makes best_effort_timestamp come out in the stream's time base, which is how timestamps
    // below are turned into seconds with s.timeBase.
    decoder->pkt_timebase = stream->time_base;
    Check(LibAVCodec.avcodec_open2(decoder.get(), codec, nullptr), "cannot open the decoder " + s.codecName);
    // Read after the open, once the decoder has been set up from the parameters.
    facts.streams.back().bitsPerRawSample = decoder->bits_per_raw_sample;
    decoders[i] = std::move(decoder);
  }

  PacketPtr packet(LibAVCodec.av_packet_alloc());
  FramePtr frame(LibAVUtil.av_frame_alloc());
  if (!packet || !frame) throw MediaError("cannot allocate a packet or a frame");
  // Takes every frame the stream's decoder has ready and adds it to that stream's facts; a receive
  // error is counted once and ends this round.
  auto receive = [&](unsigned index) {
    StreamFacts &s = facts.streams[index];
    for (;;) {
      const int got = LibAVCodec.avcodec_receive_frame(decoders[index].get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
      if (got < 0) {
        ++s.decodeErrors;
        return;
      }
      ++s.decodedFrames;
      // Only a frame that has a timestamp can set firstSeconds.
      if (s.firstSeconds < 0 && frame->best_effort_timestamp != AV_NOPTS_VALUE)
        s.firstSeconds = frame->best_effort_timestamp * Q2D(s.timeBase);
      if (frame->interlaced_frame) s.interlacedFrames = true;
      if (s.type == AVMEDIA_TYPE_AUDIO) {
        s.decodedSamples += frame->nb_samples;
        if (s.sampleFormat.empty())
          s.sampleFormat = LibAVUtil.av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
        if (options.keepSamples) KeepSamples(frame.get(), s);
        // Searched only until found, so the value is the stream's first loud sample.
        if (s.loudFromSeconds < 0) FindLoudStart(frame.get(), s);
      } else if (options.keepPictures) {
        KeepPicture(frame.get(), s, options.keepLuma);
      }
      LibAVUtil.av_frame_unref(frame.get());
    }
  };
  while (LibAVFormat.av_read_frame(input.get(), packet.get()) >= 0) {
    const auto index = static_cast<unsigned>(packet->stream_index);
    // Subtitles use the one-call decode, one packet in and at most one cue out, and are timed by
    // the packet's pts.
    if (index < decoders.size() && decoders[index] && facts.streams[index].type == AVMEDIA_TYPE_SUBTITLE) {
      StreamFacts &s = facts.streams[index];
      AVSubtitle subtitle{};
      int got = 0;
      if (LibAVCodec.avcodec_decode_subtitle2(decoders[index].get(), &subtitle, &got, packet.get()) < 0) {
        ++s.decodeErrors;
      } else if (got) {
        ++s.decodedFrames;
        if (s.firstSeconds < 0 && packet->pts != AV_NOPTS_VALUE) s.firstSeconds = packet->pts * Q2D(s.timeBase);
        if (s.firstCueWidth == 0 && subtitle.num_rects > 0 && subtitle.rects[0]->type == SUBTITLE_BITMAP)
          s.firstCueWidth = subtitle.rects[0]->w;
        if (s.firstCueText.empty() && subtitle.num_rects > 0 && subtitle.rects[0]->ass) {
          // ReadOrder, Layer, Style, Name, MarginL, MarginR, MarginV, Effect, Text
          const std::string event = subtitle.rects[0]->ass;
          size_t at = 0;
          for (int field = 0; field < 8 && at <= event.size(); ++field) {
            const size_t comma = event.find(',', at);
            at = comma == std::string::npos ? event.size() + 1 : comma + 1;
          }
          s.firstCueText = at <= event.size() ? event.substr(at) : event;
        }
        LibAVCodec.avsubtitle_free(&subtitle);
      }
    } else if (index < decoders.size() && decoders[index]) {
      // A rejected packet is counted and the decoder still drained, so frames already inside it
      // are not lost.
      if (LibAVCodec.avcodec_send_packet(decoders[index].get(), packet.get()) < 0) ++facts.streams[index].decodeErrors;
      receive(index);
    }
    // Each packet is released so the next av_read_frame starts with an empty one.
    LibAVCodec.av_packet_unref(packet.get());
  }
  // After the last packet an empty packet starts each audio and video decoder draining so its held
  // frames come out; subtitle decoders are not flushed.
  for (unsigned i = 0; i < decoders.size(); ++i) {
    if (!decoders[i] || facts.streams[i].type == AVMEDIA_TYPE_SUBTITLE) continue;
    LibAVCodec.avcodec_send_packet(decoders[i].get(), nullptr);
    receive(i);
  }
  return facts;
}

// mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder under
// the system's temporary directory.
TempDir::TempDir(const std::string &prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw MediaError("cannot create a temporary folder from " + pattern);
  path_ = pattern;
}

// Removes the folder and all it holds; errors are ignored so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelvaro::testmedia

#if defined(__SANITIZE_THREAD__)
// Frames and packets cross threads by reference count (the encode+mux stage
// of a run, the codecs' own threads); the count is an atomic inside the
// uninstrumented media libraries, so ThreadSanitizer sees a buffer read on
// one thread and freed by the last reference on another with nothing
// between them. Only frees through the libraries' buffer references are
// let pass; every other race still reports.
extern "C" const char *__tsan_default_suppressions() { return "race:av_buffer_unref\n"; }
#endif
