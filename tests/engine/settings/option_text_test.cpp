// Option text splitting and the value kinds of the option table.
#include <string>

#include "tests/engine/settings/option_fixture.h"

namespace kelvaro::testing {
namespace {

// label names the generated test case. The other fields are the text to apply and the title,
// author, comment and video-disable values it must leave.
struct TextCase {
  const char *label;
  std::string text;
  std::string title, author, comment;
  int videoDisable;
};

class OptionText : public OptionTest, public ::testing::WithParamInterface<TextCase> {};

// A line is split at its first '=' only, and CR, LF and CRLF all end a line.
TEST_P(OptionText, SplitsLinesAtTheFirstEquals) {
  const TextCase &c = GetParam();
  engine.ApplyOptionText(c.text);
  EXPECT_EQ(engine.Settings.Title, c.title);
  EXPECT_EQ(engine.Settings.Author, c.author);
  EXPECT_EQ(engine.Settings.Comment, c.comment);
  EXPECT_EQ(engine.Settings.VideoDisable, c.videoDisable);
}

// A name with a blank in front, such as " author", does not match any option and is passed over
// without an exception. A line with an empty name is skipped the same way.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionText,
    ::testing::Values(
        TextCase{"lf", "title=a\nauthor=b\ncomment=c", "a", "b", "c", 0},
        TextCase{"cr", "title=a\rauthor=b\rcomment=c", "a", "b", "c", 0},
        TextCase{"crlf", "title=a\r\nauthor=b\r\ncomment=c", "a", "b", "c", 0},
        TextCase{"mixed_and_blank_lines", "title=a\r\n\r\n\nauthor=b\r\rcomment=c\n", "a", "b", "c", 0},
        TextCase{"equals_in_value", "title=x=y=z", "x=y=z", "", "", 0},
        TextCase{"no_equals_is_a_flag", "vn\ntitle=t", "t", "", "", 1},
        TextCase{"whole_text_trimmed", " \t\r\n title=a \t\r\n", "a", "", "", 0},
        // Only the text as a whole is trimmed: a blank inside a line stays
        // part of the name or value.
        TextCase{"lines_not_trimmed", "title= a \nauthor=b", " a ", "b", "", 0},
        TextCase{"blank_before_name_is_unknown", "title=a\n author=b", "a", "", "", 0},
        TextCase{"empty_name_ignored", "=5\ntitle=a", "a", "", "", 0},
        TextCase{"empty_text", "", "", "", "", 0},
        TextCase{"only_blanks", " \r\n\t ", "", "", "", 0}),
    [](const ::testing::TestParamInfo<TextCase> &caseInfo) { return std::string(caseInfo.param.label); });

// Lines are applied one by one, so the title is already set when croptop=3 fails, and author is
// never reached.
TEST_F(OptionTest, FailingLineStopsTheRestButKeepsEarlierLines) {
  EXPECT_EQ(FailureOf("title=a\ncroptop=3\nauthor=b"), "Top crop size must be a multiple of 2");
  EXPECT_EQ(engine.Settings.Title, "a");
  EXPECT_EQ(engine.Settings.Author, "");
}

TEST_F(OptionTest, HostileTextNeverCrashes) {
  std::string binary;
  // All 256 byte values, the NUL byte included.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  // std::string(ptr, 4) keeps an embedded NUL that a plain literal would end at.
  const std::string texts[] = {
      std::string(100000, 'x'),
      "title=" + std::string(100000, 'y'),
      std::string(100000, '\n'),
      std::string(100000, '='),
      binary,
      binary + "=" + binary,
      "\xff\xfe=\xc3\x28\n\xed\xa0\x80=1",
      std::string("b\0=1", 4) + "\nmap=" + std::string("1\0:2", 4),
      "map=\xff\xff\nmap_meta_data=\x01\nitsscale=\x02:\x03\naspect=\x80:\x81\nintra_matrix=,,,",
      "s=" + std::string(5000, '9') + "x" + std::string(5000, '9'),
      "r=" + std::string(5000, '9') + "/0",
      "vbsf=" + std::string(5000, 'z'),
      "t=" + std::string(5000, '9'),
      "target=" + binary,
      "vhook=\x01\x02|\xff\nvhook=" + std::string(5000, 'a') + "\nvhook=|",
  };
  // Every text is applied to the same engine, so whatever one text leaves behind is where the next
  // one starts.
  for (const std::string &text : texts) {
    try {
      engine.ApplyOptionText(text);
    } catch (const FFMpegException &) {
      // A refusal is fine; only a crash or another exception is not.
    }
  }
  // Reaching here with only refusals thrown is the pass.
  SUCCEED();
}

// ---- Value kinds --------------------------------------------------------------

struct IntCase {
  std::string value;
  bool valid;
  int32_t expected;
};

class IntegerValues : public OptionTest, public ::testing::WithParamInterface<IntCase> {};

// vol is an integer option; after a refusal AudioVolume keeps its default of 256.
TEST_P(IntegerValues, ParseOrFailWithTheIntegerMessage) {
  const IntCase &c = GetParam();
  if (c.valid) {
    engine.SetOption("vol", c.value);
    EXPECT_EQ(engine.Settings.AudioVolume, c.expected) << c.value;
  } else {
    try {
      engine.SetOption("vol", c.value);
      ADD_FAILURE() << "accepted '" << c.value << "'";
    } catch (const FFMpegException &error) {
      EXPECT_EQ(std::string(error.what()), "'" + c.value + "' is not a valid integer value");
    }
    EXPECT_EQ(engine.Settings.AudioVolume, 256);
  }
}

// Leading blanks are allowed and trailing ones are not. $, x, X and 0x mean hexadecimal, but a
// leading 0 stays decimal, so 010 is 10. Hexadecimal up to 32 bits wraps, so $FFFFFFFF is -1,
// whereas decimal past the int32 range and $100000000 are refused.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerValues,
                         ::testing::Values(IntCase{"12", true, 12}, IntCase{"  12", true, 12},
                                           IntCase{"-7", true, -7}, IntCase{"+7", true, 7},
                                           IntCase{"$1F", true, 31}, IntCase{"x1f", true, 31},
                                           IntCase{"X1F", true, 31}, IntCase{"0x10", true, 16},
                                           IntCase{"0X10", true, 16}, IntCase{"-$10", true, -16},
                                           IntCase{"010", true, 10}, IntCase{"2147483647", true, 2147483647},
                                           IntCase{"-2147483648", true, INT32_MIN},
                                           IntCase{"$FFFFFFFF", true, -1}, IntCase{"", false, 0},
                                           IntCase{" ", false, 0}, IntCase{"12 ", false, 0},
                                           IntCase{"1.5", false, 0}, IntCase{"abc", false, 0},
                                           IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0},
                                           IntCase{"$100000000", false, 0}, IntCase{"0x", false, 0},
                                           IntCase{"$", false, 0}, IntCase{"1e3", false, 0},
                                           IntCase{"--1", false, 0}, IntCase{"0x1G", false, 0}));

// fs holds 64 bits, so INT64_MAX is accepted and one more is refused.
TEST_F(OptionTest, Int64ValuesCoverTheFullRange) {
  engine.SetOption("fs", "9223372036854775807");
  EXPECT_EQ(engine.Settings.LimitFileSize, INT64_MAX);
  engine.SetOption("fs", "$10");
  EXPECT_EQ(engine.Settings.LimitFileSize, 16);
  EXPECT_EQ(FailureOf("fs=9223372036854775808"), "'9223372036854775808' is not a valid integer value");
}

struct FloatCase {
  std::string value;
  bool valid;
  float expected;
};

class FloatValues : public OptionTest, public ::testing::WithParamInterface<FloatCase> {};

// After a refusal AudioDriftThreshold keeps its default of 0.1.
TEST_P(FloatValues, ParseOrFailWithTheFloatMessage) {
  const FloatCase &c = GetParam();
  if (c.valid) {
    engine.SetOption("adrift_threshold", c.value);
    EXPECT_FLOAT_EQ(engine.Settings.AudioDriftThreshold, c.expected) << c.value;
  } else {
    try {
      engine.SetOption("adrift_threshold", c.value);
      ADD_FAILURE() << "accepted '" << c.value << "'";
    } catch (const FFMpegException &error) {
      EXPECT_EQ(std::string(error.what()), "'" + c.value + "' is not a valid floating point value");
    }
    EXPECT_FLOAT_EQ(engine.Settings.AudioDriftThreshold, 0.1f);
  }
}

// Unlike integers, blanks are allowed on both sides. A comma decimal, nan, inf, hexadecimal
// floats, a bare exponent and 1e40, which is beyond float range, are all refused.
INSTANTIATE_TEST_SUITE_P(Cases, FloatValues,
                         ::testing::Values(FloatCase{"0.25", true, 0.25f}, FloatCase{"1e-2", true, 0.01f},
                                           FloatCase{"-3.5", true, -3.5f}, FloatCase{" 2.5 ", true, 2.5f},
                                           FloatCase{"5", true, 5.0f}, FloatCase{".5", true, 0.5f},
                                           FloatCase{"5.", true, 5.0f}, FloatCase{"+2E+1", true, 20.0f},
                                           FloatCase{"", false, 0}, FloatCase{"1,5", false, 0},
                                           FloatCase{"abc", false, 0}, FloatCase{"nan", false, 0},
                                           FloatCase{"inf", false, 0}, FloatCase{"1e", false, 0},
                                           FloatCase{"0x1p3", false, 0}, FloatCase{"1e40", false, 0},
                                           FloatCase{".", false, 0}, FloatCase{"1.5.2", false, 0}));

TEST_F(OptionTest, FlagsIgnoreTheValueAndTextIsStoredAsGiven) {
  // A flag is set to 1 whatever value follows, even 0 or no. Text is stored as given, including
  // the later '=' and the trailing blank, and an empty alang stays empty.
  engine.ApplyOptionText("vn=0\nan\nsn=whatever\ncopyts=no\npasslogfile=a=b \nalang=");
  EXPECT_EQ(engine.Settings.VideoDisable, 1);
  EXPECT_EQ(engine.Settings.AudioDisable, 1);
  EXPECT_EQ(engine.Settings.SubtitleDisable, 1);
  EXPECT_EQ(engine.Settings.CopyTs, 1);
  EXPECT_EQ(engine.Settings.PassLogFileName, "a=b ");
  EXPECT_EQ(engine.Settings.AudioLanguage, "");
}

}  // namespace
}  // namespace kelvaro::testing
