#include "zav-launcher/repair/remove_installation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher-platform/registry.h"
#include "zav-launcher/launch/client_registry.h"
#include "zav-launcher/repair/tests/retained_root.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

using zav_repair_test::RetainedRoot;
using zav_testkit::write_text;

// The registry hive lives under a temporary configuration folder.
class RemoveInstallationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_installation()); }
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

  const fs::path& root() const { return fixture_->root(); }
  // The key holds the client's folder value while it exists.
  bool key_exists() const {
    auto folder =
        zav_launcher_platform::registry_get_string(fixture_->state().registry_key, "Folder");
    EXPECT_TRUE(folder);
    return folder && folder->has_value();
  }

  zav_testkit::TempDir config_{"zav-config"};
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().string()};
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

// A file the player put where the player's folder was is the player's: it
// stays, keeps the root and is named.
TEST_F(RemoveInstallationTest, APlayersFileAtUserdataStaysAndIsNamed) {
  fs::remove_all(root() / "userdata");
  write_text((root() / "userdata").string(), "mine");
  auto removed = remove_installation(root());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_FALSE(*removed);
  EXPECT_EQ(zav_testkit::read_text((root() / "userdata").string()), "mine");
  EXPECT_EQ(kept_files_text("R", root()), "Other files in R were kept: userdata.");
}

// A link goes itself, its target stays, at whatever depth it is: at a root
// entry, in a release or cache folder, deep in the player's data.
TEST_F(RemoveInstallationTest, LinksGoAtAnyDepthTheirTargetsStay) {
  zav_testkit::TempDir outside("zav-outside");
  write_text((outside.path() / "keep.txt").string(), "keep");
  for (const char* at : {"versions", "userdata", "meta/r1", "trust", "userdata/a/b/link"}) {
    SCOPED_TRACE(at);
    ASSERT_NO_FATAL_FAILURE(make_installation());
    fs::remove_all(root() / at);
    fs::create_directories((root() / at).parent_path());
    fs::create_directory_symlink(outside.path(), root() / at);
    auto removed = remove_installation(root());
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(zav_testkit::read_text((outside.path() / "keep.txt").string()), "keep");
  }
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

// Child side: the removal of the root named in ZAV_TEST_ROOT, killed (or
// stopped) by the preloaded library where the environment says.
ZAV_CHILD_ROLE(RemovalKilledChild, Run) { (void)remove_installation(std::getenv("ZAV_TEST_ROOT")); }

// Child side: a command that changes the root, as install --reset does: the
// lock, then a state of its own (ZAV_TEST_STATE).
ZAV_CHILD_ROLE(RemovalKilledChild, InstallBeside) {
  auto locked = lock_root(std::getenv("ZAV_TEST_ROOT"));
  ASSERT_TRUE(locked) << locked.error().message;
  ASSERT_TRUE(locked->in.remove(state_json_path(locked->in.root())));
  auto file = locked->in.create_new(state_json_path(locked->in.root()));
  ASSERT_TRUE(file) << file.error().display();
  const std::string bytes = std::getenv("ZAV_TEST_STATE");
  ASSERT_TRUE(file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size()))));
  std::puts("activated");
}

// A removal killed after each of its file calls in turn, the registry's
// included: the next uninstall finishes it (the removal while state.json is
// there, then what is left once it is gone), and neither the root nor the
// client's key is left.
TEST_F(RemoveInstallationTest, ARemovalKilledAtAnyFileCallIsFinishedByTheNext) {
  int call = 1;
  for (;; ++call) {
    SCOPED_TRACE("killed after file call " + std::to_string(call));
    if (call > 1) {
      ASSERT_NO_FATAL_FAILURE(make_installation());
    }
    zav_testkit::SelfExec child(
        "RemovalKilledChild.Run", "remove",
        zav_testkit::preload_environment("libkill_after.so",
                                         {{"ZAV_TEST_ROOT", root().string()},
                                          {"ZAV_PRELOAD_KILL_AT_CALL", std::to_string(call)}}));
    const int status = child.wait();
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0) << child.err();
      break;  // the removal ran out of calls before the count
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.err();

    if (fs::exists(root() / "state.json")) {
      auto finished = remove_installation(root());
      ASSERT_TRUE(finished) << finished.error().message;
    } else {
      (void)remove_emptied_root(root());
    }
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_FALSE(key_exists());
  }
  EXPECT_GT(call, 20) << "the kill matrix met fewer file calls than the removal makes";
}

// A command started once the removal has let go of its lock file takes a lock
// of its own and runs: nothing it makes is removed after that point.
TEST_F(RemoveInstallationTest, ACommandStartedOnceTheLockFileIsGoneKeepsWhatItMakes) {
  const std::string state = fixture_->state_bytes();
  zav_testkit::SelfExec removal(
      "RemovalKilledChild.Run", "remove",
      zav_testkit::preload_environment("libkill_after.so",
                                       {{"ZAV_TEST_ROOT", root().string()},
                                        {"ZAV_PRELOAD_KILL_AFTER_UNLINK", "launcher.lock"},
                                        {"ZAV_PRELOAD_STOP_INSTEAD", "1"}}));
  int status = 0;
  ASSERT_EQ(::waitpid(removal.pid(), &status, WUNTRACED), removal.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << removal.err();

  zav_testkit::SelfExec install("RemovalKilledChild.InstallBeside", "install",
                                {{"ZAV_TEST_ROOT", root().string()}, {"ZAV_TEST_STATE", state}});
  status = install.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << install.err();
  EXPECT_NE(install.out().find("activated"), std::string::npos) << install.out();

  ASSERT_EQ(::kill(removal.pid(), SIGCONT), 0);
  status = removal.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << removal.err();
  ASSERT_TRUE(fs::exists(root() / "state.json"));
  EXPECT_EQ(fixture_->state_bytes(), state);
  EXPECT_FALSE(key_exists());
}

// What a removal cut short after state.json leaves goes; anything else of
// the launcher's, a foreign file or a held lock keeps the root.
TEST_F(RemoveInstallationTest, AnEmptiedRootGoesAnythingElseKeepsIt) {
  fs::remove_all(root());
  EXPECT_FALSE(remove_emptied_root(root()));  // nothing there

  struct Case {
    const char* left;
    bool held;
    bool root_goes;
    const char* content = "";
  };
  // A killed start's write probe is the launcher's in userdata/ as in logs/;
  // one holding data is the player's file.
  for (const Case& c :
       {Case{"", false, true}, Case{"launcher.lock", false, true},
        Case{"launcher.lock", true, false}, Case{"logs/launcher.log", false, false},
        Case{"screenshot.png", false, false}, Case{"logs/.write-check-7", false, true},
        Case{"userdata/.write-check-7", false, true},
        Case{"userdata/.write-check-7", false, false, "the player's text"}}) {
    SCOPED_TRACE(std::string(c.left) + (c.held ? " held" : "") + c.content);
    fs::create_directories(root());
    if (*c.left != '\0') {
      fs::create_directories((root() / c.left).parent_path());
      write_text((root() / c.left).string(), c.content);
    }
    std::optional<zav_testkit::ChildProcess> holder;
    if (c.held) {
      holder.emplace(
          std::vector<std::string>{"flock", "-x", (root() / c.left).string(), "sleep", "60"});
      ASSERT_TRUE(zav_testkit::wait_for([&] {
        return zav_testkit::run_command({"flock", "-n", (root() / c.left).string(), "true"}) != 0;
      }));
    }
    EXPECT_EQ(remove_emptied_root(root()), c.root_goes);
    EXPECT_EQ(fs::exists(root()), !c.root_goes);
    if (!c.root_goes && *c.left != '\0') {
      EXPECT_TRUE(fs::exists(root() / c.left));
    }
    holder.reset();
    fs::remove_all(root());
  }
}

}  // namespace
}  // namespace zav_launcher
