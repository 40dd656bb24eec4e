/*
 * Pins the table of error classes with their names and exit codes, and checks that an error keeps
 * its own message text.
 */
#include "zav-launcher/core/core_error.h"

#include <gtest/gtest.h>

namespace zav_launcher {
namespace {

TEST(ErrorClassTest, NamesAndExitCodesInDeclaredOrder) {
  struct Row {
    ErrorClass error_class;
    std::string_view name;
    int exit_code;
  };
  const Row rows[] = {
      {ErrorClass::kOther, "other", 1},
      {ErrorClass::kUsage, "usage", 2},
      {ErrorClass::kVerification, "verification", 3},
      {ErrorClass::kUnsupported, "unsupported", 3},
      {ErrorClass::kStateCorrupt, "state-corrupt", 3},
      {ErrorClass::kNetwork, "network", 4},
      {ErrorClass::kLocked, "locked", 5},
      {ErrorClass::kLowDisk, "low-disk", 6},
      {ErrorClass::kStale, "stale", 7},
      {ErrorClass::kRollback, "rollback", 7},
      {ErrorClass::kIncompatible, "incompatible", 8},
      {ErrorClass::kBadRelease, "bad-release", 9},
  };
  // The table must cover each class: when kErrorClassCount grows without a new row, the test stops
  // here.
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kErrorClassCount));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    // A row's position must equal the enumerator's value, so kUsage is 1 although its exit code is
    // 2; reordering either side fails.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].error_class), i);
    EXPECT_EQ(error_class_name(rows[i].error_class), rows[i].name);
    EXPECT_EQ(error_class_exit_code(rows[i].error_class), rows[i].exit_code);
  }
}

TEST(CoreErrorTest, CoreErrorCopiesTheText) {
  std::string text = "another zav-launcher holds launcher.lock";
  CoreError error = core_error(ErrorClass::kLocked, text);
  // Emptying the source string would expose a message that merely referred to it.
  text.clear();
  EXPECT_EQ(error.message, "another zav-launcher holds launcher.lock");
  EXPECT_EQ(error.error_class, ErrorClass::kLocked);
}

}  // namespace
}  // namespace zav_launcher
