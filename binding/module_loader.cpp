#include "binding/module_loader.h"

#include "platform/system.h"

#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>


namespace kelvaro {
namespace {

std::string LastDlError() {
  const char *text = dlerror();
  return text ? text : "unknown error";
}

bool FileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string JoinPath(const std::string &folder, const std::string &name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Loads, depth first, the folder's copies of what `path` needs. The dynamic
// linker reuses an already loaded object with the same soname, so once these
// are resident the final load binds to them instead of the system's copies.
// This replaces both the altered search path and the PATH edit of the
// original loader: dlopen reads neither PATH nor the current directory.
void PreloadFolderDependencies(const std::string &folder, const std::string &path,
                               std::set<std::string> &seen) {
  for (const std::string &needed : NeededLibraries(path)) {
    const std::string candidate = JoinPath(folder, needed);
    if (!seen.insert(needed).second || !FileExists(candidate)) continue;
    PreloadFolderDependencies(folder, candidate, seen);
    // Kept resident on purpose: the library that needs it holds it anyway.
    dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
}

}  // namespace

std::vector<std::string> NeededLibraries(const std::string &path) {
  std::vector<std::string> result;
  std::ifstream in(path, std::ios::binary);
  if (!in) return result;
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char *>(&header), sizeof header)) return result;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return result;
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > 4096) return result;

  std::vector<Elf64_Shdr> sections(header.e_shnum);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  if (!in.read(reinterpret_cast<char *>(sections.data()),
               static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
    return result;

  for (const Elf64_Shdr &section : sections) {
    if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr &strings = sections[section.sh_link];
    if (strings.sh_size > (1u << 24) || section.sh_size > (1u << 24)) return result;
    std::string table(strings.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(strings.sh_offset));
    if (!in.read(table.data(), static_cast<std::streamsize>(table.size()))) return result;
    std::vector<Elf64_Dyn> entries(section.sh_size / sizeof(Elf64_Dyn));
    in.seekg(static_cast<std::streamoff>(section.sh_offset));
    if (!in.read(reinterpret_cast<char *>(entries.data()),
                 static_cast<std::streamsize>(entries.size() * sizeof(Elf64_Dyn))))
      return result;
    for (const Elf64_Dyn &entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag == DT_NEEDED && entry.d_un.d_val < table.size())
        result.emplace_back(table.c_str() + entry.d_un.d_val);
    }
  }
  return result;
}

ModuleHandle LoadModuleFromFolder(const std::string &folder, const std::string &fileName,
                                  std::string *loaderError) {
  // Never unmapped, even by FreeModule: the media libraries' dependencies
  // (codec, OpenMP and OpenCL libraries) keep process-wide state set up by
  // their constructors, which unmapping would orphan. A later load of the
  // same file gets the resident copy back.
  constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
  const std::string inFolder = JoinPath(folder, fileName);
  ModuleHandle handle = nullptr;
  if (!folder.empty() && FileExists(inFolder)) {
    std::set<std::string> seen{fileName};
    PreloadFolderDependencies(folder, inFolder, seen);
    handle = dlopen(inFolder.c_str(), kFlags);
  } else {
    handle = dlopen(fileName.c_str(), kFlags);
  }
  if (!handle && loaderError) *loaderError = LastDlError();
  return handle;
}

void *ResolveSymbol(ModuleHandle module, const char *name, std::string *loaderError) {
  dlerror();
  void *symbol = dlsym(module, name);
  if (!symbol && loaderError) *loaderError = LastDlError();
  return symbol;
}

void FreeModule(ModuleHandle module) {
  if (module) dlclose(module);
}


}  // namespace kelvaro
