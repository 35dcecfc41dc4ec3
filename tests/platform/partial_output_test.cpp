// A stopped output must never look like a finished one, whatever its name.
#include "platform/partial_output.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvaro {
namespace {

TEST(PartialOutputName, MarksTheFileNameBeforeItsOwnExtension) {
  struct Case {
    const char *path;
    const char *partial;
  };
  const Case cases[] = {
      {"/out/clip720 (MPEG-4 Video).mp4", "/out/clip720 (MPEG-4 Video) (partial).mp4"},
      {"/out/song (MP3) [2].mp3", "/out/song (MP3) [2] (partial).mp3"},
      {"/a.folder/noextension", "/a.folder/noextension (partial)"},  // the folder's dot is not the file's
      {"/out/.hidden", "/out/.hidden (partial)"},                    // a leading dot starts no extension
      {"/out/archive.tar.gz", "/out/archive.tar (partial).gz"},
      {"relative.ogg", "relative (partial).ogg"},
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PartialOutputName(c.path), c.partial);
    EXPECT_EQ(IsPartialOutputName(c.partial), *c.path != '\0');
    EXPECT_FALSE(IsPartialOutputName(c.path));
  }
}

}  // namespace
}  // namespace kelvaro
