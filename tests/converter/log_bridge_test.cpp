/*
 * Checks how messages logged through LibAVUtil.av_log arrive at the component's OnLog handler as
 * whole lines. Text without a line feed is held per thread until one arrives, and a message with
 * several line feeds becomes several lines. The reporting object prefixes only the first piece,
 * messages above the saved level are dropped, and overlong text is cut at 2047 characters. SetUp
 * must load the libraries before setting the level and handler. The last test exercises TLogList
 * item reuse directly.
 */
#include "binding/log_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "binding/media_libraries.h"
#include "binding/module_loader.h"
#include "converter/component.h"

namespace kelvaro {
namespace {

// One captured OnLog call; operator== lets EXPECT_EQ compare whole vectors of captured lines.
struct Line {
  int index;
  TLogLevel level;
  std::string text;
  bool operator==(const Line &other) const {
    return index == other.index && level == other.level && text == other.text;
  }
};

class LogBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(component_.LoadLibraries(DefaultLibraryFolder(), true)) << component_.LastErrorText();
    component_.SetLogLevel(llAll);
    // The handler may run on other threads, as in the interleaving test, so appends are guarded by
    // mutex_.
    component_.OnLog = [this](int index, TLogLevel level, const std::string &text) {
      std::lock_guard lock(mutex_);
      lines_.push_back({index, level, text});
    };
    ClearLogList();
  }
  // Returns a copy taken under the lock, so assertions never read lines_ while the handler
  // appends.
  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  VARUDAradivaze component_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST_F(LogBridge, PiecesOfOneThreadJoinIntoOneLine) {
  LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "abc");
  EXPECT_TRUE(Lines().empty()) << "a piece without a line feed waits";
  LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "%s\n", "def");
  // A null reporting object gives index -1, and the level maps from AV_LOG_ERROR to llError.
  EXPECT_EQ(Lines(), (std::vector<Line>{{-1, llError, "abcdef"}}));
}

TEST_F(LogBridge, OneMessageWithSeveralLinesGivesEachLine) {
  LibAVUtil.av_log(nullptr, AV_LOG_INFO, "a\nb\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{-1, llInfo, "a"}, {-1, llInfo, "b"}}));
  LibAVUtil.av_log(nullptr, AV_LOG_INFO, "c\n");
  EXPECT_EQ(Lines().back().text, "c") << "nothing was left pending";
}

TEST_F(LogBridge, TheReportingObjectPrefixesTheFirstPieceOnly) {
  AVCodecContext *context = LibAVCodec.avcodec_alloc_context3(nullptr);
  ASSERT_NE(context, nullptr);
  LibAVUtil.av_log(context, AV_LOG_ERROR, "first ");
  LibAVUtil.av_log(context, AV_LOG_ERROR, "second\n");
  // Reads the AVClass pointer stored at the start of the context; the expected prefix is its item
  // name plus the class address as at least eight hex digits.
  const AVClass *cls = *reinterpret_cast<AVClass **>(context);
  char expected[128];
  std::snprintf(expected, sizeof expected, "[%s @ %08llX]first second", cls->item_name(context),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(cls)));
  LibAVCodec.avcodec_free_context(&context);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text, expected);
}

TEST_F(LogBridge, MessagesAboveTheSavedLevelAreDropped) {
  component_.SetLogLevel(llError);  // libraries at the error level
  LibAVUtil.av_log(nullptr, AV_LOG_INFO, "dropped\n");
  LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "kept\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{-1, llError, "kept"}}));
}

TEST_F(LogBridge, InterleavedThreadsKeepTheirOwnPendingText) {
  std::thread first([] { LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "one-"); });
  first.join();
  std::thread second([] { LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "two-"); });
  second.join();
  // Only "main" is expected: "one-" and "two-" stay pending for their own threads and never join
  // this thread's line.
  LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "main\n");
  EXPECT_EQ(Lines(), (std::vector<Line>{{-1, llError, "main"}}));
}

TEST_F(LogBridge, AnOverlongMessageIsCutNotOverrun) {
  const std::string longText(10000, 'x');
  LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "%s\n", longText.c_str());
  LibAVUtil.av_log(nullptr, AV_LOG_ERROR, "\n");
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 1u);
  // Only the first line is checked: 2047 characters of the 10000 survive.
  EXPECT_EQ(lines[0].text, std::string(2047, 'x'));
}

TEST(LogList, FindOrAddReusesTheEmbeddedItemAndChainsOthers) {
  TLogList list;
  TLogItem *a = list.FindOrAdd(11);
  TLogItem *b = list.FindOrAdd(22);
  TLogItem *c = list.FindOrAdd(33);
  EXPECT_NE(a, b);
  EXPECT_EQ(list.FindOrAdd(11), a);
  EXPECT_EQ(list.FindOrAdd(22), b);
  EXPECT_EQ(list.FindOrAdd(33), c);
  EXPECT_EQ(c->Next, b) << "the newest item heads the chain";
  list.Clear();
  // After Clear, the first lookup reuses the embedded item, now with empty text.
  EXPECT_EQ(list.FindOrAdd(44), a) << "a cleared list starts with its embedded item";
  EXPECT_TRUE(a->Text.empty());
}

}  // namespace
}  // namespace kelvaro
