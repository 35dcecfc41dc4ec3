// Makes and checks media for the end-to-end test, which drives the window
// from outside and so cannot call the generator itself.
//   window_media_tool tone FILE SECONDS   writes a tagged stereo OGG tone
//   window_media_tool decode FILE         prints "codec=NAME seconds=S"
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
      tm::ToneSpec spec = tm::OggTone();
      spec.seconds = std::atof(argv[3]);
      tm::WriteTone(argv[2], spec);
      return 0;
    }
    if (command == "decode" && argc == 3) {
      const tm::MediaFacts facts = tm::DecodeFile(argv[2]);
      const tm::StreamFacts &audio = facts.First(AVMEDIA_TYPE_AUDIO);
      std::printf("codec=%s seconds=%.3f\n", audio.codecName.c_str(), audio.DecodedSeconds());
      return 0;
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "window_media_tool: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: window_media_tool tone FILE SECONDS | decode FILE\n");
  return 2;
}
