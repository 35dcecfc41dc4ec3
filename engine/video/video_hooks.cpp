/*
 * Loads video hook modules and keeps them as a singly linked chain of nodes. Each module is loaded
 * once per process under its lower-cased name. Its Process, Configure and Release symbols are
 * resolved, and Configure runs with the words before the node is appended at the tail.
 * RunVideoHooks then calls each Process in that order, and ReleaseVideoHooks calls Release and
 * frees the nodes. TVideoHookChain owns one chain plus the argument texts its words point into, so
 * both are freed together.
 */
#include "engine/video/video_hooks.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"

namespace kelvaro {

namespace {

// One slot more than this stays null, so words[count] is the null argv[argc] that AddVideoHook
// needs; later words are dropped.
constexpr int kMaxHookWords = 63;

// Modules stay loaded for the life of the process; later options naming the
// same module reuse the handle.
struct LoadedModules {
  std::mutex lock;
  std::map<std::string, ModuleHandle> byName;  // key: name in lower case
};

LoadedModules &Modules() {
  static LoadedModules *modules = new LoadedModules;  // never destroyed: modules are never unloaded
  return *modules;
}

std::string LowerCase(const std::string &text) {
  std::string lower = text;
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

void HookLog(const char *format, const char *argument) {
  if (LibAVUtil.IsBound()) LibAVUtil.av_log(nullptr, AV_LOG_ERROR, format, argument);
}

ModuleHandle LoadHookModule(const std::string &name) {
  LoadedModules &modules = Modules();
  // The lock is held across the whole load, so two callers naming the same module get one handle.
  std::lock_guard<std::mutex> guard(modules.lock);
  const std::string key = LowerCase(name);
  const auto found = modules.byName.find(key);
  if (found != modules.byName.end()) return found->second;
  // A module given with a folder is loaded from there, after that folder's
  // own copies of the libraries it needs.
  const size_t slash = name.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string error;
  ModuleHandle handle = nullptr;
  if (folder.empty()) {
    handle = LoadModuleFromFolder(std::string(), name, &error);
  } else if (access(name.c_str(), F_OK) != 0) {
    // The loader would fall back to the system search for the bare file
    // name, and a same-named library elsewhere is not the module asked for.
    error = name + ": " + std::strerror(errno);
  } else {
    handle = LoadModuleFromFolder(folder, file, &error);
  }
  if (!handle) {
    HookLog("%s\n", error.c_str());
    return nullptr;
  }
  // Only loads that worked are cached; a failed name is tried again on its next use.
  modules.byName.emplace(key, handle);
  return handle;
}

}  // namespace

int AddVideoHook(TVideoHookNode **chain, int argc, char *argv[]) {
  if (!chain || argc < 1 || !argv || !argv[0]) return HookMissingEntryPoint;
  const std::string name = argv[0];
  ModuleHandle module = LoadHookModule(name);
  if (!module) return HookNotLoadable;

  std::unique_ptr<TVideoHookNode> node(new (std::nothrow) TVideoHookNode);
  if (!node) return HookNoMemory;
  node->Configure = reinterpret_cast<THookConfigure>(ResolveSymbol(module, "Configure"));
  node->Process = reinterpret_cast<THookProcess>(ResolveSymbol(module, "Process"));
  node->Release = reinterpret_cast<THookRelease>(ResolveSymbol(module, "Release"));
  if (!node->Process) {
    HookLog("Failed to find Process entrypoint in %s\n", name.c_str());
    return HookMissingEntryPoint;
  }
  // Configure may be absent only when no words follow the module name; its argv includes that name
  // as argv[0].
  if (!node->Configure && argc > 1) {
    HookLog("Failed to find Configure entrypoint in %s\n", name.c_str());
    return HookMissingEntryPoint;
  }
  if (node->Configure && node->Configure(&node->Context, argc, argv) != 0) {
    HookLog("Failed to Configure %s\n", name.c_str());
    return HookConfigureFailed;
  }
  // Appended at the tail, so hooks run in the order they were added.
  TVideoHookNode **tail = chain;
  while (*tail) tail = &(*tail)->Next;
  *tail = node.release();
  return HookOk;
}

void RunVideoHooks(TVideoHookNode *chain, THookPicture *picture, int pixFmt, int width, int height, int64_t ptsUs) {
  for (TVideoHookNode *node = chain; node; node = node->Next) node->Process(node->Context, picture, pixFmt, width, height, ptsUs);
}

void ReleaseVideoHooks(TVideoHookNode **chain) {
  if (!chain) return;
  TVideoHookNode *node = *chain;
  *chain = nullptr;
  while (node) {
    TVideoHookNode *next = node->Next;
    if (node->Release) node->Release(node->Context);
    delete node;
    node = next;
  }
}

TVideoHookChain::TVideoHookChain(TVideoHookChain &&other) noexcept
    : head_(other.head_), argumentTexts_(std::move(other.argumentTexts_)) {
  // The source is left empty, so its destructor releases nothing.
  other.head_ = nullptr;
}

TVideoHookChain &TVideoHookChain::operator=(TVideoHookChain &&other) noexcept {
  if (this != &other) {
    // This chain's own nodes are released before it takes the other's.
    Clear();
    head_ = other.head_;
    other.head_ = nullptr;
    argumentTexts_ = std::move(other.argumentTexts_);
  }
  return *this;
}

void TVideoHookChain::Clear() {
  ReleaseVideoHooks(&head_);
  argumentTexts_.clear();
}

int TVideoHookChain::Add(const std::string &arguments) {
  // The words point into this copy, which lives as long as the chain.
  const size_t length = std::strlen(arguments.c_str());
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), arguments.c_str(), length + 1);
  const char *delimiters = std::strchr(text.get(), '|') ? "|" : " ";

  char *words[kMaxHookWords + 1] = {};
  int count = 0;
  // Without that library bound no words are found, and AddVideoHook then returns
  // HookMissingEntryPoint.
  if (LibMyUtil.IsBound()) {
    for (char *word = LibMyUtil.my_strtok(text.get(), delimiters); word && count < kMaxHookWords;
         word = LibMyUtil.my_strtok(nullptr, delimiters))
      words[count++] = word;
  }
  const int result = AddVideoHook(&head_, count, words);
  // On failure no node was added, so the copy is freed when `text` goes out of scope.
  if (result == HookOk) argumentTexts_.push_back(std::move(text));
  return result;
}

}  // namespace kelvaro
