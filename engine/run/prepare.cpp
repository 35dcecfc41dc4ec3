// Transcode preparation: the per-run tables, the source of every output
// stream, copy or re-encode parameters, codecs, metadata and headers.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "engine/codec_threads.h"
#include "engine/engine.h"
#include "engine/files/output_tracks.h"
#include "engine/run/run_internal.h"

namespace kelvaro {

using namespace transcode;

namespace {

// x265 and SVT-AV1 size their own thread pools from the whole machine and
// ignore the codec context's thread count: their parameter lists carry the
// share this conversion has instead. x265 also prints its settings on the
// terminal unless told to keep to errors. What the user's own parameters
// say wins.
void AddEncoderLibraryParameters(std::string_view encoder, int threads, bool verbose,
                                 std::map<std::string, std::string> &options) {
  auto append = [&options](const std::string &key, const std::string &name, const std::string &value) {
    std::string &list = options[key];
    if (list.find(name + "=") != std::string::npos) return;
    list += (list.empty() ? "" : ":") + name + "=" + value;
  };
  if (encoder == "libx265") {
    append("x265-params", "pools", std::to_string(threads));
    if (!verbose) append("x265-params", "log-level", "error");
  } else if (encoder == "libsvtav1") {
    append("svtav1-params", "lp", std::to_string(threads));
  }
}


DictionaryPtr MakeDictionary(const std::map<std::string, std::string> &options) {
  AVDictionary *raw = nullptr;
  for (const auto &[key, value] : options) LibAVUtil.av_dict_set(&raw, key.c_str(), value.c_str(), 0);
  return DictionaryPtr(raw);
}

void DumpOutput(TTranscodeRun &run, int fileIndex) {
  AVFormatContext *oc = run.Files.OutputFiles[fileIndex].Context.get();
  LibAVFormat.av_dump_format(oc, fileIndex, oc->url ? oc->url : "", 1);
}

// The codec tag of a copied stream is kept unless the output format's table
// gives that tag to another codec.
void CopyCodecTag(const AVFormatContext *oc, const AVCodecParameters *source, AVCodecParameters *target,
                  uint32_t requestedTag) {
  if (requestedTag != 0) {
    target->codec_tag = requestedTag;
    return;
  }
  const AVCodecTag *const *table = oc->oformat->codec_tag;
  unsigned int tag = 0;
  if (!table || LibAVFormat.av_codec_get_id(table, source->codec_tag) == source->codec_id ||
      !LibAVFormat.av_codec_get_tag2(table, source->codec_id, &tag))
    target->codec_tag = source->codec_tag;
  else
    target->codec_tag = 0;
}

// Adds a bitstream filter by name with its options to a stream's chain.
bool AddBitstreamFilter(TOutputStreamState &ost, const char *name, const char *option, const char *value,
                        bool onlyIfSupported) {
  const AVBitStreamFilter *filter = LibAVCodec.av_bsf_get_by_name(name);
  if (!filter) return false;
  if (onlyIfSupported && filter->codec_ids) {
    bool supported = false;
    for (const AVCodecID *id = filter->codec_ids; *id != AV_CODEC_ID_NONE; ++id)
      supported |= *id == ost.Stream->codecpar->codec_id;
    if (!supported) return false;
  }
  AVBSFContext *raw = nullptr;
  if (LibAVCodec.av_bsf_alloc(filter, &raw) < 0) return false;
  BsfContextPtr context(raw);
  if (option && raw->priv_data) LibAVUtil.av_opt_set(raw->priv_data, option, value, 0);
  ost.BitstreamFilters.push_back(std::move(context));
  return true;
}

// Builds and initialises the stream's filter chain: the named filters, and
// for stream copy into a header-keeping output the successor of the parser
// change (in-band headers removed, or put before key frames on request).
void SetUpStreamFilters(TTranscodeRun &run, TOutputStreamState &ost, const TInputStreamState &ist) {
  const auto &chains = run.Files.OutputFiles[ost.FileIndex].StreamBsf;
  static const std::vector<std::string> none;
  const std::vector<std::string> &names =
      static_cast<size_t>(ost.StreamIndex) < chains.size() ? chains[ost.StreamIndex] : none;
  for (const std::string &name : names)
    if (!AddBitstreamFilter(ost, name.c_str(), nullptr, nullptr, false))
      throw FFMpegException::Format("Unknown bitstream filter %s", name.c_str());
  if (!ost.EncodingNeeded && ost.Encoder && LibAVFormat.av_stream_get_parser(ist.Stream)) {
    const bool global = ost.Encoder->flags & AV_CODEC_FLAG_GLOBAL_HEADER;
    const bool local = ost.Encoder->flags2 & AV_CODEC_FLAG2_LOCAL_HEADER;
    if (global || local) AddBitstreamFilter(ost, "remove_extra", "freq", "all", true);
    if (local) AddBitstreamFilter(ost, "dump_extra", "freq", "keyframe", true);
  }
  const AVCodecParameters *par = ost.Stream->codecpar;
  AVRational timeBase = ost.Stream->time_base;
  for (auto &filter : ost.BitstreamFilters) {
    AVBSFContext *bsf = filter.get();
    if (LibAVCodec.avcodec_parameters_copy(bsf->par_in, par) < 0)
      throw FFMpegException("avcodec_parameters_copy failed");
    bsf->time_base_in = timeBase;
    const int result = LibAVCodec.av_bsf_init(bsf);
    if (result < 0)
      throw FFMpegException(FileErrorText(StringFormat("Error initializing bitstream filter: %s", bsf->filter->name),
                                          result));
    par = bsf->par_out;
    timeBase = bsf->time_base_out;
  }
  if (!ost.BitstreamFilters.empty()) {
    if (LibAVCodec.avcodec_parameters_copy(ost.Stream->codecpar, par) < 0)
      throw FFMpegException("avcodec_parameters_copy failed");
    ost.Stream->time_base = timeBase;
  }
}

// Stream tags that describe the stream itself rather than the work.
bool IsStreamOnlyTag(const char *key) {
  static const char *const keys[] = {"language", "handler_name", "vendor_id", "encoder", "duration"};
  for (const char *k : keys)
    if (strcasecmp(key, k) == 0) return true;
  return false;
}

// Tag keys compare without case, as the library's dictionaries do.
bool TagGiven(const TOutputFile &output, const char *key) {
  return std::any_of(output.GivenTagKeys.begin(), output.GivenTagKeys.end(),
                     [key](const std::string &given) { return strcasecmp(given.c_str(), key) == 0; });
}

// The input's tags, over those of earlier maps but never over the ones
// given for the output.
void CopyMetadata(TTranscodeRun &run, int outIndex, int inIndex) {
  const TOutputFile &output = run.Files.OutputFiles[outIndex];
  AVFormatContext *oc = output.Context.get();
  AVFormatContext *ic = run.Files.InputFiles[inIndex].Context.get();
  const AVDictionaryEntry *fileTag = nullptr;
  while ((fileTag = LibAVUtil.av_dict_get(ic->metadata, "", fileTag, AV_DICT_IGNORE_SUFFIX)))
    if (!TagGiven(output, fileTag->key)) LibAVUtil.av_dict_set(&oc->metadata, fileTag->key, fileTag->value, 0);
  // Some containers (Ogg) keep the tags on the stream: those of the streams
  // feeding this output fill in what the file level lacks.
  for (const auto &ost : run.OutputStreamStates) {
    if (ost->FileIndex != outIndex) continue;
    const TInputStreamState &ist = *run.InputStreamStates[ost->SourceIndex];
    if (ist.FileIndex != inIndex) continue;
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = LibAVUtil.av_dict_get(ist.Stream->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
      if (!IsStreamOnlyTag(entry->key))
        LibAVUtil.av_dict_set(&oc->metadata, entry->key, entry->value, AV_DICT_DONT_OVERWRITE);
  }
}

void OpenPassLog(TTranscodeRun &run, TOutputStreamState &ost, int ostIndex) {
  AVCodecContext *enc = ost.Encoder.get();
  if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return;
  std::string name =
      (run.Settings.PassLogFileName.empty() ? std::string("ffmpeg2pass") : run.Settings.PassLogFileName) + "-" +
      std::to_string(ostIndex) + ".log";
  if (name.size() > 1023) name.resize(1023);
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    ost.PassLogFile.reset(LibMyUtil.my_fopen(name.c_str(), "w"));
    if (!ost.PassLogFile) throw FFMpegException("creat file fail: " + name);
    return;
  }
  MyFilePtr file(LibMyUtil.my_fopen(name.c_str(), "r"));
  if (!file) throw FFMpegException("creat open fail: " + name);
  LibMyUtil.my_fseek(file.get(), 0, SEEK_END);
  const long size = LibMyUtil.my_ftell(file.get());
  LibMyUtil.my_fseek(file.get(), 0, SEEK_SET);
  if (size < 0) throw FFMpegException("Could not allocate log buffer");
  auto *buffer = static_cast<char *>(LibAVUtil.av_malloc(static_cast<size_t>(size) + 1));
  if (!buffer) throw FFMpegException("Could not allocate log buffer");
  const size_t read = LibMyUtil.my_fread(buffer, 1, static_cast<size_t>(size), file.get());
  buffer[read] = '\0';
  // The encoder reads it; the stream record owns it.
  ost.PassStats.reset(buffer);
  enc->stats_in = buffer;
}

// A copied stream takes the input's parameters as they are.
void SetUpStreamCopy(TTranscodeRun &run, TOutputStreamState &ost, const TInputStreamState &ist) {
  AVFormatContext *oc = run.Files.OutputFiles[ost.FileIndex].Context.get();
  AVCodecContext *enc = ost.Encoder.get();
  const AVCodecParameters *ipar = ist.Stream->codecpar;
  AVCodecParameters *par = ost.Stream->codecpar;
  const uint32_t requestedTag = enc ? enc->codec_tag : 0;
  const AVRational aspect = ost.Stream->sample_aspect_ratio;
  if (LibAVCodec.avcodec_parameters_copy(par, ipar) < 0) throw FFMpegException("avcodec_parameters_copy failed");
  CopyCodecTag(oc, ipar, par, requestedTag);
  const AVRational codecBase = LibAVFormat.av_stream_get_codec_timebase(ist.Stream);
  const AVRational streamBase = ist.Stream->time_base;
  AVRational timeBase = streamBase;
  if (codecBase.num > 0 && codecBase.den > 0 && Q2D(codecBase) > Q2D(streamBase) && Q2D(streamBase) < 0.001)
    timeBase = codecBase;
  ost.Stream->time_base = timeBase;
  if (enc) enc->time_base = timeBase;
  switch (OutputMediaType(ost)) {
    case AVMEDIA_TYPE_AUDIO:
      if (run.Settings.AudioVolume != 256)
        throw FFMpegException("-acodec copy and -vol are incompatible (frames are not decoded)");
      if ((par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3) || par->codec_id == AV_CODEC_ID_AC3)
        par->block_align = 0;
      break;
    case AVMEDIA_TYPE_VIDEO:
      // A watcher's hook (an interval) only looks: a copied stream has no
      // pictures to show it and is no reason to fail.
      if (run.Engine.OnCustomHook && run.Settings.CustomHookIntervalUs == 0)
        throw FFMpegException("-vcodec copy and CustomHook are incompatible (frames are not decoded)");
      if (run.Settings.UsingVHook)
        throw FFMpegException("-vcodec copy and -vhook are incompatible (frames are not decoded)");
      CopyDisplayMatrix(*ist.Stream, *ost.Stream);
      // A copied stream's pictures cannot be turned; where the container
      // has no place for the turn the result plays on its side, so say so.
      if (const TVideoOrientation turn = OrientationOf(*ist.Stream);
          !turn.Upright() && !StoresDisplayMatrix(*run.Files.OutputFiles[ost.FileIndex].Context->oformat))
        run.Engine.Log(0, "The copied video's turn (%d degrees clockwise%s) cannot be kept in the %s container: it "
                          "plays as stored; convert the video instead of copying it to have it upright",
                       turn.ClockwiseQuarterTurns * 90, turn.Mirrored ? ", mirrored" : "",
                       run.Files.OutputFiles[ost.FileIndex].Context->oformat->name);
      // Muxers refuse a stream whose two aspect fields disagree. An aspect
      // the user chose wins over the source's.
      if (run.Settings.FrameAspectChosen && aspect.num > 0)
        par->sample_aspect_ratio = aspect;
      else if (ipar->sample_aspect_ratio.num != 0 || aspect.num == 0)
        ost.Stream->sample_aspect_ratio = ipar->sample_aspect_ratio;
      else
        par->sample_aspect_ratio = aspect;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      break;
    default:
      throw FFMpegException("invalid codec_type of output stream");
  }
}

// A re-encoded stream: its FIFO and converter needs, what the decoder is
// asked for, and the pass log.
void SetUpEncoding(TTranscodeRun &run, TOutputStreamState &ost, TInputStreamState &ist, int ostIndex) {
  AVCodecContext *enc = ost.Encoder.get();
  const AVCodecParameters *ipar = ist.Stream->codecpar;
  switch (OutputMediaType(ost)) {
    case AVMEDIA_TYPE_AUDIO: {
      ost.Fifo.reset(LibAVUtil.av_fifo_alloc2(1024, 1, 0));
      if (!ost.Fifo) throw FFMpegException("av_fifo_init fail");
      ost.ReformatPair = -1 - AV_SAMPLE_FMT_NB;
      ost.AudioResample = enc->sample_rate != ipar->sample_rate || run.Settings.AudioSyncMethod >= 2;
      // Decoders that can mix down themselves are asked for the output's
      // channel count.
      const AVCodecID id = ipar->codec_id;
      if ((id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3 || id == AV_CODEC_ID_DTS || id == AV_CODEC_ID_TRUEHD) &&
          enc->ch_layout.nb_channels > 0 && enc->ch_layout.nb_channels < ipar->ch_layout.nb_channels &&
          enc->ch_layout.nb_channels <= 2) {
        auto &options = run.Files.InputFiles[ist.FileIndex].DecoderOptions;
        if (options.size() <= static_cast<size_t>(ist.StreamIndex)) options.resize(ist.StreamIndex + 1);
        options[ist.StreamIndex]["downmix"] = enc->ch_layout.nb_channels == 1 ? "mono" : "stereo";
      }
      // A lossless target keeps the source's bit depth.
      if (enc->bits_per_raw_sample == 0 && ipar->bits_per_raw_sample > 0 &&
          LibAVUtil.av_get_bytes_per_sample(enc->sample_fmt) == 4 &&
          LibAVUtil.av_get_packed_sample_fmt(enc->sample_fmt) == AV_SAMPLE_FMT_S32)
        enc->bits_per_raw_sample = ipar->bits_per_raw_sample;
      ost.EncodingNeeded = ist.DecodingNeeded = 1;
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE:
      ost.EncodingNeeded = ist.DecodingNeeded = 1;
      break;
    case AVMEDIA_TYPE_VIDEO:
      // Encoded pictures are turned upright, so they carry no display matrix.
      ist.Upright.Orientation = OrientationOf(*ist.Stream);
      ist.ToneMap.Active = NeedsToneMapping(*ipar, ost.Encoder->pix_fmt);
      SetOutputColour(*ost.Encoder, *ipar, ist.ToneMap.Active);
      run.SetUpVideoEncoding(ost, ist);
      break;
    default:
      throw FFMpegException("invalid codec_type of output stream");
  }
  OpenPassLog(run, ost, ostIndex);
}

// Subtitle encoders of this generation want a time base and the decoder's
// style header, which exists once the decoder is open.
void CopySubtitleHeader(AVCodecContext *enc, const AVCodecContext *dec) {
  if (enc->time_base.num <= 0 || enc->time_base.den <= 0) enc->time_base = MicrosecondBase;
  if (enc->subtitle_header || !dec || !dec->subtitle_header) return;
  enc->subtitle_header =
      static_cast<uint8_t *>(LibAVUtil.av_mallocz(static_cast<size_t>(dec->subtitle_header_size) + 1));
  if (!enc->subtitle_header) throw FFMpegException("av_malloc fail");
  std::memcpy(enc->subtitle_header, dec->subtitle_header, static_cast<size_t>(dec->subtitle_header_size));
  enc->subtitle_header_size = dec->subtitle_header_size;
}

void LogSessionDescription(TTranscodeRun &run) {
  std::vector<AVFormatContext *> contexts;
  for (int i = 0; i < run.Files.OutputFileCount; ++i) contexts.push_back(run.Files.OutputFiles[i].Context.get());
  char sdp[2048] = {};
  LibAVFormat.av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp, sizeof(sdp));
  std::string text(sdp);
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  run.Engine.DoLog(1, "SDP: " + text);
}

}  // namespace

void TTranscodeRun::Prepare() {
  // Only a running task holds its files.
  for (int i = 0; i < Files.InputFileCount; ++i) Files.InputFiles[i].Reopen();
  BuildInputTables();
  CheckStreamMaps();
  MapOutputStreams();
  SetStreamParameters();
  AllocateBitBuffer();
  // The dump shows what each re-encoded stream will be; opening the encoder
  // later writes its final parameters over these.
  for (auto &ost : OutputStreamStates)
    if (ost->EncodingNeeded && ost->Encoder &&
        LibAVCodec.avcodec_parameters_from_context(ost->Stream->codecpar, ost->Encoder.get()) < 0)
      throw FFMpegException("avcodec_parameters_from_context failed");
  for (int i = 0; i < Files.OutputFileCount; ++i) DumpOutput(*this, i);
  LogStreamMapping();
  UseStages = StagesFit();
  OpenEncoders();
  OpenDecoders();
  CopyMappedMetadata();
  PrepareTagsAndCovers();
  SetUpBitstreamFilters();
  WriteHeaders();
  TimerStart = LibAVUtil.av_gettime();
}

// The encode+mux stage serves one input re-encoding video, on a share of
// two processors or more (codec_threads.cpp). Where the run
// thread would read what only the muxer knows at once (the size limit, the
// recording time of a copied stream), or per picture what the encoder just
// gave (statistics file, PSNR), the run keeps to one thread, so that every
// decision stays what it is without the stage.
bool TTranscodeRun::StagesFit() const {
  if (!Settings.PipelineStages || !StagesFitShare(Settings.ThreadCount) || Files.InputFileCount != 1 ||
      Settings.LimitFileSize != 0 || !Settings.VStatsFileName.empty())
    return false;
  bool video = false;
  for (const auto &ost : OutputStreamStates) {
    const AVMediaType type = OutputMediaType(*ost);
    const bool encoded = ost->EncodingNeeded && ost->Encoder;
    if (encoded && type == AVMEDIA_TYPE_VIDEO) {
      if (ost->Encoder->flags & AV_CODEC_FLAG_PSNR) return false;
      video = true;
    }
    if (Settings.RecordingTime != NoLimitRecordingTime &&
        !(encoded && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)))
      return false;
  }
  return video;
}

// One record per input file and stream; each stream takes over its decoder.
void TTranscodeRun::BuildInputTables() {
  InputFileStates.assign(Files.InputFileCount, TInputFileState{});
  InputStreamStates.clear();
  for (int i = 0; i < Files.InputFileCount; ++i) {
    TInputFile &input = Files.InputFiles[i];
    AVFormatContext *ic = input.Context.get();
    if (!ic) throw FFMpegException("Must supply at least one input file");
    InputFileStates[i].FirstStreamIndex = static_cast<int32_t>(InputStreamStates.size());
    InputFileStates[i].StreamCount = static_cast<int32_t>(ic->nb_streams);
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      auto ist = std::make_unique<TInputStreamState>();
      ist->FileIndex = i;
      ist->StreamIndex = static_cast<int32_t>(s);
      ist->Stream = ic->streams[s];
      if (s < input.Decoders.size()) ist->Decoder = std::move(input.Decoders[s]);
      ist->Discard = 1;
      ist->RateEmu = input.RateEmu;
      if (ist->RateEmu) {
        ist->StartTime = LibAVUtil.av_gettime();
        ist->FrameCount = 0;
      }
      InputStreamStates.push_back(std::move(ist));
    }
  }
}

// Every output has a stream, and explicit maps name one existing input
// stream (and sync stream) per output stream.
void TTranscodeRun::CheckStreamMaps() {
  int outputStreamCount = 0;
  for (int i = 0; i < Files.OutputFileCount; ++i) {
    AVFormatContext *oc = Files.OutputFiles[i].Context.get();
    if (!oc || oc->nb_streams == 0) {
      if (oc) DumpOutput(*this, i);
      throw FFMpegException("Output file does not contain any stream");
    }
    outputStreamCount += static_cast<int>(oc->nb_streams);
  }
  if (Settings.StreamMapCount >= 1 && Settings.StreamMapCount != outputStreamCount)
    throw FFMpegException("Number of stream maps must match number of output streams");
  auto validStream = [&](int file, int stream) {
    return file >= 0 && file < Files.InputFileCount && stream >= 0 && stream < InputFileStates[file].StreamCount;
  };
  for (int m = 0; m < Settings.StreamMapCount; ++m) {
    const TStreamMapEntry &map = Settings.StreamMaps[m];
    if (!validStream(map.FileIndex, map.StreamIndex))
      throw FFMpegException::Format("Could not find input stream #%d.%d", map.FileIndex, map.StreamIndex);
    if (!validStream(map.SyncFileIndex, map.SyncStreamIndex))
      throw FFMpegException::Format("Could not find sync stream #%d.%d", map.SyncFileIndex, map.SyncStreamIndex);
  }
}

// Without maps: the first input stream of the type that no output has taken
// yet (within the chosen program, if any); else the last one of the type.
int TTranscodeRun::FindSourceStream(AVMediaType type) const {
  if (Settings.ProgramId != 0) {
    for (int j = 0; j < Files.InputFileCount; ++j) {
      AVFormatContext *ic = Files.InputFiles[j].Context.get();
      for (unsigned p = 0; p < ic->nb_programs; ++p) {
        const AVProgram *program = ic->programs[p];
        if (program->id != Settings.ProgramId) continue;
        for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
          const int index = InputFileStates[j].FirstStreamIndex + static_cast<int>(program->stream_index[s]);
          if (index >= static_cast<int>(InputStreamStates.size())) continue;
          const TInputStreamState &ist = *InputStreamStates[index];
          if (ist.Discard && InputMediaType(ist) == type) return index;
        }
      }
    }
    return -1;
  }
  // Cover pictures are carried as pictures (PrepareTagsAndCovers), never
  // converted as a video.
  const auto candidate = [&](size_t j) {
    const TInputStreamState &ist = *InputStreamStates[j];
    return InputMediaType(ist) == type && !(ist.Stream->disposition & AV_DISPOSITION_ATTACHED_PIC);
  };
  for (size_t j = 0; j < InputStreamStates.size(); ++j)
    if (InputStreamStates[j]->Discard && candidate(j)) return static_cast<int>(j);
  // None left free: the last one of that type feeds this output too.
  int found = -1;
  for (size_t j = 0; j < InputStreamStates.size(); ++j)
    if (candidate(j)) found = static_cast<int>(j);
  return found;
}

// One record per output stream, with its source and sync input; each
// stream takes over its encoder.
void TTranscodeRun::MapOutputStreams() {
  OutputStreamStates.clear();
  for (int i = 0; i < Files.OutputFileCount; ++i) {
    TOutputFile &output = Files.OutputFiles[i];
    AVFormatContext *oc = output.Context.get();
    for (unsigned k = 0; k < oc->nb_streams; ++k) {
      const int n = static_cast<int>(OutputStreamStates.size());
      auto ost = std::make_unique<TOutputStreamState>();
      ost->FileIndex = i;
      ost->StreamIndex = static_cast<int32_t>(k);
      ost->Stream = oc->streams[k];
      if (k < output.Encoders.size()) ost->Encoder = std::move(output.Encoders[k]);
      const AVMediaType type = OutputMediaType(*ost);

      if (Settings.StreamMapCount >= 1) {
        const TStreamMapEntry &map = Settings.StreamMaps[n];
        ost->SourceIndex = InputFileStates[map.FileIndex].FirstStreamIndex + map.StreamIndex;
        if (InputMediaType(*InputStreamStates[ost->SourceIndex]) != type) {
          DumpOutput(*this, i);
          throw FFMpegException::Format("Codec type mismatch for mapping #%d.%d -> #%d.%d", map.FileIndex,
                                        map.StreamIndex, i, static_cast<int>(k));
        }
        ost->SyncInput =
            InputStreamStates[InputFileStates[map.SyncFileIndex].FirstStreamIndex + map.SyncStreamIndex].get();
      } else {
        const int pinned = k < output.StreamSources.size() ? output.StreamSources[k] : -1;
        const bool pinnedFits = pinned >= 0 && pinned < static_cast<int>(InputStreamStates.size()) &&
                                InputMediaType(*InputStreamStates[pinned]) == type;
        const int found = pinnedFits ? pinned : FindSourceStream(type);
        if (found < 0) {
          DumpOutput(*this, i);
          throw FFMpegException::Format("Could not find input stream matching output stream #%d.%d", i,
                                        static_cast<int>(k));
        }
        ost->SourceIndex = found;
        ost->SyncInput = InputStreamStates[found].get();
      }
      InputStreamStates[ost->SourceIndex]->Discard = 0;
      OutputStreamStates.push_back(std::move(ost));
    }
  }
}

// Language and disposition from the source, then copy or encoder set-up;
// video streams size the shared encoder buffer.
void TTranscodeRun::SetStreamParameters() {
  for (size_t n = 0; n < OutputStreamStates.size(); ++n) {
    TOutputStreamState &ost = *OutputStreamStates[n];
    TInputStreamState &ist = *InputStreamStates[ost.SourceIndex];
    const TOutputFile &output = Files.OutputFiles[ost.FileIndex];
    const bool copy =
        ost.StreamIndex < static_cast<int>(output.StreamCopy.size()) && output.StreamCopy[ost.StreamIndex];

    if (!LibAVUtil.av_dict_get(ost.Stream->metadata, "language", nullptr, 0))
      if (const AVDictionaryEntry *language = LibAVUtil.av_dict_get(ist.Stream->metadata, "language", nullptr, 0))
        LibAVUtil.av_dict_set(&ost.Stream->metadata, "language", std::string(language->value).substr(0, 3).c_str(), 0);
    // A track's name ("Commentary", "Forced") tells the tracks apart.
    if (!LibAVUtil.av_dict_get(ost.Stream->metadata, "title", nullptr, 0))
      if (const AVDictionaryEntry *title = LibAVUtil.av_dict_get(ist.Stream->metadata, "title", nullptr, 0))
        LibAVUtil.av_dict_set(&ost.Stream->metadata, "title", title->value, 0);
    ost.Stream->disposition = ist.Stream->disposition;

    if (copy || !ost.Encoder)
      SetUpStreamCopy(*this, ost, ist);
    else
      SetUpEncoding(*this, ost, ist, static_cast<int>(n));
    if (OutputMediaType(ost) == AVMEDIA_TYPE_VIDEO) {
      const AVCodecParameters *par = ost.Stream->codecpar;
      const AVCodecContext *enc = ost.Encoder.get();
      const int width = ost.EncodingNeeded && enc ? enc->width : par->width;
      const int height = ost.EncodingNeeded && enc ? enc->height : par->height;
      // A copied stream's size is whatever the file claims: the sum is kept in range.
      const int64_t wanted = std::min<int64_t>(4LL * std::max(width, 0) * std::max(height, 0), INT_MAX);
      Settings.BitBufferSize = std::max(Settings.BitBufferSize, static_cast<int>(wanted));
    }
  }
}

void TTranscodeRun::AllocateBitBuffer() {
  BitBuffer.reset(static_cast<uint8_t *>(LibAVUtil.av_malloc(static_cast<size_t>(Settings.BitBufferSize))));
  if (!BitBuffer) throw FFMpegException("av_malloc fail");
}

void TTranscodeRun::LogStreamMapping() {
  if (Settings.Verbose < 0 || !Engine.OnLog) return;
  Engine.Log(1, "Stream mapping:");
  for (const auto &ost : OutputStreamStates) {
    const TInputStreamState &source = *InputStreamStates[ost->SourceIndex];
    Engine.Log(1, "  Stream #%d.%d -> #%d.%d", source.FileIndex, source.StreamIndex, ost->FileIndex, ost->StreamIndex);
    if (ost->SyncInput != &source)
      Engine.Log(1, " [sync #%d.%d]", ost->SyncInput->FileIndex, ost->SyncInput->StreamIndex);
  }
}

// Opens each re-encoded stream's encoder and puts it on the open-codec list;
// the stream then carries the encoder's final parameters.
void TTranscodeRun::OpenEncoders() {
  for (auto &ostPointer : OutputStreamStates) {
    TOutputStreamState &ost = *ostPointer;
    if (!ost.EncodingNeeded) continue;
    AVCodecContext *enc = ost.Encoder.get();
    const AVCodec *codec = enc->codec ? enc->codec : LibAVCodec.avcodec_find_encoder(enc->codec_id);
    if (!codec)
      throw FFMpegException::Format("Unsupported codec for output stream #%d.%d", ost.FileIndex, ost.StreamIndex);
    if (OutputMediaType(ost) == AVMEDIA_TYPE_SUBTITLE) {
      TInputStreamState &ist = *InputStreamStates[ost.SourceIndex];
      OpenDecoder(ist);
      CopySubtitleHeader(enc, ist.Decoder.get());
    }
    const auto &allOptions = Files.OutputFiles[ost.FileIndex].EncoderOptions;
    std::map<std::string, std::string> encoderOptions =
        allOptions.size() > static_cast<size_t>(ost.StreamIndex) ? allOptions[ost.StreamIndex]
                                                                 : std::map<std::string, std::string>{};
    // Sized here, not when the stream was made: the component sets the share
    // of the processors just before the run starts.
    const int share = CodecShareBesideStages(Settings.ThreadCount, UseStages,
                                             (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS) != 0);
    enc->thread_count = EncoderThreadsFor(share, enc->codec_type == AVMEDIA_TYPE_VIDEO,
                                          (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS) != 0);
    AddEncoderLibraryParameters(codec->name, CodecThreadsFor(share, true),
                                LibAVUtil.av_log_get_level() >= AV_LOG_INFO, encoderOptions);
    // x264 keeps its two-pass statistics in a file of its own (by default
    // in the working folder, shared by every run there): it goes beside the
    // run's statistics file.
    if (std::string_view(codec->name) == "libx264" && (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) &&
        !encoderOptions.count("stats"))
      encoderOptions["stats"] =
          (Settings.PassLogFileName.empty() ? std::string("ffmpeg2pass") : Settings.PassLogFileName) + "-" +
          std::to_string(&ostPointer - OutputStreamStates.data()) + "-x264.log";
    DictionaryPtr options = MakeDictionary(encoderOptions);
    AVDictionary *raw = options.release();
    int result;
    {
      std::lock_guard<std::mutex> lock(CodecLock());
      result = LibAVCodec.avcodec_open2(enc, codec, &raw);
      if (result >= 0) OpenOutputCodecs.insert(OpenOutputCodecs.begin(), &ost);
    }
    options.reset(raw);
    if (result < 0)
      throw FFMpegException::Format(
          "Error while opening codec for output stream #%d.%d - maybe incorrect parameters such as bit_rate, rate, "
          "width or height",
          ost.FileIndex, ost.StreamIndex);
    if (LibAVCodec.avcodec_parameters_from_context(ost.Stream->codecpar, enc) < 0)
      throw FFMpegException("avcodec_parameters_from_context failed");
    ost.Stream->time_base = enc->time_base;
    ExtraSize += enc->extradata_size;
  }
}

// The decoders of every decoded stream, then every stream clock from zero.
void TTranscodeRun::OpenDecoders() {
  for (auto &ist : InputStreamStates)
    if (ist->DecodingNeeded) OpenDecoder(*ist);
  for (auto &ist : InputStreamStates) {
    ist->Pts = 0;
    ist->NextPts = AV_NOPTS_VALUE;
    ist->IsStart = 1;
  }
}

// Opens the decoder of an input stream and puts it on the open-codec list;
// nothing when it is open already.
void TTranscodeRun::OpenDecoder(TInputStreamState &ist) {
  if (std::find(OpenInputCodecs.begin(), OpenInputCodecs.end(), &ist) != OpenInputCodecs.end()) return;
  const AVCodecID id = ist.Stream->codecpar->codec_id;
  AVCodecContext *dec = ist.Decoder.get();
  const AVCodec *codec = dec ? (dec->codec ? dec->codec : LibAVCodec.avcodec_find_decoder(id)) : nullptr;
  if (!codec)
    throw FFMpegException::Format("Unsupported codec (id=%d) for input stream #%d.%d", static_cast<int>(id),
                                  ist.FileIndex, ist.StreamIndex);
  if (dec->pkt_timebase.num == 0) dec->pkt_timebase = ist.Stream->time_base;
  const auto &allOptions = Files.InputFiles[ist.FileIndex].DecoderOptions;
  DictionaryPtr options =
      MakeDictionary(allOptions.size() > static_cast<size_t>(ist.StreamIndex) ? allOptions[ist.StreamIndex]
                                                                              : std::map<std::string, std::string>{});
  dec->thread_count =
      CodecThreadsFor(CodecShareBesideStages(Settings.ThreadCount, UseStages,
                                             (codec->capabilities & AV_CODEC_CAP_OTHER_THREADS) != 0),
                      dec->codec_type == AVMEDIA_TYPE_VIDEO);
  AVDictionary *raw = options.release();
  int result;
  {
    std::lock_guard<std::mutex> lock(CodecLock());
    result = LibAVCodec.avcodec_open2(dec, codec, &raw);
    if (result >= 0) OpenInputCodecs.insert(OpenInputCodecs.begin(), &ist);
  }
  options.reset(raw);
  if (result < 0)
    throw FFMpegException::Format("Error while opening codec for input stream #%d.%d", ist.FileIndex, ist.StreamIndex);
}

// Metadata maps: the whole tag dictionary of the input.
void TTranscodeRun::CopyMappedMetadata() {
  for (int m = 0; m < Settings.MetaDataMapCount; ++m) {
    const TMetaDataMapEntry &map = Settings.MetaDataMaps[m];
    if (map.OutFileIndex < 0 || map.OutFileIndex >= Files.OutputFileCount)
      throw FFMpegException::Format("Invalid output file index %d map_meta_data(%d,%d)", map.OutFileIndex,
                                    map.OutFileIndex, map.InFileIndex);
    if (map.InFileIndex < 0 || map.InFileIndex >= Files.InputFileCount)
      throw FFMpegException::Format("Invalid input file index %d map_meta_data(%d,%d)", map.InFileIndex,
                                    map.OutFileIndex, map.InFileIndex);
    CopyMetadata(*this, map.OutFileIndex, map.InFileIndex);
  }
}

// Bitstream filters need the final stream parameters.
void TTranscodeRun::SetUpBitstreamFilters() {
  for (auto &ost : OutputStreamStates) SetUpStreamFilters(*this, *ost, *InputStreamStates[ost->SourceIndex]);
}

namespace {

// An MP4/MOV file holding sound alone counts its movie time (the edit
// list's lengths) in samples rather than the muxer's default milliseconds,
// so that the recorded length cuts the encoder's padding to the sample:
// the gapless length players read. Needs the encoders' sample rates, all
// alike; a timescale the user gives wins.
void SetSoundMovieTimescale(TOutputFile &output) {
  const AVFormatContext *oc = output.Context.get();
  const AVClass *const *muxerClass = &oc->oformat->priv_class;
  if (!*muxerClass || output.MuxerOptions.count("movie_timescale") ||
      !LibAVUtil.av_opt_find(const_cast<AVClass **>(muxerClass), "movie_timescale", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
    return;
  int rate = 0;
  for (unsigned s = 0; s < oc->nb_streams; ++s) {
    const AVStream *stream = oc->streams[s];
    const AVCodecParameters *par = stream->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (par->sample_rate <= 0 || (rate && par->sample_rate != rate)) return;
      rate = par->sample_rate;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      return;
    }
  }
  if (rate) output.MuxerOptions["movie_timescale"] = std::to_string(rate);
}

}  // namespace

// The files are created now, when there is something to write into them;
// an all-RTP output set logs its session description.
void TTranscodeRun::WriteHeaders() {
  for (int i = 0; i < Files.OutputFileCount; ++i) Files.OutputFiles[i].Create();
  bool allRtp = Files.OutputFileCount > 0;
  for (int i = 0; i < Files.OutputFileCount; ++i) {
    AVFormatContext *oc = Files.OutputFiles[i].Context.get();
    if (Files.InputFileCount > 0 && Files.InputFiles[0].Context)
      CopyChapters(*Files.InputFiles[0].Context, *oc, Settings.StartTime, Settings.RecordingTime);
    const std::vector<uint8_t> &prefix = Files.OutputFiles[i].HeaderPrefix;
    if (!prefix.empty() && oc->pb) LibAVFormat.avio_write(oc->pb, prefix.data(), static_cast<int>(prefix.size()));
    SetSoundMovieTimescale(Files.OutputFiles[i]);
    DictionaryPtr options = MakeDictionary(Files.OutputFiles[i].MuxerOptions);
    AVDictionary *raw = options.release();
    const int result = LibAVFormat.avformat_write_header(oc, &raw);
    options.reset(raw);
    if (result < 0)
      throw FFMpegException(WithLibraryCause(
          StringFormat("Could not write header for output file #%d (incorrect codec parameters ?)", i), result));
    allRtp = allRtp && std::strcmp(oc->oformat->name, "rtp") == 0;
    WriteCoverPackets(i);
  }
  if (allRtp && Engine.OnLog) LogSessionDescription(*this);
}

}  // namespace kelvaro
