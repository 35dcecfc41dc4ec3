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

int CodecShareBesideStages(int setting, bool stages) {
  if (!stages) return setting;
  return setting;
}

int CodecThreadsPerJob(int runningAtOnce) { return std::max(1, ProcessorCount() / std::max(1, runningAtOnce)); }

}  // namespace kelvaro
