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
