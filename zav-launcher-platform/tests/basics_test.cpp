#include "zav-launcher-platform/basics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/rename.h"
#include "zav-launcher-platform/show_socket.h"

namespace zav_launcher_platform {
namespace {

TEST(Basics, TrimTakesTheSetFromBothEndsOnly) {
  struct Case {
    std::string_view text, set, trimmed;
  };
  const Case cases[] = {
      {"  a b \t", " \t", "a b"},    {"\t\t", " \t", ""},    {"", " ", ""}, {"a", " ", "a"},
      {"\r\nv\r\n", " \t\r\n", "v"}, {" x\r", " \t", "x\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim(c.text, c.set), c.trimmed);
  }
}

TEST(Basics, UnixNowIsTheWallClock) {
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = seconds();
  const auto now = static_cast<std::int64_t>(unix_now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, seconds());
}

TEST(Basics, TextOrNull) {
  EXPECT_EQ(or_null(std::string("x")), nlohmann::json("x"));
  EXPECT_TRUE(or_null(std::nullopt).is_null());
}

// The rename retry and the self-update's swap classify failures by the system
// category: a service that reported the generic one would never be retried.
TEST(Basics, PlatformFailuresCarryTheSystemCategory) {
  zav_testkit::TempDir dir("zav-basics");
  auto listener = ShowListener::listen(dir.path() / "missing" / "show");
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(last_error().category(), std::system_category());
  EXPECT_EQ(classify_rename_error(os_error(EBUSY)), RenameFailure::kSharingViolation);
}

}  // namespace
}  // namespace zav_launcher_platform
