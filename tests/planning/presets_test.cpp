// Presets survive the settings file as saved, and a value that would set a
// choice the options dialog refuses is not taken.
#include "planning/presets.h"

#include <gtest/gtest.h>

namespace kelvaro {
namespace {

// Compares the thirteen choices the round-trip test sets, field by field; a field added to
// TDialogChoices is only checked here once it is added to this list.
bool SameChoices(const TDialogChoices &a, const TDialogChoices &b) {
  return a.AudioChannelIndex == b.AudioChannelIndex && a.AudioSampleRateIndex == b.AudioSampleRateIndex &&
         a.VideoAspectRatioIndex == b.VideoAspectRatioIndex && a.VideoFrameRateIndex == b.VideoFrameRateIndex &&
         a.VideoBitRateText == b.VideoBitRateText && a.AudioBitRateText == b.AudioBitRateText &&
         a.VideoBitRateSame == b.VideoBitRateSame && a.AudioBitRateSame == b.AudioBitRateSame &&
         a.ResolutionWidthText == b.ResolutionWidthText && a.ResolutionHeightText == b.ResolutionHeightText &&
         a.ResolutionSame == b.ResolutionSame && a.QualityIndex == b.QualityIndex &&
         a.LargestPictureIndex == b.LargestPictureIndex;
}

TEST(Presets, RoundTripThroughTheSettingsValue) {
  // The first preset keeps every choice at its default and the second changes each one, so the
  // loop shows that both default and changed values survive the trip.
  TPreset defaults{"defaults", "MP3 MPEG Layer-3 (*.mp3)", {}};
  TPreset changed{"phone clips", "AVI Video (*.avi)", {}};
  changed.Choices.AudioChannelIndex = 1;
  changed.Choices.AudioSampleRateIndex = 4;
  changed.Choices.VideoAspectRatioIndex = 2;
  changed.Choices.VideoFrameRateIndex = 3;
  changed.Choices.VideoBitRateText = "768";
  changed.Choices.VideoBitRateSame = false;
  changed.Choices.AudioBitRateText = "96";  // kept while its default box is checked
  changed.Choices.ResolutionWidthText = "640";
  changed.Choices.ResolutionHeightText = "480";
  changed.Choices.ResolutionSame = false;
  changed.Choices.QualityIndex = 3;  // Small
  changed.Choices.LargestPictureIndex = 2;
  for (const TPreset &preset : {defaults, changed}) {
    SCOPED_TRACE(preset.Name);
    // The name travels beside the value rather than inside it: PresetValue gives the text that is
    // saved, and PresetFromValue gets the name back as a separate argument.
    const std::optional<TPreset> read = PresetFromValue(preset.Name, PresetValue(preset));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Name, preset.Name);
    EXPECT_EQ(read->FormatText, preset.FormatText);
    EXPECT_TRUE(SameChoices(read->Choices, preset.Choices));
  }
  // A preset saved before the quality and the ceiling existed reads with both at their defaults.
  std::string old = PresetValue(changed);
  // Cutting at the first tab before "quality=" drops that field and every field after it, so both
  // choices disappear only if PresetValue writes them last, quality first.
  old = old.substr(0, old.find("\tquality="));
  const std::optional<TPreset> read = PresetFromValue("old", old);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Choices.QualityIndex, 0);
  EXPECT_EQ(read->Choices.LargestPictureIndex, 0);
}

TEST(Presets, RefusesWhatTheDialogWouldRefuse) {
  // The cases append one bad field after this valid text, so that field alone decides the refusal.
  // "channels=7" comes after the channels field the text already holds, which shows that a later
  // copy of a key is checked too.
  const std::string good = PresetValue({"p", "AVI Video (*.avi)", {}});
  struct Case {
    const char *what;
    const char *name;
    std::string value;
  };
  const Case cases[] = {
      {"no name", "", good},
      {"unknown format", "p", "format=Betamax (*.bm)"},
      {"no format", "p", "channels=1"},
      {"index out of range", "p", good + "\tchannels=7"},
      {"index not a number", "p", good + "\tfps=x"},
      {"flag not 0 or 1", "p", good + "\tsize_default=yes"},
      {"a field without a value", "p", good + "\tbroken"},
      {"bit rate the dialog refuses", "p", good + "\tvbitrate=abc\tvbitrate_default=0"},
  };
  // Each case must give no preset at all, not a preset with the bad field left out; the case's
  // description is printed when one is accepted.
  for (const Case &c : cases) EXPECT_FALSE(PresetFromValue(c.name, c.value)) << c.what;
  // Fields a later version adds are skipped.
  EXPECT_TRUE(PresetFromValue("p", good + "\tcolour_boost=on"));
}

}  // namespace
}  // namespace kelvaro
