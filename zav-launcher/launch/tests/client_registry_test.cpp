/*
 * Exercises the client's registry entries end to end: writing the folder values for a release,
 * turning a path into registry text, and deleting the key again. The tests write through
 * write_client_registry or registry_set_strings and read back through the platform registry calls,
 * so they check what is stored as well as what is returned. The fixture gives each test its own
 * XDG_CONFIG_HOME, which keeps the values of one test out of the next.
 */
#include "zav-launcher/launch/client_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/registry.h"

namespace zav_launcher {
namespace {

namespace reg = zav_launcher_platform;

class ClientRegistryTest : public ::testing::Test {
 protected:
  // The outer value() throws if the read itself fails, so a nullopt from this helper means that
  // the value is absent and cannot hide a registry error.
  static std::optional<std::string> value(std::string_view key, std::string_view name) {
    return reg::registry_get_string(key, name).value();
  }
  // Must stay declared before config_home_, whose initializer reads config_.path().
  zav_testkit::TempDir config_;
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(ClientRegistryTest, WritesTheFourValuesOfTheLatestStart) {
  const std::string cinder = "Software\\Brindlemoor\\Cindergate";
  ASSERT_TRUE(write_client_registry(cinder, "/games/root/versions/r1/", "/games/root/userdata"));
  EXPECT_EQ(value(cinder, "Folder"), "/games/root/versions/r1");
  EXPECT_EQ(value(cinder, "TestFolder"), "/games/root/versions/r1");
  EXPECT_EQ(value(cinder, "BGFolder"), "/games/root/versions/r1");
  EXPECT_EQ(value(cinder, "UserDataFolder"), "/games/root/userdata");

  // The second start spells the key in other letter case and must land on the same key, not beside
  // it. The reads below also look up "folder" for "Folder", so value names ignore case too.
  ASSERT_TRUE(write_client_registry("software\\brindlemoor\\CINDERGATE", "/games/root/versions/r2",
                                    "/games/root/userdata"));
  EXPECT_EQ(value(cinder, "folder"), "/games/root/versions/r2");
  EXPECT_EQ(value(cinder, "BGFolder"), "/games/root/versions/r2");
}

TEST_F(ClientRegistryTest, PathText) {
  EXPECT_EQ(registry_path_text("/a/b///").value(), "/a/b");
  // Stripping trailing slashes goes on until nothing is left, so a path made of slashes alone
  // becomes empty text and not an error.
  EXPECT_EQ(registry_path_text("///").value(), "");
  auto bad = registry_path_text("/games/\xff/versions/r1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), core_error(ErrorClass::kUnsupported, "install root is not valid Unicode"));
  // Nothing is written for a root that is not Unicode.
  EXPECT_FALSE(write_client_registry("Software\\Brindlemoor\\X", "/\xff/versions/r1", "/u"));
  EXPECT_EQ(value("Software\\Brindlemoor\\X", "Folder"), std::nullopt);
}

// The guard is stricter than the registry lookup: the prefix must match in letter case, something
// must follow it, and an empty segment, a trailing backslash or ".." anywhere refuses the key,
// even inside a name such as "a..b".
TEST_F(ClientRegistryTest, DeletionGuardTable) {
  struct Case {
    const char* key;
    bool deletable;
  };
  const Case cases[] = {
      {"Software\\Brindlemoor\\Cindergate", true},
      {"Software\\Brindlemoor\\Cindergate\\Sub", true},
      {"Software\\Brindlemoor", false},
      {"Software\\Brindlemoor\\", false},
      {"software\\Brindlemoor\\Cindergate", false},
      {"Software\\Other\\Key", false},
      {"Software\\Brindlemoor\\..\\Other", false},
      {"Software\\Brindlemoor\\a..b", false},
      {"Software\\Brindlemoor\\\\Cindergate", false},
      {"Software\\Brindlemoor\\Cindergate\\", false},
      {"Software\\Brindlemoor\\Cindergate\\\\x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registry_key_deletable(c.key), c.deletable) << c.key;
    if (!c.deletable) {
      // Runs for refused keys alone, to prove that the delete call applies the same guard and
      // names the key in its error.
      auto refused = delete_client_registry_key(c.key);
      ASSERT_FALSE(refused) << c.key;
      EXPECT_EQ(refused.error(),
                core_error(ErrorClass::kUsage, std::string("refusing to delete HKCU\\") + c.key));
    }
  }
}

TEST_F(ClientRegistryTest, DeletesTheKeyWithItsSubkeysOnlyAndAgainWithoutError) {
  const std::string cinder = "Software\\Brindlemoor\\Cindergate";
  ASSERT_TRUE(write_client_registry(cinder, "/r/versions/r1", "/r/userdata"));
  const reg::RegistryString one[] = {{"V", "x"}};
  ASSERT_TRUE(reg::registry_set_strings(cinder + "\\Sub", one));
  // This sibling begins with the same text as the deleted key. Matching by text prefix without the
  // separator would remove it as well.
  ASSERT_TRUE(reg::registry_set_strings("Software\\Brindlemoor\\CindergateTools", one));
  ASSERT_TRUE(delete_client_registry_key(cinder));
  EXPECT_EQ(value(cinder, "Folder"), std::nullopt);
  EXPECT_EQ(value(cinder + "\\Sub", "V"), std::nullopt);
  EXPECT_EQ(value("Software\\Brindlemoor\\CindergateTools", "V"), "x");
  // Deleting a key that is already gone counts as success, so a repeated cleanup does not fail.
  EXPECT_TRUE(delete_client_registry_key(cinder));
}

}  // namespace
}  // namespace zav_launcher
