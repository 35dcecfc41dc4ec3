// Loading single libraries from a folder: missing names, folder precedence,
// version checks, missing files and the folder's own dependencies.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "tests/binding/test_support.h"

namespace kelvaro {
namespace {

using test::ObjectPathOf;
using test::SameFile;
using test::StubFolder;

bool StartsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

// The bindings are process-wide; every test starts and ends with none loaded.
class SingleLibraryLoad : public ::testing::Test {
 protected:
  void SetUp() override { UnloadMediaLibraries(); }
  void TearDown() override { UnloadMediaLibraries(); }
};

#define KELVARO_NAME_TEXT(name) #name,
const std::vector<std::string> kMyUtilNames = {KELVARO_MYUTIL_ENTRY_POINTS(KELVARO_NAME_TEXT)};
#undef KELVARO_NAME_TEXT

class MissingEntryPoint : public SingleLibraryLoad, public ::testing::WithParamInterface<std::string> {};

// Every listed name is mandatory, also those nothing calls (my_fwrite).
TEST_P(MissingEntryPoint, LoadIsRefusedNamingTheSymbol) {
  const std::string name = GetParam();
  const std::string folder = StubFolder("missing_" + name);
  ASSERT_TRUE(std::filesystem::exists(folder + "/libmyutil.so")) << "no stand-in lacks " << name;

  std::string error;
  EXPECT_FALSE(LibMyUtil.Load(folder, false, error));
  const std::string prefix = "Load function " + name + "@libmyutil.so error: ";
  EXPECT_TRUE(StartsWith(error, prefix)) << error;
  EXPECT_GT(error.size(), prefix.size()) << "the loader's own text is missing";
  EXPECT_EQ(LibMyUtil.LastError(), error);
  EXPECT_FALSE(LibMyUtil.IsBound());

  // The module stays loaded; another load retries only the binding.
  ASSERT_TRUE(LibMyUtil.IsLoaded());
  void *const handle = LibMyUtil.Handle();
  std::string again;
  EXPECT_FALSE(LibMyUtil.Load(folder, false, again));
  EXPECT_EQ(LibMyUtil.Handle(), handle);
  EXPECT_EQ(again, error);
}

INSTANTIATE_TEST_SUITE_P(EveryName, MissingEntryPoint, ::testing::ValuesIn(kMyUtilNames),
                         [](const ::testing::TestParamInfo<std::string> &param) { return param.param; });

TEST_F(SingleLibraryLoad, FolderCopyTakesPrecedenceOverTheSystemCopy) {
  const std::string folder = StubFolder("swscale_major6");
  const std::string stub = folder + "/libswscale.so.6";
  std::string error;
  ASSERT_TRUE(LibSwScale.Load(folder, true, error)) << error;
  EXPECT_TRUE(LibSwScale.IsBound());
  EXPECT_TRUE(SameFile(ObjectPathOf(LibSwScale.sws_scale), stub)) << ObjectPathOf(LibSwScale.sws_scale);
  EXPECT_TRUE(SameFile(ObjectPathOf(LibSwScale.sws_getCachedContext), stub));
  EXPECT_EQ(LibSwScale.swscale_version(), (6u << 16) | (1u << 8) | 100u);

  // A folder without the file falls back to the system's search.
  LibSwScale.Unload();
  ASSERT_TRUE(LibSwScale.Load(StubFolder("missing_my_fwrite"), true, error)) << error;
  const std::string systemCopy = ObjectPathOf(LibSwScale.sws_scale);
  EXPECT_FALSE(SameFile(systemCopy, stub)) << systemCopy;
  EXPECT_NE(systemCopy.find("libswscale.so.6"), std::string::npos) << systemCopy;
}

TEST_F(SingleLibraryLoad, WrongMajorVersionIsRefused) {
  std::string error;
  EXPECT_FALSE(LibSwScale.Load(StubFolder("wrong_major"), true, error));
  EXPECT_EQ(error, "Load libraray libswscale.so.6 error: version 5.1.100 found, major 6 expected");
  EXPECT_EQ(LibSwScale.LastError(), error);
  EXPECT_FALSE(LibSwScale.IsBound());
}

TEST_F(SingleLibraryLoad, MissingFileNamesTheFileWithoutItsFolder) {
  // This folder holds only a scaler, and the system has no libmyutil.so.
  const std::string folder = StubFolder("swscale_major6");
  std::string error;
  EXPECT_FALSE(LibMyUtil.Load(folder, false, error));
  const std::string prefix = "Load libraray libmyutil.so error: ";
  EXPECT_TRUE(StartsWith(error, prefix)) << error;
  EXPECT_GT(error.size(), prefix.size()) << "the loader's own text is missing";
  EXPECT_FALSE(LibMyUtil.IsLoaded());
  EXPECT_FALSE(LibMyUtil.IsBound());
}

using DependencyOrigin = const char *(*)();

DependencyOrigin ResolveOrigin(ModuleHandle module, const char *name) {
  return reinterpret_cast<DependencyOrigin>(ResolveSymbol(module, name));
}

// libkvstubtop.so needs libkvstubdep.so and names, as its run path, a folder
// holding another copy. Loaded through the folder loader it must get the
// copy beside it, as a library folder shipped with the program would.
TEST(FolderDependencies, SiblingInTheFolderIsBound) {
  const std::string folder = StubFolder("dependency");
  const std::vector<std::string> needed = NeededLibraries(folder + "/libkvstubtop.so");
  ASSERT_NE(std::find(needed.begin(), needed.end(), "libkvstubdep.so"), needed.end());

  std::string loaderError;
  ModuleHandle module = LoadModuleFromFolder(folder, "libkvstubtop.so", &loaderError);
  ASSERT_NE(module, nullptr) << loaderError;
  const DependencyOrigin dependent = ResolveOrigin(module, "kvstub_dependent_origin");
  const DependencyOrigin dependency = ResolveOrigin(module, "kvstub_dependency_origin");
  ASSERT_NE(dependent, nullptr);
  ASSERT_NE(dependency, nullptr);
  EXPECT_STREQ(dependent(), "sibling");
  EXPECT_TRUE(SameFile(ObjectPathOf(dependency), folder + "/libkvstubdep.so")) << ObjectPathOf(dependency);
  FreeModule(module);
}

// The control for the test above: a plain load binds the run path's copy.
// Run in a fresh process so this process never sees that copy.
TEST(FolderDependencies, PlainLoadWouldBindTheRunPathCopy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = StubFolder("dependency") + "/libkvstubtop.so";
  EXPECT_EXIT(
      {
        void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const auto origin = module ? reinterpret_cast<DependencyOrigin>(dlsym(module, "kvstub_dependent_origin"))
                                   : nullptr;
        std::exit(origin && std::strcmp(origin(), "runpath") == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FolderDependencies, EmptyFolderUsesTheSystemSearch) {
  std::string loaderError;
  ModuleHandle module = LoadModuleFromFolder("", "libswscale.so.6", &loaderError);
  ASSERT_NE(module, nullptr) << loaderError;
  FreeModule(module);
  EXPECT_EQ(LoadModuleFromFolder("", "libkvstubtop.so", &loaderError), nullptr);
  EXPECT_FALSE(loaderError.empty());
}

}  // namespace
}  // namespace kelvaro
