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

#include "app/option_choices.h"
#include "app/profiles.h"
#include "converter/ffmpeg_vcl.h"

namespace kelvaro {

// Extensions whose output (or input) has no video.
inline constexpr const char *kAudioExtensions = ".aac .ac3 .mp2 .mp3 .wav .wma .amr .ogg .flac .ra";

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
};
TInputStreamValues ReadInputStreamValues(const TAVProbe &probe);

// Engine option text that copies the input's tags (title, artist, album,
// track, date, genre, comment, ...) into the output.
inline constexpr const char *kKeepTagsOption = "map_meta_data=0:0";

// The record for one file: the defaults; no video when the format's or the
// input's extension is audio; the profile of `formatText` (none: defaults
// stay); the option choices; the input's values for what is still open; the
// tag copy. `extraOptions` (option lines) follow the tag copy.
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
};

struct TPlannedOutput {
  std::string OutputPath;
  // The names to try when OutputPath is taken by the time the output is
  // written (another run into the same folder): OutputPath, then the next
  // counters of the same rule.
  TOutputNameRule NameRule;
  TOutputOptions Options;
  std::string ErrorText;  // not empty: this file cannot be converted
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
};

// Adds one task per input, in order. A file that cannot be opened gets the
// component's error text and no task; the others still get theirs.
std::vector<TRunFile> AddRunInputs(TCustomFFmpegVCL &component, const std::vector<std::string> &inputPaths,
                                   const TInputOptions &inputOptions = {});

// Plans and sets the output of every file that has a task. A file whose
// planning or set-up fails loses its task (deleted from the component) and
// keeps its error; the later files' task indexes follow the renumbering.
// Returns the number of tasks ready to run.
int SetUpRunOutputs(TCustomFFmpegVCL &component, std::vector<TRunFile> &files, const TRunSettings &settings);

// The position in `files` of the file whose task has `taskIndex`, or -1.
int FileOfTask(const std::vector<TRunFile> &files, int taskIndex);

}  // namespace kelvaro
