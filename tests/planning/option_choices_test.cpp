/*
 * Tests how the options dialog becomes TOptionChoices. CheckDialogChoices validates the text boxes
 * in a fixed order and reports the first bad field with its message. OptionChoicesFromDialog maps
 * list indices, texts and "same" boxes to values. The parse helpers underneath read integers,
 * kbit/s rates, WxH sizes and "NNNNHz" items. Every case starts from a default TDialogChoices, in
 * which all "same" boxes are checked and every index is 0, and then applies one change.
 */
#include "planning/option_choices.h"

#include <gtest/gtest.h>

#include <functional>

namespace kelvaro {
namespace {

// These texts are compared exactly, so any change to the wording of the checks must be copied
// here.
constexpr const char *kResolutionMessage = "The width and height of the video must be integers";
constexpr const char *kVideoMessage = "The video bit rate must be an integer value";
constexpr const char *kAudioMessage = "The audio bit rate must be an integer value";

TEST(DialogChoices, OkChecksRunInOrderAndStopAtTheFirstFailure) {
  // change is applied to a default dialog. field and message are what the check must report, where
  // None and "" mean the dialog passes.
  struct Case {
    const char *name;
    std::function<void(TDialogChoices &)> change;
    TDialogField field;
    const char *message;
  };
  const Case cases[] = {
      {"start values", [](TDialogChoices &) {}, TDialogField::None, ""},
      {"texts are ignored while their boxes are checked",
       [](TDialogChoices &c) { c.ResolutionWidthText = c.VideoBitRateText = c.AudioBitRateText = "abc"; },
       TDialogField::None, ""},
      {"width not a number",
       [](TDialogChoices &c) {
         // Only the width is bad and the height is a valid integer, so the failure comes from the
         // width.
         c.ResolutionSame = false;
         c.ResolutionWidthText = "abc";
         c.ResolutionHeightText = "480";
       },
       TDialogField::ResolutionSame, kResolutionMessage},
      {"height empty",
       [](TDialogChoices &c) {
         // The height text is not set here, and the case expects the resolution check to fail on
         // it.
         c.ResolutionSame = false;
         c.ResolutionWidthText = "640";
       },
       TDialogField::ResolutionSame, kResolutionMessage},
      {"resolution is checked before the bit rates",
       [](TDialogChoices &c) {
         // The resolution texts and the video text are both bad, yet the resolution is reported,
         // because it is checked first.
         c.ResolutionSame = c.VideoBitRateSame = false;
         c.VideoBitRateText = "abc";
       },
       TDialogField::ResolutionSame, kResolutionMessage},
      {"video bit rate",
       [](TDialogChoices &c) {
         // Both bit rates are bad, and the video bit rate is reported because it is checked before
         // the audio bit rate.
         c.VideoBitRateSame = c.AudioBitRateSame = false;
         c.VideoBitRateText = "abc";
         c.AudioBitRateText = "abc";
       },
       TDialogField::VideoBitRate, kVideoMessage},
      {"audio bit rate with a fraction",
       [](TDialogChoices &c) {
         c.AudioBitRateSame = false;
         // A decimal point makes the text fail the integer parse.
         c.AudioBitRateText = "12.5";
       },
       TDialogField::AudioBitRate, kAudioMessage},
      {"zero and negative integers pass",
       [](TDialogChoices &c) {
         // The checks only test that each text is an integer; zero and negative values are not
         // range-checked.
         c.ResolutionSame = c.VideoBitRateSame = c.AudioBitRateSame = false;
         c.ResolutionWidthText = "0";
         c.ResolutionHeightText = "-480";
         c.VideoBitRateText = "0";
         c.AudioBitRateText = "-1";
       },
       TDialogField::None, ""},
      {"a bit rate whose bit/s overflow 32 bits is refused",
       [](TDialogChoices &c) {
         c.VideoBitRateSame = false;
         // 3000000 kbit/s × 1000 = 3000000000, which is above 2147483647, so the check fails
         // although the text is an integer.
         c.VideoBitRateText = "3000000";
       },
       TDialogField::VideoBitRate, kVideoMessage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TDialogChoices choices;
    c.change(choices);
    const TDialogCheck check = CheckDialogChoices(choices);
    EXPECT_EQ(check.Field, c.field);
    EXPECT_EQ(check.Message, c.message);
  }
}

TEST(DialogChoices, StartValuesFollowTheProfileEverywhere) {
  // A default dialog leaves every value unset (0, "" or false), so the profile's own values apply.
  const TOptionChoices choices = OptionChoicesFromDialog(TDialogChoices{});
  EXPECT_EQ(choices.AudioChannels, 0);
  EXPECT_EQ(choices.AudioSampleRateHz, 0);
  EXPECT_EQ(choices.FrameAspectRatio, "");
  EXPECT_EQ(choices.FrameRate, "");
  EXPECT_FALSE(choices.AudioBitrateBps);
  EXPECT_FALSE(choices.VideoBitrateBps);
  EXPECT_FALSE(choices.FrameWidth);
  EXPECT_FALSE(choices.FrameHeight);
}

TEST(DialogChoices, EachItemBecomesItsValue) {
  // Indices 1 and 2 give that many channels; index 0 gives 0, as the previous test shows.
  for (int i = 1; i < 3; ++i) {
    TDialogChoices dialog;
    dialog.AudioChannelIndex = i;
    EXPECT_EQ(OptionChoicesFromDialog(dialog).AudioChannels, i);
  }
  // Index 0 gives 0, meaning the profile's rate; the other indices give fixed rates.
  const int32_t rates[] = {0, 8000, 11025, 22050, 44100};
  for (int i = 0; i < 5; ++i) {
    TDialogChoices dialog;
    dialog.AudioSampleRateIndex = i;
    EXPECT_EQ(OptionChoicesFromDialog(dialog).AudioSampleRateHz, rates[i]) << i;
  }
  const char *aspects[] = {"", "4:3", "16:9", "37:20", "47:20"};
  const char *frameRates[] = {"", "10", "15", "25", "30"};
  for (int i = 0; i < 5; ++i) {
    TDialogChoices dialog;
    // Both lists are driven by the same index, and index 0 gives "" for each.
    dialog.VideoAspectRatioIndex = dialog.VideoFrameRateIndex = i;
    const TOptionChoices choices = OptionChoicesFromDialog(dialog);
    EXPECT_EQ(choices.FrameAspectRatio, aspects[i]) << i;
    EXPECT_EQ(choices.FrameRate, frameRates[i]) << i;
  }
}

TEST(DialogChoices, BitRatesAndSizeApplyOnlyWithTheirBoxClear) {
  TDialogChoices dialog;
  // The texts are valid but their boxes are still checked, so none of them may be applied.
  dialog.VideoBitRateText = "800";
  dialog.AudioBitRateText = "96";
  dialog.ResolutionWidthText = "640";
  dialog.ResolutionHeightText = "480";
  TOptionChoices choices = OptionChoicesFromDialog(dialog);
  EXPECT_FALSE(choices.VideoBitrateBps);
  EXPECT_FALSE(choices.AudioBitrateBps);
  EXPECT_FALSE(choices.FrameWidth);

  // Once the boxes are cleared the texts apply, with kbit/s scaled to bit/s: 800 → 800000 and 96 →
  // 96000.
  dialog.VideoBitRateSame = dialog.AudioBitRateSame = dialog.ResolutionSame = false;
  choices = OptionChoicesFromDialog(dialog);
  EXPECT_EQ(choices.VideoBitrateBps, 800000);
  EXPECT_EQ(choices.AudioBitrateBps, 96000);
  EXPECT_EQ(choices.FrameWidth, 640);
  EXPECT_EQ(choices.FrameHeight, 480);
}

TEST(ChoiceParsing, NumbersSizesAndSampleRateItems) {
  struct IntCase {
    const char *text;
    bool ok;
    int32_t value;
  };
  // An optional sign followed by digits only is accepted. 2147483648 overflows int32, and empty
  // text, letters, a leading space and a decimal point are refused.
  for (const IntCase &c : std::initializer_list<IntCase>{{"640", true, 640},
                                                         {"+7", true, 7},
                                                         {"-5", true, -5},
                                                         {"2147483647", true, 2147483647},
                                                         {"2147483648", false, 0},
                                                         {"", false, 0},
                                                         {"12a", false, 0},
                                                         {" 12", false, 0},
                                                         {"1.5", false, 0}}) {
    // value is compared only on success, so what the parser leaves in it after a failure is not
    // pinned.
    int32_t value = 0;
    EXPECT_EQ(ParseInt32(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }

  int32_t bps = 0;
  EXPECT_TRUE(ParseKbitsToBps("128", bps));
  EXPECT_EQ(bps, 128000);
  // 2147483 × 1000 = 2147483000 still fits in int32, while 2147484 × 1000 = 2147484000 does not.
  EXPECT_TRUE(ParseKbitsToBps("2147483", bps));
  EXPECT_EQ(bps, 2147483000);
  EXPECT_FALSE(ParseKbitsToBps("2147484", bps));

  struct SizeCase {
    const char *text;
    bool ok;
  };
  // A size needs both numbers joined by a lowercase x. A missing side, a zero width, another
  // separator or a letter in a number is refused.
  for (const SizeCase &c : std::initializer_list<SizeCase>{
           {"640x480", true}, {"x480", false}, {"640x", false}, {"0x480", false}, {"640*480", false}, {"640x48o", false}}) {
    int32_t width = 0, height = 0;
    EXPECT_EQ(ParseFrameSize(c.text, width, height), c.ok) << c.text;
  }
  int32_t width = 0, height = 0;
  ASSERT_TRUE(ParseFrameSize("1280x720", width, height));
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 720);

  // The number before Hz is taken as the rate, and "Hz" with no number falls back to 44100.
  EXPECT_EQ(SampleRateOfItem("8000Hz"), 8000);
  EXPECT_EQ(SampleRateOfItem("Hz"), 44100);
}

}  // namespace
}  // namespace kelvaro
