/*
 * Plans a conversion run: it turns a format's display text into an output extension and label,
 * gives each input a free output name, and builds the output record from the profile, the user's
 * option choices and the values probed from the input. AddRunInputs opens every input as a task of
 * the converter component first; SetUpRunOutputs then walks those files, optionally finding
 * results that are already up to date, and calls PlanOutput and the component's SetOutput for each
 * remaining one. A run shares one `claimed` set of normalized output paths, so two inputs of the
 * same run are not planned onto one name. When a task is dropped, the task indexes of the later
 * files are lowered to match the component's.
 */
#include "planning/run_planning.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "converter/record_fields.h"
#include "planning/profiles.h"
#include "planning/video_target.h"

namespace kelvaro {

namespace fs = std::filesystem;

namespace {

// Where the extension of a path starts, or npos when it has none.
size_t ExtensionStart(std::string_view path) {
  // Only '/' separates folders, so a dot in a folder name is not an extension: "v1.2/song" gives
  // npos. A dot at the very start of the name counts as no extension too, so ".ogg" has none.
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot <= nameStart) return std::string_view::npos;
  return dot;
}

// The key under which a planned output is claimed: the same file reached
// through "a.ogg" and "./a.ogg" must get one key.
std::string ClaimKey(const std::string &path) {
  std::error_code error;
  // When the absolute path cannot be formed, the path as given is normalized instead; lexical
  // normalization removes "." and ".." but follows no links.
  const fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal().string();
}

}  // namespace

// The extension sits between "(*" and the first ')': "MP3 MPEG Layer-3 (*.mp3)" gives ".mp3", with
// its dot. Text without both parentheses, or with ')' too close after '(', gives an empty string.
std::string ExtensionFromFormat(std::string_view formatText) {
  const size_t open = formatText.find('(');
  const size_t close = formatText.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return {};
  return std::string(formatText.substr(open + 2, close - open - 2));
}

// The label is the text before " (", with the space dropped by `open - 1`: "MP3 MPEG Layer-3
// (*.mp3)" gives "MP3 MPEG Layer-3". Any '*' becomes 'x' so the label can go into a file name. A
// '(' at the start gives an empty label.
std::string LabelFromFormat(std::string_view formatText) {
  const size_t open = formatText.find('(');
  if (open == std::string_view::npos || open == 0) return {};
  std::string label(formatText.substr(0, open - 1));
  for (char &c : label)
    if (c == '*') c = 'x';
  return label;
}

// A substring search inside the kAudioExtensions text; an empty extension never counts.
bool IsAudioExtension(std::string_view extension) {
  return !extension.empty() && std::string_view(kAudioExtensions).find(extension) != std::string_view::npos;
}

std::string FileExtension(std::string_view path) {
  const size_t start = ExtensionStart(path);
  return start == std::string_view::npos ? std::string() : std::string(path.substr(start));
}

bool PathExists(const std::string &path) {
  std::error_code error;
  // symlink_status makes a dangling link count as existing; an error reads as not existing.
  return fs::exists(fs::symlink_status(path, error));
}

// The path's own extension is replaced. Counter 0 gives "song (MP3 MPEG Layer-3).mp3", counter 2
// gives "song (MP3 MPEG Layer-3 [2]).mp3"; a negative counter is treated like 0.
std::string OutputNameCandidate(const std::string &path, std::string_view extension, std::string_view label,
                                long counter) {
  const size_t start = ExtensionStart(path);
  const std::string base = start == std::string::npos ? path : path.substr(0, start);
  const std::string ext(extension);
  const std::string lab(label);
  if (counter <= 0) return base + " (" + lab + ")" + ext;
  return base + " (" + lab + " [" + std::to_string(counter) + "])" + ext;
}

namespace {
// Counts up from 0 and returns the first counter whose candidate the predicate reports free.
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

// create_directories also succeeds when the folder already exists. A plain file already using that
// name is reported as "not a directory", and the message keeps the folder text.
bool CreateOutputFolder(const std::string &folder, std::string &errorText) {
  if (folder.empty()) {
    errorText = "No output folder was given";
    return false;
  }
  std::error_code error;
  fs::create_directories(folder, error);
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
    const bool sideways = video.DisplayRotation == 90 || video.DisplayRotation == 270;
    // A picture turned by 90 or 270 degrees swaps its sides: 1920x1080 becomes 1080x1920, and an
    // aspect of 16/9 becomes 9/16.
    if (sideways) std::swap(values.VideoWidth, values.VideoHeight);
    // The probe's aspect is "all bits set" (not a number) until known.
    if (std::isfinite(video.DisplayAspect) && video.DisplayAspect > 0)
      values.VideoDisplayAspect = sideways ? 1.0 / video.DisplayAspect : video.DisplayAspect;
    // Both parts must be positive: 30000/1001 gives about 29.97, while a zero denominator leaves
    // the rate unknown.
    if (video.FrameRateNum > 0 && video.FrameRateDen > 0)
      values.VideoFrameRate = static_cast<double>(video.FrameRateNum) / video.FrameRateDen;
  }
  return values;
}

// Fields are filled by precedence: the user's choices first, then the profile's values, then the
// input's own, and the input only fills fields that are still -1. Extra option lines are added
// last and may override record fields.
TOutputOptions BuildOutputOptions(const std::string &formatText, const std::string &inputPath,
                                  const TOptionChoices &choices, const TInputStreamValues &input,
                                  const std::string &extraOptions) {
  TOutputOptions options;
  // Video is off when either the format's extension or the input's extension is an audio one, so
  // an audio input to a video format yields audio only.
  if (IsAudioExtension(ExtensionFromFormat(formatText)) || IsAudioExtension(FileExtension(inputPath)))
    options.DisableVideo = true;
  // Cover pictures belong in audio formats; a video profile ignores them.
  options.DisableCoverPictures = !IsAudioExtension(ExtensionFromFormat(formatText));

  // A display text with no profile leaves the record's defaults for the choices and the input to
  // fill.
  const TOutputProfile *profile = FindProfile(formatText);
  if (profile) ApplyProfile(*profile, options);

  // A quality is a bit rate or a VBR scale; a bit rate given wins over it.
  std::string qualityLine;
  const bool bitrateLine = NamesOptionLine(extraOptions, "ab");
  // A level and whether there is one, kept apart: GCC 12 warns that an
  // optional chosen by a conditional may be read uninitialised.
  bool hasQuality = choices.Quality.has_value();
  TQuality level = choices.Quality.value_or(TQuality::Standard);
  // A chosen quality wins; otherwise the profile's default applies. The original rows have none,
  // so for them `hasQuality` stays false.
  if (!hasQuality && profile)
    if (const std::optional<TQuality> own = DefaultQuality(*profile)) {
      hasQuality = true;
      level = *own;
    }
  // An audio bit rate given as a choice or as an "ab" line turns the quality mapping off entirely.
  if (profile && hasQuality && !choices.AudioBitrateBps && !bitrateLine) {
    if (const std::optional<TAudioQualitySetting> setting = AudioQualitySetting(*profile, level)) {
      if (setting->BitrateBps > 0) options.AudioBitrate = setting->BitrateBps;
      if (setting->VbrQuality >= 0) qualityLine = "aq=" + std::to_string(setting->VbrQuality);
    }
  }

  if (choices.AudioChannels > 0)
    options.AudioChannels = choices.AudioChannels;
  else if (options.AudioChannels == -1 && input.AudioChannels > 0)
    options.AudioChannels = input.AudioChannels;

  if (choices.AudioSampleRateHz > 0)
    options.AudioSampleRate = choices.AudioSampleRateHz;
  else if (options.AudioSampleRate == -1 && input.AudioSampleRate > 0)
    options.AudioSampleRate = input.AudioSampleRate;

  if (choices.AudioBitrateBps)
    options.AudioBitrate = *choices.AudioBitrateBps;
  else if (options.AudioBitrate == -1 && input.AudioBitrate > 0 && qualityLine.empty())
    options.AudioBitrate = input.AudioBitrate;

  std::string videoQualityLines;
  if (!options.DisableVideo) {
    if (!choices.FrameAspectRatio.empty()) options.FrameAspectRatio = choices.FrameAspectRatio;
    if (!choices.FrameRate.empty()) options.FrameRate = choices.FrameRate;
    else if (profile && options.FrameRate.empty())
      options.FrameRate = FrameRateCeiling(*profile, input.VideoFrameRate, choices.MaxFrameRate);
    // Taken before the input's size is copied in, so a size that only comes from the input does
    // not count as fixed.
    const bool fixedSize = (choices.FrameWidth && choices.FrameHeight) || !options.FrameSize.empty();
    if (choices.FrameWidth && choices.FrameHeight)
      options.FrameSize = std::to_string(*choices.FrameWidth) + "x" + std::to_string(*choices.FrameHeight);
    // An input without a known picture size leaves the size to the engine
    // rather than asking for "-1x-1".
    else if (options.FrameSize.empty() && input.VideoWidth > 0 && input.VideoHeight > 0)
      options.FrameSize = std::to_string(input.VideoWidth) + "x" + std::to_string(input.VideoHeight);
    // Order of cases: the user's own shaping wins; a fixed size is fitted as a box; otherwise only
    // the source's size and the width and height limits decide.
    if (!choices.FrameAspectRatio.empty() || UserShapesPicture(extraOptions)) {
      // The user's own aspect, size or bands win: nothing is fitted.
    } else if (fixedSize) {
      int32_t boxWidth = 0, boxHeight = 0;
      if (input.VideoWidth > 0 && input.VideoHeight > 0 && ParseFrameSize(options.FrameSize, boxWidth, boxHeight)) {
        // Without a known display aspect, the pixel ratio is used: 720x576 gives 1.25.
        const double sourceAspect = input.VideoDisplayAspect > 0
                                        ? input.VideoDisplayAspect
                                        : static_cast<double>(input.VideoWidth) / input.VideoHeight;
        ApplyLayout(FitInsideBox(boxWidth, boxHeight, ParseAspect(options.FrameAspectRatio), sourceAspect), options);
      }
    } else if (input.VideoWidth > 0 && input.VideoHeight > 0) {
      const int32_t maxWidth = choices.MaxFrameWidth.value_or(0), maxHeight = choices.MaxFrameHeight.value_or(0);
      if (ResamplesToSquarePixels(options.VideoCodec)) {
        const TPictureLayout layout =
            SquarePixelLayout(input.VideoWidth, input.VideoHeight, input.VideoDisplayAspect, maxWidth, maxHeight);
        // Square pixels at the source's own size stay exactly as they are.
        if (layout.Width != input.VideoWidth || layout.Height != input.VideoHeight) ApplyLayout(layout, options);
      } else if (maxWidth > 0 && maxHeight > 0 && (input.VideoWidth > maxWidth || input.VideoHeight > maxHeight)) {
        // Formats whose pixels keep their shape (a DVD's, an archive's)
        // shrink both sides alike; the engine keeps the display shape.
        const double scale = std::min(static_cast<double>(maxWidth) / input.VideoWidth,
                                      static_cast<double>(maxHeight) / input.VideoHeight);
        const TPictureLayout layout = SquarePixelLayout(static_cast<int32_t>(input.VideoWidth * scale),
                                                        static_cast<int32_t>(input.VideoHeight * scale), -1, 0, 0);
        options.FrameSize = std::to_string(layout.Width) + "x" + std::to_string(layout.Height);
      }
    }
    // A "b" or a "vb" line both count as a video bit rate.
    const bool videoBitrateLine = NamesOptionLine(extraOptions, "b") || NamesOptionLine(extraOptions, "vb");
    std::optional<std::string> qualityLines;
    if (profile && hasQuality && !choices.VideoBitrateBps && !videoBitrateLine)
      qualityLines = VideoQualityLines(*profile, level);
    // In bit-rate mode the encoders that spread a budget well only when they
    // have seen the whole video first (x264, libvpx-vp9) get two passes.
    // x265 and SVT-AV1 take their passes through their own parameter lists
    // in this library generation, so they keep one.
    if (profile && IsTodayVideoProfile(*profile) && (choices.VideoBitrateBps || videoBitrateLine))
      options.TwoPass = options.VideoCodec == "libx264" || options.VideoCodec == "libvpx-vp9";
    // A chosen bit rate wins, then the quality lines. An original row with no rate of its own gets
    // 1500000 bit/s, while today's profiles without a quality keep -1.
    if (choices.VideoBitrateBps)
      options.VideoBitrate = *choices.VideoBitrateBps;
    else if (qualityLines)
      videoQualityLines = *qualityLines;
    else if (options.VideoBitrate == -1 && !(profile && IsTodayVideoProfile(*profile)))
      options.VideoBitrate = 1500000;
  }

  // Without a metadata map the output would carry none of the source's tags.
  options.ExtOptions = kKeepTagsOption;
  if (!qualityLine.empty()) options.ExtOptions += "\n" + qualityLine;
  // Before the user's lines, which may name another pixel format.
  if (profile && !options.DisableVideo) {
    if (const std::string target = VideoTargetOptionLines(*profile, extraOptions); !target.empty())
      options.ExtOptions += "\n" + target;
    if (!videoQualityLines.empty()) options.ExtOptions += "\n" + videoQualityLines;
    if (const std::string lines = LinesNotNamedBy(profile->EncoderOptions, extraOptions); !lines.empty())
      options.ExtOptions += "\n" + lines;
  }
  if (!extraOptions.empty()) options.ExtOptions += "\n" + extraOptions;
  // Record fields also follow the user's lines, not only the option text.
  LetOptionLinesOverrideRecord(extraOptions, options);
  return options;
}

int ProgressPercent(int64_t currentMs, int64_t totalMs) {
  if (totalMs <= 0 || currentMs <= 0) return 0;
  if (currentMs >= totalMs) return 100;
  // The 128-bit product keeps currentMs * 100 from overflowing; for example, 1500 of 6000 ms gives
  // 25. The result always stays in 0..100.
  return static_cast<int>(static_cast<__int128>(currentMs) * 100 / totalMs);
}

std::string OutputTarget(const TRunSettings &settings, const TRunFile &file) {
  // In the same folder the input path itself is the base; the new extension and label are put on
  // it later.
  if (settings.SameFolder) return file.InputPath;
  fs::path folder(settings.OutputFolder);
  if (!file.RelativeFolder.empty()) folder /= file.RelativeFolder;
  return (folder / fs::path(file.InputPath).filename()).string();
}

// Recognizes names that this code builds for the format, in both forms, plain and numbered.
bool IsResultName(const std::string &path, const std::string &formatText) {
  const std::string extension = ExtensionFromFormat(formatText);
  const std::string label = LabelFromFormat(formatText);
  if (extension.empty() || label.empty() || path.size() < extension.size() ||
      path.compare(path.size() - extension.size(), extension.size(), extension) != 0)
    return false;
  const std::string stem = path.substr(0, path.size() - extension.size());
  const std::string plain = " (" + label + ")";
  // The stem must be longer than " (label)", so a name with nothing in front of the label is
  // rejected.
  if (stem.size() > plain.size() && stem.compare(stem.size() - plain.size(), plain.size(), plain) == 0) return true;
  // " (<label> [<digits>])"
  const std::string counted = " (" + label + " [";
  // At least " (label [", one digit and "])". For example, "song (MP3 MPEG Layer-3 [12]).mp3" has
  // the digits "12".
  if (stem.size() < counted.size() + 3 || stem.compare(stem.size() - 2, 2, "])") != 0) return false;
  const size_t open = stem.rfind(counted);
  // The part before the label must not be empty.
  if (open == std::string::npos || open == 0) return false;
  const size_t digitsStart = open + counted.size(), digitsEnd = stem.size() - 2;
  if (digitsEnd <= digitsStart) return false;
  for (size_t i = digitsStart; i < digitsEnd; ++i)
    if (stem[i] < '0' || stem[i] > '9') return false;
  return true;
}

// Names are handed out in file order against names already claimed in this call, ignoring the
// disk, so each file gets the name a fresh run would give it. A result counts as up to date only
// when it is a regular file that is strictly newer than its source; equal times or a failed time
// read count as not up to date.
void FindUpToDateResults(const TRunSettings &settings, std::vector<TRunFile> &files) {
  const std::string extension = ExtensionFromFormat(settings.FormatText);
  const std::string label = LabelFromFormat(settings.FormatText);
  std::set<std::string> claimed;
  const auto taken = [&claimed](const std::string &name) { return claimed.count(ClaimKey(name)) > 0; };
  for (TRunFile &file : files) {
    const std::string target = OutputTarget(settings, file);
    file.ResultCounter = FirstFreeCounter(target, extension, label, taken);
    file.ResultPath = OutputNameCandidate(target, extension, label, file.ResultCounter);
    claimed.insert(ClaimKey(file.ResultPath));
    std::error_code error;
    const fs::file_time_type result = fs::last_write_time(file.ResultPath, error);
    if (error || !fs::is_regular_file(file.ResultPath, error)) {
      file.UpToDate = false;
      continue;
    }
    const fs::file_time_type source = fs::last_write_time(file.InputPath, error);
    // If the source's time cannot be read, the result is not up to date.
    file.UpToDate = !error && result > source;
  }
}

int UpToDateCount(const std::vector<TRunFile> &files) {
  return static_cast<int>(std::count_if(files.begin(), files.end(), [](const TRunFile &f) { return f.UpToDate; }));
}

// A bare path has no ResultPath, so a free name is always searched.
TPlannedOutput PlanOutput(const TRunSettings &settings, const std::string &inputPath,
                          const TInputStreamValues &input, std::set<std::string> &claimed,
                          const TFileExists &exists) {
  TRunFile file;
  file.InputPath = inputPath;
  return PlanOutput(settings, file, input, claimed, exists);
}

TPlannedOutput PlanOutput(const TRunSettings &settings, const TRunFile &file, const TInputStreamValues &input,
                          std::set<std::string> &claimed, const TFileExists &exists) {
  TPlannedOutput plan;
  const std::string target = OutputTarget(settings, file);
  // The folder is created before naming; on failure the plan carries only the error text.
  if (!settings.SameFolder && !CreateOutputFolder(fs::path(target).parent_path().string(), plan.ErrorText))
    return plan;
  const std::string extension = ExtensionFromFormat(settings.FormatText);
  const std::string label = LabelFromFormat(settings.FormatText);
  long counter = 0;
  // The counter found by FindUpToDateResults is reused, so an older result is replaced under its
  // own name, and the component is told whether that file exists.
  if (settings.SkipUpToDate && !file.ResultPath.empty() && file.ResultCounter >= 0) {
    counter = file.ResultCounter;
    plan.ReplacesOlderResult = exists(file.ResultPath);
  } else {
    // Otherwise a name is free only if it is neither claimed in this run nor on disk.
    const auto taken = [&](const std::string &name) { return claimed.count(ClaimKey(name)) > 0 || exists(name); };
    counter = FirstFreeCounter(target, extension, label, taken);
  }
  plan.OutputPath = OutputNameCandidate(target, extension, label, counter);
  // The component can ask for further names: attempt 0 gives OutputPath and attempt 1 the next
  // counter. Captures are by value, so the rule outlives this call.
  plan.NameRule = [target, extension, label, counter](int attempt) {
    return OutputNameCandidate(target, extension, label, counter + attempt);
  };
  // Claimed before the next input is planned.
  claimed.insert(ClaimKey(plan.OutputPath));
  plan.Options =
      BuildOutputOptions(settings.FormatText, file.InputPath, settings.Choices, input, settings.ExtraOutputOptions);
  return plan;
}

bool AddRunInput(TCustomFFmpegVCL &component, TRunFile &file, const TInputOptions &inputOptions) {
  // A copy, because FileName must be set per input while the shared template stays unchanged.
  TInputOptions options = inputOptions;
  options.FileName = file.InputPath;
  file.ErrorText.clear();
  file.TaskIndex = component.AddInput(file.InputPath, &options);
  if (file.TaskIndex >= 0) return true;
  file.ErrorText = component.LastErrorText();
  // A generic message is used when the component gives no text.
  if (file.ErrorText.empty()) file.ErrorText = "Cannot open '" + file.InputPath + "'";
  return false;
}

std::vector<TRunFile> AddRunInputs(TCustomFFmpegVCL &component, const std::vector<std::string> &inputPaths,
                                   const TInputOptions &inputOptions) {
  // Failed inputs stay in the list with a negative TaskIndex and their error, so the list lines up
  // with `inputPaths`.
  std::vector<TRunFile> files;
  files.reserve(inputPaths.size());
  for (const std::string &path : inputPaths) {
    TRunFile file;
    file.InputPath = path;
    AddRunInput(component, file, inputOptions);
    files.push_back(std::move(file));
  }
  return files;
}

int SetUpRunOutputs(TCustomFFmpegVCL &component, std::vector<TRunFile> &files, const TRunSettings &settings) {
  // The up-to-date search runs only when some file still lacks a result path.
  if (settings.SkipUpToDate &&
      std::any_of(files.begin(), files.end(), [](const TRunFile &file) { return file.ResultPath.empty(); }))
    FindUpToDateResults(settings, files);
  // The tasks behind a deleted one move up; their files follow.
  const auto dropTask = [&](TRunFile &file) {
    // Every later index moves down by one, matching the component's renumbering; the dropped file
    // gets -1.
    const int deleted = file.TaskIndex;
    component.DeleteTask(deleted);
    for (TRunFile &other : files)
      if (other.TaskIndex > deleted) --other.TaskIndex;
    file.TaskIndex = -1;
  };
  std::set<std::string> claimed;
  int ready = 0;
  for (TRunFile &file : files) {
    // Files that could not be opened have no task.
    if (file.TaskIndex < 0) continue;
    if (settings.SkipUpToDate && file.UpToDate) {
      // An up-to-date file reports its existing result and loses its task.
      file.OutputPath = file.ResultPath;
      dropTask(file);
      continue;
    }
    const TInputStreamValues input = ReadInputStreamValues(component.TaskProbe(file.TaskIndex));
    TPlannedOutput plan = PlanOutput(settings, file, input, claimed);
    file.OutputPath = plan.OutputPath;
    // Live pictures only when video is kept and the input has a known picture width.
    if (settings.LivePictureIntervalMs > 0 && !plan.Options.DisableVideo && input.VideoWidth > 0) {
      plan.Options.CustomHook = true;
      plan.Options.CustomHookInterval = settings.LivePictureIntervalMs;
    }
    if (plan.Ok() && component.SetOutput(file.TaskIndex, plan.OutputPath, &plan.Options, plan.NameRule,
                                         plan.ReplacesOlderResult)) {
      ++ready;
      continue;
    }
    // The error comes from planning when the plan failed, otherwise from the component.
    if (plan.Ok()) {
      file.ErrorText = component.LastErrorText();
      if (file.ErrorText.empty()) file.ErrorText = "Cannot set up the output '" + plan.OutputPath + "'";
    } else {
      file.ErrorText = plan.ErrorText;
    }
    dropTask(file);
  }
  // The probe is closed only after every file has been planned.
  component.Probe.CloseFile();
  return ready;
}

// Uses the indexes as renumbered by SetUpRunOutputs; a negative or unknown task gives -1.
int FileOfTask(const std::vector<TRunFile> &files, int taskIndex) {
  if (taskIndex < 0) return -1;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].TaskIndex == taskIndex) return static_cast<int>(i);
  return -1;
}

}  // namespace kelvaro
