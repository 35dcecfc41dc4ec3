// Carries the media libraries' log output to the live converter components:
// filters by level, prefixes the reporting object, joins partial lines per
// thread and hands every complete line on. A line from a thread that runs a
// task goes to the sinks owning that task only, so two components never see
// each other's conversions; any other line goes to every live sink.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro {

// The id the platform gives the calling thread (never 0).
uint32_t CurrentThreadId();

// One receiver of library log lines (a converter component). Called with the
// live-sink lock held; a sink takes its own lock inside, never the reverse.
class LibraryLogSink {
 public:
  virtual ~LibraryLogSink() = default;
  // True when one of the sink's tasks runs on that thread.
  virtual bool RunsTaskOnThread(uint32_t threadId) = 0;
  // `engineLevel` is on the engine's scale (0 errors, 1 information, ...).
  virtual void DeliverLibraryLine(uint32_t threadId, int engineLevel, const std::string &line) = 0;
};

// Pending text per thread: what a thread logged after its last line feed.
struct TLogItem {
  uint32_t ThreadID = 0;
  std::string Text;
  TLogItem *Next = nullptr;
};

class TLogList {
 public:
  TLogList() = default;
  ~TLogList() { Clear(); }
  TLogList(const TLogList &) = delete;
  TLogList &operator=(const TLogList &) = delete;
  TLogItem *FindOrAdd(uint32_t threadId);
  void Clear();

 private:
  TLogItem first_;
};

void RegisterLogSink(LibraryLogSink *sink);
void UnregisterLogSink(LibraryLogSink *sink);
// Clears the pending text of every thread.
void ClearLogList();

// The callback installed with av_log_set_callback.
extern "C" void LibraryLogCallback(void *object, int level, const char *format, va_list args);
// Installs the callback and the libraries' log level for a component level
// (engine scale: -1 quiet .. 3 trace); the level read back becomes the saved
// level the callback filters on.
void InstallLibraryLogBridge(int engineLevel);

}  // namespace kelvaro
