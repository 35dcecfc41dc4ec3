// How many library threads a codec of a run gets. Video decoders and
// encoders use the libraries' frame/slice threads; audio codecs gain nothing
// from them, so they keep one.
#pragma once

namespace kelvaro {

// Threads for one codec: `setting` is the engine's ThreadCount (0: one per
// processor); codecs other than video always 1.
int CodecThreadsFor(int setting, bool video);

// Threads for a video encoder that runs its own thread pool (libx264): half
// as many again as its share, its own rule, since its frame threads each
// wait part of the time for the one before; others as CodecThreadsFor.
int EncoderThreadsFor(int setting, bool video, bool ownThreadPool);

// The share (a ThreadCount setting) left to a codec of a run whose
// encode+mux stage takes a processor of its own: see codec_threads.cpp.
int CodecShareBesideStages(int setting, bool stages, bool ownThreadPool);
// Whether a share leaves room for the encode+mux stage beside the run thread.
bool StagesFitShare(int setting);

// The share of the processors left to each of `runningAtOnce` conversions,
// so that parallel jobs together do not oversubscribe the machine.
int CodecThreadsPerJob(int runningAtOnce);

}  // namespace kelvaro
