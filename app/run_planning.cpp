/*
 * Works out each file of a conversion run: its output name, its option record, and the component
 * task that converts it. AddRunInputs first makes one task per input. SetUpRunOutputs then reads
 * each task's probe into TInputStreamValues, plans the file with PlanOutput and hands the name,
 * options and name rule to the component. PlanOutput picks the name with FirstFreeCounter and
 * OutputNameCandidate, checking both the disk and the names already claimed in the same
 * SetUpRunOutputs call, and fills the record with BuildOutputOptions. When a file's set-up fails,
 * its task is deleted and the other files' task indexes are shifted to match, which FileOfTask
 * relies on.
 */
#include "app/run_planning.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/option_overrides.h"
#include "app/video_target.h"

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

// Where the extension of a path starts, or npos when it has none.
size_t ExtensionStart(std::string_view path) {
  // Only '/' separates folders here, so the name starts after the last slash, or at 0 when there
  // is none.
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot at or before the name's start belongs to a folder or is a leading dot. For "dir.v/a" the
  // last dot (3) lies before the name start 6, and for ".profile" it equals 0, so neither has an
  // extension; "a.tar.gz" gives ".gz" because rfind takes the last dot.
  if (dot == std::string_view::npos || dot <= nameStart) return std::string_view::npos;
  return dot;
}

// The key under which a planned output is claimed: the same file reached
// through "a.ogg" and "./a.ogg" must get one key.
std::string ClaimKey(const std::string &path) {
  // A path that absolute() cannot resolve is normalised as given. Normalising is purely lexical,
  // so "./a.ogg" and "b/../a.ogg" meet, but links are not followed.
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal().string();
}

}  // namespace

std::string ExtensionFromFormat(std::string_view formatText) {
  const size_t open = formatText.find('(');
  const size_t close = formatText.find(')');
  // For "MP3 (*.mp3)" open is 4 and close 10, giving the 4 characters from 6, ".mp3". The close <
  // open + 2 test also rejects ")" before "(" and "()", whose length would wrap below zero.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return {};
  return std::string(formatText.substr(open + 2, close - open - 2));
}

std::string LabelFromFormat(std::string_view formatText) {
  const size_t open = formatText.find('(');
  // A "(" at position 0 is rejected because open - 1 would wrap. Otherwise the character just
  // before "(" is dropped, so "MP3 (*.mp3)" (open 4) gives "MP3".
  if (open == std::string_view::npos || open == 0) return {};
  std::string label(formatText.substr(0, open - 1));
  for (char &c : label)
    if (c == '*') c = 'x';
  return label;
}

bool IsAudioExtension(std::string_view extension) {
  return !extension.empty() && std::string_view(kAudioExtensions).find(extension) != std::string_view::npos;
}

std::string FileExtension(std::string_view path) {
  const size_t start = ExtensionStart(path);
  return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
}

bool PathExists(const std::string &path) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link still counts; a status that cannot be
  // read counts as nothing there.
  return fs::exists(fs::symlink_status(path, error));
}

std::string OutputNameCandidate(const std::string &path, std::string_view extension, std::string_view label,
                                long counter) {
  const size_t start = ExtensionStart(path);
  const std::string base = start == std::string::npos ? path : path.substr(0, start);
  const std::string ext(extension);
  const std::string lab(label);
  // With path "/m/a.ogg", extension ".mp3" and label "MP3", counter 0 (or below) gives "/m/a
  // (MP3).mp3" and counter 2 gives "/m/a (MP3 [2]).mp3". A path without an extension keeps all of
  // itself as the base.
  if (counter <= 0) return base + " (" + lab + ")" + ext;
  return base + " (" + lab + " [" + std::to_string(counter) + "])" + ext;
}

namespace {
long FirstFreeCounter(const std::string &path, std::string_view extension, std::string_view label,
                      const TFileExists &exists) {
  long counter = 0;
  while (exists(OutputNameCandidate(path, extension, label, counter))) ++counter;
  return counter;
}
}  // namespace

std::string OutputNameFor(const std::string &path, std::string_view extension, std::string_view label,
                          const TFileExists &exists) {
  return OutputNameCandidate(path, extension, label, FirstFreeCounter(path, extension, label, exists));
}

bool CreateOutputFolder(const std::string &folder, std::string &errorText) {
  if (folder.empty()) {
    errorText = "No output folder was given";
    return false;
  }
  std::error_code error;
  // create_directories reports no error when the folder already exists, so the next test is what
  // catches a file standing under that name.
  fs::create_directories(folder, error);
  // A path that is there but is not a folder becomes not_a_directory; an error from is_directory
  // itself is kept and reported instead.
  if (!error && !fs::is_directory(folder, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
  if (error) {
    errorText = "Cannot create the output folder '" + folder + "': " + error.message();
    return false;
  }
  return true;
}

TInputStreamValues ReadInputStreamValues(const TAVProbe &probe) {
  // Zero and negative values are "unknown" in the probe's records.
  auto known = [](int32_t value) { return value > 0 ? value : -1; };
  TInputStreamValues values;
  if (probe.AudioStreamCount() > 0) {
    TAVAudioInfo audio;
    probe.GetAudioInfo(-1, audio);
    values.AudioChannels = known(audio.Channels);
    values.AudioSampleRate = known(audio.SampleRate);
    values.AudioBitrate = known(audio.BitRate);
  }
  if (probe.VideoStreamCount() > 0) {
    TAVVideoInfo video;
    probe.GetVideoInfo(-1, video);
    values.VideoWidth = known(video.Width);
    values.VideoHeight = known(video.Height);
    // The output is made of upright pictures.
    if (video.DisplayRotation == 90 || video.DisplayRotation == 270) std::swap(values.VideoWidth, values.VideoHeight);
    // Both parts must be positive, which also keeps the division from dividing by zero. 30000/1001
    // gives about 29.97; otherwise the rate stays -1.
    if (video.FrameRateNum > 0 && video.FrameRateDen > 0)
      values.VideoFrameRate = static_cast<double>(video.FrameRateNum) / video.FrameRateDen;
  }
  return values;
}

TOutputOptions BuildOutputOptions(const std::string &formatText, const std::string &inputPath,
                                  const TOptionChoices &choices, const TInputStreamValues &input,
                                  const std::string &extraOptions) {
  TOutputOptions options;
  // Audio-only is decided before the profile is applied, from either the target format's extension
  // or the source's, so a ".wav" source gets no video even for a video format.
  if (IsAudioExtension(ExtensionFromFormat(formatText)) || IsAudioExtension(FileExtension(inputPath)))
    options.DisableVideo = true;

  const TOutputProfile *profile = FindProfile(formatText);
  // An unknown format text leaves the record at its defaults; the later steps still run.
  if (profile) ApplyProfile(*profile, options);

  // Each audio value takes, in order: a positive choice, else what the profile set, else the
  // input's own value when the profile left -1. With no channel choice, profile -1 and a stereo
  // input, 2 is used.
  if (choices.AudioChannels > 0)
    options.AudioChannels = choices.AudioChannels;
  else if (options.AudioChannels == -1 && input.AudioChannels > 0)
    options.AudioChannels = input.AudioChannels;

  if (choices.AudioSampleRateHz > 0)
    options.AudioSampleRate = choices.AudioSampleRateHz;
  else if (options.AudioSampleRate == -1 && input.AudioSampleRate > 0)
    options.AudioSampleRate = input.AudioSampleRate;

  // The bitrate choice is optional rather than positive-only: any value it holds, even 0,
  // overrides the profile.
  if (choices.AudioBitrateBps)
    options.AudioBitrate = *choices.AudioBitrateBps;
  else if (options.AudioBitrate == -1 && input.AudioBitrate > 0)
    options.AudioBitrate = input.AudioBitrate;

  // Video fields are set only while video stays on; an audio-only output keeps whatever the
  // profile put there.
  if (!options.DisableVideo) {
    if (!choices.FrameAspectRatio.empty()) options.FrameAspectRatio = choices.FrameAspectRatio;
    if (!choices.FrameRate.empty()) options.FrameRate = choices.FrameRate;
    else if (profile && options.FrameRate.empty()) options.FrameRate = FrameRateCeiling(*profile, input.VideoFrameRate);
    // The size choice counts only when both width and height are set; one alone falls through to
    // the input's size.
    if (choices.FrameWidth && choices.FrameHeight)
      options.FrameSize = std::to_string(*choices.FrameWidth) + "x" + std::to_string(*choices.FrameHeight);
    // An input without a known picture size leaves the size to the engine
    // rather than asking for "-1x-1".
    else if (options.FrameSize.empty() && input.VideoWidth > 0 && input.VideoHeight > 0)
      options.FrameSize = std::to_string(input.VideoWidth) + "x" + std::to_string(input.VideoHeight);
    // Without a choice or a profile value, 1500000 bit/s is used.
    if (choices.VideoBitrateBps)
      options.VideoBitrate = *choices.VideoBitrateBps;
    else if (options.VideoBitrate == -1)
      options.VideoBitrate = 1500000;
  }

  // Without a metadata map the output would carry none of the source's tags.
  options.ExtOptions = kKeepTagsOption;
  // Before the user's lines, which may name another pixel format.
  if (profile && !options.DisableVideo)
    if (const std::string target = VideoTargetOptionLines(*profile, extraOptions); !target.empty())
      options.ExtOptions += "\n" + target;
  // The parts are joined by line breaks in the order tags, target lines, extra lines. The plain
  // assignment above replaced any ExtOptions the profile had set.
  if (!extraOptions.empty()) options.ExtOptions += "\n" + extraOptions;
  LetOptionLinesOverrideRecord(extraOptions, options);
  return options;
}

int ProgressPercent(int64_t currentMs, int64_t totalMs) {
  // A zero or negative total (unknown) and a current time at or below 0 both give 0, which also
  // keeps the division from dividing by zero.
  if (totalMs <= 0 || currentMs <= 0) return 0;
  if (currentMs >= totalMs) return 100;
  // The product goes through a 128-bit integer so currentMs * 100 cannot overflow int64; the
  // result truncates, so 1999 of 6000 ms gives 33.
  return static_cast<int>(static_cast<__int128>(currentMs) * 100 / totalMs);
}

TPlannedOutput PlanOutput(const TRunSettings &settings, const std::string &inputPath,
                          const TInputStreamValues &input, std::set<std::string> &claimed,
                          const TFileExists &exists) {
  TPlannedOutput plan;
  std::string target = inputPath;
  if (!settings.SameFolder) {
    // A folder that cannot be made ends planning here with ErrorText set and OutputPath empty; the
    // caller checks Ok().
    if (!CreateOutputFolder(settings.OutputFolder, plan.ErrorText)) return plan;
    // Only the source's file name is kept, so same-named sources from different folders aim at one
    // target path and are told apart by the counter.
    target = (fs::path(settings.OutputFolder) / fs::path(inputPath).filename()).string();
  }
  // A name is taken when this run has already claimed it (compared by ClaimKey) or anything exists
  // under it.
  const auto taken = [&](const std::string &name) { return claimed.count(ClaimKey(name)) > 0 || exists(name); };
  const std::string extension = ExtensionFromFormat(settings.FormatText);
  const std::string label = LabelFromFormat(settings.FormatText);
  // Example: sources /a/x.wav and /b/x.wav go into /o with format "MP3 (*.mp3)". The first gets
  // "/o/x (MP3).mp3" and claims it; the second finds that name claimed and gets "/o/x (MP3
  // [1]).mp3".
  const long counter = FirstFreeCounter(target, extension, label, taken);
  plan.OutputPath = OutputNameCandidate(target, extension, label, counter);
  // The rule captures copies of its parts, so it outlives this call. Attempt 0 gives OutputPath
  // and each further attempt the next counter, without checking what exists.
  plan.NameRule = [target, extension, label, counter](int attempt) {
    return OutputNameCandidate(target, extension, label, counter + attempt);
  };
  // The name is claimed as soon as it is chosen, so the next file planned with the same set skips
  // it even before it is written.
  claimed.insert(ClaimKey(plan.OutputPath));
  plan.Options =
      BuildOutputOptions(settings.FormatText, inputPath, settings.Choices, input, settings.ExtraOutputOptions);
  return plan;
}

std::vector<TRunFile> AddRunInputs(TCustomFFmpegVCL &component, const std::vector<std::string> &inputPaths,
                                   const TInputOptions &inputOptions) {
  std::vector<TRunFile> files;
  files.reserve(inputPaths.size());
  for (const std::string &path : inputPaths) {
    TRunFile file;
    file.InputPath = path;
    TInputOptions options = inputOptions;
    options.FileName = path;
    file.TaskIndex = component.AddInput(path, &options);
    if (file.TaskIndex < 0) {
      // A failed add keeps the file in the list, in input order, with TaskIndex -1; a fallback
      // message is used when the component gives none.
      file.ErrorText = component.LastErrorText();
      if (file.ErrorText.empty()) file.ErrorText = "Cannot open '" + path + "'";
    }
    files.push_back(std::move(file));
  }
  return files;
}

int SetUpRunOutputs(TCustomFFmpegVCL &component, std::vector<TRunFile> &files, const TRunSettings &settings) {
  // A fresh set per call: names are claimed against each other only within this one set-up.
  std::set<std::string> claimed;
  int ready = 0;
  for (TRunFile &file : files) {
    // Files that never got a task, or lost it earlier, are skipped and keep their error.
    if (file.TaskIndex < 0) continue;
    const TInputStreamValues input = ReadInputStreamValues(component.TaskProbe(file.TaskIndex));
    TPlannedOutput plan = PlanOutput(settings, file.InputPath, input, claimed);
    // The planned name is recorded even when set-up then fails, so the error can be shown beside
    // it.
    file.OutputPath = plan.OutputPath;
    // SetOutput is tried only for a plan without an error; a true result counts the task as ready.
    if (plan.Ok() && component.SetOutput(file.TaskIndex, plan.OutputPath, &plan.Options, plan.NameRule)) {
      ++ready;
      continue;
    }
    if (plan.Ok()) {
      file.ErrorText = component.LastErrorText();
      if (file.ErrorText.empty()) file.ErrorText = "Cannot set up the output '" + plan.OutputPath + "'";
    } else {
      file.ErrorText = plan.ErrorText;
    }
    // The tasks behind the deleted one move up; their files follow.
    const int deleted = file.TaskIndex;
    // Example: with tasks 0, 1 and 2, task 1 fails. After DeleteTask the file that had 2 now holds
    // 1 and this file gets -1, so later iterations probe by the updated index.
    component.DeleteTask(deleted);
    for (TRunFile &other : files)
      if (other.TaskIndex > deleted) --other.TaskIndex;
    file.TaskIndex = -1;
  }
  // The probe is closed once, after every file's values have been read.
  component.Probe.CloseFile();
  return ready;
}

int FileOfTask(const std::vector<TRunFile> &files, int taskIndex) {
  // A negative index returns at once, so files with TaskIndex -1 are never matched; otherwise a
  // linear search returns the first file holding the index.
  if (taskIndex < 0) return -1;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].TaskIndex == taskIndex) return static_cast<int>(i);
  return -1;
}

}  // namespace kelvaro
