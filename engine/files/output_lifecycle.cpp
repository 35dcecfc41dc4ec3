// When the files of a task exist: inputs hold a descriptor only while their
// task runs, outputs are created when the run starts, written under a
// temporary name and published under their final name only when complete.
#include <cerrno>
#include <utility>

#include "engine/engine.h"
#include "platform/partial_output.h"

namespace kelvaro {

namespace {

std::string WithoutFileScheme(const std::string &name) { return name.rfind("file:", 0) == 0 ? name.substr(5) : name; }

}  // namespace

TOutputFile::TOutputFile(TOutputFile &&other) noexcept { *this = std::move(other); }

TOutputFile &TOutputFile::operator=(TOutputFile &&other) noexcept {
  if (this == &other) return *this;
  Discard();
  Context = std::move(other.Context);
  Encoders = std::move(other.Encoders);
  EncoderOptions = std::move(other.EncoderOptions);
  MuxerOptions = std::move(other.MuxerOptions);
  StreamCopy = std::move(other.StreamCopy);
  StreamBsf = std::move(other.StreamBsf);
  StreamSources = std::move(other.StreamSources);
  FinalName = std::move(other.FinalName);
  WritesPlainFile = other.WritesPlainFile;
  NameRule = std::move(other.NameRule);
  ReplacesOlderResult = other.ReplacesOlderResult;
  TemporaryName = std::exchange(other.TemporaryName, {});
  WrittenName = std::move(other.WrittenName);
  PacketsWritten = other.PacketsWritten;
  GivenTagKeys = std::move(other.GivenTagKeys);
  CarriesCoverPictures = other.CarriesCoverPictures;
  HeaderPrefix = std::move(other.HeaderPrefix);
  CoverPackets = std::move(other.CoverPackets);
  FinishedFilePictures = std::move(other.FinishedFilePictures);
  FinishedPictureEdit = other.FinishedPictureEdit;
  return *this;
}

void TOutputFile::Create() {
  AVFormatContext *oc = Context.get();
  if (!oc || oc->pb || (oc->oformat->flags & AVFMT_NOFILE)) return;
  std::string target = FinalName;
  if (WritesPlainFile) {
    int code = 0;
    TemporaryName = CreateTemporaryOutput(WithoutFileScheme(FinalName), code);
    if (TemporaryName.empty())
      throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", FinalName.c_str()), code));
    // "file:" keeps a colon in the name from reading as a protocol.
    target = "file:" + TemporaryName;
  }
  const int result = LibAVFormat.avio_open(&oc->pb, target.c_str(), AVIO_FLAG_WRITE);
  if (result < 0)
    throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", FinalName.c_str()), result));
  if (!WritesPlainFile) WrittenName = FinalName;
}

int TOutputFile::WriteTrailer() {
  AVFormatContext *oc = Context.get();
  // A muxer's second pass (MP4 moving its index to the front) reopens the
  // file by the context's name: for that moment it names the temporary
  // file being written rather than the final one.
  char *finalUrl = nullptr;
  if (oc && !TemporaryName.empty()) {
    if (char *temporary = LibAVUtil.av_strdup(("file:" + TemporaryName).c_str())) {
      finalUrl = std::exchange(oc->url, temporary);
    }
  }
  const int result = LibAVFormat.av_write_trailer(oc);
  if (finalUrl) LibAVUtil.av_free(std::exchange(oc->url, finalUrl));
  return result;
}

void TOutputFile::Publish(bool partial, const std::function<void(const std::string &)> &warn) {
  if (TemporaryName.empty()) return;
  AVFormatContext *oc = Context.get();
  if (PacketsWritten == 0) {
    // A run stopped before its first packet has nothing worth keeping.
    Discard();
    return;
  }
  if (oc && oc->pb) {
    LibAVFormat.avio_flush(oc->pb);
    const int error = oc->pb->error;
    const int closed = LibAVFormat.avio_closep(&oc->pb);
    if (error < 0 || closed < 0) throw FFMpegException(FileErrorText(FinalName, error < 0 ? error : closed));
  }
  // A picture that cannot be added leaves the file as the muxer wrote it.
  std::string pictureError;
  if (!FinishedFilePictures.empty() &&
      !AddPicturesToFile(TemporaryName, FinishedPictureEdit, FinishedFilePictures, pictureError))
    if (warn) warn("Cover pictures left out of " + FinalName + ": " + pictureError);
  const std::string finalName = WithoutFileScheme(FinalName);
  const TOutputNameRule finalRule =
      NameRule ? NameRule : [finalName](int attempt) { return attempt == 0 ? finalName : std::string(); };
  const TOutputNameRule rule = !partial ? finalRule : [finalRule](int attempt) {
    return PartialOutputName(finalRule(attempt));
  };
  int code = 0;
  // A changed source's new result replaces the older one in one step; a
  // stopped one never does.
  const std::string written = ReplacesOlderResult && !partial
                                  ? PublishTemporaryOutputReplacing(TemporaryName, rule(0), code)
                                  : PublishTemporaryOutput(TemporaryName, rule, code);
  if (written.empty()) {
    // A complete result that can be neither published nor removed (the
    // folder became read-only) stays; the user is told where.
    const std::string left = std::exchange(TemporaryName, {});
    if (!DiscardTemporaryOutput(left))
      throw FFMpegException(WithLibraryCause(StringFormat("Could not publish '%s'", FinalName.c_str()), code) +
                            StringFormat("; the complete result is left as '%s'", left.c_str()));
    throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", FinalName.c_str()), code));
  }
  TemporaryName.clear();
  WrittenName = written;
}

void TOutputFile::Discard() {
  if (TemporaryName.empty()) return;
  AVFormatContext *oc = Context.get();
  if (oc && oc->pb) LibAVFormat.avio_closep(&oc->pb);
  DiscardTemporaryOutput(TemporaryName);
  TemporaryName.clear();
}

void TTranscodeRun::PublishOutputs() {
  // The run's end discards what a stop cut short when it must not be kept.
  if (Engine.StopRequested && !Engine.KeepStoppedOutputs) return;
  // Nothing written is a failure unless the user stopped the run first. A
  // first pass writes nothing by design: some encoders (libvpx) give only
  // statistics then.
  for (int i = 0; i < Files.OutputFileCount; ++i) {
    if (Files.OutputFiles[i].PacketsWritten > 0 || Engine.StopRequested || Engine.Leader) continue;
    const TInputFile *input = Files.InputFileCount > 0 ? &Files.InputFiles[0] : nullptr;
    const std::string name = input ? input->FileName : std::string();
    const AVFormatContext *ic = input ? input->Context.get() : nullptr;
    // "ss" given for the input seeks it, given for the output skips what
    // comes before; either way nothing is left past the input's end.
    const int64_t startUs = (input ? input->StartOffsetUs : 0) + Settings.StartTime;
    if (ic && startUs > 0 && ic->duration != AV_NOPTS_VALUE && startUs >= ic->duration)
      throw FFMpegException::Format("the start time is past the end of %s", name.c_str());
    if (PicturesRefused > 0)
      throw FFMpegException::Format("no picture of %s could be cropped or padded for the output", name.c_str());
    throw FFMpegException::Format("no audio or video could be decoded from %s", name.c_str());
  }
  const auto warn = [this](const std::string &text) { Engine.DoLog(0, text); };
  // Completed is false only when a stop ended the loop.
  for (int i = 0; i < Files.OutputFileCount; ++i) Files.OutputFiles[i].Publish(!Engine.Completed, warn);
}

std::string TCustomFFmpeg::OutputFileName(int fileIndex) const {
  if (fileIndex < 0 || fileIndex >= Files.OutputFileCount) return {};
  const TOutputFile &output = Files.OutputFiles[fileIndex];
  return output.WrittenName.empty() ? output.FinalName : output.WrittenName;
}

}  // namespace kelvaro
