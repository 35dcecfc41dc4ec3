// Picture records as containers store them, and the WM/Picture edit of a
// real WMA file read back through the libraries.
#include "engine/tags/cover_pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

#include "tests/media/test_media.h"

namespace kelvaro {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;

// Inputs of length 0 to 6 cover both padding cases: one leftover byte gives "==" and two give "=".
// The last input has bytes above 0x7F and an embedded zero, built with an explicit length so the
// zero stays in the string.
TEST(CoverPictures, Base64AsTheOggCommentNeedsIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto &[plain, coded] : cases)
    EXPECT_EQ(Base64(std::vector<uint8_t>(plain.begin(), plain.end())), coded) << plain;
}

// The FLAC picture block is big-endian throughout: picture type, MIME length and text, description
// length and text, width, height, two further 32-bit fields, then data length and data.
TEST(CoverPictures, FlacPictureBlockLayout) {
  TCoverPicture picture;
  picture.Data = {1, 2, 3};
  picture.MimeType = "image/png";
  picture.Description = "Front";
  picture.Width = 640;
  picture.Height = 480;
  // Width 640 is 0x280, written as 0, 0, 2, 0x80, and height 480 is 0x1E0. The leading 3 is the
  // default picture type, since none is set. Colour depth and palette size stay zero.
  const std::vector<uint8_t> expected = {0, 0, 0, 3,  0, 0, 0, 9,   'i', 'm', 'a', 'g', 'e', '/', 'p', 'n', 'g',
                                         0, 0, 0, 5,  'F', 'r', 'o', 'n', 't', 0, 0, 2, 0x80, 0, 0, 1, 0xE0,
                                         0, 0, 0, 0,  0, 0, 0, 0,   0, 0, 0, 3, 1, 2, 3};
  EXPECT_EQ(FlacPictureBlock(picture), expected);
}

TEST(CoverPictures, TypesByTheLibrariesNamesAndFrontCoversFirst) {
  // Names match in any letter case and an unknown name gives -1; an unknown number gives "Other".
  EXPECT_EQ(PictureTypeOfName("Cover (front)"), 3);
  EXPECT_EQ(PictureTypeOfName("cover (BACK)"), 4);
  EXPECT_EQ(PictureTypeOfName("poster"), -1);
  EXPECT_STREQ(PictureTypeName(3), "Cover (front)");
  EXPECT_STREQ(PictureTypeName(99), "Other");
  std::vector<TCoverPicture> pictures(4);
  pictures[0].PictureType = 4;
  pictures[1].PictureType = 3;
  pictures[2].PictureType = 0;
  pictures[3].PictureType = 3;
  pictures[3].Description = "second front";
  // Front covers move to the top in their original order, so "second front" stays second; the rest
  // keep their order, back cover then type 0.
  const std::vector<TCoverPicture> ordered = FrontCoversFirst(pictures);
  EXPECT_EQ(ordered[0].PictureType, 3);
  EXPECT_EQ(ordered[1].Description, "second front");
  EXPECT_EQ(ordered[2].PictureType, 4);
  EXPECT_EQ(ordered[3].PictureType, 0);
}

// Reads the whole file into a byte vector through stream iterators.
std::vector<uint8_t> ReadBytes(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads count bytes starting at at as a little-endian number, the highest index being most
// significant: bytes 0x34, 0x12 give 0x1234.
uint64_t Little(const std::vector<uint8_t> &bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

// Counts matches of part, overlapping ones included, since each search resumes one byte past the
// last hit.
size_t Occurrences(const std::vector<uint8_t> &bytes, const std::vector<uint8_t> &part) {
  size_t count = 0;
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), part.begin(), part.end())) != bytes.end(); ++it)
    ++count;
  return count;
}

TEST(CoverPictures, WmPictureAddedToAWmaFileReadsBackAndTheSoundStays) {
  tm::EnsureLibraries();
  tm::TempDir dir;
  tm::ToneSpec spec;
  spec.codec = "wmav2";
  spec.seconds = 1.0;
  spec.tags = tm::DefaultTags();
  // A one-second WMA tone with the default tags; before keeps its decoded facts for comparison
  // after the edit.
  const fs::path file = tm::WriteTone(dir / "tone.wma", spec);
  const tm::MediaFacts before = tm::DecodeFile(file);

  const tm::Picture small = tm::MakePicture("mjpeg");
  TCoverPicture front;
  front.Data = small.bytes;
  front.MimeType = "image/jpeg";
  // Past the 64 KiB an Extended Content Description value can hold.
  TCoverPicture large;
  large.Data.assign(100000, 0x5A);
  large.MimeType = "image/png";
  // Type 4 is the back cover, as PictureTypeName's test above shows.
  large.PictureType = 4;
  std::string error;
  // The edit rewrites the file in place; on failure the error text is printed.
  ASSERT_TRUE(AddPicturesToFile(file.string(), TPictureFileEdit::Asf, {front, large}, error)) << error;

  const std::vector<uint8_t> bytes = ReadBytes(file);
  // The file properties object gives the new size.
  const std::vector<uint8_t> properties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11};
  const auto at = std::search(bytes.begin(), bytes.end(), properties.begin(), properties.end());
  ASSERT_NE(at, bytes.end());
  // The 8-byte little-endian value 40 bytes past the object's identifier must equal the file's new
  // length, so the edit updated the recorded size.
  EXPECT_EQ(Little(bytes, static_cast<size_t>(at - bytes.begin()) + 40, 8), bytes.size());
  // The data object starts where the header says it ends.
  const size_t headerEnd = static_cast<size_t>(Little(bytes, 16, 8));
  const std::vector<uint8_t> dataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11};
  EXPECT_TRUE(std::equal(dataObject.begin(), dataObject.end(), bytes.begin() + static_cast<long>(headerEnd)));
  // "WM/Pict" in UTF-16LE, as ASF stores attribute names; two hits mean one attribute per picture.
  const std::vector<uint8_t> name = {'W', 0, 'M', 0, '/', 0, 'P', 0, 'i', 0, 'c', 0, 't', 0};
  EXPECT_EQ(Occurrences(bytes, name), 2u);
  // The 100000-byte picture is written exactly once.
  EXPECT_EQ(Occurrences(bytes, large.Data), 1u);

  const tm::MediaFacts after = tm::DecodeFile(file);
  const std::vector<const tm::StreamFacts *> pictures = after.Pictures();
  // The libraries read WM/Picture values up to 64 KiB only; players read both.
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0]->pictureBytes, small.bytes);
  // The picture type's name is reported as the picture stream's comment.
  EXPECT_EQ(pictures[0]->tags.at("comment"), "Cover (front)");
  // Equal sample counts, title and duration show that the audio and the other tags came through
  // the edit intact.
  EXPECT_EQ(after.First(AVMEDIA_TYPE_AUDIO).decodedSamples, before.First(AVMEDIA_TYPE_AUDIO).decodedSamples);
  EXPECT_EQ(after.Tag("title"), before.Tag("title"));
  EXPECT_NEAR(after.durationSeconds, before.durationSeconds, 0.01);
}

// The sequence numbers of the file's Ogg pages, in file order.
std::vector<uint32_t> OggPageSequence(const std::vector<uint8_t> &bytes) {
  std::vector<uint32_t> sequence;
  // Each page has a 27-byte fixed header; the walk stops when fewer bytes remain or a page does
  // not begin with "OggS".
  for (size_t at = 0; at + 27 <= bytes.size();) {
    if (!std::equal(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 4), "OggS"))
      break;
    // The page sequence number is the 4-byte little-endian field at offset 18.
    sequence.push_back(static_cast<uint32_t>(Little(bytes, at + 18, 4)));
    // Byte 26 is the segment count. A page spans the header, the segment table and the sum of the
    // lacing values: segments of 255 and 10 give 27 + 2 + 265 = 294 bytes.
    const size_t segments = bytes[at + 26];
    size_t size = 27 + segments;
    // The bound stops a truncated segment table from being read past the end.
    for (size_t i = 0; i < segments && at + 27 + i < bytes.size(); ++i) size += bytes[at + 27 + i];
    at += size;
  }
  return sequence;
}

TEST(CoverPictures, OggPicturesJoinTheVorbisAndOpusCommentsAndTheSoundStays) {
  tm::EnsureLibraries();
  tm::TempDir dir;
  // front is what the muxer writes itself; second and large are added by the edit.
  const tm::Picture front = tm::MakePicture("mjpeg"), back = tm::MakePicture("png", 32, 32, 1);
  TCoverPicture second;
  second.Data = back.bytes;
  second.MimeType = "image/png";
  second.PictureType = 4;
  // Its comment spans several pages, as a real cover's does: a PNG with
  // bytes after its end, which readers pass over.
  TCoverPicture large;
  large.Data = tm::MakePicture("png", 64, 64, 2).bytes;
  large.Data.resize(large.Data.size() + 100000, 0x5A);
  large.MimeType = "image/png";
  // Both codecs run the same checks, each with its own file name and a sample rate its encoder
  // accepts.
  for (const auto &[codec, name, rate] : {std::tuple<std::string, std::string, int>{"libvorbis", "tone.ogg", 44100},
                                          {"libopus", "tone.opus", 48000}}) {
    // Tags any failure inside the loop with the file name.
    SCOPED_TRACE(name);
    tm::ToneSpec spec;
    spec.codec = codec;
    spec.sampleRate = rate;
    spec.seconds = 1.0;
    spec.tags = tm::DefaultTags();
    spec.pictures = {front};  // what the libraries' muxer writes
    const fs::path file = tm::WriteTone(dir / name, spec);
    const tm::MediaFacts before = tm::DecodeFile(file);
    ASSERT_EQ(before.Pictures().size(), 1u);

    std::string error;
    ASSERT_TRUE(AddPicturesToFile(file.string(), TPictureFileEdit::OggComments, {second, large}, error)) << error;

    const tm::MediaFacts after = tm::DecodeFile(file);
    const std::vector<const tm::StreamFacts *> pictures = after.Pictures();
    // The picture already there stays first, and the added ones follow in the order given.
    ASSERT_EQ(pictures.size(), 3u);
    EXPECT_TRUE(pictures[0]->pictureBytes == front.bytes);
    EXPECT_TRUE(pictures[1]->pictureBytes == back.bytes);
    EXPECT_EQ(pictures[1]->tags.at("comment"), "Cover (back)");
    EXPECT_TRUE(pictures[2]->pictureBytes == large.Data);
    // Pages whose checksum is wrong are dropped by the reader: every sample
    // decoding again shows the later pages were sealed anew.
    EXPECT_EQ(after.First(AVMEDIA_TYPE_AUDIO).decodedSamples, before.First(AVMEDIA_TYPE_AUDIO).decodedSamples);
    EXPECT_EQ(after.First(AVMEDIA_TYPE_AUDIO).decodeErrors, 0);
    EXPECT_EQ(after.Tag("title"), before.Tag("title"));
    EXPECT_NEAR(after.durationSeconds, before.durationSeconds, 0.001);
    // Sequence numbers must run 0, 1, 2 and on without a gap, so the pages after the enlarged
    // comment header were renumbered. The size check keeps this from passing on a near-empty file.
    const std::vector<uint32_t> sequence = OggPageSequence(ReadBytes(file));
    ASSERT_GE(sequence.size(), 4u);
    for (size_t i = 0; i < sequence.size(); ++i) ASSERT_EQ(sequence[i], i) << "page " << i;
  }
}

// Each case feeds the edit bytes it must refuse: it must return false, give the exact error text
// and leave the buffer unchanged.
TEST(CoverPictures, FilesTheEditsCannotTakeAreLeftAlone) {
  tm::EnsureLibraries();
  tm::TempDir dir;
  tm::ToneSpec spec;
  spec.codec = "flac";
  spec.format = "ogg";
  spec.seconds = 0.3;
  // A FLAC stream in an Ogg container, which is valid Ogg but neither Vorbis nor Opus.
  const std::vector<uint8_t> flacInOgg = ReadBytes(tm::WriteTone(dir / "flac.ogg", spec));
  // An ID3 header followed by filler bytes, which is neither ASF nor Ogg.
  const std::vector<uint8_t> id3 = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                    15, 16, 17, 18, 19, 20, 21};
  std::vector<uint8_t> cut = flacInOgg;
  // Dropping the last 10 bytes damages the final page, which the Ogg edit must detect before
  // changing anything.
  cut.resize(cut.size() - 10);
  const struct {
    TPictureFileEdit edit;
    std::vector<uint8_t> bytes;
    std::string error;
  } cases[] = {{TPictureFileEdit::Asf, id3, "not an ASF file"},
               {TPictureFileEdit::OggComments, id3, "not an Ogg file, or a damaged one"},
               {TPictureFileEdit::OggComments, cut, "not an Ogg file, or a damaged one"},
               {TPictureFileEdit::OggComments, flacInOgg,
                "the Ogg stream is neither Vorbis nor Opus as this can edit"}};
  TCoverPicture picture;
  picture.Data = {1};
  for (const auto &c : cases) {
    // A copy is edited so the check after the call still has the original bytes to compare with.
    std::vector<uint8_t> bytes = c.bytes;
    std::string error;
    EXPECT_FALSE(c.edit == TPictureFileEdit::Asf ? AddAsfPictures(bytes, {picture}, error)
                                                 : AddOggPictures(bytes, {picture}, error));
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(bytes == c.bytes) << c.error;
  }
}

}  // namespace
}  // namespace kelvaro
