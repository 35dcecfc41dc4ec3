#include "engine/codec_threads.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kelvaro {

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int CodecThreadsFor(int setting, bool video) {
  if (!video) return 1;
  return setting > 0 ? setting : ProcessorCount();
}

int EncoderThreadsFor(int setting, bool video, bool ownThreadPool) {
  const int threads = CodecThreadsFor(setting, video);
  return ownThreadPool && threads > 1 ? threads + threads / 2 : threads;
}

int CodecThreadsPerJob(int runningAtOnce) { return std::max(1, ProcessorCount() / std::max(1, runningAtOnce)); }

}  // namespace kelvaro
