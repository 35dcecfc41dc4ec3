// The custom hook's bitmap: layout, copies in and out, the canvas lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "engine/video/video_bitmap.h"

namespace kelvaro {
namespace {

// Five pixels at 3 bytes each make 15 bytes, which rounds up to the next multiple of four, 16, for
// the stride.
TEST(HookBitmap, IsTopDownWithRowsPaddedToFourBytes) {
  const auto bitmap = CreateHookBitmap(5, 3, TBitmapPixelFormat::pf24bit);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Width(), 5);
  EXPECT_EQ(bitmap->Height(), 3);
  EXPECT_EQ(bitmap->Stride(), 16);
  // Two rows down at 16 bytes a row is 32 bytes further on. A positive gap means row 0 sits lowest
  // in memory, so the rows run top-down.
  EXPECT_EQ(bitmap->ScanLine(2) - bitmap->ScanLine(0), 32);
  EXPECT_EQ(bitmap->ScanLine(2)[14], 0) << "starts black";
}

TEST(HookBitmap, RefusesSizesWithoutPixelsOrTooLarge) {
  // Zero or negative sides give no pixels, and 40000x40000 is 1.6 billion pixels (4.8 GB at 3
  // bytes), so each of these yields nullptr instead of a bitmap.
  for (const auto &[w, h] : std::vector<std::pair<int, int>>{{0, 3}, {3, 0}, {-4, 4}, {40000, 40000}})
    EXPECT_EQ(CreateHookBitmap(w, h, TBitmapPixelFormat::pf24bit), nullptr) << w << "x" << h;
}

// The picture rows are 10 bytes apart while the bitmap's are 8 (6 bytes padded to four), so any
// copy that used one stride for both would misplace row 1.
TEST(HookBitmap, CopiesPictureRowsInAndOutWithoutTouchingTheRowSlack) {
  // A 2x2 B,G,R picture with 4 bytes of slack after each 6-byte row.
  const int lineSize = 10;
  std::vector<uint8_t> picture(lineSize * 2, 0xEE);
  for (int row = 0; row < 2; ++row)
    for (int i = 0; i < 6; ++i) picture[row * lineSize + i] = static_cast<uint8_t>(10 * row + i);
  const auto bitmap = CreateHookBitmap(2, 2, TBitmapPixelFormat::pf24bit);
  bitmap->CopyFromPicture(picture.data(), lineSize);
  EXPECT_EQ(bitmap->ScanLine(1)[0], 10);
  EXPECT_EQ(bitmap->ScanLine(1)[5], 15);
  // Byte 6 of row 0 is the bitmap's padding. It stays zero because only the 6 pixel bytes of each
  // row are copied, not the picture's 0xEE slack.
  EXPECT_EQ(bitmap->ScanLine(0)[6], 0) << "the bitmap's own padding is not the picture's slack";

  // In B,G,R order byte 2 is the red of the first pixel in row 1.
  bitmap->ScanLine(1)[2] = 99;  // the handler paints the lower left pixel red
  bitmap->CopyToPicture(picture.data(), lineSize);
  EXPECT_EQ(picture[lineSize + 2], 99);
  // Copying back writes only the 6 pixel bytes per row, so the slack of both picture rows keeps
  // its 0xEE.
  EXPECT_EQ(picture[lineSize + 6], 0xEE);
  EXPECT_EQ(picture[6], 0xEE);
}

// The lock is re-entrant for its holder: a handler running on the locking thread can lock again,
// while any other thread is shut out.
TEST(HookBitmap, CanvasLockKeepsOtherThreadsOutAndLetsTheHolderIn) {
  const auto bitmap = CreateHookBitmap(4, 4, TBitmapPixelFormat::pf24bit);
  std::lock_guard<THookBitmap> held(*bitmap);
  EXPECT_TRUE(bitmap->try_lock()) << "the holder's handler draws under the same lock";
  // This balances the try_lock, so the lock_guard's unlock at the end of scope leaves the bitmap
  // free.
  bitmap->unlock();
  bool otherGotIt = true;
  // try_lock on a second thread reports false while this thread still holds the guard.
  std::thread([&] { otherGotIt = bitmap->try_lock(); }).join();
  EXPECT_FALSE(otherGotIt);
}

}  // namespace
}  // namespace kelvaro
