#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav-launcher/meta/meta_cache.h"

namespace zav_launcher {
namespace {

// A root path of exactly `units` UTF-16 units.
std::filesystem::path root_of(std::size_t units) { return "/" + std::string(units - 1, 'g'); }

std::vector<zav_release::FileEntry> files_with_longest(std::size_t bytes) {
  return {{"a.exe", 1, std::string(64, 'a')}, {std::string(bytes, 'p'), 1, std::string(64, 'b')}};
}

TEST(CheckPathLengthTest, Limits) {
  struct Row {
    std::size_t root_units;
    std::size_t longest;
    std::string message;  // empty: passes
  };
  const Row rows[] = {
      {160, 40, ""},  // folder 172, full 213
      {180, 40,
       "install root is too long for release r1: the game folder would be 192 characters, "
       "the game supports at most 187"},
      // folder 172: full 259 passes MAX_PATH but its paths need 260 > 255.
      {160, 86,
       "install root is too long for release r1: the game would build 260-character paths, "
       "at most 255 fit its buffers"},
      {160, 81, ""},  // full 254
      {160, 82,
       "install root is too long for release r1: the game would build 256-character paths, "
       "at most 255 fit its buffers"},
      {160, 87, "install root is too long for release r1: 260 characters exceed MAX_PATH (259)"},
      {175, 5, ""},  // folder 187 exactly
      {176, 5,
       "install root is too long for release r1: the game folder would be 188 characters, "
       "the game supports at most 187"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.root_units) + "/" + std::to_string(row.longest));
    auto result = check_path_length(root_of(row.root_units), "r1", files_with_longest(row.longest));
    if (row.message.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), core_error(ErrorClass::kUnsupported, row.message));
    }
  }
  EXPECT_TRUE(check_path_length(root_of(160), "r1", {}));
}

TEST(CheckPathLengthTest, RootCountsInUtf16Units) {
  // 170 units as written: "/" + 166 ASCII + two characters outside the BMP
  // (two units each) ... plus one two-byte character counting one unit.
  const std::string root = "/" + std::string(165, 'g') + "\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE\xC3\xA9";
  // 1 + 165 + 2 + 2 + 1 = 171 units; folder = 171 + 10 + 2 = 183.
  EXPECT_TRUE(check_path_length(root, "r1", {}));
  auto result = check_path_length(root + "gggg" + "g", "r1", {});  // 176 units: folder 188
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("would be 188 characters"), std::string::npos);
}

}  // namespace
}  // namespace zav_launcher
