// One conversion task: the facade over its settings, its opened files and
// the run that converts them.
//
// Threading: Settings and Files are written on the thread that sets the task
// up (before a run) and by the worker thread during a run. Other threads
// touch only the atomics in "Run state", Stop, and the event results.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "binding/av_ptr.h"
#include "engine/common.h"
#include "engine/events.h"
#include "engine/settings/settings.h"
#include "engine/files/media_files.h"
#include "engine/run/run_gate.h"
#include "engine/run/transcode_run.h"

namespace kelvaro {

// One conversion task, as the component and the tests see it: a thin facade
// over its parts. Settings: what the options write; Files: the opened input
// and output files; a TTranscodeRun, made by Transcode, holds everything of
// one run. The facade itself keeps only the results of its operations, the
// run flags and the event slots.
class TCustomFFmpeg {
 public:
  TCustomFFmpeg();
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg &) = delete;
  TCustomFFmpeg &operator=(const TCustomFFmpeg &) = delete;

  // Stores every default; used by construction and before re-preparation.
  void Reset();
  // Releases, resets and creates the option holders. Does nothing while the
  // media libraries are not loaded.
  void Prepare();
  // The part of Prepare a new engine needs: the holders the option table
  // records library options in. For an engine built on another thread than
  // the one that made it.
  void AllocateOptionHolders();
  // Closes the task's files (an unpublished output is deleted) and frees the
  // option holders and hook modules.
  void ReleaseTaskResources();
  // Requests the running transcode to stop; wakes a paused worker.
  void Stop();

  // Sends a line to OnLog when a sink is attached.
  void DoLog(int level, const std::string &text);
  void Log(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));

  // ---- Option text and option table (options.cpp) --------------------------
  // Applies "name=value" lines in order (CR, LF or CR LF breaks); the first
  // failing line raises FFMpegException and later lines are not applied.
  void ApplyOptionText(const std::string &text);
  // One option of the table; unknown names go to the library fallback and
  // are ignored when the libraries do not know them either.
  void SetOption(const std::string &name, const std::string &value);
  // Sets a generic library option on the option holders and records its
  // name. Names this library generation only knows as private muxer or
  // encoder options go to the pending private dictionaries instead.
  bool SetLibraryOption(const std::string &name, const std::string &value);
  // True when `name` is an option of the table or a library option of any
  // codec, format or the scaler (generic or private). Needs the libraries.
  static bool IsKnownOptionName(const std::string &name);
  bool SetLibraryOptionInt(const std::string &name, int32_t value);
  // Copies every recorded option whose flags contain all bits of `mask` from
  // `holder` to `target` (both objects with an AVClass).
  void CopyRecordedOptions(void *target, void *holder, int mask);
  int64_t ParseTimeValue(const std::string &option, const std::string &value, bool isDuration);

  // Value kinds of the option table; a bad value raises the kind's message.
  static int32_t ParseIntValue(const std::string &value);
  static int64_t ParseInt64Value(const std::string &value);
  static float ParseFloatValue(const std::string &value);

  // Handlers shared by the option table, the component's record fields and
  // the target presets.
  enum class TBand { Top, Bottom, Left, Right };
  void SetFormatName(const std::string &value);       // "f"
  void SetFrameRateText(const std::string &value);    // "r"
  // "s"; the component's record passes sizes taken from the input, which may
  // be odd: the output stream fits them to its encoder.
  void SetFrameSizeText(const std::string &value, bool requireEven = true);
  void SetAspectText(const std::string &value);       // "aspect"
  void SetPixelFormatText(const std::string &value);  // "pix_fmt"
  void SetSampleFormatText(const std::string &value); // "sample_fmt"
  void SetCrop(TBand band, int32_t size);             // negative: ignored
  void SetPad(TBand band, int32_t size);              // negative: ignored
  void SetPadColorValue(int32_t rgb);                 // red in the low byte
  void SetCodecName(AVMediaType type, const std::string &value);  // "vcodec", "acodec", "scodec"
  void SetCodecTag(AVMediaType type, const std::string &value);   // "vtag", "atag"
  void SetQuantiserMatrix(bool intra, const std::string &value);  // "intra_matrix", "inter_matrix"
  void SetBitstreamFilter(const std::string &option, const std::string &value);  // "vbsf", "absf", "sbsf"
  void SetBitRate(const std::string &name, const std::string &value);            // "b", "vb", "ab"
  void SetStreamMap(const std::string &value);        // "map"
  void SetMetaDataMap(const std::string &value);      // "map_meta_data"
  void SetInputTsScale(const std::string &value);     // "itsscale"
  void SetVideoHook(const std::string &value);        // "vhook"
  void SetVStatsDefaultName();                        // "vstats"
  void AddStreamToLastOutput(AVMediaType type);       // "newvideo", "newaudio", "newsubtitle"
  void LogFormatList(bool pixelFormats);              // "pix_fmt=list", "sample_fmt=list"

  // Typed setters for the component's record fields; each ignores values
  // outside its range.
  void SetInputFormatName(const std::string &name);   // "Unknown input format: %s"
  void SetOutputFormatName(const std::string &name);  // "Unknown output format: %s"
  void SetStartOffsetUs(int64_t offsetUs);            // > 0
  void SetProgramIdValue(int32_t id);                 // >= 0
  void SetOutputDurationMs(int32_t durationMs);       // > 0
  void SetAudioVolumeValue(int32_t volume);           // >= 0
  void SetAudioChannelsValue(int32_t channels);       // > 0
  void SetAudioSampleRateValue(int32_t rate);         // > 0
  void SetStreamDisabled(AVMediaType type);           // "vn", "an", "sn"
  // "alang", "slang"; an empty text clears the language.
  void SetLanguage(AVMediaType type, const std::string &language);
  void SetFilterChain(const std::string &chain);      // "vfilters"; non-empty
  void SetCopyTimestamps(bool copy);                  // "copyts"
  void SetRecordingTimestamp(int64_t seconds);        // since 1970-01-01 UTC; 0: none
  void SetAudioSyncMethodValue(int32_t method);
  void SetVideoSyncMethodValue(int32_t method);
  void SetMuxDelaySeconds(float seconds);             // > 0
  void SetMuxPreloadSeconds(float seconds);           // > 0
  void SetYearValue(int32_t year);                    // > 0
  void SetTrackValue(int32_t track);                  // > 0
  // The next output carries no cover pictures (a video profile's output).
  void SetCoverPicturesDisabled();
  // "title", "author", "copyright", "comment", "genre" or "album"; non-empty.
  void SetMetadataText(const std::string &option, const std::string &value);

  // ---- Target presets (target_presets.cpp) ---------------------------------
  // "target" option: an optional "pal-", "ntsc-" or "film-" prefix, then the
  // type; the norm is detected when no prefix is given (fallback NTSC).
  void SetTarget(const std::string &value);
  // Type "vcd", "svcd", "dvd", "dv" or "dv50"; norm "pal", "ntsc", "film" or
  // anything else to detect it, with `fallbackNorm` when detection fails.
  void ApplyTargetPreset(const std::string &type, const std::string &norm, const std::string &fallbackNorm);

  // ---- Input files (input_file.cpp) ----------------------------------------
  // Opens the next input with the pending input settings and copies its
  // properties back into the settings; false with SetupErrorText on failure.
  bool OpenInputFile(const std::string &fileName);
  // The codec id of an encoder or decoder name (AV_CODEC_ID_NONE for an empty
  // name); false with "Unknown %s '%s'" / "Invalid %s type '%s'" in
  // SetupErrorText. `found` receives the codec itself (e.g. libxvid, where the
  // id alone would give the native encoder). Encoder names this library
  // generation lacks are mapped to their successors.
  bool FindCodecChecked(const std::string &name, AVMediaType type, bool encoder, AVCodecID &id,
                        const AVCodec **found = nullptr);
  // The successor encoder for an old encoder name, or (empty name) for a
  // codec id without an encoder of its own; null when there is none.
  static const AVCodec *FindEncoderSuccessor(const std::string &name, AVCodecID codecId);
  // Forced formats, capture channel, rate emulation and codec names.
  void ClearPerInputSettings();

  // ---- Output files and streams (output_file.cpp) --------------------------
  // Creates the next output with its streams and file; false with
  // SetupErrorText on failure, leaving no output registered.
  bool OpenOutputFile(const std::string &fileName);
  // Add one stream to `oc` (an output being opened or the last registered
  // one) from the pending settings; raise FFMpegException on failure, before
  // anything is added.
  void new_video_stream(AVFormatContext *oc);
  void new_audio_stream(AVFormatContext *oc);
  void new_subtitle_stream(AVFormatContext *oc);
  // Which media types the open inputs carry; raises "invalid codec_type of
  // input file" for a stream of unknown kind.
  void check_audio_video_sub_inputs(bool &hasVideo, bool &hasAudio, bool &hasSubtitle);

  // ---- Transcode run (transcode.cpp) --------------------------------------
  // Converts the opened inputs into the opened outputs: preparation, main
  // loop, flush, trailers and last report. A stop request still finishes the
  // files (Completed stays false). Raises FFMpegException on failure, after
  // closing the codecs the run opened and freeing everything of the run.
  void Transcode();
  // The name an output was written under, or its planned name until then.
  std::string OutputFileName(int fileIndex) const;

  // ---- Parts -----------------------------------------------------------------
  // Thread: the set-up thread before a run, the worker during it.
  TEngineSettings Settings;
  // Thread: the set-up thread before a run, the worker during it; the
  // component reads names once the run has ended.
  TEngineFiles Files;

  // ---- Results of the operations ---------------------------------------------
  std::string ErrorMessage;    // the message that ended the last run
  // Why a completed run's result is short of what was asked (the input
  // ended early, or changed size under the reader); empty when it is not.
  std::string WarningMessage;
  int32_t TotalDuration = -1;  // expected output duration in ms; -1 unknown
  std::string SetupErrorText;  // why the last file open failed

  // ---- Run state and events ------------------------------------------------
  std::atomic<bool> Running{false};
  std::atomic<bool> StopRequested{false};
  // Whether a stopped run still publishes what it wrote (a valid, shorter
  // file). A caller that runs the same conversion again later (a plan's
  // item) wants nothing under the final name unless it is complete.
  bool KeepStoppedOutputs = true;
  std::atomic<bool> Completed{false};
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Failed{false};
  // µs between two progress reports (the component's property is in ms).
  int64_t ProgressInterval = 500000;
  // The cooperative pause point of the worker; Stop opens it.
  RunGate Gate;
  // Set for a run made on another engine's behalf (the first of two
  // passes): it pauses at that engine's gate and ends when it is stopped.
  TCustomFFmpeg *Leader = nullptr;
  TEngineLogEvent OnLog;
  TEngineProgressEvent OnProgress;
  TEngineTerminateEvent OnTerminate;
  // Frame hooks, raised by the video path for each decoded picture.
  TEngineBeforeHookEvent OnBeforeHook;
  TEngineCustomHookEvent OnCustomHook;

 private:
  // Steps of OpenOutputFile, each raising FFMpegException on failure.
  void BuildOutputFile(TOutputFile &output, const std::string &fileName);
  void CheckPictureSettings() const;
  void AddOutputStreams(AVFormatContext *oc);
  void WriteOutputMetadata(TOutputFile &output) const;
  void CheckOutputName(TOutputFile &output, const std::string &fileName);
  void SetMuxerOptions(TOutputFile &output);
  // The output that owns `oc`: a registered one or the one being opened.
  TOutputFile *OutputOf(const AVFormatContext *oc);
  TOutputFile *OpeningOutput = nullptr;  // while OpenOutputFile builds it

  // Set while Transcode runs, so that destruction can wait for a run in
  // progress to end. The lock is only held to change or test the flag: a
  // run calls out to event handlers that take locks of their own.
  std::mutex TranscodeLock;
  std::condition_variable TranscodeEnded;
  bool Transcoding = false;
};

}  // namespace kelvaro
