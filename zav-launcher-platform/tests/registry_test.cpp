/*
 * Exercises string values stored under backslash-separated keys in one JSON file. The fixture
 * points XDG_CONFIG_HOME at a temporary folder, so a test starts without stored values and leaves
 * the user's own alone. A read has three outcomes: an error, success without a value, and success
 * with one. Two tests also open the file itself to check its spelling, permissions or contents.
 */
#include "zav-launcher-platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_platform {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  zav_testkit::TempDir config_;
  // Declared after config_ because its initializer reads that folder's path. Destruction runs in
  // reverse, so the variable is restored before the folder goes.
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(RegistryTest, TheHiveLivesInTheConfigFolder) {
  EXPECT_EQ(current_user_hive_path().value(),
            config_.path() / "zav-platform" / "HKEY_CURRENT_USER.json");
  // The path must be worked out afresh on each call; a remembered one would miss this change.
  const zav_testkit::ScopedEnv no_config_home("XDG_CONFIG_HOME", std::nullopt);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(current_user_hive_path().value(),
              std::filesystem::path(home) / ".config" / "zav-platform" / "HKEY_CURRENT_USER.json");
  }
}

TEST_F(RegistryTest, NamesCompareWithoutAsciiCaseAndKeepTheirFirstSpelling) {
  const RegistryString first[] = {{"Folder", "a"}, {"Other", "o"}};
  ASSERT_TRUE(registry_set_strings("Software\\Vendor\\Game", first));
  // The second write merges into the same key: Folder changes from a to b, while Other, which it
  // does not name, keeps o.
  const RegistryString second[] = {{"FOLDER", "b"}};
  ASSERT_TRUE(registry_set_strings("SOFTWARE\\vendor\\game", second));
  EXPECT_EQ(registry_get_string("software\\VENDOR\\Game", "folder").value(), "b");
  EXPECT_EQ(registry_get_string("Software\\Vendor\\Game", "Other").value(), "o");
  EXPECT_EQ(registry_get_string("Software\\Vendor\\Game", "Missing").value(), std::nullopt);
  // Keys must match whole: Gamer merely begins with Game.
  EXPECT_EQ(registry_get_string("Software\\Vendor\\Gamer", "Folder").value(), std::nullopt);
  std::ifstream in(current_user_hive_path().value());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // JSON writes one backslash as two, and the C++ literal doubles them again. The key still has
  // the spelling of the first write.
  EXPECT_NE(text.find("\"Software\\\\Vendor\\\\Game\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Folder\": \"b\""), std::string::npos) << text;
  // The user's own settings: readable by that user only.
  EXPECT_EQ(std::filesystem::status(current_user_hive_path().value()).permissions() &
                std::filesystem::perms::mask,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(RegistryTest, DeletingATreeTakesItsSubkeysAndNothingBeside) {
  const RegistryString value[] = {{"V", "x"}};
  // A\BC shares the letters of A\B but is no subkey, and A is its parent; both must survive the
  // deletion.
  for (const char* key : {"A\\B", "A\\B\\C", "a\\b\\D\\E", "A\\BC", "A"}) {
    ASSERT_TRUE(registry_set_strings(key, value));
  }
  EXPECT_EQ(registry_get_string("a\\b", "v").value(), "x");
  EXPECT_TRUE(registry_delete_tree("a\\B").value());
  for (const char* key : {"A\\B", "A\\B\\C", "A\\B\\D\\E"}) {
    EXPECT_EQ(registry_get_string(key, "V").value(), std::nullopt) << key;
  }
  EXPECT_EQ(registry_get_string("A\\BC", "V").value(), "x");
  EXPECT_EQ(registry_get_string("A", "V").value(), "x");
  // Deleting a tree that is already gone succeeds and answers false.
  EXPECT_FALSE(registry_delete_tree("A\\B").value());
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> writers;
  // The threads use separate keys but one file, so an unguarded read, change and write would drop
  // another thread's values. All 80 must survive; Key3 with V7, for example, must hold 3.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([i] {
      for (int j = 0; j < 10; ++j) {
        const RegistryString value[] = {{"V" + std::to_string(j), std::to_string(i)}};
        EXPECT_TRUE(registry_set_strings("Key" + std::to_string(i), value));
      }
    });
  }
  for (auto& t : writers) t.join();
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 10; ++j) {
      EXPECT_EQ(registry_get_string("Key" + std::to_string(i), "V" + std::to_string(j)).value(),
                std::to_string(i));
    }
  }
}

TEST_F(RegistryTest, ADamagedDocumentIsAnErrorAndIsNotOverwritten) {
  const auto path = current_user_hive_path().value();
  std::filesystem::create_directories(path.parent_path());
  // This is valid JSON of the wrong shape: the key holds an array instead of named strings. The
  // temporary stream closes at the end of the statement, so the text is in the file before the
  // next call.
  std::ofstream(path) << "{\"Key\": [1]}";
  const RegistryString value[] = {{"V", "x"}};
  auto written = registry_set_strings("Other", value);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), make_error_code(RegistryErrc::kBadDocument));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"Key\": [1]}");
}

}  // namespace
}  // namespace zav_launcher_platform
