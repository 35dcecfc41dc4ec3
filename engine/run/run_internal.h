// Helpers shared by the parts of a transcode run (transcode*.cpp,
// packet_dispatch.cpp, audio_output.cpp).
#pragma once

#include <string>

#include "engine/engine.h"

namespace kelvaro::transcode {

constexpr AVRational MicrosecondBase{1, AV_TIME_BASE};
constexpr int ResampleBufferBytes = 262144;
constexpr int MaxSilenceBlockBytes = 131072;
constexpr int SubtitleBufferBytes = 65536;
constexpr int SyncDeadBandSamples = 50;

// The media type of an output stream, from its encoder context when it has
// one (stream copies may not), else from the stream's parameters.
AVMediaType OutputMediaType(const TOutputStreamState &ost);
AVMediaType InputMediaType(const TInputStreamState &ist);

// The interleaved format decoded audio travels in: 16-bit where the source
// has no more, 32-bit integer or float where it has.
AVSampleFormat PathSampleFormat(AVSampleFormat decoded);

// A layout that owns no memory: native order as given, anything else as the
// default layout of the same channel count.
AVChannelLayout PlainLayout(const AVChannelLayout &layout);
bool SameLayout(const AVChannelLayout &a, const AVChannelLayout &b);

// The name of the encoder for messages ("copy" for stream copy).
const char *EncoderName(const TOutputStreamState &ost);

// The output samples that `recordingTimeUs` allows at `sampleRate`.
int64_t RecordingTimeSamples(int64_t recordingTimeUs, int sampleRate);
// Where a re-encoded audio stream's clock stands, in output samples: what
// the encoder was sent and what waits in the FIFO (in `pathFormat`). The
// muxer sees less for a while, as encoders hold samples back.
int64_t AudioSamplesTaken(const TOutputStreamState &ost, AVSampleFormat pathFormat);

// Sends a frame (null: drain) to the stream's encoder and writes every
// packet it gives back; the one encoder loop of every stream type. A video
// stream's last packet size lands in `frameSize`, for its statistics line.
// A failing encoder raises FFMpegException. With the encode+mux stage
// running the frame is queued for it instead (and `frameSize` stays 0).
void EncodeAndWrite(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, const AVFrame *frame,
                    int *frameSize = nullptr);
// The loop itself, on the calling thread.
void EncodeAndWriteNow(TTranscodeRun &run, AVFormatContext *oc, TOutputStreamState &ost, const AVFrame *frame,
                       int *frameSize);

}  // namespace kelvaro::transcode
