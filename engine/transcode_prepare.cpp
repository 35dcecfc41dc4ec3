// Transcode preparation: the per-run tables, the source of every output
// stream, copy or re-encode parameters, codecs, metadata and headers.
#include <algorithm>
#include <cstring>

#include "engine/ffmpeg_engine.h"
#include "engine/transcode_internal.h"

namespace kelvaro {

using namespace transcode;

namespace {

// Builds a library dictionary from the option map, one entry per key in the map's sorted order; an
// empty map gives a null dictionary. The returned pointer owns it, so callers that hand it to a
// library call release it first and take back whatever is left afterwards.
DictionaryPtr MakeDictionary(const std::map<std::string, std::string> &options) {
  AVDictionary *raw = nullptr;
  for (const auto &[key, value] : options) LibAVUtil.av_dict_set(&raw, key.c_str(), value.c_str(), 0);
  return DictionaryPtr(raw);
}

void DumpOutput(TCustomFFmpeg &engine, int fileIndex) {
  AVFormatContext *oc = engine.OutputFiles[fileIndex].Context.get();
  LibAVFormat.av_dump_format(oc, fileIndex, oc->url ? oc->url : "", 1);
}

// The codec tag of a copied stream is kept unless the output format's table
// gives that tag to another codec.
void CopyCodecTag(const AVFormatContext *oc, const AVCodecParameters *source, AVCodecParameters *target,
                  uint32_t requestedTag) {
  // A tag asked for on the encoder context always wins, even when the muxer's table would refuse
  // it.
  if (requestedTag != 0) {
    target->codec_tag = requestedTag;
    return;
  }
  const AVCodecTag *const *table = oc->oformat->codec_tag;
  unsigned int tag = 0;
  // The source's tag is kept when the format has no table, when the table maps that tag back to
  // the same codec, or when the table has no tag at all for the codec. Only when the table has its
  // own tag for the codec and the source's means something else is the tag cleared to 0, which
  // leaves the choice to the muxer.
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
  // With `onlyIfSupported`, a filter that lists codecs and does not list this stream's codec is
  // skipped and reported as not added; a filter with no list counts as fitting every codec.
  if (onlyIfSupported && filter->codec_ids) {
    bool supported = false;
    for (const AVCodecID *id = filter->codec_ids; *id != AV_CODEC_ID_NONE; ++id)
      supported |= *id == ost.Stream->codecpar->codec_id;
    if (!supported) return false;
  }
  AVBSFContext *raw = nullptr;
  if (LibAVCodec.av_bsf_alloc(filter, &raw) < 0) return false;
  BsfContextPtr context(raw);
  // The option is set on the filter's private options before `av_bsf_init` runs, so it applies
  // from the first packet.
  if (option && raw->priv_data) LibAVUtil.av_opt_set(raw->priv_data, option, value, 0);
  ost.BitstreamFilters.push_back(std::move(context));
  return true;
}

// Builds and initialises the stream's filter chain: the named filters, and
// for stream copy into a header-keeping output the successor of the parser
// change (in-band headers removed, or put before key frames on request).
void SetUpBitstreamFilters(TCustomFFmpeg &engine, TOutputStreamState &ost, const TInputStreamState &ist) {
  // Filters named for this output stream come first and in the order given; an unknown name stops
  // the preparation, whereas the automatic filters below are simply left out when they are missing
  // or do not fit the codec.
  const std::vector<std::string> &names = engine.StreamBsf[ost.FileIndex][ost.StreamIndex];
  for (const std::string &name : names)
    if (!AddBitstreamFilter(ost, name.c_str(), nullptr, nullptr, false))
      throw FFMpegException::Format("Unknown bitstream filter %s", name.c_str());
  // Only for stream copy, and only when the input stream has a parser and an encoder context
  // exists to hold the header flags. A global header adds `remove_extra`; a local header adds
  // `remove_extra` and then `dump_extra`, so headers end up only before key frames.
  if (!ost.EncodingNeeded && ost.Encoder && LibAVFormat.av_stream_get_parser(ist.Stream)) {
    const bool global = ost.Encoder->flags & AV_CODEC_FLAG_GLOBAL_HEADER;
    const bool local = ost.Encoder->flags2 & AV_CODEC_FLAG2_LOCAL_HEADER;
    if (global || local) AddBitstreamFilter(ost, "remove_extra", "freq", "all", true);
    if (local) AddBitstreamFilter(ost, "dump_extra", "freq", "keyframe", true);
  }
  const AVCodecParameters *par = ost.Stream->codecpar;
  AVRational timeBase = ost.Stream->time_base;
  // Each filter is fed the output parameters and time base of the one before it, starting from the
  // stream's own; initialising one with stale parameters would make the chain disagree with the
  // packets it receives.
  for (auto &filter : ost.BitstreamFilters) {
    AVBSFContext *bsf = filter.get();
    if (LibAVCodec.avcodec_parameters_copy(bsf->par_in, par) < 0)
      throw FFMpegException("avcodec_parameters_copy failed");
    bsf->time_base_in = timeBase;
    const int result = LibAVCodec.av_bsf_init(bsf);
    if (result < 0)
      throw FFMpegException(OpenErrorText(StringFormat("Error initializing bitstream filter: %s", bsf->filter->name),
                                          result));
    par = bsf->par_out;
    timeBase = bsf->time_base_out;
  }
  // The muxer must see what the last filter produces, so its parameters and time base replace the
  // stream's; with no filters the stream is left as it is.
  if (!ost.BitstreamFilters.empty()) {
    if (LibAVCodec.avcodec_parameters_copy(ost.Stream->codecpar, par) < 0)
      throw FFMpegException("avcodec_parameters_copy failed");
    ost.Stream->time_base = timeBase;
  }
}

// Stream tags that describe the stream itself rather than the work.
bool IsStreamOnlyTag(const char *key) {
  // Compared without regard to case; these tags are not lifted from a stream to the file level.
  static const char *const keys[] = {"language", "handler_name", "vendor_id", "encoder", "duration"};
  for (const char *k : keys)
    if (strcasecmp(key, k) == 0) return true;
  return false;
}

void CopyMetadata(TCustomFFmpeg &engine, int outIndex, int inIndex) {
  AVFormatContext *oc = engine.OutputFiles[outIndex].Context.get();
  AVFormatContext *ic = engine.InputFiles[inIndex].Context.get();
  // With flags 0 the input file's tags overwrite any key the output already has, so a later map
  // for the same output wins over an earlier one.
  LibAVUtil.av_dict_copy(&oc->metadata, ic->metadata, 0);
  // Some containers (Ogg) keep the tags on the stream: those of the streams
  // feeding this output fill in what the file level lacks.
  for (const auto &ost : engine.OutputStreamStates) {
    // Only streams of this input that feed this output are consulted, and `AV_DICT_DONT_OVERWRITE`
    // lets them fill gaps without replacing file-level tags.
    if (ost->FileIndex != outIndex) continue;
    const TInputStreamState &ist = *engine.InputStreamStates[ost->SourceIndex];
    if (ist.FileIndex != inIndex) continue;
    const AVDictionaryEntry *entry = nullptr;
    while ((entry = LibAVUtil.av_dict_get(ist.Stream->metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
      if (!IsStreamOnlyTag(entry->key))
        LibAVUtil.av_dict_set(&oc->metadata, entry->key, entry->value, AV_DICT_DONT_OVERWRITE);
  }
}

void OpenPassLog(TCustomFFmpeg &engine, TOutputStreamState &ost, int ostIndex) {
  AVCodecContext *enc = ost.Encoder;
  // Nothing is done unless the encoder is in pass 1 or pass 2; if both flags are set, pass 1 takes
  // precedence.
  if (!(enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2))) return;
  // The name is the prefix, a dash and the flat output stream number: output stream 2 with no
  // prefix set gives "ffmpeg2pass-2.log".
  std::string name = (engine.PassLogFileName.empty() ? std::string("ffmpeg2pass") : engine.PassLogFileName) + "-" +
                     std::to_string(ostIndex) + ".log";
  if (name.size() > 1023) name.resize(1023);
  if (enc->flags & AV_CODEC_FLAG_PASS1) {
    ost.PassLogFile.reset(LibMyUtil.my_fopen(name.c_str(), "w"));
    if (!ost.PassLogFile) throw FFMpegException("creat file fail: " + name);
    return;
  }
  // Pass 2 reads the whole log into memory: its size is found by seeking to the end, and the
  // buffer has one extra byte so the text can be terminated after however many bytes were actually
  // read.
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
  // The encoder reads it; the engine frees it when the encoder closes.
  enc->stats_in = buffer;
}

// Opens the decoder of an input stream and puts it on the open-codec list;
// nothing when it is open already.
void OpenDecoder(TCustomFFmpeg &engine, TInputStreamState &ist) {
  // Calling this again is harmless: a stream already on the open list is skipped, so the subtitle
  // path in step 12 and the decoder loop in step 13 can both ask for it.
  if (std::find(engine.OpenInputCodecs.begin(), engine.OpenInputCodecs.end(), &ist) != engine.OpenInputCodecs.end())
    return;
  const AVCodecID id = ist.Stream->codecpar->codec_id;
  AVCodecContext *dec = ist.Decoder;
  // A stream without a decoder context has no codec here and stops with the error below, which
  // also guarantees `dec` is set from this point on.
  const AVCodec *codec = dec ? (dec->codec ? dec->codec : LibAVCodec.avcodec_find_decoder(id)) : nullptr;
  if (!codec)
    throw FFMpegException::Format("Unsupported codec (id=%d) for input stream #%d.%d", static_cast<int>(id),
                                  ist.FileIndex, ist.StreamIndex);
  // A packet time base that has not been set takes the stream's time base.
  if (dec->pkt_timebase.num == 0) dec->pkt_timebase = ist.Stream->time_base;
  const auto &allOptions = engine.InputFiles[ist.FileIndex].DecoderOptions;
  DictionaryPtr options = MakeDictionary(allOptions.size() > static_cast<size_t>(ist.StreamIndex)
                                             ? allOptions[ist.StreamIndex]
                                             : std::map<std::string, std::string>{});
  // The library consumes the options it recognises and leaves the rest in `raw`, so ownership is
  // handed over for the call and taken back afterwards to free what remains.
  AVDictionary *raw = options.release();
  int result;
  {
    std::lock_guard<std::mutex> lock(CodecLock());
    result = LibAVCodec.avcodec_open2(dec, codec, &raw);
    // The stream is listed only after a successful open and under the same lock; new entries go to
    // the front, so `CloseOpenCodecs` closes codecs in reverse order of opening.
    if (result >= 0) engine.OpenInputCodecs.insert(engine.OpenInputCodecs.begin(), &ist);
  }
  options.reset(raw);
  if (result < 0)
    throw FFMpegException::Format("Error while opening codec for input stream #%d.%d", ist.FileIndex,
                                  ist.StreamIndex);
}

}  // namespace

// The numbered steps build the stream tables, choose sources and parameters, open codecs, copy
// tags, add filters and write headers. Any exception leaves partly built state behind, which
// `Transcode` clears.
void TCustomFFmpeg::TranscodePrepare() {
  // Only a running task holds its files.
  ReopenInputs();
  // 1-2. Input tables.
  InputFileStates.assign(InputFileCount, TInputFileState{});
  InputStreamStates.clear();
  for (int i = 0; i < InputFileCount; ++i) {
    TInputFile &input = InputFiles[i];
    AVFormatContext *ic = input.Context.get();
    if (!ic) throw FFMpegException("Must supply at least one input file");
    // Every input's streams sit in one flat table, and `FirstStreamIndex` is that input's offset:
    // two streams in file 0 and three in file 1 put stream #1.1 at flat index 3.
    InputFileStates[i].FirstStreamIndex = static_cast<int32_t>(InputStreamStates.size());
    InputFileStates[i].StreamCount = static_cast<int32_t>(ic->nb_streams);
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      auto ist = std::make_unique<TInputStreamState>();
      ist->FileIndex = i;
      ist->StreamIndex = static_cast<int32_t>(s);
      ist->Stream = ic->streams[s];
      ist->Decoder = s < input.Decoders.size() ? input.Decoders[s].get() : nullptr;
      // `Discard` stays 1 until a stream is chosen as the source of some output (step 6-7), and
      // automatic selection prefers streams still marked this way.
      ist->Discard = 1;
      ist->RateEmu = input.RateEmu;
      if (ist->RateEmu) {
        ist->StartTime = LibAVUtil.av_gettime();
        ist->FrameCount = 0;
      }
      InputStreamStates.push_back(std::move(ist));
    }
  }

  // 3-5. Output stream count and maps.
  int outputStreamCount = 0;
  for (int i = 0; i < OutputFileCount; ++i) {
    AVFormatContext *oc = OutputFiles[i].Context.get();
    // Each output needs at least one stream; its format is dumped before the error so the user can
    // see what it holds.
    if (!oc || oc->nb_streams == 0) {
      if (oc) DumpOutput(*this, i);
      throw FFMpegException("Output file does not contain any stream");
    }
    outputStreamCount += static_cast<int>(oc->nb_streams);
  }
  // Maps are all or nothing: either none, or exactly one per output stream, counted across all
  // outputs in file order, because entry `n` below serves the `n`th output stream.
  if (StreamMapCount >= 1 && StreamMapCount != outputStreamCount)
    throw FFMpegException("Number of stream maps must match number of output streams");
  // Relies on the input tables built above, so stream maps can be checked only after step 1-2.
  auto validStream = [&](int file, int stream) {
    return file >= 0 && file < InputFileCount && stream >= 0 && stream < InputFileStates[file].StreamCount;
  };
  for (int m = 0; m < StreamMapCount; ++m) {
    const TStreamMapEntry &map = StreamMaps[m];
    if (!validStream(map.FileIndex, map.StreamIndex))
      throw FFMpegException::Format("Could not find input stream #%d.%d", map.FileIndex, map.StreamIndex);
    if (!validStream(map.SyncFileIndex, map.SyncStreamIndex))
      throw FFMpegException::Format("Could not find sync stream #%d.%d", map.SyncFileIndex, map.SyncStreamIndex);
  }

  // 6-7. Output table and source selection.
  OutputStreamStates.clear();
  for (int i = 0; i < OutputFileCount; ++i) {
    TOutputFile &output = OutputFiles[i];
    AVFormatContext *oc = output.Context.get();
    for (unsigned k = 0; k < oc->nb_streams; ++k) {
      const int n = static_cast<int>(OutputStreamStates.size());
      auto ost = std::make_unique<TOutputStreamState>();
      ost->FileIndex = i;
      ost->StreamIndex = static_cast<int32_t>(k);
      ost->Stream = oc->streams[k];
      ost->Encoder = k < output.Encoders.size() ? output.Encoders[k].get() : nullptr;
      const AVMediaType type = OutputMediaType(*ost);

      if (StreamMapCount >= 1) {
        const TStreamMapEntry &map = StreamMaps[n];
        ost->SourceIndex = InputFileStates[map.FileIndex].FirstStreamIndex + map.StreamIndex;
        // A mapped stream must have the same media type as its output, and its sync stream is
        // taken as mapped; without maps each stream is synchronised to its own source.
        if (InputMediaType(*InputStreamStates[ost->SourceIndex]) != type) {
          DumpOutput(*this, i);
          throw FFMpegException::Format("Codec type mismatch for mapping #%d.%d -> #%d.%d", map.FileIndex,
                                        map.StreamIndex, i, static_cast<int>(k));
        }
        ost->SyncInput =
            InputStreamStates[InputFileStates[map.SyncFileIndex].FirstStreamIndex + map.SyncStreamIndex].get();
      } else {
        int found = -1;
        // With a program id, only streams of that program are looked at, and the first
        // still-unused one of the right type is taken; in this mode there is no fallback to
        // reusing a stream.
        if (ProgramId != 0) {
          for (int j = 0; j < InputFileCount && found < 0; ++j) {
            AVFormatContext *ic = InputFiles[j].Context.get();
            for (unsigned p = 0; p < ic->nb_programs && found < 0; ++p) {
              const AVProgram *program = ic->programs[p];
              if (program->id != ProgramId) continue;
              for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
                const int index = InputFileStates[j].FirstStreamIndex + static_cast<int>(program->stream_index[s]);
                // Program entries pointing beyond the input's stream table are skipped.
                if (index >= static_cast<int>(InputStreamStates.size())) continue;
                const TInputStreamState &ist = *InputStreamStates[index];
                if (ist.Discard && InputMediaType(ist) == type) {
                  found = index;
                  break;
                }
              }
            }
          }
        } else {
          // Without a program, the first unused stream of the right type in the flat table is
          // taken: with two audio inputs and two audio outputs, each output gets a different
          // input.
          for (size_t j = 0; j < InputStreamStates.size(); ++j)
            if (InputStreamStates[j]->Discard && InputMediaType(*InputStreamStates[j]) == type) {
              found = static_cast<int>(j);
              break;
            }
          // None left free: the last one of that type feeds this output too.
          if (found < 0)
            for (size_t j = 0; j < InputStreamStates.size(); ++j)
              if (InputMediaType(*InputStreamStates[j]) == type) found = static_cast<int>(j);
        }
        if (found < 0) {
          DumpOutput(*this, i);
          throw FFMpegException::Format("Could not find input stream matching output stream #%d.%d", i,
                                        static_cast<int>(k));
        }
        ost->SourceIndex = found;
        ost->SyncInput = InputStreamStates[found].get();
      }
      // Marks the source as used so that the next output of the same type moves on to another
      // stream.
      InputStreamStates[ost->SourceIndex]->Discard = 0;
      OutputStreamStates.push_back(std::move(ost));
    }
  }

  // 8. Stream parameters.
  for (size_t n = 0; n < OutputStreamStates.size(); ++n) {
    TOutputStreamState &ost = *OutputStreamStates[n];
    TInputStreamState &ist = *InputStreamStates[ost.SourceIndex];
    TOutputFile &output = OutputFiles[ost.FileIndex];
    AVFormatContext *oc = output.Context.get();
    AVCodecContext *enc = ost.Encoder;
    const AVCodecParameters *ipar = ist.Stream->codecpar;
    const AVMediaType type = OutputMediaType(ost);
    const bool copy = ost.StreamIndex < static_cast<int>(output.StreamCopy.size()) && output.StreamCopy[ost.StreamIndex];

    // An output stream with no language of its own takes the source's, cut to three characters:
    // "english" becomes "eng".
    if (!LibAVUtil.av_dict_get(ost.Stream->metadata, "language", nullptr, 0))
      if (const AVDictionaryEntry *language = LibAVUtil.av_dict_get(ist.Stream->metadata, "language", nullptr, 0))
        LibAVUtil.av_dict_set(&ost.Stream->metadata, "language", std::string(language->value).substr(0, 3).c_str(), 0);
    ost.Stream->disposition = ist.Stream->disposition;

    // An output with no encoder context is treated as stream copy, just as an explicit copy
    // request is.
    if (copy || !enc) {
      AVCodecParameters *par = ost.Stream->codecpar;
      // The requested tag and aspect ratio are read before the parameter copy, because afterwards
      // they could no longer be told apart from the source's values.
      const uint32_t requestedTag = enc ? enc->codec_tag : 0;
      const AVRational aspect = ost.Stream->sample_aspect_ratio;
      if (LibAVCodec.avcodec_parameters_copy(par, ipar) < 0) throw FFMpegException("avcodec_parameters_copy failed");
      CopyCodecTag(oc, ipar, par, requestedTag);
      const AVRational codecBase = LibAVFormat.av_stream_get_codec_timebase(ist.Stream);
      const AVRational streamBase = ist.Stream->time_base;
      AVRational timeBase = streamBase;
      // The codec time base replaces the stream's only when it is valid, coarser, and the stream's
      // is finer than 1 ms: with a stream at 1/90000 and a codec at 1/25, 1/25 is used, while a
      // stream at 1/1000 is kept.
      if (codecBase.num > 0 && codecBase.den > 0 && Q2D(codecBase) > Q2D(streamBase) && Q2D(streamBase) < 0.001)
        timeBase = codecBase;
      ost.Stream->time_base = timeBase;
      if (enc) enc->time_base = timeBase;
      switch (type) {
        case AVMEDIA_TYPE_AUDIO:
          // Any volume other than 256 is refused here, because copied packets are never decoded.
          if (AudioVolume != 256) throw FFMpegException("-acodec copy and -vol are incompatible (frames are not decoded)");
          // The block alignment is cleared for MP3 that declares 1 and for every AC3 stream.
          if ((par->block_align == 1 && par->codec_id == AV_CODEC_ID_MP3) || par->codec_id == AV_CODEC_ID_AC3)
            par->block_align = 0;
          break;
        case AVMEDIA_TYPE_VIDEO:
          if (UsingVHook) throw FFMpegException("-vcodec copy and -vhook are incompatible (frames are not decoded)");
          // Muxers refuse a stream whose two aspect fields disagree.
          if (ipar->sample_aspect_ratio.num != 0 || aspect.num == 0)
            ost.Stream->sample_aspect_ratio = ipar->sample_aspect_ratio;
          else
            par->sample_aspect_ratio = aspect;
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          break;
        default:
          throw FFMpegException("invalid codec_type of output stream");
      }
    } else {
      switch (type) {
        case AVMEDIA_TYPE_AUDIO: {
          // Each re-encoded audio stream gets its own FIFO, created with room for 1024 one-byte
          // elements.
          ost.Fifo.reset(LibAVUtil.av_fifo_alloc2(1024, 1, 0));
          if (!ost.Fifo) throw FFMpegException("av_fifo_init fail");
          ost.ReformatPair = -1 - AV_SAMPLE_FMT_NB;
          // A rate change, such as 44100 to 48000 Hz, or an audio sync method of 2 or more turns
          // the resampler on.
          ost.AudioResample = enc->sample_rate != ipar->sample_rate || AudioSyncMethod >= 2;
          // Decoders that can mix down themselves are asked for the output's
          // channel count.
          const AVCodecID id = ipar->codec_id;
          // The `downmix` option is stored before the decoder is opened in step 13, which passes
          // it on. Example: a 6-channel AC3 source encoded to 2 channels gets "stereo", and to 1
          // channel gets "mono".
          if ((id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3 || id == AV_CODEC_ID_DTS || id == AV_CODEC_ID_TRUEHD) &&
              enc->ch_layout.nb_channels > 0 && enc->ch_layout.nb_channels < ipar->ch_layout.nb_channels &&
              enc->ch_layout.nb_channels <= 2) {
            auto &options = InputFiles[ist.FileIndex].DecoderOptions;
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
          throw FFMpegException::Format(
              "Video re-encoding is not supported yet (output stream #%d.%d); use stream copy for video",
              ost.FileIndex, ost.StreamIndex);
        default:
          throw FFMpegException("invalid codec_type of output stream");
      }
      // The flat output stream number `n` is what ties the log file's name to this stream from
      // pass 1 to pass 2.
      OpenPassLog(*this, ost, static_cast<int>(n));
    }
    // Both copied and encoded video streams enlarge the shared buffer to four bytes per pixel of
    // their frame size: 1920x1080 needs 8294400 bytes.
    if (type == AVMEDIA_TYPE_VIDEO) {
      const AVCodecParameters *par = ost.Stream->codecpar;
      const int width = ost.EncodingNeeded && enc ? enc->width : par->width;
      const int height = ost.EncodingNeeded && enc ? enc->height : par->height;
      BitBufferSize = std::max(BitBufferSize, 4 * width * height);
    }
  }

  // 9. The shared encoder output buffer.
  if (!BitBuffer) {
    // The buffer is allocated once with the largest size required by any stream;
    // `TranscodeCleanup` frees it when the run ends.
    BitBuffer.reset(static_cast<uint8_t *>(LibAVUtil.av_malloc(static_cast<size_t>(BitBufferSize))));
    if (!BitBuffer) throw FFMpegException("av_malloc fail");
  }

  // 10-11. Format dumps and the mapping log.
  for (int i = 0; i < OutputFileCount; ++i) DumpOutput(*this, i);
  if (Verbose >= 0 && OnLog) {
    Log(1, "Stream mapping:");
    for (const auto &ost : OutputStreamStates) {
      const TInputStreamState &source = *InputStreamStates[ost->SourceIndex];
      Log(1, "  Stream #%d.%d -> #%d.%d", source.FileIndex, source.StreamIndex, ost->FileIndex, ost->StreamIndex);
      // The sync stream is printed only when it is not the source itself, which in practice means
      // it was set by a stream map.
      if (ost->SyncInput != &source)
        Log(1, " [sync #%d.%d]", ost->SyncInput->FileIndex, ost->SyncInput->StreamIndex);
    }
  }

  // 12. Encoders.
  for (auto &ostPointer : OutputStreamStates) {
    TOutputStreamState &ost = *ostPointer;
    if (!ost.EncodingNeeded) continue;
    AVCodecContext *enc = ost.Encoder;
    const AVCodec *codec = enc->codec ? enc->codec : LibAVCodec.avcodec_find_encoder(enc->codec_id);
    if (!codec)
      throw FFMpegException::Format("Unsupported codec for output stream #%d.%d", ost.FileIndex, ost.StreamIndex);
    // Subtitle encoders need their source decoder open before they are themselves opened, since
    // its style header exists only once the decoder is open.
    if (OutputMediaType(ost) == AVMEDIA_TYPE_SUBTITLE) {
      // Subtitle encoders of this generation want a time base and the
      // decoder's style header, which exists once the decoder is open.
      TInputStreamState &ist = *InputStreamStates[ost.SourceIndex];
      OpenDecoder(*this, ist);
      // A time base that is missing or invalid is replaced by the microsecond base.
      if (enc->time_base.num <= 0 || enc->time_base.den <= 0) enc->time_base = MicrosecondBase;
      if (!enc->subtitle_header && ist.Decoder && ist.Decoder->subtitle_header) {
        // One more zeroed byte than the header size, so the copy is always terminated even when
        // the decoder's header is not.
        enc->subtitle_header = static_cast<uint8_t *>(
            LibAVUtil.av_mallocz(static_cast<size_t>(ist.Decoder->subtitle_header_size) + 1));
        if (!enc->subtitle_header) throw FFMpegException("av_malloc fail");
        std::memcpy(enc->subtitle_header, ist.Decoder->subtitle_header,
                    static_cast<size_t>(ist.Decoder->subtitle_header_size));
        enc->subtitle_header_size = ist.Decoder->subtitle_header_size;
      }
    }
    DictionaryPtr options = MakeDictionary(OutputFiles[ost.FileIndex].EncoderOptions.size() >
                                                   static_cast<size_t>(ost.StreamIndex)
                                               ? OutputFiles[ost.FileIndex].EncoderOptions[ost.StreamIndex]
                                               : std::map<std::string, std::string>{});
    AVDictionary *raw = options.release();
    int result;
    {
      std::lock_guard<std::mutex> lock(CodecLock());
      result = LibAVCodec.avcodec_open2(enc, codec, &raw);
      // As for decoders, the list entry is added only on success and while the lock is held, so
      // cleanup never closes a codec that was not opened.
      if (result >= 0) OpenOutputCodecs.insert(OpenOutputCodecs.begin(), &ost);
    }
    options.reset(raw);
    if (result < 0)
      throw FFMpegException::Format(
          "Error while opening codec for output stream #%d.%d - maybe incorrect parameters such as bit_rate, rate, "
          "width or height",
          ost.FileIndex, ost.StreamIndex);
    // Once the encoder is open, the stream's parameters and time base are copied from it, so the
    // bitstream filters and the header are built from what the encoder actually produces.
    if (LibAVCodec.avcodec_parameters_from_context(ost.Stream->codecpar, enc) < 0)
      throw FFMpegException("avcodec_parameters_from_context failed");
    ost.Stream->time_base = enc->time_base;
    ExtraSize += enc->extradata_size;
  }

  // 13. Decoders.
  for (auto &ist : InputStreamStates)
    if (ist->DecodingNeeded) OpenDecoder(*this, *ist);

  // 14. Stream clocks.
  for (auto &ist : InputStreamStates) {
    // Every input's clock starts at zero, with no next timestamp known yet.
    ist->Pts = 0;
    ist->NextPts = AV_NOPTS_VALUE;
    ist->IsStart = 1;
  }

  // 15. Metadata maps: the whole tag dictionary of the input.
  for (int m = 0; m < MetaDataMapCount; ++m) {
    const TMetaDataMapEntry &map = MetaDataMaps[m];
    // Both indices are checked before any tags are copied; a bad map stops preparation with the
    // map shown in the message.
    if (map.OutFileIndex < 0 || map.OutFileIndex >= OutputFileCount)
      throw FFMpegException::Format("Invalid output file index %d map_meta_data(%d,%d)", map.OutFileIndex,
                                    map.OutFileIndex, map.InFileIndex);
    if (map.InFileIndex < 0 || map.InFileIndex >= InputFileCount)
      throw FFMpegException::Format("Invalid input file index %d map_meta_data(%d,%d)", map.InFileIndex,
                                    map.OutFileIndex, map.InFileIndex);
    CopyMetadata(*this, map.OutFileIndex, map.InFileIndex);
  }

  // Bitstream filters need the final stream parameters.
  for (auto &ost : OutputStreamStates) SetUpBitstreamFilters(*this, *ost, *InputStreamStates[ost->SourceIndex]);

  // 16. Headers and the session description. The files are created now,
  // when there is something to write into them.
  CreateOutputFiles();
  // SDP is printed only when every output uses the "rtp" muxer; with no outputs the flag starts
  // out false.
  bool allRtp = OutputFileCount > 0;
  for (int i = 0; i < OutputFileCount; ++i) {
    AVFormatContext *oc = OutputFiles[i].Context.get();
    // Muxer options are handed to the header call the same way codec options are handed to
    // `avcodec_open2`, and the leftovers are freed afterwards.
    DictionaryPtr options = MakeDictionary(OutputFiles[i].MuxerOptions);
    AVDictionary *raw = options.release();
    const int result = LibAVFormat.avformat_write_header(oc, &raw);
    options.reset(raw);
    if (result < 0)
      throw FFMpegException(WithLibraryCause(
          StringFormat("Could not write header for output file #%d (incorrect codec parameters ?)", i), result));
    allRtp = allRtp && std::strcmp(oc->oformat->name, "rtp") == 0;
  }
  if (allRtp && OnLog) {
    std::vector<AVFormatContext *> contexts;
    for (int i = 0; i < OutputFileCount; ++i) contexts.push_back(OutputFiles[i].Context.get());
    char sdp[2048] = {};
    // The description is written into a fixed 2048-byte buffer, then trimmed of whitespace at both
    // ends before it is logged.
    LibAVFormat.av_sdp_create(contexts.data(), static_cast<int>(contexts.size()), sdp, sizeof(sdp));
    std::string text(sdp);
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    DoLog(1, "SDP: " + text);
  }

  // 17.
  TimerStart = LibAVUtil.av_gettime();
}

}  // namespace kelvaro
