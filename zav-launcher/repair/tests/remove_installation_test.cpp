#include "zav-launcher/repair/remove_installation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher-platform/registry.h"
#include "zav-launcher/launch/client_registry.h"
#include "zav-launcher/repair/tests/retained_root.h"
#include "zav-launcher/state/root_lock.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

using zav_repair_test::RetainedRoot;
using zav_testkit::write_text;

// The registry hive lives under a temporary configuration folder.
class RemoveInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(make_installation());
  }
  // A retained release, something in every folder and the client's key.
  void make_installation() {
    fixture_ = std::make_unique<RetainedRoot>();
    fixture_->retain("r1", 1, {{"Game.exe", "MZ one"}, {"data/a.pak", "pak"}},
                     VersionStatus::kGood);
    fixture_->state().active = "r1";
    fixture_->save();
    for (const char* entry : {"meta/_channel.json", "downloads/ab.part", "staging/r2/x",
                              "logs/launcher.log", "userdata/settings.ini"}) {
      fs::create_directories((root() / entry).parent_path());
      write_text((root() / entry).string(), "x");
    }
    ASSERT_TRUE(write_client_registry(fixture_->state().registry_key, fixture_->version("r1"),
                                      root() / "userdata"));
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  const fs::path& root() const { return fixture_->root(); }
  // The key holds the client's folder value while it exists.
  bool key_exists() const {
    auto folder =
        zav_launcher_platform::registry_get_string(fixture_->state().registry_key, "Folder");
    EXPECT_TRUE(folder);
    return folder && folder->has_value();
  }

  zav_testkit::TempDir config_{"zav-config"};
  std::unique_ptr<RetainedRoot> fixture_;
};

TEST_F(RemoveInstallationTest, CleanRootDisappearsWithItsRegistryKey) {
  ASSERT_TRUE(key_exists());
  auto removed = remove_installation(root());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(key_exists());
}

TEST_F(RemoveInstallationTest, ForeignFileStaysAndKeepsTheRoot) {
  write_text((root() / "my-screenshot.png").string(), "png");
  auto removed = remove_installation(root());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(*removed);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"my-screenshot.png"});
  EXPECT_FALSE(key_exists());
}

TEST_F(RemoveInstallationTest, LinkInsideUserdataGoesItsTargetStays) {
  zav_testkit::TempDir outside("zav-outside");
  write_text((outside.path() / "keep.txt").string(), "keep");
  fs::create_directory_symlink(outside.path(), root() / "userdata/link");
  auto removed = remove_installation(root());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_EQ(zav_testkit::read_text((outside.path() / "keep.txt").string()), "keep");
}

TEST_F(RemoveInstallationTest, HeldLockRemovesNothing) {
  const std::string before = fixture_->state_bytes();
  for (bool shared : {true, false}) {
    auto lock = acquire_root_lock(root(), shared);
    ASSERT_TRUE(lock);
    auto removed = remove_installation(root());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              core_error(ErrorClass::kLocked, "another zav-launcher holds launcher.lock"));
  }
  EXPECT_EQ(fixture_->state_bytes(), before);
  EXPECT_TRUE(fs::exists(fixture_->file("r1", "Game.exe")));
  EXPECT_TRUE(fs::exists(root() / "launcher.lock"));
  EXPECT_TRUE(key_exists());
}

TEST_F(RemoveInstallationTest, RegistryKeyOutsideTheVendorTreeIsRefusedBeforeAnythingGoes) {
  fixture_->state().registry_key = "Software\\Other\\Game";
  fixture_->save();
  const std::string before = fixture_->state_bytes();
  auto removed = remove_installation(root());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().error_class, ErrorClass::kUsage);
  EXPECT_EQ(fixture_->state_bytes(), before);
  EXPECT_TRUE(fs::exists(fixture_->file("r1", "Game.exe")));
  EXPECT_FALSE(fs::exists(root() / "launcher.lock"));
}

TEST_F(RemoveInstallationTest, RootWithoutStateRemovesNothing) {
  write_text((root() / "logs/launcher.log").string(),
             "1765000000 installed channel c1 from https://example.test/\n");
  fs::remove(root() / "state.json");
  auto removed = remove_installation(root());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().error_class, ErrorClass::kStateCorrupt);
  EXPECT_TRUE(fs::exists(fixture_->file("r1", "Game.exe")));
  EXPECT_TRUE(key_exists());
}

// Child side: the removal of the root named in ZAV_TEST_ROOT, killed by the
// preloaded library after the file call ZAV_PRELOAD_KILL_AT_CALL counts to.
ZAV_CHILD_ROLE(RemovalKilledChild, Run) { (void)remove_installation(std::getenv("ZAV_TEST_ROOT")); }

// A removal killed after each of its file calls in turn, the registry's
// included: the next removal finishes it, and nothing of the launcher's is
// left in the root, nor the client's key.
TEST_F(RemoveInstallationTest, ARemovalKilledAtAnyFileCallIsFinishedByTheNext) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  int call = 1;
  for (;; ++call) {
    SCOPED_TRACE("killed after file call " + std::to_string(call));
    if (call > 1) {
      ASSERT_NO_FATAL_FAILURE(make_installation());
    }
    zav_testkit::SelfExec child(
        "RemovalKilledChild.Run", "remove",
        {{"ZAV_TEST_ROOT", root().string()},
         {"LD_PRELOAD", (fs::path(ZAV_BIN_DIR) / "libkill_after.so").string()},
         {"ASAN_OPTIONS", asan},
         {"ZAV_PRELOAD_KILL_AT_CALL", std::to_string(call)}});
    const int status = child.wait();
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << child.err();
      break;  // the removal ran out of calls before the count
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.err();

    if (fs::exists(root() / "state.json")) {
      auto finished = remove_installation(root());
      ASSERT_TRUE(finished) << finished.error().message;
    }
    // Once state.json is gone the uninstaller finds no installation: what a
    // killed run leaves by then must already be nothing of the launcher's.
    std::vector<std::string> left;
    if (fs::exists(root())) {
      for (const auto& entry : fs::directory_iterator(root())) {
        left.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_FALSE(key_exists());
  }
  EXPECT_GT(call, 20) << "the kill matrix met fewer file calls than the removal makes";
}

}  // namespace
}  // namespace zav_launcher
