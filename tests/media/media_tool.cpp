// Makes and checks media for tests that drive a program from outside (the
// window's end-to-end test, the cluster test) and so cannot call the
// generator themselves.
//   media_tool tone FILE SECONDS   writes a tagged stereo tone, its format from FILE's extension
//   media_tool video FILE SECONDS  writes an MPEG-4 + AAC clip (a moving bar and a tone)
//   media_tool decode FILE         prints "codec=NAME seconds=S" of its first audio stream
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/media/test_media.h"

int main(int argc, char **argv) {
  namespace tm = kelvaro::testmedia;
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    tm::EnsureLibraries();
    if (command == "tone" && argc == 4) {
      const std::string file = argv[2];
      tm::ToneSpec spec = tm::OggTone();
      if (file.size() > 5 && file.compare(file.size() - 5, 5, ".flac") == 0) spec.codec = "flac";
      spec.seconds = std::atof(argv[3]);
      tm::WriteTone(file, spec);
      return 0;
    }
    if (command == "video" && argc == 4) {
      tm::VideoSpec spec = tm::Mp4Video();
      spec.seconds = std::atof(argv[3]);
      tm::WriteVideo(argv[2], spec);
      return 0;
    }
    if (command == "decode" && argc == 3) {
      const tm::MediaFacts facts = tm::DecodeFile(argv[2]);
      const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
      std::printf("codec=%s seconds=%.3f\n", audio.codecName.c_str(), audio.DecodedSeconds());
      return 0;
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "media_tool: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: media_tool tone FILE SECONDS | video FILE SECONDS | decode FILE\n");
  return 2;
}
