#include "engine/codec_threads.h"

#include "platform/processors.h"

#include <algorithm>

namespace kelvaro {

int CodecThreadsFor(int setting, bool video) {
  if (!video) return 1;
  return setting > 0 ? setting : ProcessorCount();
}

int EncoderThreadsFor(int setting, bool video, bool ownThreadPool) {
  const int threads = CodecThreadsFor(setting, video);
  return ownThreadPool && threads > 1 ? threads + threads / 2 : threads;
}

int ShareOf(int setting) { return setting > 0 ? setting : ProcessorCount(); }

// The encode+mux stage is a second busy thread beside the run thread, so it
// needs a share of two processors at least, and it counts against the
// share: a codec the library runs on the calling thread and its own
// frame/slice threads (the decoder on the run thread, most encoders on the
// stage's) gets the share less the stage's processor. An encoder with a
// pool of its own (libx264, x265, SVT-AV1) keeps the whole share: the stage
// thread only hands it pictures and waits, so the pool's threads are the
// busy ones (and its own rule in EncoderThreadsFor still applies). Measured
// on two cores: codecs on one thread each beside the stage beat the serial
// loop with two each, and libx264 with its full share beats it with one.
bool StagesFitShare(int setting) { return ShareOf(setting) >= 2; }

int CodecShareBesideStages(int setting, bool stages, bool ownThreadPool) {
  if (!stages || ownThreadPool) return setting;
  return std::max(1, ShareOf(setting) - 1);
}

int CodecThreadsPerJob(int runningAtOnce) { return std::max(1, ProcessorCount() / std::max(1, runningAtOnce)); }

}  // namespace kelvaro
