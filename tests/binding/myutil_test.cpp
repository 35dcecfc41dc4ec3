// The runtime-support library through its bound entry points, as the engine
// and the log bridge call it.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "tests/binding/test_support.h"

namespace kelvaro {
namespace {

// The runtime-support library as built into the default library folder.
std::string MyUtilPath() { return DefaultLibraryFolder() + "/libmyutil.so"; }

class RuntimeSupport : public ::testing::Test {
 protected:
  // The check that my_strtok resolves into the default folder's file ensures each test calls the
  // real library, not one bound from a stub folder.
  void SetUp() override {
    // Another test of this process may have bound a stand-in.
    LibMyUtil.Unload();
    std::string error;
    ASSERT_TRUE(LibMyUtil.Load(DefaultLibraryFolder(), false, error)) << error;
    ASSERT_TRUE(test::SameFile(test::ObjectPathOf(LibMyUtil.my_strtok), MyUtilPath()));
  }
  void TearDown() override { LibMyUtil.Unload(); }
};

// The bound my_vsprintf takes a va_list, so this variadic wrapper builds one from its own
// arguments.
int CallVsprintf(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int written = LibMyUtil.my_vsprintf(buffer, format, args);
  va_end(args);
  return written;
}

TEST_F(RuntimeSupport, VsprintfFormatsTheArgumentListWithTerminator) {
  char buffer[64];
  std::memset(buffer, 'x', sizeof buffer);
  // "[avi] " is 6 characters, "42%" brings it to 9, and " 3.14" (width 5, two decimals) to 15. The
  // terminator sits at index 15, so index 16 must still hold the fill byte.
  EXPECT_EQ(CallVsprintf(buffer, "[%s] %d%% %5.2f", "avi", 42, 3.14159), 15);
  EXPECT_STREQ(buffer, "[avi] 42%  3.14");
  EXPECT_EQ(buffer[16], 'x');
}

TEST_F(RuntimeSupport, SnprintfWritesAtMostSizeBytesIncludingTheZero) {
  struct Case {
    size_t size;
    const char *written;
  };
  // A size of 9 leaves room for 8 characters plus the zero, giving "1920:108". A size of 1 leaves
  // only the zero.
  const Case cases[] = {{255, "1920:1080"}, {10, "1920:1080"}, {9, "1920:108"}, {5, "1920"}, {1, ""}};
  for (const Case &c : cases) {
    char buffer[300];
    std::memset(buffer, 'x', sizeof buffer);
    // The return value is always the full length, 9, whatever the size.
    EXPECT_EQ(LibMyUtil.my_snprintf(buffer, c.size, "%d:%d", 1920, 1080), 9) << "size " << c.size;
    EXPECT_STREQ(buffer, c.written) << "size " << c.size;
    // The byte at index size must be untouched, so nothing was written past the limit.
    EXPECT_EQ(buffer[c.size], 'x') << "wrote past size " << c.size;
  }
  char untouched = 'x';
  // With size 0 nothing is written, yet the full length of "1:2:3:4", 7, is still returned.
  EXPECT_EQ(LibMyUtil.my_snprintf(&untouched, 0, "%d:%d:%d:%d", 1, 2, 3, 4), 7);
  EXPECT_EQ(untouched, 'x');
}

class RuntimeSupportFiles : public RuntimeSupport {
 protected:
  void SetUp() override {
    RuntimeSupport::SetUp();
    // The log path carries the process id, so parallel runs do not share a file.
    path_ = (std::filesystem::temp_directory_path() / ("kelvaro-myutil-" + std::to_string(getpid()) + ".log")).string();
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    RuntimeSupport::TearDown();
  }
  std::string path_;
};

// The two-pass log: written in pass 1, read back whole in pass 2.
TEST_F(RuntimeSupportFiles, WriteThenReadTheWholeFile) {
  FILE *out = LibMyUtil.my_fopen(path_.c_str(), "w");
  ASSERT_NE(out, nullptr);
  EXPECT_GT(LibMyUtil.my_fprintf(out, "%s", "in:1 out:2 type:I q:2.000\n"), 0);
  EXPECT_GT(LibMyUtil.my_fprintf(out, "frame=%5d q=%2.1f\n", 7, 2.5), 0);
  EXPECT_EQ(LibMyUtil.my_fwrite("tail", 1, 4, out), 4u);
  EXPECT_EQ(LibMyUtil.my_fclose(out), 0);
  const std::string expected = "in:1 out:2 type:I q:2.000\nframe=    7 q=2.5\ntail";

  FILE *in = LibMyUtil.my_fopen(path_.c_str(), "r");
  ASSERT_NE(in, nullptr);
  // Whence 2 is SEEK_END and 0 is SEEK_SET. Seeking to the end and taking the position gives the
  // file size before rewinding.
  ASSERT_EQ(LibMyUtil.my_fseek(in, 0, 2), 0);
  const long size = LibMyUtil.my_ftell(in);
  ASSERT_EQ(size, static_cast<long>(expected.size()));
  ASSERT_EQ(LibMyUtil.my_fseek(in, 0, 0), 0);
  std::string contents(static_cast<size_t>(size), '\0');
  EXPECT_EQ(LibMyUtil.my_fread(contents.data(), 1, contents.size(), in), contents.size());
  EXPECT_EQ(contents, expected);
  EXPECT_EQ(LibMyUtil.my_fclose(in), 0);
}

TEST_F(RuntimeSupportFiles, OpeningAMissingFileGivesNoHandle) {
  // A missing file opened for reading and a file in a nonexistent folder opened for writing both
  // give a null handle.
  EXPECT_EQ(LibMyUtil.my_fopen((path_ + ".absent").c_str(), "r"), nullptr);
  EXPECT_EQ(LibMyUtil.my_fopen("/nonexistent-folder/kelvaro.log", "w"), nullptr);
}

TEST_F(RuntimeSupport, StrtolWithBaseZero) {
  struct Case {
    const char *text;
    long value;
    size_t consumed;
  };
  // Base 0 picks the base from the prefix: 0x or 0X is hex, a leading 0 is octal. Leading spaces
  // count as consumed, and text with no number leaves the end pointer at the start.
  const Case cases[] = {
      {"42", 42, 2},      {"-7:1", -7, 2},   {"0x1F", 31, 4},  {"0X10.0", 16, 4}, {"017", 15, 3},
      {"08", 0, 1},  // leading zero is octal: the 8 ends the number
      {"  12 ", 12, 4},   {"0", 0, 1},       {"abc", 0, 0},    {"", 0, 0},
  };
  for (const Case &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(LibMyUtil.my_strtol(c.text, &end, 0), c.value) << '"' << c.text << '"';
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << '"' << c.text << '"';
  }
}

TEST_F(RuntimeSupport, StrtodReturnsNumberAndEnd) {
  struct Case {
    const char *text;
    double value;
    size_t consumed;
  };
  // "-2e3:" consumes 4 characters: the exponent is part of the number and the colon stops it.
  const Case cases[] = {{"1.5x", 1.5, 3}, {"0.25", 0.25, 4}, {"-2e3:", -2000.0, 4}, {"25", 25.0, 2}, {"x", 0.0, 0}};
  for (const Case &c : cases) {
    char *end = nullptr;
    EXPECT_DOUBLE_EQ(LibMyUtil.my_strtod(c.text, &end), c.value) << '"' << c.text << '"';
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << '"' << c.text << '"';
  }
}

// The std::string copy owns the buffer that my_strtok writes zeros into. The first call passes the
// text, and later calls pass nullptr to continue from the saved position.
std::vector<std::string> Tokens(std::string text, const char *firstDelimiters, const char *laterDelimiters) {
  std::vector<std::string> tokens;
  for (char *token = LibMyUtil.my_strtok(text.data(), firstDelimiters); token;
       token = LibMyUtil.my_strtok(nullptr, laterDelimiters))
    tokens.emplace_back(token);
  // Past the end it stays at the end.
  if (LibMyUtil.my_strtok(nullptr, laterDelimiters)) tokens.emplace_back("<token past the end>");
  return tokens;
}

TEST_F(RuntimeSupport, StrtokKeepsItsPositionBetweenCalls) {
  using Words = std::vector<std::string>;
  // The tokeniser skips runs of delimiters at the start, in the middle and at the end, so empty
  // fields never appear as tokens.
  EXPECT_EQ(Tokens("/lib/hook.so|-w 2", "|", "|"), (Words{"/lib/hook.so", "-w 2"}));
  EXPECT_EQ(Tokens("/lib/hook.so -w 2", " ", " "), (Words{"/lib/hook.so", "-w", "2"}));
  EXPECT_EQ(Tokens("||a||b|", "|", "|"), (Words{"a", "b"}));
  EXPECT_EQ(Tokens("  ", " ", " "), Words{});
  EXPECT_EQ(Tokens("", "|", "|"), Words{});
  // The position survives a change of delimiters.
  EXPECT_EQ(Tokens("mod.so|x y", "|", " "), (Words{"mod.so", "x", "y"}));
}

// The position is one for the whole process; two threads tokenising at once
// may steal each other's tokens, but every token must be a whole word of one
// of the texts and nothing may crash or race (run this under TSan).
TEST_F(RuntimeSupport, StrtokFromTwoThreadsStaysWholeAndRaceFree) {
  // Each thread tokenises 2000 separate buffers, giving the threads many chances to interleave.
  constexpr int kRounds = 2000;
  const std::set<std::string> words = {"alpha", "beta", "gamma", "one", "two", "three"};
  // Every buffer outlives both threads: the shared position may point into
  // the other thread's buffer.
  std::vector<std::string> buffers[2];
  for (int round = 0; round < kRounds; ++round) {
    buffers[0].emplace_back("alpha|beta|gamma");
    buffers[1].emplace_back("one|two|three");
  }
  std::atomic<int> strayTokens{0};
  // Each token is looked up among the six words; the counter is atomic because both threads
  // increment it.
  auto tokenise = [&](std::vector<std::string> &mine) {
    for (std::string &text : mine) {
      for (char *token = LibMyUtil.my_strtok(text.data(), "|"); token; token = LibMyUtil.my_strtok(nullptr, "|"))
        if (!words.count(token)) ++strayTokens;
    }
  };
  std::thread first(tokenise, std::ref(buffers[0]));
  std::thread second(tokenise, std::ref(buffers[1]));
  first.join();
  second.join();
  EXPECT_EQ(strayTokens.load(), 0);
}

// Exported names: the twelve entry points and nothing else of ours (names
// with a leading underscore belong to the toolchain, e.g. sanitizers).
std::set<std::string> DefinedDynamicSymbols(const std::string &path) {
  // Reads the ELF64 header, then all section headers. For each dynamic symbol table it loads the
  // linked string table and its symbols. A short file, or one that is not a 64-bit ELF file, gives
  // an empty set.
  std::set<std::string> names;
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char *>(&header), sizeof header)) return names;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  in.seekg(static_cast<std::streamoff>(header.e_shoff));
  in.read(reinterpret_cast<char *>(sections.data()), static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
  for (const Elf64_Shdr &section : sections) {
    // A sh_link index outside the section table is skipped rather than read.
    if (section.sh_type != SHT_DYNSYM || section.sh_link >= sections.size()) continue;
    const Elf64_Shdr &stringSection = sections[section.sh_link];
    std::string strings(stringSection.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(stringSection.sh_offset));
    in.read(strings.data(), static_cast<std::streamsize>(strings.size()));
    std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
    in.seekg(static_cast<std::streamoff>(section.sh_offset));
    in.read(reinterpret_cast<char *>(symbols.data()), static_cast<std::streamsize>(symbols.size() * sizeof(Elf64_Sym)));
    for (const Elf64_Sym &symbol : symbols) {
      const int binding = ELF64_ST_BIND(symbol.st_info);
      // Undefined symbols are imports, and local bindings are not exported, so only defined global
      // or weak symbols are kept.
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      // Hidden or protected visibility and out-of-range name offsets are skipped.
      if (ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT || symbol.st_name >= strings.size()) continue;
      names.insert(strings.c_str() + symbol.st_name);
    }
  }
  return names;
}

TEST(RuntimeSupportLibrary, ExportsExactlyTheTwelveEntryPoints) {
  std::set<std::string> ours;
  for (const std::string &name : DefinedDynamicSymbols(MyUtilPath()))
    if (name[0] != '_') ours.insert(name);
#define KELVARO_NAME_TEXT(name) #name,
  const std::set<std::string> expected = {KELVARO_MYUTIL_ENTRY_POINTS(KELVARO_NAME_TEXT)};
#undef KELVARO_NAME_TEXT
  // The entry-point list itself must name twelve functions, so the set comparison checks against
  // the full list.
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(ours, expected);

  // The hidden tokeniser state in particular is not reachable from outside.
  std::string error;
  ModuleHandle module = LoadModuleFromFolder(DefaultLibraryFolder(), "libmyutil.so", &error);
  ASSERT_NE(module, nullptr) << error;
  // Loading the library directly and asking for the tokeniser's internal names must find neither
  // of them.
  EXPECT_EQ(ResolveSymbol(module, "strtok_position"), nullptr);
  EXPECT_EQ(ResolveSymbol(module, "strtok_lock"), nullptr);
  FreeModule(module);
}

}  // namespace
}  // namespace kelvaro
