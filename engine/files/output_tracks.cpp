/*
 * Decides which subtitle and audio tracks of the inputs an output receives, and copies chapter
 * marks into it. Source tracks of one media type are gathered across all inputs with run-wide
 * indexes. Each track's codec is checked against the container, and the chosen handling is written
 * into the engine's Settings (codec name, copy flag, NextStreamSource). Then new_subtitle_stream
 * or new_audio_stream is called, which reads those settings, so the writes must come first.
 * Containers named matroska or webm get one stream per accepted track, the others a single one.
 */
#include "engine/files/output_tracks.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engine/engine.h"

namespace kelvaro {

namespace {

// Matches whole comma-separated entries only: for "mov,mp4,m4a", "mp4" matches at the second entry
// while "mp" matches none. A null list counts as empty.
bool NameListHas(const char *names, std::string_view wanted) {
  std::string_view list = names ? names : "";
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (list.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A codec without a descriptor counts as not text.
bool IsTextSubtitle(AVCodecID codec) {
  const AVCodecDescriptor *descriptor = LibAVCodec.avcodec_descriptor_get(codec);
  return descriptor && (descriptor->props & AV_CODEC_PROP_TEXT_SUB);
}

struct TSourceTrack {
  int Index;  // numbered over all inputs, as the run numbers them
  const AVStream *Stream;
};

// The inputs' streams of one kind, in the order the run numbers them.
std::vector<TSourceTrack> InputStreamsOf(const TCustomFFmpeg &engine, AVMediaType type) {
  std::vector<TSourceTrack> streams;
  int first = 0;
  for (int i = 0; i < engine.Files.InputFileCount; ++i) {
    const AVFormatContext *input = engine.Files.InputFiles[i].Context.get();
    if (!input) continue;
    for (unsigned s = 0; s < input->nb_streams; ++s)
      if (input->streams[s]->codecpar->codec_type == type)
        streams.push_back({first + static_cast<int>(s), input->streams[s]});
    // Advanced by every stream of the input, not only those of `type`. With a first input of 3
    // streams, stream 1 of the second input gets Index 4.
    first += static_cast<int>(input->nb_streams);
  }
  return streams;
}

bool StoresChapters(const AVOutputFormat &format) {
  return NameListHas(format.name, "matroska") || NameListHas(format.name, "webm") ||
         NameListHas(format.name, "mp4") || NameListHas(format.name, "mov") || NameListHas(format.name, "ipod");
}

// Matroska takes any audio it has a Windows sound tag for, beyond the
// codecs it names itself; WebM only the ones it names.
bool HoldsAudioAsItIs(const AVOutputFormat &format, AVCodecID codec) {
  // Only 1 means accepted. 0 and negative "unknown" results fall through to the Matroska tag
  // lookup.
  if (LibAVFormat.avformat_query_codec(&format, codec, FF_COMPLIANCE_NORMAL) == 1) return true;
  if (!NameListHas(format.name, "matroska")) return false;
  // The null entry ends the table list for av_codec_get_tag. A nonzero tag means the codec has a
  // RIFF audio tag.
  const AVCodecTag *const tables[] = {LibAVFormat.avformat_get_riff_audio_tags(), nullptr};
  return LibAVFormat.av_codec_get_tag(tables, codec) != 0;
}

}  // namespace

bool KeepsEveryTrack(const AVOutputFormat &format) {
  return NameListHas(format.name, "matroska") || NameListHas(format.name, "webm");
}

TSubtitleHandling ChooseSubtitleHandling(const AVOutputFormat &format, AVCodecID source) {
  TSubtitleHandling handling;
  if (LibAVFormat.avformat_query_codec(&format, source, FF_COMPLIANCE_NORMAL) == 1) {
    handling.Action = TSubtitleAction::Copy;
    return handling;
  }
  // The container's own text format; muxers that name none (MP4) may
  // still store one of the common ones.
  AVCodecID target = format.subtitle_codec;
  // The container's default is used only if it is a text codec. Otherwise the first candidate the
  // container accepts wins, in the listed order.
  if (!IsTextSubtitle(target)) {
    target = AV_CODEC_ID_NONE;
    for (const AVCodecID candidate :
         {AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_ASS, AV_CODEC_ID_SUBRIP, AV_CODEC_ID_WEBVTT}) {
      if (LibAVFormat.avformat_query_codec(&format, candidate, FF_COMPLIANCE_NORMAL) == 1) {
        target = candidate;
        break;
      }
    }
  }
  // Checked in this order: no text target at all, then a picture source, then a missing encoder or
  // decoder. In every failing case Action stays Drop, even if Encoder was already found.
  if (target == AV_CODEC_ID_NONE) {
    handling.Reason = std::string("the ") + format.name + " container holds no subtitles";
  } else if (!IsTextSubtitle(source)) {
    handling.Reason = std::string("the ") + format.name + " container cannot hold picture subtitles";
  } else if (!(handling.Encoder = LibAVCodec.avcodec_find_encoder(target)) ||
             !LibAVCodec.avcodec_find_decoder(source)) {
    handling.Reason = std::string("no conversion to the ") + format.name + " container's subtitle format";
  } else {
    handling.Action = TSubtitleAction::Encode;
  }
  return handling;
}

void AddSubtitleStreams(TCustomFFmpeg &engine, AVFormatContext *oc) {
  const std::vector<TSourceTrack> sources = InputStreamsOf(engine, AVMEDIA_TYPE_SUBTITLE);
  const bool everyTrack = KeepsEveryTrack(*oc->oformat);
  bool added = false;
  for (const TSourceTrack &source : sources) {
    const char *codecName = LibAVCodec.avcodec_get_name(source.Stream->codecpar->codec_id);
    TSubtitleHandling handling;
    // `added` is set only after a real add. A first track that is dropped therefore still lets the
    // next one be tried.
    if (added && !everyTrack)
      handling.Reason = "the container takes one subtitle track";
    else
      handling = ChooseSubtitleHandling(*oc->oformat, source.Stream->codecpar->codec_id);
    if (handling.Action == TSubtitleAction::Drop) {
      engine.Log(1, "Subtitle track %d (%s) left out: %s", source.Stream->index, codecName, handling.Reason.c_str());
      continue;
    }
    if (handling.Action == TSubtitleAction::Copy) {
      engine.Settings.SubtitleStreamCopy = 1;
    } else {
      engine.Settings.SubtitleCodecName = handling.Encoder->name;
      engine.Log(1, "Subtitle track %d (%s) converted to %s", source.Stream->index, codecName, handling.Encoder->name);
    }
    // Each stream names its track: one left out must not shift the others.
    engine.Settings.NextStreamSource = source.Index;
    // Reads the Settings written just above for this track.
    engine.new_subtitle_stream(oc);
    added = true;
  }
}

void AddAudioStreams(TCustomFFmpeg &engine, AVFormatContext *oc, const std::string &codecName, bool copy) {
  const std::vector<TSourceTrack> sources = InputStreamsOf(engine, AVMEDIA_TYPE_AUDIO);
  // A single stream is made from the settings as they already stand. codecName, copy and
  // NextStreamSource are not applied on this path.
  if (!KeepsEveryTrack(*oc->oformat) || sources.empty()) {
    engine.new_audio_stream(oc);
    return;
  }
  for (const TSourceTrack &source : sources) {
    const AVCodecID codec = source.Stream->codecpar->codec_id;
    if (copy && !HoldsAudioAsItIs(*oc->oformat, codec)) {
      engine.Log(1, "Audio track %d (%s) left out: the %s container cannot hold it as it is", source.Stream->index,
                 LibAVCodec.avcodec_get_name(codec), oc->oformat->name);
      continue;
    }
    // Set again before each call, since each new_audio_stream reads them.
    engine.Settings.AudioCodecName = codecName;
    engine.Settings.AudioStreamCopy = copy ? 1 : 0;
    // Each stream names its track: one left out must not shift the others.
    engine.Settings.NextStreamSource = source.Index;
    engine.new_audio_stream(oc);
  }
}

void CopyChapters(const AVFormatContext &input, AVFormatContext &output, int64_t startUs, int64_t recordingUs) {
  // An output that already has chapters gets none added.
  if (!StoresChapters(*output.oformat) || output.nb_chapters > 0) return;
  constexpr AVRational kMicroseconds{1, AV_TIME_BASE};
  for (unsigned c = 0; c < input.nb_chapters; ++c) {
    const AVChapter &chapter = *input.chapters[c];
    // Example: a chapter from 10 s to 70 s, with startUs 5 s and recordingUs 30 s, gives begin 5 s
    // and end 65 s, which is cut to 30 s. A chapter from 3 s gives begin −2 s and is left out,
    // even though it runs into the output.
    const int64_t begin = LibAVUtil.av_rescale_q(chapter.start, chapter.time_base, kMicroseconds) - startUs;
    int64_t end = LibAVUtil.av_rescale_q(chapter.end, chapter.time_base, kMicroseconds) - startUs;
    if (begin < 0 || begin >= recordingUs) continue;
    end = std::min(end, recordingUs);
    auto *copy = static_cast<AVChapter *>(LibAVUtil.av_mallocz(sizeof(AVChapter)));
    // On a failed allocation the copy stops, and the chapters already added stay.
    if (!copy) return;
    auto *list = static_cast<AVChapter **>(
        LibAVUtil.av_realloc(output.chapters, (output.nb_chapters + 1) * sizeof(AVChapter *)));
    if (!list) {
      LibAVUtil.av_free(copy);
      return;
    }
    // The output context frees its chapters and their tags.
    output.chapters = list;
    output.chapters[output.nb_chapters++] = copy;
    // Ids run from 1 in output order.
    copy->id = static_cast<int64_t>(output.nb_chapters);
    copy->time_base = kMicroseconds;
    copy->start = begin;
    // Keeps end from falling before begin.
    copy->end = std::max(begin, end);
    LibAVUtil.av_dict_copy(&copy->metadata, chapter.metadata, 0);
  }
}

}  // namespace kelvaro
