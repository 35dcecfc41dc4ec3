// Folder-aware loading of shared libraries (media libraries, hook modules).
#pragma once

#include <string>
#include <vector>

#include "platform/system.h"

namespace kelvaro {

using ModuleHandle = void *;

// Loads `fileName` from `folder`. When the folder holds the file it is loaded
// by that path, after the folder's own copies of the libraries it needs, so
// its dependencies come from the same folder first. With an empty folder, or
// one that does not hold the file, the system's standard search is used.
// Returns nullptr on failure; `loaderError` then holds the loader's text.
ModuleHandle LoadModuleFromFolder(const std::string &folder, const std::string &fileName,
                                  std::string *loaderError = nullptr);

void *ResolveSymbol(ModuleHandle module, const char *name, std::string *loaderError = nullptr);
// Drops the handle; the module itself stays mapped (see LoadModuleFromFolder).
void FreeModule(ModuleHandle module);

// The DT_NEEDED names of an ELF shared object; empty when it cannot be read.
std::vector<std::string> NeededLibraries(const std::string &path);


}  // namespace kelvaro
