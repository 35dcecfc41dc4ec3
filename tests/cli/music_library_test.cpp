// Converting a music library with kelvaro-convert, as a user would: covers
// and tags travel into every container that holds them, today's audio
// formats and their quality levels, gapless sample counts, folder trees
// mirrored, and re-runs that convert only what changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/convert_tool.h"
#include "tests/media/test_media.h"

namespace kelvaro::library {
namespace {

namespace fs = std::filesystem;
namespace tm = testmedia;
using namespace cli_tool;

// Case-insensitive, as the libraries' dictionaries compare keys; file tags
// first, then the stream's (Ogg keeps its comments on the stream).
std::string TagOf(const tm::MediaFacts &facts, const std::string &key) {
  // Returns the value of the first key that matches without regard to case, in the order the tags
  // are stored, or an empty string when none matches.
  const auto find = [&key](const tm::Tags &tags) -> std::string {
    for (const auto &[k, v] : tags)
      if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
    return {};
  };
  // A value in the file's own tags wins over one on a stream, and an empty value counts as
  // missing, so the search goes on to the streams.
  if (std::string value = find(facts.tags); !value.empty()) return value;
  for (const tm::StreamFacts &stream : facts.streams)
    if (std::string value = find(stream.tags); !value.empty()) return value;
  // Nothing found anywhere gives an empty string, which the tag test compares against an
  // expectation it has cleared for a field the source cannot hold.
  return {};
}

// Base fixture: each test gets its own temporary folder, and the helpers below predict where the
// converter writes a result, so a test can open it without listing the folder.
class MusicLibrary : public ::testing::Test {
 protected:
  // Runs before every test, so each one starts with the media libraries ready for the tone
  // generator and the decoder.
  void SetUp() override { tm::EnsureLibraries(); }

  fs::path Dir() const { return dir_.Path(); }

  // Maps a format alias to the label the converter puts in brackets in a result's name.
  static std::string Label(const std::string &alias) {
    static const std::map<std::string, std::string> kLabels = {
        {"mp3", "MP3 MPEG Layer-3"},       {"mp3-vbr", "MP3 VBR MPEG Layer-3"},
        {"flac", "FLAC Free Lossless Audio Codec"}, {"m4a", "M4A AAC Audio"},
        {"alac", "M4A ALAC Apple Lossless"}, {"ogg", "Ogg Vorbis Audio"},
        {"opus", "Opus Audio"},            {"wma", "Windows Media Audio"},
        {"wav", "WAV Waveform Audio"},     {"aac", "AAC Advanced Audio Coding"},
        {"ac3", "AC3 Dolby Digital AC-3"}, {"mkv", "MKV Video"},
        {"mp4", "MPEG-4 Video"}};
    // `at` throws for an alias missing from the table, so a test with a new alias fails loudly
    // instead of looking for a wrong path.
    return kLabels.at(alias);
  }
  static std::string Extension(const std::string &alias) {
    static const std::map<std::string, std::string> kExtensions = {
        {"mp3", ".mp3"}, {"mp3-vbr", ".mp3"}, {"flac", ".flac"}, {"m4a", ".m4a"}, {"alac", ".m4a"},
        {"ogg", ".ogg"}, {"opus", ".opus"},   {"wma", ".wma"},   {"wav", ".wav"}, {"aac", ".aac"},
        {"ac3", ".ac3"}, {"mkv", ".mkv"},     {"mp4", ".mp4"}};
    // Two aliases can share an extension: "mp3-vbr" and "mp3" both give ".mp3", and "alac" and
    // "m4a" both give ".m4a"; only the label tells them apart.
    return kExtensions.at(alias);
  }
  // Where `source` converted with `alias` into `folder` lands.
  static fs::path Result(const fs::path &folder, const std::string &source, const std::string &alias) {
    // Example: "in/b.flac" with "ogg" gives "b (Ogg Vorbis Audio).ogg"; a result converted again
    // keeps its bracket, e.g. "b (FLAC Free Lossless Audio Codec) (WAV Waveform Audio).wav".
    const std::string stem = fs::path(source).stem().string();
    return folder / (stem + " (" + Label(alias) + ")" + Extension(alias));
  }

  tm::TempDir dir_;
};

// ---- Covers -----------------------------------------------------------------

TEST_F(MusicLibrary, EveryPictureTravelsInOrderIntoEveryContainerThatHoldsThemByteForByte) {
  // Front, back and another picture, in that order; two image types, and
  // the two JPEGs differ only in their colours.
  std::vector<tm::Picture> album = {tm::MakePicture("mjpeg", 64, 48, 0), tm::MakePicture("png", 32, 32, 1),
                                    tm::MakePicture("mjpeg", 40, 40, 2)};
  // album[0] keeps the type MakePicture gave it; only the second and third pictures get their
  // types set here.
  album[1].type = "Cover (back)";
  album[2].type = "Other";
  // Checks one audio stream, no video stream, and the pictures' bytes in album order; an ASSERT
  // inside the lambda ends only this call, not the test.
  const auto expectPictures = [&album](const fs::path &file) {
    const tm::MediaFacts facts = tm::DecodeFile(file);
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(facts.Count(AVMEDIA_TYPE_AUDIO), 1);
    EXPECT_EQ(facts.Count(AVMEDIA_TYPE_VIDEO), 0) << "a cover is no video stream";
    const std::vector<const tm::StreamFacts *> pictures = facts.Pictures();
    // A wrong count stops the check before the loop indexes past the end of `pictures`.
    ASSERT_EQ(pictures.size(), album.size());
    for (size_t i = 0; i < album.size(); ++i)
      EXPECT_TRUE(pictures[i]->pictureBytes == album[i].bytes) << "picture " << i;
  };

  // Each container the way a tagger leaves it: MP3 APIC, FLAC PICTURE, MP4
  // covr, Matroska attachments; Ogg and Opus METADATA_BLOCK_PICTURE below.
  struct Source {
    std::string name, codec;
  };
  // These land in paths[0] to paths[3] (a.mp3, b.flac, c.m4a, f.mka); the made sources below
  // follow as paths[4] to paths[6].
  const Source generated[] = {{"a.mp3", "libmp3lame"}, {"b.flac", "flac"}, {"c.m4a", "aac"}, {"f.mka", "libvorbis"}};
  std::vector<std::string> paths;
  fs::create_directories(Dir() / "in");
  for (const Source &source : generated) {
    tm::ToneSpec spec;
    spec.codec = source.codec;
    spec.seconds = 0.5;
    spec.pictures = album;
    paths.push_back(tm::WriteTone(Dir() / "in" / source.name, spec));
    expectPictures(paths.back());  // the generator wrote what the test expects to read
  }
  // The generator's Ogg muxer keeps one comment of a name and its ASF muxer
  // writes no pictures, so the Ogg, Opus and WMA sources are this program's
  // own results from the FLAC source; they are checked like every other
  // output before they serve as sources.
  for (const auto &[alias, name] :
       {std::pair<std::string, std::string>{"ogg", "d.ogg"}, {"opus", "e.opus"}, {"wma", "g.wma"}}) {
    const fs::path out = Dir() / ("make-" + alias);
    // paths[1] is b.flac, so every made source starts from the FLAC that the check above already
    // passed.
    const RunResult made = RunConverter({"--format", alias, "--output", out.string(), paths[1]});
    ASSERT_EQ(made.status, 0) << alias << "\n" << made.output;
    // Moving the result into "in" under a short name gives the later results the stems "d", "e"
    // and "g", and keeps them out of the "make-" folders.
    fs::rename(Result(out, paths[1], alias), Dir() / "in" / name);
    paths.push_back((Dir() / "in" / name).string());
    expectPictures(paths.back());
  }

  // All seven sources go into one run per alias, two at a time, and each alias writes to a folder
  // of its own, so results with the same stem never meet.
  for (const std::string alias : {"mp3", "flac", "m4a", "alac", "ogg", "opus", "wma", "mp3-vbr"}) {
    const fs::path out = Dir() / ("out-" + alias);
    std::vector<std::string> arguments = {"--format", alias, "--output", out.string(), "--jobs", "2"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const RunResult result = RunConverter(arguments);
    ASSERT_EQ(result.status, 0) << alias << "\n" << result.output;
    for (const std::string &path : paths) expectPictures(Result(out, path, alias));
  }
  // Matroska audio keeps them as attachments.
  const RunResult mka = RunConverter({"--format", "flac", "--option", "f=matroska", "--output",
                                      (Dir() / "out-mka").string(), paths[0], paths[4]});
  // paths[0] is the MP3 source with APIC frames and paths[4] the Ogg source this program made;
  // both results keep the ".flac" name even though the option writes Matroska.
  ASSERT_EQ(mka.status, 0) << mka.output;
  expectPictures(Result(Dir() / "out-mka", paths[0], "flac"));
  expectPictures(Result(Dir() / "out-mka", paths[4], "flac"));
}

TEST_F(MusicLibrary, ContainersWithoutPicturesAndVideoProfilesConvertWithoutTheCover) {
  tm::ToneSpec spec = tm::FlacTone();
  spec.seconds = 0.5;
  spec.pictures = {tm::MakePicture("mjpeg")};
  // One JPEG cover; the expected counts below show that every one of these targets drops it while
  // the audio still converts.
  const std::string flac = tm::WriteTone(Dir() / "covered.flac", spec);
  // Matroska audio keeps the cover as an attachment; a Matroska video
  // profile ignores it, as the other containers without pictures do.
  spec.codec = "libvorbis";
  // The same spec with a Vorbis codec writes a Matroska audio file that carries the cover as an
  // attachment, for the "mkv" video profile.
  const std::string mka = tm::WriteTone(Dir() / "covered.mka", spec);
  const struct {
    std::string alias, source;
    size_t pictures;
  } cases[] = {{"wav", flac, 0}, {"aac", flac, 0}, {"ac3", flac, 0}, {"mp4", flac, 0}, {"mkv", mka, 0}};
  for (const auto &c : cases) {
    const fs::path out = Dir() / ("out-" + c.alias);
    const RunResult result = RunConverter({"--format", c.alias, "--output", out.string(), c.source});
    ASSERT_EQ(result.status, 0) << c.alias << "\n" << result.output;
    const tm::MediaFacts facts = tm::DecodeFile(Result(out, c.source, c.alias));
    EXPECT_EQ(facts.Count(AVMEDIA_TYPE_AUDIO), 1) << c.alias;
    EXPECT_EQ(facts.Count(AVMEDIA_TYPE_VIDEO), 0) << c.alias;
    EXPECT_EQ(facts.Pictures().size(), c.pictures) << c.alias;
  }
}

TEST_F(MusicLibrary, MatroskaAudioKeepsTheCoverAsAnAttachment) {
  tm::ToneSpec spec = tm::FlacTone();
  spec.seconds = 0.5;
  spec.pictures = {tm::MakePicture("png")};
  const std::string flac = tm::WriteTone(Dir() / "covered.flac", spec);
  // There is no Matroska audio profile; the container comes from the name.
  const fs::path output = Dir() / "covered.mka";
  // No --output: the result lands beside the source, in Dir(), which is why Result is given Dir()
  // as its folder.
  const RunResult result = RunConverter({"--format", "flac", "--option", "f=matroska", flac});
  ASSERT_EQ(result.status, 0) << result.output;
  const fs::path written = Result(Dir(), flac, "flac");
  const tm::MediaFacts facts = tm::DecodeFile(written);
  // "matroska,webm" is the demuxer's name, so this proves the f=matroska option chose the
  // container and not the ".flac" name.
  EXPECT_EQ(facts.formatName, "matroska,webm");
  ASSERT_EQ(facts.Pictures().size(), 1u);
  // The single PNG must come back byte for byte, not re-encoded.
  EXPECT_EQ(facts.Pictures()[0]->pictureBytes, spec.pictures[0].bytes);
  EXPECT_EQ(facts.Count(AVMEDIA_TYPE_VIDEO), 0);
}

// ---- Tags -------------------------------------------------------------------

// One album track's tags as each source container spells them.
tm::Tags SourceTags(const std::string &container) {
  // MP3 and MP4 share the generic keys, with the track and disc totals written inside the value as
  // "3/12" and "1/2".
  if (container == "mp3" || container == "m4a")
    return {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"album_artist", "Various"},
            {"track", "3/12"}, {"disc", "1/2"}, {"date", "2004-05-06"}, {"genre", "Rock"},
            {"composer", "A. Writer"}, {"comment", "Recorded live"}, {"lyrics", "La la la"}};
  // Vorbis comments split the totals into their own fields: TRACKNUMBER 3 with TRACKTOTAL 12,
  // DISCNUMBER 1 with DISCTOTAL 2.
  if (container == "flac" || container == "ogg" || container == "opus")
    return {{"TITLE", "Intro"}, {"ARTIST", "The Band"}, {"ALBUM", "Live"}, {"ALBUMARTIST", "Various"},
            {"TRACKNUMBER", "3"}, {"TRACKTOTAL", "12"}, {"DISCNUMBER", "1"}, {"DISCTOTAL", "2"},
            {"DATE", "2004-05-06"}, {"GENRE", "Rock"}, {"COMPOSER", "A. Writer"}, {"COMMENT", "Recorded live"},
            {"LYRICS", "La la la"}};
  // The WMA source has the track without its total and the year alone in WM/Year, so later
  // expectations for it drop "/12" and read "2004".
  if (container == "wma")
    return {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"album_artist", "Various"},
            {"track", "3"}, {"disc", "1/2"}, {"WM/Year", "2004"}, {"genre", "Rock"}, {"composer", "A. Writer"},
            {"comment", "Recorded live"}, {"WM/Lyrics", "La la la"}};
  // Matroska spells the track as PART_NUMBER with TOTAL_PARTS and the date as DATE_RELEASED.
  if (container == "mka")
    return {{"title", "Intro"}, {"ARTIST", "The Band"}, {"ALBUM", "Live"}, {"ALBUM_ARTIST", "Various"},
            {"PART_NUMBER", "3"}, {"TOTAL_PARTS", "12"}, {"DISC", "1/2"}, {"DATE_RELEASED", "2004-05-06"},
            {"GENRE", "Rock"}, {"COMPOSER", "A. Writer"}, {"COMMENT", "Recorded live"}, {"LYRICS", "La la la"}};
  // WAV: the INFO chunk's fields only.
  return {{"title", "Intro"}, {"artist", "The Band"}, {"album", "Live"}, {"track", "3"},
          {"date", "2004-05-06"}, {"genre", "Rock"}, {"comment", "Recorded live"}};
}

// Field, and the key the libraries read it back under from each target.
struct ReadBack {
  const char *field;
  std::map<std::string, std::string> keyByTarget;  // "" : not held by that container
};

TEST_F(MusicLibrary, TagsTravelUnderTheKeysEachTargetsPlayersReadForEverySourceAndTarget) {
  const struct {
    std::string container, codec, extension;
  } sources[] = {{"mp3", "libmp3lame", ".mp3"}, {"flac", "flac", ".flac"},     {"m4a", "aac", ".m4a"},
                 {"ogg", "libvorbis", ".ogg"},   {"opus", "libopus", ".opus"}, {"wma", "wmav2", ".wma"},
                 {"mka", "libvorbis", ".mka"},   {"wav", "pcm_s16le", ".wav"}};
  std::vector<std::string> paths;
  fs::create_directories(Dir() / "in");
  for (const auto &source : sources) {
    tm::ToneSpec spec;
    spec.codec = source.codec;
    // libopus does not encode at 44100 Hz, so the Opus source is made at 48000 Hz and all others
    // at 44100 Hz.
    spec.sampleRate = source.container == "opus" ? 48000 : 44100;
    spec.seconds = 0.3;
    spec.tags = SourceTags(source.container);
    paths.push_back(tm::WriteTone(Dir() / "in" / ("from-" + source.container + source.extension), spec));
  }

  // The value each field reads back with, by the key the target's
  // demuxer gives it: MP3 COMM/USLT as comment/lyrics-eng, Vorbis
  // DESCRIPTION as comment, ASF WM/Year, Matroska PART_NUMBER as track.
  const std::vector<std::string> targets = {"mp3", "flac", "m4a", "ogg", "opus", "wma", "wav", "alac"};
  // Per target, each field maps to the key the target's demuxer reports and the value a complete
  // source should give, e.g. for MP3 the lyrics read back under "lyrics-eng".
  const std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> expected = {
      {"mp3", {{"title", {"title", "Intro"}}, {"artist", {"artist", "The Band"}}, {"album", {"album", "Live"}},
               {"album_artist", {"album_artist", "Various"}}, {"track", {"track", "3/12"}}, {"disc", {"disc", "1/2"}},
               {"date", {"date", "2004-05-06"}}, {"genre", {"genre", "Rock"}}, {"composer", {"composer", "A. Writer"}},
               {"comment", {"comment", "Recorded live"}}, {"lyrics", {"lyrics-eng", "La la la"}}}},
      {"flac", {{"title", {"title", "Intro"}}, {"artist", {"artist", "The Band"}}, {"album", {"album", "Live"}},
                {"album_artist", {"album_artist", "Various"}}, {"track", {"track", "3"}},
                {"tracktotal", {"TRACKTOTAL", "12"}}, {"disc", {"disc", "1"}}, {"disctotal", {"DISCTOTAL", "2"}},
                {"date", {"date", "2004-05-06"}}, {"genre", {"genre", "Rock"}},
                {"composer", {"composer", "A. Writer"}}, {"comment", {"comment", "Recorded live"}},
                {"lyrics", {"lyrics", "La la la"}}}},
      {"m4a", {{"title", {"title", "Intro"}}, {"artist", {"artist", "The Band"}}, {"album", {"album", "Live"}},
               {"album_artist", {"album_artist", "Various"}}, {"track", {"track", "3/12"}}, {"disc", {"disc", "1/2"}},
               {"date", {"date", "2004-05-06"}}, {"genre", {"genre", "Rock"}}, {"composer", {"composer", "A. Writer"}},
               {"comment", {"comment", "Recorded live"}}, {"lyrics", {"lyrics", "La la la"}}}},
      {"wma", {{"title", {"title", "Intro"}}, {"artist", {"artist", "The Band"}}, {"album", {"album", "Live"}},
               {"album_artist", {"album_artist", "Various"}}, {"track", {"track", "3"}}, {"disc", {"disc", "1/2"}},
               {"date", {"WM/Year", "2004"}}, {"genre", {"genre", "Rock"}}, {"composer", {"composer", "A. Writer"}},
               {"comment", {"comment", "Recorded live"}}, {"lyrics", {"WM/Lyrics", "La la la"}}}},
      {"wav", {{"title", {"title", "Intro"}}, {"artist", {"artist", "The Band"}}, {"album", {"album", "Live"}},
               {"track", {"track", "3"}}, {"date", {"date", "2004-05-06"}}, {"genre", {"genre", "Rock"}},
               {"comment", {"comment", "Recorded live"}}}},
  };
  // Ogg and Opus read back like FLAC, being Vorbis comments too, and ALAC like M4A, sharing the
  // MP4 container; any other target must have its own entry or `at` throws.
  const auto expectedFor = [&expected](const std::string &target) {
    if (target == "ogg" || target == "opus") return expected.at("flac");
    if (target == "alac") return expected.at("m4a");
    return expected.at(target);
  };
  // What a source container can hold at all: WAV has no album artist,
  // disc, composer or lyrics; ASF no total tracks; ASF gives the year.
  const auto sourceHolds = [](const std::string &source, const std::string &field) {
    if (source == "wav")
      return field == "title" || field == "artist" || field == "album" || field == "track" || field == "date" ||
             field == "genre" || field == "comment";
    // A WMA source holds every field but the track total; its date is handled separately below.
    if (source == "wma") return field != "tracktotal";
    return true;
  };

  for (const std::string &target : targets) {
    const fs::path out = Dir() / ("tags-" + target);
    std::vector<std::string> arguments = {"--format", target, "--output", out.string(), "--jobs", "2"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const RunResult result = RunConverter(arguments);
    ASSERT_EQ(result.status, 0) << target << "\n" << result.output;
    // `paths` and `sources` share their order, so index i pairs each result with the container its
    // source came from.
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string source = sources[i].container;
      const tm::MediaFacts facts = tm::DecodeFile(Result(out, paths[i], target));
      for (const auto &[field, keyAndValue] : expectedFor(target)) {
        auto [key, value] = keyAndValue;
        std::string wanted = value;
        // A cleared expectation means the tag must be absent or empty in the result, since TagOf
        // returns an empty string for both.
        if (!sourceHolds(source, field)) wanted.clear();
        // "3/12" where the source had no total.
        if (source == "wav" || source == "wma") {
          // Example: an MP3 target expects "3/12", but a WAV or WMA source had only "3", so "3" is
          // what should arrive.
          if (field == "track" && wanted == "3/12") wanted = "3";
          if (field == "tracktotal") wanted.clear();
        }
        if (source == "wav" && field == "disc") wanted.clear();
        // The WMA source carries only the year, so its date reads back as "2004" in every target,
        // including targets that would give a full date from other sources.
        if (source == "wma" && field == "date") wanted = target == "wma" ? "2004" : "2004";
        // The message names source, target, field and key so that a failure in the 8 × 8 matrix
        // points at the pair that broke.
        EXPECT_EQ(TagOf(facts, key), wanted) << source << " -> " << target << ": " << field << " (" << key << ")";
      }
    }
  }
}

TEST_F(MusicLibrary, TagsGivenForTheOutputWinOverTheSources) {
  tm::ToneSpec spec = tm::FlacTone();
  spec.seconds = 0.3;
  spec.tags = SourceTags("flac");
  const std::string flac = tm::WriteTone(Dir() / "song.flac", spec);
  // Only title and album are given; every other tag must still come from the FLAC source.
  const RunResult result =
      RunConverter({"--format", "m4a", "--option", "title=Live Intro", "--option", "album=Encore", flac});
  ASSERT_EQ(result.status, 0) << result.output;
  const tm::MediaFacts facts = tm::DecodeFile(Result(Dir(), flac, "m4a"));
  EXPECT_EQ(TagOf(facts, "title"), "Live Intro");
  EXPECT_EQ(TagOf(facts, "album"), "Encore");
  EXPECT_EQ(TagOf(facts, "artist"), "The Band");
  // The M4A track joins the FLAC's TRACKNUMBER 3 and TRACKTOTAL 12 into the single "3/12" value.
  EXPECT_EQ(TagOf(facts, "track"), "3/12");
}

// ---- Today's formats and quality -------------------------------------------

TEST_F(MusicLibrary, TodaysFormatsUseTheirEncodersAndQualityLevels) {
  tm::ToneSpec spec = tm::FlacTone();
  spec.seconds = 1.0;
  spec.sampleRate = 48000;
  const std::string flac = tm::WriteTone(Dir() / "song.flac", spec);
  const struct {
    std::string alias;
    std::vector<std::string> flags;
    std::string codec, container;
    // For a nonzero rate the check allows 10 %: 192000 accepts 172800 to 211200. 1536000 is 48000
    // × 16 × 2, the rate of 16-bit two-channel PCM at 48 kHz.
    int64_t bitRate;  // 0: a VBR or lossless stream, not checked
  } cases[] = {
      {"m4a", {}, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 192000},
      {"m4a", {"--quality", "high"}, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 256000},
      {"m4a", {"--quality", "small"}, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 128000},
      {"m4a", {"--quality", "small", "--audio-bitrate", "160"}, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 160000},
      {"opus", {}, "opus", "ogg", 0},
      {"ogg", {}, "vorbis", "ogg", 0},
      {"alac", {}, "alac", "mov,mp4,m4a,3gp,3g2,mj2", 0},
      {"wav", {}, "pcm_s16le", "wav", 1536000},
      {"mp3-vbr", {}, "mp3", "mp3", 0},
      {"mp3", {"--quality", "high"}, "mp3", "mp3", 320000},
  };
  for (const auto &c : cases) {
    // "m4a" appears four times, so the case's index in the array keeps the output folders apart.
    const fs::path out = Dir() / ("out-" + c.alias + std::to_string(&c - cases));
    std::vector<std::string> arguments = {"--format", c.alias, "--output", out.string()};
    arguments.insert(arguments.end(), c.flags.begin(), c.flags.end());
    arguments.push_back(flac);
    const RunResult result = RunConverter(arguments);
    ASSERT_EQ(result.status, 0) << c.alias << "\n" << result.output;
    const tm::MediaFacts facts = tm::DecodeFile(Result(out, flac, c.alias));
    const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.codecName, c.codec) << c.alias;
    EXPECT_EQ(facts.formatName, c.container) << c.alias;
    EXPECT_EQ(audio.decodeErrors, 0) << c.alias;
    if (c.bitRate) {
      EXPECT_NEAR(static_cast<double>(audio.bitRate), static_cast<double>(c.bitRate), c.bitRate * 0.1) << c.alias;
    }
  }
}

TEST_F(MusicLibrary, LameVbrLevelsMakeSmallerFilesForSmallerQuality) {
  tm::ToneSpec spec = tm::FlacTone();
  spec.seconds = 3.0;
  const std::string flac = tm::WriteTone(Dir() / "song.flac", spec);
  std::map<std::string, uintmax_t> sizes;
  // Each quality writes to a folder of its own, since all three results share one name.
  for (const std::string quality : {"high", "standard", "small"}) {
    const fs::path out = Dir() / quality;
    const RunResult result = RunConverter({"--format", "mp3-vbr", "--quality", quality, "--output", out.string(), flac});
    ASSERT_EQ(result.status, 0) << result.output;
    sizes[quality] = fs::file_size(Result(out, flac, "mp3-vbr"));
  }
  // Strictly larger on each step: the three levels must give three different sizes.
  EXPECT_GT(sizes["high"], sizes["standard"]);
  EXPECT_GT(sizes["standard"], sizes["small"]);
}

TEST_F(MusicLibrary, ListFormatsShowsTodaysFormatsAsTheirOwnGroupAfterTheOriginalRows) {
  const RunResult result = RunConverter({"--list-formats"});
  ASSERT_EQ(result.status, 0);
  const size_t heading = result.output.find("Today's audio formats, for a music library:");
  ASSERT_NE(heading, std::string::npos) << result.output;
  // The original AC3 row must be printed before the new heading.
  EXPECT_LT(result.output.find("AC3 Dolby Digital AC-3 (*.ac3)"), heading);
  // Each new row must appear after the heading, with the alias padded to its column exactly as
  // written here.
  for (const std::string row : {"m4a                    M4A AAC Audio (*.m4a)", "opus                   Opus Audio (*.opus)",
                                "ogg                    Ogg Vorbis Audio (*.ogg)",
                                "alac                   M4A ALAC Apple Lossless (*.m4a)",
                                "wav                    WAV Waveform Audio (*.wav)",
                                "mp3-vbr                MP3 VBR MPEG Layer-3 (*.mp3)"})
    EXPECT_GT(result.output.find(row), heading) << row;
}

// ---- Gapless ----------------------------------------------------------------

// What an MP4 file records about its sound track's length: the movie's
// timescale, the track's, and the edit list that cuts the encoder's
// priming and padding off.
struct Mp4Timing {
  // Both timescales are ticks per second; a gapless M4A at 48 kHz uses 48000 for each.
  uint32_t movieTimescale = 0, mediaTimescale = 0;
  uint64_t mediaDuration = 0;  // the track's samples, padding included
  struct Edit {
    uint64_t duration;  // in the movie's timescale
    int64_t mediaTime;  // in the track's; -1 for an empty edit
  };
  std::vector<Edit> edits;
};

uint64_t BigEndian(const std::vector<uint8_t> &bytes, size_t at, int count) {
  // Throws before any byte past the end is read, so a truncated box ends the walk with an error
  // instead of reading out of range.
  if (at + static_cast<size_t>(count) > bytes.size()) throw tm::MediaError("MP4 box cut short");
  uint64_t value = 0;
  // Big-endian: bytes 00 00 BB 80 give 0xBB80 = 48000.
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[at + static_cast<size_t>(i)];
  return value;
}

// Walks the boxes in [begin, end); the sound track's boxes land in `timing`.
void ReadMp4Boxes(const std::vector<uint8_t> &bytes, size_t begin, size_t end, Mp4Timing &timing, bool &sound) {
  // The loop needs a whole 8-byte header; fewer bytes left at the end are ignored.
  for (size_t at = begin; at + 8 <= end;) {
    uint64_t size = BigEndian(bytes, at, 4);
    const std::string type(bytes.begin() + static_cast<long>(at) + 4, bytes.begin() + static_cast<long>(at) + 8);
    size_t body = at + 8;
    // Size 1 means a 64-bit size follows the type, and the body starts 8 bytes later; size 0 means
    // the box runs to the end of its parent.
    if (size == 1) {
      size = BigEndian(bytes, at + 8, 8);
      body += 8;
    } else if (size == 0) {
      size = end - at;
    }
    // A size smaller than the header would never move `at` forward, and one beyond `end` would
    // leave the parent, so both throw.
    if (size < body - at || size > end - at) throw tm::MediaError("MP4 box " + type + " has a damaged size");
    const size_t boxEnd = at + static_cast<size_t>(size);
    // A full box starts its body with a version byte; version 1 widens times and durations to 64
    // bits, which moves the offsets read below. The `body < boxEnd` test keeps an empty box from
    // reading past it.
    const bool v1 = body < boxEnd && bytes[body] == 1;
    // Only these containers are entered; minf and the boxes under it are skipped, as nothing read
    // here lives there.
    if (type == "moov" || type == "edts" || type == "mdia") {
      ReadMp4Boxes(bytes, body, boxEnd, timing, sound);
    } else if (type == "trak") {
      // Only the sound track counts; the handler comes after the edit list.
      Mp4Timing track;
      bool isSound = false;
      ReadMp4Boxes(bytes, body, boxEnd, track, isSound);
      if (isSound) {
        timing.mediaTimescale = track.mediaTimescale;
        timing.mediaDuration = track.mediaDuration;
        timing.edits = track.edits;
        sound = true;
      }
    } else if (type == "mvhd") {
      // Timescale after version/flags and the creation and modification times: offset 12 with
      // 32-bit times, 20 with 64-bit ones.
      timing.movieTimescale = static_cast<uint32_t>(BigEndian(bytes, body + (v1 ? 20 : 12), 4));
    } else if (type == "mdhd") {
      timing.mediaTimescale = static_cast<uint32_t>(BigEndian(bytes, body + (v1 ? 20 : 12), 4));
      // The duration follows the timescale: 4 bytes at offset 16, or 8 bytes at offset 24 in
      // version 1.
      timing.mediaDuration = BigEndian(bytes, body + (v1 ? 24 : 16), v1 ? 8 : 4);
    } else if (type == "hdlr") {
      // The handler type follows version/flags and a 4-byte predefined field, hence offset 8; `||`
      // keeps a sound flag that another hdlr in the same track already set.
      sound = sound || BigEndian(bytes, body + 8, 4) == 0x736F756E;  // 'soun'
    } else if (type == "elst") {
      // Entries start after version/flags and the 4-byte count.
      const uint64_t count = BigEndian(bytes, body + 4, 4);
      size_t entry = body + 8;
      for (uint64_t i = 0; i < count; ++i) {
        const int width = v1 ? 8 : 4;
        const uint64_t duration = BigEndian(bytes, entry, width);
        const uint64_t time = BigEndian(bytes, entry + static_cast<size_t>(width), width);
        // In version 0 the 32-bit media time is signed, so 0xFFFFFFFF sign-extends to -1, the
        // empty edit.
        const int64_t mediaTime = v1 ? static_cast<int64_t>(time) : static_cast<int32_t>(static_cast<uint32_t>(time));
        timing.edits.push_back({duration, mediaTime});
        // Each entry is duration and media time at `width` bytes each, then a 4-byte media rate:
        // 12 bytes in version 0, 20 in version 1.
        entry += static_cast<size_t>(2 * width + 4);
      }
    }
    at = boxEnd;
  }
}

Mp4Timing ReadMp4Timing(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  // The whole file is read into memory; a file that cannot be opened gives no bytes and ends in
  // the "no sound track" error below.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Mp4Timing timing;
  bool sound = false;
  ReadMp4Boxes(bytes, 0, bytes.size(), timing, sound);
  if (!sound) throw tm::MediaError(file.string() + " has no sound track");
  return timing;
}

TEST_F(MusicLibrary, GaplessOutputsKeepEverySourceSampleAndNoMore) {
  // An odd length: no encoder frame size divides it.
  tm::ToneSpec spec = tm::FlacTone();
  spec.sampleRate = 48000;
  // 48777 samples: 47 AAC frames of 1024 leave 649, 42 MP3 frames of 1152 leave 393, 50 Opus
  // frames of 960 leave 777.
  spec.seconds = (48000.0 + 777.0) / 48000.0;
  spec.pictures = {tm::MakePicture("png")};  // a cover is no reason to lose the sample count
  const std::string flac = tm::WriteTone(Dir() / "track.flac", spec);
  const int64_t samples = tm::DecodeFile(flac).First(AVMEDIA_TYPE_AUDIO).decodedSamples;
  // Confirms the generator wrote the exact count before any output is measured against it.
  ASSERT_EQ(samples, 48777);
  for (const std::string alias : {"mp3", "mp3-vbr", "m4a", "ogg", "opus", "flac", "alac", "wav"}) {
    const fs::path out = Dir() / alias;
    const RunResult result = RunConverter({"--format", alias, "--output", out.string(), flac});
    ASSERT_EQ(result.status, 0) << alias << "\n" << result.output;
    const fs::path output = Result(out, flac, alias);
    const tm::StreamFacts audio = tm::DecodeFile(output).First(AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(audio.sampleRate, 48000) << alias;
    // Read back as a source, as a library converted once more is: the
    // priming and padding stay out.
    const RunResult again = RunConverter({"--format", "wav", "--output", (out / "again").string(), output.string()});
    ASSERT_EQ(again.status, 0) << alias << "\n" << again.output;
    EXPECT_EQ(tm::DecodeFile(Result(out / "again", output.string(), "wav")).First(AVMEDIA_TYPE_AUDIO).decodedSamples,
              samples)
        << alias << " as a source";
    if (alias != "m4a") {
      EXPECT_EQ(audio.decodedSamples, samples) << alias;
    } else {
      // The libraries' MP4 reader skips the priming the edit list gives but
      // decodes the last AAC frame whole; it reads the length exactly.
      EXPECT_GE(audio.decodedSamples, samples);
      // The last AAC frame decodes whole, so at most 1023 extra samples may follow the source's
      // 48777.
      EXPECT_LT(audio.decodedSamples, samples + 1024);
      // 48777 / 48000 = 1.0161875 s, and the container's length must be right to within half a
      // sample.
      EXPECT_NEAR(audio.containerSeconds, static_cast<double>(samples) / 48000, 0.5 / 48000);
    }
    // Only the MP4-family outputs have an edit list to check.
    if (alias != "m4a" && alias != "alac") continue;
    // M4A records where the sound starts after the encoder's priming, and
    // its length to the sample, in its edit list: what gapless players read.
    const Mp4Timing timing = ReadMp4Timing(Result(out, flac, alias));
    EXPECT_EQ(timing.movieTimescale, 48000u) << alias;
    EXPECT_EQ(timing.mediaTimescale, 48000u) << alias;
    // With no edit the track itself must be exactly the source's length, which only ALAC may
    // manage.
    if (timing.edits.empty()) {
      EXPECT_EQ(alias, "alac") << "AAC's priming needs an edit";
      EXPECT_EQ(timing.mediaDuration, static_cast<uint64_t>(samples)) << alias;
      continue;
    }
    ASSERT_EQ(timing.edits.size(), 1u) << alias;
    EXPECT_EQ(timing.edits[0].duration, static_cast<uint64_t>(samples)) << alias;
    // The libraries' AAC encoder primes with one frame; ALAC needs none.
    EXPECT_EQ(timing.edits[0].mediaTime, alias == "m4a" ? 1024 : 0) << alias;
    // The track must hold the priming plus every source sample: at least 1024 + 48777 = 49801
    // ticks for M4A.
    EXPECT_GE(timing.mediaDuration, static_cast<uint64_t>(timing.edits[0].mediaTime + samples)) << alias;
  }

  // A movie timescale the user gives wins.
  const fs::path given = Dir() / "given";
  const RunResult run =
      RunConverter({"--format", "m4a", "--option", "movie_timescale=600", "--output", given.string(), flac});
  ASSERT_EQ(run.status, 0) << run.output;
  // 600 replaces the sample rate that the movie timescale would otherwise take.
  EXPECT_EQ(ReadMp4Timing(Result(given, flac, "m4a")).movieTimescale, 600u);
}

// ---- Folder trees and re-runs -----------------------------------------------

class LibraryTree : public MusicLibrary {
 protected:
  // Three albums, two tracks each, two of them named alike.
  void MakeLibrary() {
    // Six tracks across three albums; "01 Intro" and "02 Song" occur in every album, so only the
    // folders tell their results apart.
    for (const std::string album : {"Artist A/First Album", "Artist A/Second Album", "Artist B/Live"})
      for (const std::string track : {"01 Intro", "02 Song"}) Tone(album + "/" + track + ".flac");
    // A non-audio file in an album; the expected listings show no result for it.
    tm::WriteText(Dir() / "lib/Artist B/Live/notes.txt", "liner notes");
  }
  // Writes a short FLAC tone at a path under the library, creating its folders first, and returns
  // the path the generator reports.
  std::string Tone(const std::string &relative) {
    tm::ToneSpec spec = tm::FlacTone();
    spec.seconds = 0.3;
    fs::create_directories((Dir() / "lib" / relative).parent_path());
    return tm::WriteTone(Dir() / "lib" / relative, spec);
  }
  fs::path Lib() const { return Dir() / "lib"; }
  fs::path Out() const { return Dir() / "out"; }
  RunResult Convert(std::vector<std::string> extra = {}) {
    // No --format is given, so the expected names show MP3 as the default; --skip-existing makes a
    // second run leave current results alone.
    std::vector<std::string> arguments = {"--output", Out().string(), "--skip-existing"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(Lib().string());
    return RunConverter(arguments);
  }
  std::vector<std::string> OutputFiles() const {
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(Out()))
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), Out()).string());
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(LibraryTree, AFolderIsReadThroughAndMirroredAndARunAgainConvertsOnlyWhatChanged) {
  MakeLibrary();
  const RunResult first = Convert();
  ASSERT_EQ(first.status, 0) << first.output;
  // The summary counts the six tracks; notes.txt counts nowhere.
  EXPECT_TRUE(Says(first, "6 converted, 0 up to date, 0 failed, 0 stopped")) << first.output;
  const std::vector<std::string> mirrored = {
      "Artist A/First Album/01 Intro (MP3 MPEG Layer-3).mp3",  "Artist A/First Album/02 Song (MP3 MPEG Layer-3).mp3",
      "Artist A/Second Album/01 Intro (MP3 MPEG Layer-3).mp3", "Artist A/Second Album/02 Song (MP3 MPEG Layer-3).mp3",
      "Artist B/Live/01 Intro (MP3 MPEG Layer-3).mp3",         "Artist B/Live/02 Song (MP3 MPEG Layer-3).mp3"};
  EXPECT_EQ(OutputFiles(), mirrored);

  // Nothing changed: nothing is converted, nothing written.
  const auto written = fs::last_write_time(Out() / mirrored[0]);
  const RunResult second = Convert();
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(Says(second, "0 converted, 6 up to date, 0 failed, 0 stopped")) << second.output;
  EXPECT_EQ(OutputFiles(), mirrored);
  EXPECT_EQ(fs::last_write_time(Out() / mirrored[0]), written);

  // A new album track, and a source replaced by a newer version.
  Tone("Artist B/Live/03 Encore.flac");
  // Lets the clock move before the source is rewritten, so its modification time can be later than
  // that of the result already written from it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Tone("Artist A/First Album/02 Song.flac");
  const RunResult third = Convert();
  ASSERT_EQ(third.status, 0) << third.output;
  // 2 converted out of 7: the new track and the rewritten source; the other five are up to date.
  EXPECT_TRUE(Says(third, "2 converted, 5 up to date, 0 failed, 0 stopped")) << third.output;
  std::vector<std::string> withNew = mirrored;
  withNew.push_back("Artist B/Live/03 Encore (MP3 MPEG Layer-3).mp3");
  std::sort(withNew.begin(), withNew.end());
  // The newer source's result replaced the old one under the same name.
  EXPECT_EQ(OutputFiles(), withNew);
  // The result must now be newer than the rewritten source, which is what a later run compares.
  EXPECT_GT(fs::last_write_time(Out() / mirrored[1]), fs::last_write_time(Lib() / "Artist A/First Album/02 Song.flac"));
}

TEST_F(LibraryTree, WithoutAnOutputFolderResultsGoBesideTheirSourcesAndAreNotTakenForSources) {
  MakeLibrary();
  // Without --output every result is written into its source's own folder.
  const RunResult first = RunConverter({"--skip-existing", Lib().string()});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(Says(first, "6 converted, 0 up to date")) << first.output;
  EXPECT_TRUE(fs::exists(Lib() / "Artist B/Live/02 Song (MP3 MPEG Layer-3).mp3"));
  const RunResult second = RunConverter({"--skip-existing", Lib().string()});
  // Still six up to date, not six more converted: the results now lying in the library are not
  // read as sources.
  EXPECT_TRUE(Says(second, "0 converted, 6 up to date")) << second.output;
}

TEST_F(LibraryTree, AnInterruptedRunLeavesNoHalfResultAndTheNextRunConvertsTheRest) {
  MakeLibrary();
  // A half-written result of an interrupted run lies under its hidden
  // temporary name, never under the result's; the next run ignores it.
  fs::create_directories(Out() / "Artist B/Live");
  // The hidden "." name with a ".part" suffix stands where an interrupted run would leave its
  // work; the real result name is still free.
  tm::WriteText(Out() / "Artist B/Live/.01 Intro (MP3 MPEG Layer-3).mp3.0123456789abcdef.part", "cut");
  // One job at a time, so the six conversions run in order.
  const RunResult run = Convert({"--jobs", "1"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Says(run, "6 converted, 0 up to date")) << run.output;
  EXPECT_TRUE(tm::DecodeFile(Out() / "Artist B/Live/01 Intro (MP3 MPEG Layer-3).mp3").First(AVMEDIA_TYPE_AUDIO)
                  .decodedSamples > 0);
}

TEST_F(LibraryTree, LinkLoopsAndUnreadableFoldersAreReportedAndTheRestConverts) {
  MakeLibrary();
  // "../.." from "Artist A/First Album/loop" points back at the library's root, a folder already
  // being read.
  fs::create_directory_symlink("../..", Lib() / "Artist A/First Album/loop");
  const fs::path locked = Lib() / "Locked";
  fs::create_directories(locked);
  Tone("Locked/hidden.flac");
  // Mode 0 makes the folder unreadable for anyone but root.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const bool root = geteuid() == 0;  // root reads it anyway
  const RunResult result = Convert();
  // Permissions are restored before any assertion can end the test, so the folder stays usable for
  // later file operations.
  chmod(locked.c_str(), 0755);
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(Says(result, "loop: leads back into a folder being read")) << result.output;
  if (!root) {
    EXPECT_TRUE(Says(result, "Locked: Permission denied")) << result.output;
    // Six, not seven: the locked track is not converted, and the loop adds nothing.
    EXPECT_TRUE(Says(result, "6 converted, 0 up to date")) << result.output;
  }
}

TEST_F(LibraryTree, SameNamedSourcesInOneFolderKeepTheCounterRuleAndTheirOwnResults) {
  // A FLAC and an Ogg source share the stem "song" in one folder.
  Tone("Album/song.flac");
  tm::ToneSpec spec = tm::OggTone();
  spec.seconds = 0.3;
  tm::WriteTone(Lib() / "Album/song.ogg", spec);
  const RunResult first = Convert();
  ASSERT_EQ(first.status, 0) << first.output;
  // The second result of the same name gets the counter "[1]"; the listing is sorted, so it does
  // not show which source got it.
  EXPECT_EQ(OutputFiles(), (std::vector<std::string>{"Album/song (MP3 MPEG Layer-3 [1]).mp3",
                                                     "Album/song (MP3 MPEG Layer-3).mp3"}));
  const RunResult second = Convert();
  // Both count as up to date, so each source found its own result despite the shared name.
  EXPECT_TRUE(Says(second, "0 converted, 2 up to date")) << second.output;
}

}  // namespace
}  // namespace kelvaro::library
