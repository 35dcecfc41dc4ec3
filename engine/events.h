// The engine's event shapes and the frame-hook types, free of the media
// library headers so that front ends can name them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvaro {

class TCustomFFmpeg;

// Event shapes; the engine is the sender.
using TEngineLogEvent = std::function<void(TCustomFFmpeg *sender, int level, const std::string &text)>;
using TEngineProgressEvent =
    std::function<void(TCustomFFmpeg *sender, int frameNumber, int fps, int currentDurationMs, float quality,
                       float bitRateKbits, int64_t currentSize, int totalDurationMs)>;
using TEngineTerminateEvent = std::function<void(TCustomFFmpeg *sender)>;

// What the frame hooks do with the next video frame.
enum THookAction { haContinue, haIgnore, haStop };

// A decoded video picture as 24-bit pixels, blue, green, red, top row
// first (engine/video_bitmap.h); owned by the engine.
class THookBitmap;

// One range of presentation times, in microseconds and both ends included,
// in which the hook modules run.
struct THookTimeRange {
  int64_t StartUs = 0;
  int64_t EndUs = 0;
};

using TEngineBeforeHookEvent = std::function<void(TCustomFFmpeg *sender, int64_t pts, THookAction &action)>;
using TEngineCustomHookEvent = std::function<void(TCustomFFmpeg *sender, THookBitmap *bitmap, int frameNumber, int64_t pts,
                                                  bool &update, bool &stopHook)>;

}  // namespace kelvaro
