// Video hook modules: shared libraries named in the "vhook" option that get
// every decoded picture of a run (inside the hook ranges) and may change it
// in place. A module exports "Process" and optionally "Configure" and
// "Release" with C linkage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvaro {

// The picture handed to a module: four plane pointers, four line sizes.
struct THookPicture {
  uint8_t *data[4];
  int linesize[4];
};

extern "C" {
using THookConfigure = int (*)(void **context, int argc, char *argv[]);
// The pixel format is the library's own number of this generation.
using THookProcess = void (*)(void *context, THookPicture *picture, int pixFmt, int width, int height,
                              int64_t ptsUs);
using THookRelease = void (*)(void *context);
}

struct TVideoHookNode {
  TVideoHookNode *Next = nullptr;
  THookConfigure Configure = nullptr;
  THookProcess Process = nullptr;
  THookRelease Release = nullptr;
  void *Context = nullptr;  // the module's own state, filled by Configure
};

// Result codes of AddVideoHook.
constexpr int HookOk = 0;
constexpr int HookNotLoadable = -1;
constexpr int HookMissingEntryPoint = -2;  // also: no arguments
constexpr int HookNoMemory = -12;
constexpr int HookConfigureFailed = -22;

// Loads the module argv[0] (once per process; names compare without case),
// configures a new node with the arguments and appends it to the chain.
// Failures are logged through the libraries' log. argv[argc] must be null.
int AddVideoHook(TVideoHookNode **chain, int argc, char *argv[]);
// Calls every node's Process, in chain order.
void RunVideoHooks(TVideoHookNode *chain, THookPicture *picture, int pixFmt, int width, int height, int64_t ptsUs);
// Calls every node's Release (when it has one) and frees the nodes.
void ReleaseVideoHooks(TVideoHookNode **chain);

// The hook chain of one task, with the argument texts its modules were
// configured with (a module may keep pointers into them). Released with
// the task's settings.
class TVideoHookChain {
 public:
  TVideoHookChain() = default;
  ~TVideoHookChain() { Clear(); }
  TVideoHookChain(const TVideoHookChain &) = delete;
  TVideoHookChain &operator=(const TVideoHookChain &) = delete;
  TVideoHookChain(TVideoHookChain &&other) noexcept;
  TVideoHookChain &operator=(TVideoHookChain &&other) noexcept;

  // Splits `arguments` at "|" when it holds one, else at blanks; at most 63
  // words. Returns the AddVideoHook result.
  int Add(const std::string &arguments);
  void Run(THookPicture *picture, int pixFmt, int width, int height, int64_t ptsUs) const {
    RunVideoHooks(head_, picture, pixFmt, width, height, ptsUs);
  }
  void Clear();
  TVideoHookNode *Head() const { return head_; }
  bool Empty() const { return head_ == nullptr; }

 private:
  TVideoHookNode *head_ = nullptr;
  std::vector<std::unique_ptr<char[]>> argumentTexts_;
};

}  // namespace kelvaro
