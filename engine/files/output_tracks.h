// The tracks an output takes beyond its first video and audio stream:
// subtitles (copied where the container stores them, text re-encoded as the
// container's own text format, otherwise left out with a log line, never
// failing the run), every audio and subtitle track where the container
// keeps them all (Matroska), and the source's chapter marks.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kelvaro {

class TCustomFFmpeg;

enum class TSubtitleAction { Copy, Encode, Drop };

struct TSubtitleHandling {
  TSubtitleAction Action = TSubtitleAction::Drop;
  const AVCodec *Encoder = nullptr;  // for Encode
  std::string Reason;                // for Drop
};

// What `format` does with a subtitle track of `source`.
TSubtitleHandling ChooseSubtitleHandling(const AVOutputFormat &format, AVCodecID source);

// Matroska keeps every audio and subtitle track of the source; the other
// containers take one of each kind.
bool KeepsEveryTrack(const AVOutputFormat &format);

// Adds the subtitle streams `oc` takes from the inputs' subtitle tracks, in
// order: all it can take where the container keeps every track, else the
// first it can take. The tracks left out are logged, one line each.
void AddSubtitleStreams(TCustomFFmpeg &engine, AVFormatContext *oc);

// The audio streams of `oc`, made with `codecName` or copied (`copy`): one
// for each audio track of the inputs where the container keeps every
// track, else one for the first. A track the container cannot hold as it
// is, when copying, is left out with a log line.
void AddAudioStreams(TCustomFFmpeg &engine, AVFormatContext *oc, const std::string &codecName, bool copy);

// Copies `input`'s chapters into `output` when its container stores
// chapters (Matroska, MP4, MOV), on the output's clock: those starting
// before `startUs` (the skipped start) or after the recording ends are left
// out, the others moved back by `startUs` and cut at the end.
void CopyChapters(const AVFormatContext &input, AVFormatContext &output, int64_t startUs, int64_t recordingUs);

}  // namespace kelvaro
