// The record-field table is what both applying a record and letting option
// lines win read; a name in it that the option vocabulary does not know
// would never match a line, and the profile would silently win.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "converter/component.h"
#include "converter/record_fields.h"
#include "platform/system.h"

namespace kelvaro {
namespace {

TEST(RecordFields, EveryOptionNameIsInTheVocabularyAndNamesOneRow) {
  TCustomFFmpegVCL component;
  ASSERT_TRUE(component.LoadLibraries(DefaultLibraryFolder(), true)) << component.LastErrorText();
  std::set<std::string> seen;
  for (const TRecordField &row : OutputRecordFields()) {
    ASSERT_NE(row.Apply, nullptr);
    EXPECT_EQ(row.OptionNames.empty(), row.LetLineWin == nullptr)
        << "a row either has option names and says what a line does, or neither";
    for (const std::string_view name : row.OptionNames) {
      EXPECT_TRUE(IsKnownOptionName(std::string(name))) << name;
      EXPECT_TRUE(seen.insert(std::string(name)).second) << name << " names two rows";
    }
  }
}

}  // namespace
}  // namespace kelvaro
