// The engine's ID3v2.3 tag, frame by frame.
#include "engine/tags/id3v2_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvaro {
namespace {

// One parsed frame: its four-character id and its body without the 10-byte frame header.
struct Frame {
  std::string id;
  std::vector<uint8_t> body;
};

// The frames of a version 2.3 tag (sizes not syncsafe, no flags used).
std::vector<Frame> FramesOf(const std::vector<uint8_t> &tag) {
  std::vector<Frame> frames;
  EXPECT_GE(tag.size(), 10u);
  EXPECT_EQ(std::string(tag.begin(), tag.begin() + 3), "ID3");
  EXPECT_EQ(tag[3], 3);
  // The tag size is syncsafe, 7 bits from each of bytes 6 to 9, and counts everything after the
  // 10-byte header.
  const size_t size = (size_t{tag[6]} << 21) | (size_t{tag[7]} << 14) | (size_t{tag[8]} << 7) | tag[9];
  EXPECT_EQ(size, tag.size() - 10);
  // Frames are read until fewer than 10 bytes remain; this relies on the tag having no padding, so
  // the last frame ends at the tag's end.
  for (size_t at = 10; at + 10 <= tag.size();) {
    Frame frame;
    frame.id.assign(tag.begin() + static_cast<long>(at), tag.begin() + static_cast<long>(at + 4));
    // In 2.3 a frame size is a plain 32-bit big-endian number; frame header bytes 8 and 9 are
    // flags and are skipped.
    const size_t length = (size_t{tag[at + 4]} << 24) | (size_t{tag[at + 5]} << 16) | (size_t{tag[at + 6]} << 8) |
                          tag[at + 7];
    frame.body.assign(tag.begin() + static_cast<long>(at + 10), tag.begin() + static_cast<long>(at + 10 + length));
    frames.push_back(std::move(frame));
    at += 10 + length;
  }
  return frames;
}

// Expected body of a text frame: encoding byte 0 for Latin-1, then the text with no terminator.
std::vector<uint8_t> Latin1Text(const std::string &text) {
  std::vector<uint8_t> body{0};
  body.insert(body.end(), text.begin(), text.end());
  return body;
}

// COMM and USLT: Latin-1, language "eng", an empty description.
std::vector<uint8_t> LanguageText(const std::string &text) {
  std::vector<uint8_t> body{0, 'e', 'n', 'g', 0};
  body.insert(body.end(), text.begin(), text.end());
  return body;
}

// Expected APIC body: Latin-1 encoding byte, the MIME type with a zero terminator, the picture
// type byte, the description with a zero terminator, then the image bytes.
std::vector<uint8_t> PictureBody(const std::string &mime, uint8_t type, const std::string &description,
                                 const std::vector<uint8_t> &data) {
  std::vector<uint8_t> body{0};
  body.insert(body.end(), mime.begin(), mime.end());
  body.push_back(0);
  body.push_back(type);
  body.insert(body.end(), description.begin(), description.end());
  body.push_back(0);
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

TEST(Id3v23Tag, TextFramesCommentsLyricsAndPicturesInPlayersOwnFrames) {
  TMusicTags tags;
  tags.Fields = {{"title", "Intro"},   {"artist", "The Band"}, {"album", "Live"},         {"album_artist", "Various"},
                 {"track", "3"},       {"tracktotal", "12"},   {"disc", "1"},             {"disctotal", "2"},
                 {"date", "2004-05-06"}, {"genre", "Rock"},    {"composer", "A. Writer"}, {"comment", "Recorded live"},
                 {"lyrics", "La la la"}};
  tags.Others = {{"copyright", "(c) 2004"}, {"TBPM", "120"}, {"MOOD", "calm"}};
  TCoverPicture front;
  front.Data = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  front.MimeType = "image/jpeg";
  TCoverPicture back;
  back.Data = {0x89, 'P', 'N', 'G'};
  back.MimeType = "image/png";
  back.PictureType = 4;
  back.Description = "Back";

  const std::vector<Frame> frames = FramesOf(BuildId3v23Tag(tags, {front, back}));
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> expected = {
      {"TIT2", Latin1Text("Intro")},
      {"TPE1", Latin1Text("The Band")},
      {"TALB", Latin1Text("Live")},
      {"TPE2", Latin1Text("Various")},
      {"TRCK", Latin1Text("3/12")},
      {"TPOS", Latin1Text("1/2")},
      {"TYER", Latin1Text("2004")},
      {"TDAT", Latin1Text("0605")},
      {"TCON", Latin1Text("Rock")},
      {"TCOM", Latin1Text("A. Writer")},
      {"COMM", LanguageText("Recorded live")},
      {"USLT", LanguageText("La la la")},
      {"TCOP", Latin1Text("(c) 2004")},
      {"TBPM", Latin1Text("120")},
      {"TXXX", Latin1Text(std::string("MOOD") + '\0' + "calm")},
      {"APIC", PictureBody("image/jpeg", 3, "", {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3})},
      {"APIC", PictureBody("image/png", 4, "Back", {0x89, 'P', 'N', 'G'})},
  };
  ASSERT_EQ(frames.size(), expected.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, expected[i].first) << i;
    EXPECT_EQ(frames[i].body, expected[i].second) << frames[i].id;
  }
}

TEST(Id3v23Tag, TextBeyondLatin1IsUtf16WithAByteOrderMark) {
  TMusicTags tags;
  // "Café" fits Latin-1, so it stays at encoding 0 with é as the single byte 0xE9. The artist
  // needs characters beyond Latin-1, so its frame switches to encoding 1 with the little-endian
  // byte order mark FF FE.
  tags.Fields = {{"title", "Café"}, {"artist", "音乐 \xF0\x9F\x8E\xB5"}};
  const std::vector<Frame> frames = FramesOf(BuildId3v23Tag(tags, {}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].body, (std::vector<uint8_t>{0, 'C', 'a', 'f', 0xE9}));
  // 音 U+97F3, 乐 U+4E50, space, U+1F3B5 as a surrogate pair.
  EXPECT_EQ(frames[1].body, (std::vector<uint8_t>{1, 0xFF, 0xFE, 0xF3, 0x97, 0x50, 0x4E, ' ', 0, 0x3C, 0xD8, 0xB5,
                                                  0xDF}));
}

TEST(Id3v23Tag, NothingToWriteGivesNoTagAndBrokenUtf8IsReplaced) {
  // No fields and no pictures give an empty vector, not a bare 10-byte header.
  EXPECT_TRUE(BuildId3v23Tag({}, {}).empty());
  // 0xC3 starts a two-byte sequence but 0x28 is no continuation byte, so 0xC3 alone becomes U+FFFD
  // and 0x28 is read again as '('.
  EXPECT_EQ(DecodeUtf8("a\xC3\x28z"), (std::u32string{U'a', 0xFFFD, U'(', U'z'}));
  // A valid three-byte sequence decodes to the single code point U+20AC.
  EXPECT_EQ(DecodeUtf8("\xE2\x82\xAC"), std::u32string{0x20AC});
}

}  // namespace
}  // namespace kelvaro
