// When the files of a task exist: inputs hold a descriptor only while their
// task runs, outputs are created when the run starts, written under a
// temporary name and published under their final name only when complete.
#include <cerrno>

#include "engine/ffmpeg_engine.h"

namespace kelvaro {

namespace {

std::string WithoutFileScheme(const std::string &name) { return name.rfind("file:", 0) == 0 ? name.substr(5) : name; }

}  // namespace

void TCustomFFmpeg::CreateOutputFiles() {
  for (int i = 0; i < OutputFileCount; ++i) {
    TOutputFile &output = OutputFiles[i];
    AVFormatContext *oc = output.Context.get();
    if (!oc || oc->pb || (oc->oformat->flags & AVFMT_NOFILE)) continue;
    std::string target = output.FinalName;
    if (output.WritesPlainFile) {
      int code = 0;
      output.TemporaryName = CreateTemporaryOutput(WithoutFileScheme(output.FinalName), code);
      if (output.TemporaryName.empty())
        throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", output.FinalName.c_str()), code));
      // "file:" keeps a colon in the name from reading as a protocol.
      target = "file:" + output.TemporaryName;
    }
    const int result = LibAVFormat.avio_open(&oc->pb, target.c_str(), AVIO_FLAG_WRITE);
    if (result < 0)
      throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", output.FinalName.c_str()), result));
    if (!output.WritesPlainFile) output.WrittenName = output.FinalName;
  }
}

void TCustomFFmpeg::PublishOutputs() {
  // Nothing written is a failure unless the user stopped the run first.
  for (int i = 0; i < OutputFileCount; ++i) {
    if (OutputFiles[i].PacketsWritten > 0 || StopRequested) continue;
    const TInputFile *input = InputFileCount > 0 ? &InputFiles[0] : nullptr;
    const std::string name = input ? input->FileName : std::string();
    const AVFormatContext *ic = input ? input->Context.get() : nullptr;
    // "ss" given for the input seeks it, given for the output skips what
    // comes before; either way nothing is left past the input's end.
    const int64_t startUs = (input ? input->StartOffsetUs : 0) + StartTime;
    if (ic && startUs > 0 && ic->duration != AV_NOPTS_VALUE && startUs >= ic->duration)
      throw FFMpegException::Format("the start time is past the end of %s", name.c_str());
    throw FFMpegException::Format("no audio or video could be decoded from %s", name.c_str());
  }
  for (int i = 0; i < OutputFileCount; ++i) {
    TOutputFile &output = OutputFiles[i];
    if (output.TemporaryName.empty()) continue;
    AVFormatContext *oc = output.Context.get();
    if (output.PacketsWritten == 0) {
      // A run stopped before its first packet has nothing worth keeping.
      if (oc && oc->pb) LibAVFormat.avio_closep(&oc->pb);
      DiscardTemporaryOutput(output.TemporaryName);
      output.TemporaryName.clear();
      continue;
    }
    if (oc && oc->pb) {
      LibAVFormat.avio_flush(oc->pb);
      const int error = oc->pb->error;
      const int closed = LibAVFormat.avio_closep(&oc->pb);
      if (error < 0 || closed < 0)
        throw FFMpegException(OpenErrorText(output.FinalName, error < 0 ? error : closed));
    }
    const std::string finalName = WithoutFileScheme(output.FinalName);
    const TOutputNameRule rule = output.NameRule ? output.NameRule : [finalName](int attempt) {
      return attempt == 0 ? finalName : std::string();
    };
    int code = 0;
    const std::string written = PublishTemporaryOutput(output.TemporaryName, rule, code);
    if (written.empty())
      throw FFMpegException(WithLibraryCause(StringFormat("Could not open '%s'", output.FinalName.c_str()), code));
    output.TemporaryName.clear();
    output.WrittenName = written;
  }
}

void TCustomFFmpeg::DiscardOutputs() {
  for (int i = 0; i < OutputFileCount; ++i) {
    TOutputFile &output = OutputFiles[i];
    if (output.TemporaryName.empty()) continue;
    AVFormatContext *oc = output.Context.get();
    if (oc && oc->pb) LibAVFormat.avio_closep(&oc->pb);
    DiscardTemporaryOutput(output.TemporaryName);
    output.TemporaryName.clear();
  }
}

std::string TCustomFFmpeg::OutputFileName(int fileIndex) const {
  if (fileIndex < 0 || fileIndex >= OutputFileCount) return {};
  const TOutputFile &output = OutputFiles[fileIndex];
  return output.WrittenName.empty() ? output.FinalName : output.WrittenName;
}

}  // namespace kelvaro
