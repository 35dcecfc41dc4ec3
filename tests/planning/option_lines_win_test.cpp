// The record is applied after the user's option lines; a line naming one
// of its fields must not be undone by the profile.
#include <gtest/gtest.h>

#include "converter/record_fields.h"
#include "planning/profiles.h"
#include "planning/run_planning.h"

namespace kelvaro {
namespace {

TOutputOptions Planned(const std::string &optionLines) {
  const TOutputProfile *ac3 = FindProfileByAlias("ac3");
  TInputStreamValues input;
  input.AudioChannels = 2;
  input.AudioSampleRate = 44100;
  input.AudioBitrate = 128000;
  return BuildOutputOptions(ac3->DisplayText, "in.ogg", {}, input, optionLines);
}

TEST(OptionOverrides, NamedFieldsAreLeftToTheLinesOthersKeepTheProfile) {
  const TOutputOptions plain = Planned("");
  ASSERT_EQ(plain.AudioSampleRate, 48000);
  ASSERT_EQ(plain.AudioBitrate, 192000);
  ASSERT_EQ(plain.AudioSync, 0);

  const TOutputOptions o = Planned("ar=44100\r\nab=96k\nasync=1\ralang=ger\nt=30\nvol=512");
  EXPECT_EQ(o.AudioSampleRate, -1);
  EXPECT_EQ(o.AudioBitrate, -1);
  // Fields the record applies in any case carry the line's value.
  EXPECT_EQ(o.AudioSync, 1);
  EXPECT_EQ(o.AudioLanguage, "ger");
  EXPECT_EQ(o.AudioVolume, -1);
  // Not named: as the profile and the input give them.
  EXPECT_EQ(o.AudioCodec, "ac3");
  EXPECT_EQ(o.AudioChannels, 2);
  // The lines themselves still reach the engine, after the tag copy.
  EXPECT_EQ(o.ExtOptions, std::string(kKeepTagsOption) + "\nar=44100\r\nab=96k\nasync=1\ralang=ger\nt=30\nvol=512");
}

TEST(OptionOverrides, ValuesTheEngineWillRefuseLeaveTheFieldAlone) {
  TOutputOptions options;
  options.AudioSync = 0;
  options.VideoSync = -1;
  LetOptionLinesOverrideRecord("async=fast\nvsync=\nar", options);
  EXPECT_EQ(options.AudioSync, 0);
  EXPECT_EQ(options.VideoSync, -1);
  EXPECT_EQ(options.AudioSampleRate, -1);
}

}  // namespace
}  // namespace kelvaro
