// Helpers shared by the binding tests: where the stand-in libraries live and
// which loaded file a bound address belongs to.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace kelvaro::test {

inline std::string StubFolder(const std::string &name) { return std::string(KELVARO_STUB_DIR) + "/" + name; }

// Path of the loaded object that holds `address`, empty when none does.
template <typename Function>
std::string ObjectPathOf(Function *address) {
  Dl_info info{};
  if (!address || dladdr(reinterpret_cast<const void *>(address), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

inline bool SameFile(const std::string &a, const std::string &b) {
  std::error_code error;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, error);
}

}  // namespace kelvaro::test
