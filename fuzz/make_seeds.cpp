// Writes the fuzzers' seed corpus with the project's own media generator:
// a few very short files of the kinds users convert, and option texts; with
// a third folder, short videos in the containers broken downloads come in.
//   make_fuzz_seeds MEDIA_FOLDER OPTIONS_FOLDER [VIDEO_FOLDER]
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/media/test_media.h"

namespace gen = kelvaro::testmedia;
namespace fs = std::filesystem;

int main(int argc, char **argv) {
  // Exits with 2 on wrong usage, 1 on a media error and 0 on success; the video folder is
  // optional.
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_fuzz_seeds MEDIA_FOLDER OPTIONS_FOLDER [VIDEO_FOLDER]\n");
    return 2;
  }
  const fs::path media = argv[1], options = argv[2];
  fs::create_directories(media);
  fs::create_directories(options);
  try {
    gen::EnsureLibraries();
    // Each audio seed starts from a generator preset and is cut to a tenth of a second with one
    // title tag, which keeps the seeds small.
    auto tone = [](gen::ToneSpec spec) {
      spec.seconds = 0.1;
      spec.tags = {{"title", "seed"}};
      return spec;
    };
    gen::WriteTone(media / "tone.ogg", tone(gen::OggTone()));
    gen::WriteTone(media / "tone.wav", tone(gen::WavTone()));
    gen::WriteTone(media / "tone.mp3", tone(gen::Mp3Tone()));
    gen::WriteTone(media / "tone.flac", tone(gen::FlacTone()));
    // The WMA and M4A seeds reuse the WAV preset, changing only the codec and the bit rate or
    // channel count.
    gen::ToneSpec wma = tone(gen::WavTone());
    wma.codec = "wmav2";
    wma.bitRate = 32000;
    gen::WriteTone(media / "tone.wma", wma);
    gen::ToneSpec aac = tone(gen::WavTone());
    aac.codec = "aac";
    aac.channels = 1;
    gen::WriteTone(media / "tone.m4a", aac);
    // One 64x48 clip of 0.2 s. The same spec is written to the media folder and, given a video
    // folder, is the base of every container seed there.
    gen::VideoSpec video = gen::Mp4Video();
    video.width = 64;
    video.height = 48;
    video.seconds = 0.2;
    video.bitRate = 50000;
    video.audioTrack.seconds = 0.2;
    gen::WriteVideo(media / "clip.mp4", video);
    // Built from tone.mp3, so it must come after that file is written.
    gen::WriteTruncated(media / "cut.mp3", media / "tone.mp3");
    if (argc == 4) {
      const fs::path videos = argv[3];
      fs::create_directories(videos);
      gen::WriteVideo(videos / "clip.mp4", video);
      // Small pictures and short: a mutation reaches timestamps and headers.
      struct Kind {
        const char *name, *codec, *audio;
      };
      for (const Kind &kind : {Kind{"clip.flv", "flv", "libmp3lame"}, Kind{"clip.mpg", "mpeg1video", ""},
                               Kind{"clip.avi", "mpeg4", "libmp3lame"}, Kind{"clip.mkv", "libx264", "aac"}}) {
        gen::VideoSpec spec = video;
        spec.codec = kind.codec;
        // An empty audio codec name turns the audio track off, as for the MPEG-1 seed; every other
        // kind keeps its audio.
        spec.audio = *kind.audio != 0;
        spec.audioTrack.codec = kind.audio;
        spec.audioTrack.sampleRate = 22050;
        gen::WriteVideo(videos / kind.name, spec);
      }
      // Runs after the loop, so it changes the FLV just written while the other seeds stay as
      // generated.
      gen::PatchFlvTime(videos / "clip.flv", AVMEDIA_TYPE_VIDEO, 0, 1000);
    }
  } catch (const gen::MediaError &error) {
    // Only MediaError is caught, and returning here means the option seeds are not written when
    // media generation fails.
    std::fprintf(stderr, "make_fuzz_seeds: %s\n", error.what());
    return 1;
  }
  // Each text holds one name=value option per line, the form the convert fuzzer passes to
  // ApplyOptionText.
  const char *texts[] = {
      "acodec=libmp3lame\nab=192k\nar=44100\nac=2\nmap_meta_data=0:0",
      "vcodec=mpeg4\ns=320x240\nr=30000/1001\naspect=4:3\nb=500k\ng=12",
      "t=30\nss=00:00:01.5\nvol=512\nasync=1\nvsync=1",
      "map=0:1\nmap=0:0\nnewaudio\nalang=eng",
      "croptop=8\npadbottom=16\npadcolor=$FF00FF\nvfilters=scale=160:120",
      "rc_override=10,20,5/30,40,-50\nintra_matrix=8,16,19,22\nqscale=3",
      "target=pal-dvd\nf=vob\nmuxrate=10080000\npacketsize=2048",
      "flags=+scan_offset+psnr\nvtag=XVID\natag=0x55\npass=1\npasslogfile=/nonexistent/x",
  };
  int n = 0;
  // The files are named seed0.txt to seed7.txt in array order; each temporary ofstream is flushed
  // and closed at the end of its statement.
  for (const char *text : texts) std::ofstream(options / ("seed" + std::to_string(n++) + ".txt")) << text;
  return 0;
}
