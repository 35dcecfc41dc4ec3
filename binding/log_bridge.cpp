#include "binding/log_bridge.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "binding/media_libraries.h"

namespace kelvaro {
namespace {

// The live-sink list and the pending-text list share one lock: the callback
// holds it from finding the thread's item to the last delivery.
struct BridgeState {
  std::mutex lock;
  std::vector<LibraryLogSink *> sinks;
  TLogList pending;
  // Set by ClearLogList; the next callback empties `pending` under `lock`.
  std::atomic<bool> clearRequested{false};
};

BridgeState &Bridge() {
  static BridgeState *state = new BridgeState;  // outlives every static user
  return *state;
}

constexpr size_t kLineBufferSize = 2048;

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

TLogItem *TLogList::FindOrAdd(uint32_t threadId) {
  if (first_.ThreadID == 0 || first_.ThreadID == threadId) {
    first_.ThreadID = threadId;
    return &first_;
  }
  for (TLogItem *item = first_.Next; item; item = item->Next)
    if (item->ThreadID == threadId) return item;
  auto *item = new TLogItem{threadId, {}, first_.Next};
  first_.Next = item;
  return item;
}

void TLogList::Clear() {
  first_.ThreadID = 0;
  first_.Text.clear();
  for (TLogItem *item = first_.Next; item;) {
    TLogItem *next = item->Next;
    delete item;
    item = next;
  }
  first_.Next = nullptr;
}

void RegisterLogSink(LibraryLogSink *sink) {
  std::lock_guard lock(Bridge().lock);
  Bridge().sinks.push_back(sink);
}

void UnregisterLogSink(LibraryLogSink *sink) {
  bool last = false;
  {
    std::lock_guard lock(Bridge().lock);
    auto &sinks = Bridge().sinks;
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    last = sinks.empty();
  }
  // Nobody left to deliver to: give the libraries their own output back.
  if (last && LibAVUtil.IsBound()) LibAVUtil.av_log_set_callback(LibAVUtil.av_log_default_callback);
}

void ClearLogList() {
  // Components call this while holding their own lock, which the callback
  // takes after the bridge's: waiting for the bridge's lock here could
  // deadlock, so the clear is left to the next callback.
  Bridge().clearRequested = true;
}

extern "C" void LibraryLogCallback(void *object, int level, const char *format, va_list args) {
  if (SavedLibraryLogLevel() < level) return;
  BridgeState &bridge = Bridge();
  std::lock_guard lock(bridge.lock);
  if (bridge.clearRequested.exchange(false)) bridge.pending.Clear();
  const uint32_t threadId = CurrentThreadId();
  TLogItem *item = bridge.pending.FindOrAdd(threadId);

  std::string text;
  if (!item->Text.empty()) {
    text = item->Text;  // a continued line gets no prefix
  } else if (object) {
    const AVClass *cls = *static_cast<AVClass **>(object);
    if (cls) {
      const char *name = cls->item_name ? cls->item_name(object) : cls->class_name;
      char prefix[256];
      std::snprintf(prefix, sizeof prefix, "[%s @ %08llX]", name ? name : "",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(cls)));
      text = prefix;
    }
  }
  // The message is measured first so that it is cut to the line buffer's
  // size, never written past it.
  va_list measure;
  va_copy(measure, args);
  const int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed > 0) {
    std::vector<char> message(static_cast<size_t>(needed) + 1, '\0');
    LibMyUtil.IsBound() ? static_cast<void>(LibMyUtil.my_vsprintf(message.data(), format, args))
                        : static_cast<void>(std::vsnprintf(message.data(), message.size(), format, args));
    text.append(message.data(), std::min(std::char_traits<char>::length(message.data()), message.size()));
  }

  const int engineLevel = FromLibraryLogLevel(level);
  size_t start = 0;
  for (size_t feed = text.find('\n'); feed != std::string::npos; feed = text.find('\n', start)) {
    // A line longer than the line buffer is cut, never written past it.
    const std::string line = text.substr(start, std::min(feed - start, kLineBufferSize - 1));
    std::vector<LibraryLogSink *> owners;
    for (LibraryLogSink *sink : bridge.sinks)
      if (sink->RunsTaskOnThread(threadId)) owners.push_back(sink);
    for (LibraryLogSink *sink : owners.empty() ? bridge.sinks : owners)
      sink->DeliverLibraryLine(threadId, engineLevel, line);
    start = feed + 1;
  }
  item->Text = text.substr(start, kLineBufferSize - 1);
}

void InstallLibraryLogBridge(int engineLevel) {
  if (!LibAVUtil.IsBound()) return;
  LibAVUtil.av_log_set_callback(LibraryLogCallback);
  LibAVUtil.av_log_set_level(ToLibraryLogLevel(engineLevel));
  SetSavedLibraryLogLevel(LibAVUtil.av_log_get_level());
}

}  // namespace kelvaro
