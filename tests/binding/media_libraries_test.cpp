#include "binding/media_libraries.h"

#include <gtest/gtest.h>

#include "binding/module_loader.h"

namespace kelvaro {
namespace {

TEST(MediaLibraries, SystemInstallLoadsWithoutLibFolder) {
  // The runtime-support library is found in the build's lib folder; the media
  // libraries come from the system search because that folder lacks them.
  ASSERT_TRUE(LoadMediaLibraries(DefaultLibraryFolder(), true)) << MediaLibrariesError();
  EXPECT_TRUE(LibAVCodec.IsBound());
  EXPECT_TRUE(LibSwResample.IsBound());
  EXPECT_TRUE(LibMyUtil.IsBound());
  EXPECT_EQ(LibAVCodec.FileName(), "libavcodec.so.59");
  EXPECT_EQ(LibMyUtil.FileName(), "libmyutil.so");
  EXPECT_GE(LibAVCodec.avcodec_version() >> 16, 59u);
  EXPECT_NE(LibAVCodec.avcodec_find_encoder_by_name("flac"), nullptr);
}

}  // namespace
}  // namespace kelvaro
