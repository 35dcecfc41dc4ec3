// Tags and covers of the outputs, settled when the run starts: the tags the
// metadata maps copied and the ones given for the output become the target
// container's spelling, and the sources' attached pictures go where the
// container keeps pictures. A cover is never worth a failed conversion: one
// that cannot be carried is logged and left out.
#include <cstring>

#include "engine/engine.h"
#include "engine/run/run_internal.h"
#include "engine/tags/id3v2_tag.h"
#include "engine/tags/music_tags.h"

namespace kelvaro {

using namespace transcode;

namespace {

// Larger pictures fit no FLAC block (24-bit length) and no sensible tag.
constexpr size_t kMaxPictureBytes = 16000000;

bool SameKey(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

const char *MimeTypeOf(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MJPEG: return "image/jpeg";
    case AV_CODEC_ID_PNG: return "image/png";
    case AV_CODEC_ID_BMP: return "image/bmp";
    case AV_CODEC_ID_GIF: return "image/gif";
    case AV_CODEC_ID_WEBP: return "image/webp";
    case AV_CODEC_ID_TIFF: return "image/tiff";
    default: return nullptr;
  }
}

AVCodecID CodecOfMimeType(const std::string &mime) {
  if (mime == "image/jpeg") return AV_CODEC_ID_MJPEG;
  if (mime == "image/png") return AV_CODEC_ID_PNG;
  if (mime == "image/bmp") return AV_CODEC_ID_BMP;
  if (mime == "image/gif") return AV_CODEC_ID_GIF;
  if (mime == "image/webp") return AV_CODEC_ID_WEBP;
  if (mime == "image/tiff") return AV_CODEC_ID_TIFF;
  return AV_CODEC_ID_NONE;
}

std::string Tag(const AVDictionary *metadata, const char *key) {
  const AVDictionaryEntry *entry = LibAVUtil.av_dict_get(metadata, key, nullptr, 0);
  return entry && entry->value ? entry->value : std::string();
}

TTagEntries EntriesOf(const AVDictionary *metadata) {
  TTagEntries entries;
  const AVDictionaryEntry *entry = nullptr;
  while ((entry = LibAVUtil.av_dict_get(metadata, "", entry, AV_DICT_IGNORE_SUFFIX)))
    entries.emplace_back(entry->key, entry->value ? entry->value : "");
  return entries;
}

// The attached pictures of the input files feeding output `fileIndex`, in
// their order. A picture without a known type is the front cover when none
// came before it (MP4 covers carry no type), else "Other".
std::vector<TCoverPicture> SourcePictures(const TTranscodeRun &run, int fileIndex) {
  std::vector<bool> feeds(static_cast<size_t>(run.Files.InputFileCount), false);
  for (const auto &ost : run.OutputStreamStates)
    if (ost->FileIndex == fileIndex) feeds[static_cast<size_t>(run.InputStreamStates[ost->SourceIndex]->FileIndex)] = true;
  std::vector<TCoverPicture> pictures;
  bool front = false;
  for (int i = 0; i < run.Files.InputFileCount; ++i) {
    const AVFormatContext *ic = run.Files.InputFiles[i].Context.get();
    if (!feeds[static_cast<size_t>(i)] || !ic) continue;
    for (unsigned s = 0; s < ic->nb_streams; ++s) {
      const AVStream *stream = ic->streams[s];
      if (!(stream->disposition & AV_DISPOSITION_ATTACHED_PIC) || stream->attached_pic.size <= 0 ||
          !stream->attached_pic.data)
        continue;
      const char *mime = MimeTypeOf(stream->codecpar->codec_id);
      if (!mime || static_cast<size_t>(stream->attached_pic.size) > kMaxPictureBytes) continue;
      TCoverPicture picture;
      picture.Data.assign(stream->attached_pic.data, stream->attached_pic.data + stream->attached_pic.size);
      picture.MimeType = mime;
      picture.Width = stream->codecpar->width;
      picture.Height = stream->codecpar->height;
      if (picture.Width <= 0 || picture.Height <= 0) ReadImageSize(picture.Data, picture.Width, picture.Height);
      picture.Description = Tag(stream->metadata, "title");
      int type = PictureTypeOfName(Tag(stream->metadata, "comment"));
      // Matroska names its cover attachment "cover.jpg" by convention.
      if (type < 0 && Tag(stream->metadata, "filename").rfind("cover.", 0) == 0) type = kFrontCoverType;
      if (type < 0) type = front ? 0 : kFrontCoverType;
      front = front || type == kFrontCoverType;
      picture.PictureType = type;
      pictures.push_back(std::move(picture));
    }
  }
  return FrontCoversFirst(std::move(pictures));
}

bool HasVideoStream(const AVFormatContext *oc) {
  for (unsigned s = 0; s < oc->nb_streams; ++s)
    if (oc->streams[s]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return true;
  return false;
}

// An attached-picture stream (FLAC, MP4) whose one packet follows the
// header; -1 when the muxer cannot take it.
int AddPictureStream(TOutputFile &output, const TCoverPicture &picture) {
  AVFormatContext *oc = output.Context.get();
  AVStream *stream = LibAVFormat.avformat_new_stream(oc, nullptr);
  if (!stream) return -1;
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = CodecOfMimeType(picture.MimeType);
  stream->codecpar->width = picture.Width;
  stream->codecpar->height = picture.Height;
  stream->disposition = AV_DISPOSITION_ATTACHED_PIC;
  stream->time_base = AVRational{1, 90000};
  LibAVUtil.av_dict_set(&stream->metadata, "comment", PictureTypeName(picture.PictureType), 0);
  if (!picture.Description.empty()) LibAVUtil.av_dict_set(&stream->metadata, "title", picture.Description.c_str(), 0);
  output.CoverPackets.emplace_back(stream->index, picture.Data);
  return stream->index;
}

// A Matroska attachment: the picture as the stream's extra data.
bool AddAttachment(TOutputFile &output, const TCoverPicture &picture, int number) {
  AVFormatContext *oc = output.Context.get();
  AVStream *stream = LibAVFormat.avformat_new_stream(oc, nullptr);
  if (!stream) return false;
  auto *data = static_cast<uint8_t *>(LibAVUtil.av_mallocz(picture.Data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!data) return false;
  std::memcpy(data, picture.Data.data(), picture.Data.size());
  stream->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
  stream->codecpar->codec_id = CodecOfMimeType(picture.MimeType);
  stream->codecpar->extradata = data;
  stream->codecpar->extradata_size = static_cast<int>(picture.Data.size());
  const std::string extension = picture.MimeType.substr(picture.MimeType.find('/') + 1);
  // "cover.jpg" is the front cover players look for; the rest keep their order.
  const std::string name = picture.PictureType == kFrontCoverType && number == 0
                               ? "cover." + std::string(extension == "jpeg" ? "jpg" : extension)
                               : "picture" + std::to_string(number) + "." + (extension == "jpeg" ? "jpg" : extension);
  LibAVUtil.av_dict_set(&stream->metadata, "filename", name.c_str(), 0);
  LibAVUtil.av_dict_set(&stream->metadata, "mimetype", picture.MimeType.c_str(), 0);
  const std::string title = picture.Description.empty() ? PictureTypeName(picture.PictureType) : picture.Description;
  LibAVUtil.av_dict_set(&stream->metadata, "title", title.c_str(), 0);
  return true;
}

void ReplaceMetadata(AVFormatContext *oc, const TTagEntries &entries) {
  LibAVUtil.av_dict_free(&oc->metadata);
  for (const auto &[key, value] : entries)
    LibAVUtil.av_dict_set(&oc->metadata, key.c_str(), value.c_str(), AV_DICT_MULTIKEY);
}

}  // namespace

void TTranscodeRun::PrepareTagsAndCovers() {
  for (int i = 0; i < Files.OutputFileCount; ++i) {
    TOutputFile &output = Files.OutputFiles[i];
    AVFormatContext *oc = output.Context.get();
    if (!oc) continue;
    const std::string muxer = oc->oformat->name ? oc->oformat->name : "";
    const TTagStyle style = TagStyleOfMuxer(muxer);

    // What the metadata maps copied, then what was given for this output.
    TTagEntries copied, given;
    for (auto &entry : EntriesOf(oc->metadata)) {
      bool isGiven = false;
      for (const std::string &key : output.GivenTagKeys) isGiven = isGiven || SameKey(entry.first, key.c_str());
      (isGiven ? given : copied).push_back(std::move(entry));
    }
    TMusicTags tags = ReadMusicTags(copied);
    OverlayMusicTags(tags, ReadMusicTags(given));

    // Pictures belong to the music; a video output has a picture of its own.
    std::vector<TCoverPicture> pictures;
    if (output.CarriesCoverPictures && !HasVideoStream(oc)) pictures = SourcePictures(*this, i);

    TTagEntries entries = MusicTagEntries(style, tags);
    output.HeaderPrefix.clear();
    output.CoverPackets.clear();
    output.FinishedFilePictures.clear();
    switch (style) {
      case TTagStyle::Id3v2:
        output.HeaderPrefix = BuildId3v23Tag(tags, pictures);
        output.MuxerOptions["id3v2_version"] = "0";
        entries.clear();
        break;
      case TTagStyle::VorbisComment:
        if (muxer == "flac") {
          // The pictures whose MIME type the FLAC muxer knows.
          for (const TCoverPicture &picture : pictures) {
            const AVCodecID id = CodecOfMimeType(picture.MimeType);
            // ... and only with its size, which its PICTURE block records.
            if ((id != AV_CODEC_ID_MJPEG && id != AV_CODEC_ID_PNG && id != AV_CODEC_ID_GIF && id != AV_CODEC_ID_BMP) ||
                picture.Width <= 0 || picture.Height <= 0)
              Engine.Log(1, "Cover picture (%s) left out of %s: the container has no place for it",
                         picture.MimeType.c_str(), output.FinalName.c_str());
            else if (AddPictureStream(output, picture) < 0)
              Engine.Log(0, "Cover picture left out of %s: no stream for it", output.FinalName.c_str());
          }
        } else {
          // The libraries' Ogg muxer keeps one comment of a name: it writes
          // the front cover, and the others join it in the finished file,
          // so that the front cover stays should that edit fail.
          if (!pictures.empty()) {
            entries.emplace_back("METADATA_BLOCK_PICTURE", Base64(FlacPictureBlock(pictures.front())));
            output.FinishedFilePictures.assign(pictures.begin() + 1, pictures.end());
            output.FinishedPictureEdit = TPictureFileEdit::OggComments;
          }
        }
        break;
      case TTagStyle::Mp4:
        for (const TCoverPicture &picture : pictures) {
          const AVCodecID id = CodecOfMimeType(picture.MimeType);
          // The covr atom knows JPEG, PNG and BMP only.
          if (id == AV_CODEC_ID_MJPEG || id == AV_CODEC_ID_PNG || id == AV_CODEC_ID_BMP)
            AddPictureStream(output, picture);
          else
            Engine.Log(1, "Cover picture (%s) left out of %s: the container has no place for it", picture.MimeType.c_str(),
                output.FinalName.c_str());
        }
        break;
      case TTagStyle::Matroska:
        if (muxer == "matroska") {
          int number = 0;
          for (const TCoverPicture &picture : pictures)
            if (AddAttachment(output, picture, number)) ++number;
        }
        break;
      case TTagStyle::Asf:
        output.FinishedFilePictures = pictures;
        output.FinishedPictureEdit = TPictureFileEdit::Asf;
        break;
      case TTagStyle::RiffInfo:
      case TTagStyle::Generic:
        break;
    }
    ReplaceMetadata(oc, entries);
  }
}

void TTranscodeRun::WriteCoverPackets(int fileIndex) {
  TOutputFile &output = Files.OutputFiles[fileIndex];
  AVFormatContext *oc = output.Context.get();
  for (const auto &[streamIndex, bytes] : output.CoverPackets) {
    PacketPtr packet(LibAVCodec.av_packet_alloc());
    if (!packet || LibAVCodec.av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) continue;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->stream_index = streamIndex;
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->pts = packet->dts = 0;
    const int result = LibAVFormat.av_interleaved_write_frame(oc, packet.get());
    if (result < 0)
      Engine.Log(0, "Cover picture left out of %s: %s", output.FinalName.c_str(), ErrorText(result).c_str());
  }
}

}  // namespace kelvaro
