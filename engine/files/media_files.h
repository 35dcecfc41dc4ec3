// The files of one task: each opened input and output file owns its format
// context, its codec contexts and its stream records, so dropping a file
// object releases all of it.
//
// Thread: opened on the thread that sets the task up; during a run only the
// worker touches them. Other threads read a file's names only once the run
// has ended (after the terminate event).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binding/av_ptr.h"
#include "engine/common.h"
#include "engine/tags/cover_pictures.h"
#include "platform/temporary_outputs.h"

namespace kelvaro {

// A local input file read through a byte stream of the engine's own, whose
// descriptor can be closed between set-up and the run while the demuxer
// keeps its state (input_file.cpp).
class TInputByteStream;
struct TInputByteStreamDeleter {
  void operator()(TInputByteStream *stream) const;
};

// An opened input file and the decoder context the engine keeps for each of
// its streams (streams carry only parameters in this library generation).
struct TInputFile {
  TInputFile() = default;
  TInputFile(TInputFile &&) = default;
  TInputFile &operator=(TInputFile &&) = default;
  // The demuxer may still read its byte stream while it closes.
  ~TInputFile() { Context.reset(); }

  // Opens the byte stream closed after set-up; raises FFMpegException.
  void Reopen();
  // A local file's size now (-1 when unknown); with BytesAtStart it tells
  // a file that was cut or grew while it was read.
  int64_t BytesNow() const;

  InputFormatContextPtr Context;
  // One per stream, by stream index; a run takes them over when it starts.
  std::vector<CodecContextPtr> Decoders;
  // Private decoder options for avcodec_open2, one dictionary per stream.
  std::vector<std::map<std::string, std::string>> DecoderOptions;
  int32_t RateEmu = 0;        // "re" was given for this input: read at its native rate
  std::string FileName;       // as given to OpenInputFile, for messages
  int64_t StartOffsetUs = 0;  // the "ss" offset the input was opened with
  int64_t BytesAtStart = -1;  // a local file's size when the run opened it
  // Local files: the byte stream under Context (declared after it, so that
  // a move closes the old demuxer before its stream goes). Its descriptor
  // is closed after set-up, so that a long task list does not hold one per
  // file, and reopened when the run starts.
  std::unique_ptr<TInputByteStream, TInputByteStreamDeleter> ByteStream;
};

// An output file, the encoder context the engine keeps for each stream and
// the private options that only reach the muxer or encoder at open time.
// An output still under its temporary name when the object goes (a failed
// or abandoned run) is deleted with it.
struct TOutputFile {
  TOutputFile() = default;
  TOutputFile(TOutputFile &&other) noexcept;
  TOutputFile &operator=(TOutputFile &&other) noexcept;
  ~TOutputFile() { Discard(); }

  // Creates the file: under a temporary name beside the final one for a
  // plain local file. Raises FFMpegException.
  void Create();
  // Writes the muxer's trailer; the library's result.
  int WriteTrailer();
  // Closes the finished file, adds FinishedFilePictures (a picture that
  // cannot be added is reported to `warn` and leaves the file as it is) and
  // moves it to the first free name of NameRule; a file cut short by a stop
  // (`partial`) takes those names with the partial marker, never a finished
  // file's name, and never replaces an older result. Raises FFMpegException.
  void Publish(bool partial = false, const std::function<void(const std::string &)> &warn = {});
  // Closes and deletes the file when it was not published.
  void Discard();

  OutputFormatContextPtr Context;
  // One per stream, by stream index; a run takes them over when it starts.
  std::vector<CodecContextPtr> Encoders;
  std::vector<std::map<std::string, std::string>> EncoderOptions;
  std::map<std::string, std::string> MuxerOptions;  // for avformat_write_header
  std::vector<bool> StreamCopy;                     // per stream: copied, not re-encoded
  // Per stream: the input stream it is made from (numbered over all
  // inputs), -1 for the first one of its kind not yet taken.
  std::vector<int> StreamSources;
  // Per stream: the bitstream filters ("vbsf", "absf", "sbsf"), by name, in
  // order; their contexts need the stream's parameters and are made by the run.
  std::vector<std::vector<std::string>> StreamBsf;
  // The file itself is created when the run starts. A plain local file is
  // written under a temporary name beside the final one and published
  // under the first free name of NameRule once it is complete.
  std::string FinalName;         // as given to OpenOutputFile
  bool WritesPlainFile = false;  // a local file (not a device, URL or muxer without file)
  TOutputNameRule NameRule;      // empty: the final name only
  // The first name of NameRule holds an older result of the same source,
  // which this output replaces when it is published.
  bool ReplacesOlderResult = false;
  std::string TemporaryName;     // while being written
  std::string WrittenName;       // set by the worker before the terminate event
  int64_t PacketsWritten = 0;
  // The tag keys the metadata options gave for this output: tags copied
  // from an input by a metadata map never replace them.
  std::vector<std::string> GivenTagKeys;
  // Set when the run starts (tags/output_tags.cpp), for the container at
  // hand: the ID3v2 tag written before the muxer's header (MP3), the
  // attached-picture packets written after it (stream index and image
  // bytes: FLAC, M4A/MP4), and the pictures added to the finished file
  // before it is published (WMA: WM/Picture; Ogg and Opus: those after the
  // first, which the muxer wrote).
  bool CarriesCoverPictures = true;  // Settings.CoverPictures when the file was opened
  std::vector<uint8_t> HeaderPrefix;
  std::vector<std::pair<int, std::vector<uint8_t>>> CoverPackets;
  std::vector<TCoverPicture> FinishedFilePictures;
  TPictureFileEdit FinishedPictureEdit = TPictureFileEdit::Asf;
};

// The file tables of a task, in option order.
struct TEngineFiles {
  std::array<TInputFile, MaxFiles> InputFiles;
  int32_t InputFileCount = 0;
  std::array<TOutputFile, MaxFiles> OutputFiles;
  int32_t OutputFileCount = 0;
  // The "vstats" file, opened by the video path on first use.
  MyFilePtr VStatsFile;
};

}  // namespace kelvaro
