// Planning a conversion run, shared by the window and the command-line
// converter: the output name and option record of each file, and the
// set-up of the component's tasks with them.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "planning/option_choices.h"
#include "planning/profiles.h"
#include "converter/component.h"

namespace kelvaro {

// Extensions whose output (or input) has no video.
inline constexpr const char *kAudioExtensions = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra .m4a .opus";

// The output extension of a format text: what stands two characters after
// the first "(" up to the first ")" (".mp3" for "MP3 MPEG Layer-3 (*.mp3)").
// Empty when the text has no such part.
std::string ExtensionFromFormat(std::string_view formatText);
// The label in output names: the text before the blank that precedes the
// first "(", each "*" made "x" ("iPod 320x240" for "iPod 320*240 (*.mp4)").
std::string LabelFromFormat(std::string_view formatText);
// True when `extension` occurs in kAudioExtensions; case-sensitive, so
// ".MP3" is not audio. The empty extension is not audio.
bool IsAudioExtension(std::string_view extension);
// The extension of a path's file name with its dot (".ogg"), or empty text.
// A name's leading dot (".profile") does not start an extension.
std::string FileExtension(std::string_view path);

using TFileExists = std::function<bool(const std::string &path)>;
// True when anything (file, folder, dangling link) has this name.
bool PathExists(const std::string &path);

// The output name for `path`: the path without its extension + " (" + label
// + ")" + extension, or with " [1]", " [2]", ... after the label, the first
// under which nothing exists.
std::string OutputNameFor(const std::string &path, std::string_view extension, std::string_view label,
                          const TFileExists &exists = PathExists);
// The name of that rule with counter `counter`: none for 0, " [counter]"
// after the label otherwise.
std::string OutputNameCandidate(const std::string &path, std::string_view extension, std::string_view label,
                                long counter);

// Creates `folder` with every missing parent. False, with a message naming
// the folder and the reason, when it cannot be created or is not a folder.
bool CreateOutputFolder(const std::string &folder, std::string &errorText);

// The input's own stream values; -1 where the input has no such stream or
// the value is unknown.
struct TInputStreamValues {
  int32_t AudioChannels = -1;
  int32_t AudioSampleRate = -1;  // Hz
  int32_t AudioBitrate = -1;     // bit/s
  int32_t VideoWidth = -1;
  int32_t VideoHeight = -1;
  double VideoFrameRate = -1;  // frames per second
  // Shown width for a height of 1, upright like the sizes above; -1 when
  // unknown (the pixels are taken to be square then).
  double VideoDisplayAspect = -1;
};
TInputStreamValues ReadInputStreamValues(const TAVProbe &probe);

// Engine option text that copies the input's tags (title, artist, album,
// track, date, genre, comment, ...) into the output.
inline constexpr const char *kKeepTagsOption = "map_meta_data=0:0";

// The record for one file: the defaults; no video when the format's or the
// input's extension is audio; the profile of `formatText` (none: defaults
// stay); the audio quality (chosen, else the profile's own) unless a bit
// rate is given, as a bit rate or the encoder's VBR scale ("aq" line); the
// option choices; the input's values for what is still open; the tag copy.
// `extraOptions` (option lines) follow the tag copy.
TOutputOptions BuildOutputOptions(const std::string &formatText, const std::string &inputPath,
                                  const TOptionChoices &choices, const TInputStreamValues &input,
                                  const std::string &extraOptions = {});

// Progress in whole per cent, 0..100. An unknown total (0 or less) gives 0.
int ProgressPercent(int64_t currentMs, int64_t totalMs);

struct TRunSettings {
  std::string FormatText = kDefaultFormatText;
  bool SameFolder = true;      // each output beside its source
  std::string OutputFolder;    // used when SameFolder is false
  TOptionChoices Choices;
  std::string ExtraOutputOptions;  // option lines for every output
  // A source whose result exists and is newer is not converted again; an
  // older result is replaced by the new one once it is complete.
  bool SkipUpToDate = false;
  // > 0: every video output calls the component's custom hook this often
  // (ms), so that a window can show the picture being converted.
  int32_t LivePictureIntervalMs = 0;
};

struct TPlannedOutput {
  std::string OutputPath;
  // The names to try when OutputPath is taken by the time the output is
  // written (another run into the same folder): OutputPath, then the next
  // counters of the same rule.
  TOutputNameRule NameRule;
  TOutputOptions Options;
  std::string ErrorText;  // not empty: this file cannot be converted
  // OutputPath holds an older result of the same source, which the new one
  // replaces when it is published (skipping up-to-date results).
  bool ReplacesOlderResult = false;
  bool Ok() const { return ErrorText.empty(); }
};

// Plans one file. `claimed` holds the output names already given out in this
// run; they count as existing, so that two sources of the same name never
// share an output, and the new name is added.
TPlannedOutput PlanOutput(const TRunSettings &settings, const std::string &inputPath,
                          const TInputStreamValues &input, std::set<std::string> &claimed,
                          const TFileExists &exists = PathExists);

// One file of a run. The component renumbers its tasks when one is deleted;
// a file keeps its place in the run and follows its task's new index.
struct TRunFile {
  std::string InputPath;
  int TaskIndex = -1;  // -1: no task (never added, or its set-up failed)
  std::string OutputPath;  // planned; the component tells the name written
  std::string ErrorText;  // why the file is not converted
  // The source's folder below a folder that was named (source_tree.h):
  // with an output folder, the result goes to the same place below it.
  std::string RelativeFolder;
  // Skipping up-to-date results (FindUpToDateResults): the name of this
  // source's result, the counter of that name, and whether it is newer
  // than the source (the file is then not converted).
  std::string ResultPath;
  long ResultCounter = -1;
  bool UpToDate = false;
};

// Where the results of `file` are named from: beside its source, or in the
// output folder below the source's relative folder.
std::string OutputTarget(const TRunSettings &settings, const TRunFile &file);

// True when `path` is named like a result of `formatText`'s rule
// ("song (MP3 MPEG Layer-3).mp3", "song (MP3 MPEG Layer-3 [2]).mp3"), so
// that reading a tree again does not take earlier results for sources.
bool IsResultName(const std::string &path, const std::string &formatText);

// For each file in order: the name its result has by the naming rule, with
// the names of this run's earlier files counting as taken and nothing else
// (so a run again gives every source the same name), and whether a result
// under that name is newer than the source. Looks at no file's content.
void FindUpToDateResults(const TRunSettings &settings, std::vector<TRunFile> &files);
// How many files FindUpToDateResults found up to date.
int UpToDateCount(const std::vector<TRunFile> &files);

// PlanOutput for a file of a run: below the output folder at its relative
// folder (created when missing), and with SkipUpToDate under the name
// FindUpToDateResults gave it.
TPlannedOutput PlanOutput(const TRunSettings &settings, const TRunFile &file, const TInputStreamValues &input,
                          std::set<std::string> &claimed, const TFileExists &exists = PathExists);

// Adds one task per input, in order. A file that cannot be opened gets the
// component's error text and no task; the others still get theirs.
std::vector<TRunFile> AddRunInputs(TCustomFFmpegVCL &component, const std::vector<std::string> &inputPaths,
                                   const TInputOptions &inputOptions = {});
// Adds the task of one file of the run, keeping what the file already
// holds (its relative folder, its result); false with its ErrorText set
// when the file cannot be opened.
bool AddRunInput(TCustomFFmpegVCL &component, TRunFile &file, const TInputOptions &inputOptions = {});

// Plans and sets the output of every file that has a task. A file whose
// planning or set-up fails loses its task (deleted from the component) and
// keeps its error; the later files' task indexes follow the renumbering.
// With SkipUpToDate a file found up to date loses its task too, without an
// error (FindUpToDateResults runs first unless it already has). Returns
// the number of tasks ready to run.
int SetUpRunOutputs(TCustomFFmpegVCL &component, std::vector<TRunFile> &files, const TRunSettings &settings);

// The position in `files` of the file whose task has `taskIndex`, or -1.
int FileOfTask(const std::vector<TRunFile> &files, int taskIndex);

}  // namespace kelvaro
