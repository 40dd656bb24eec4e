// An uninstall killed on its way leaves part of an installation: every
// command then either works or says what to do, and the way it names ends in
// a working installation or a removed one.

#include <gtest/gtest.h>

#include <functional>

#include "testkit/cpp/preload.h"
#include "zav-launcher/update/tests/end_to_end_fixture.h"

namespace zav_e2e {
namespace {

using zav_testkit::TempDir;

class RemovalCutShort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    site_->serve();
    installed_ = new TempDir("zav-cut-short-installed");
    const Runner runner(*site_);
    const auto install = runner.run(site_->install_args(installed_->path() / "root", "c1"));
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete site_;
    installed_ = nullptr;
    site_ = nullptr;
  }

  // A copy of the installation, saved as the window's folder.
  void fresh_root() {
    fs::remove_all(root_);
    fs::copy(installed_->path() / "root", root_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(local_ / "Brindlemoor");
    zav_testkit::write_text((local_ / "Brindlemoor" / "launcher-ui.json").string(),
                            "{\"root\":\"" + root_.string() + "\"}");
  }

  zav_testkit::LauncherRun uninstall(const std::map<std::string, std::string>& more = {}) const {
    std::map<std::string, std::string> env = more;
    env["LOCALAPPDATA"] = local_.string();
    env["XDG_RUNTIME_DIR"] = local_.string();
    return runner_.run({"--uninstall-game"}, std::nullopt, env);
  }

  // The command `name` on the root: its exit code and its message, or its
  // outcome when it succeeds.
  std::pair<int, std::string> run(const std::string& name) const {
    std::vector<std::string> args = {"--worker", name, "--root", root_.string()};
    if (name == "install") args = site_->install_args(root_, "c1");
    const auto worker = runner_.run(args);
    const auto result = worker.result_json();
    EXPECT_TRUE(result.is_object()) << name << ": " << worker.out << worker.err;
    if (!result.is_object()) return {worker.exit_code, worker.out};
    return {worker.exit_code,
            result.value(worker.exit_code == 0 ? "outcome" : "message", std::string())};
  }

  // Whether status finds the active release whole.
  bool works() const {
    const auto worker = runner_.run({"--worker", "status", "--root", root_.string()});
    const auto result = worker.result_json();
    return worker.exit_code == 0 && result.value("outcome", "") == "ok" &&
           result.contains("quick_check") && result["quick_check"].value("ok", false);
  }

  static Site* site_;
  static TempDir* installed_;
  TempDir dir_{"zav-cut-short"};
  fs::path root_ = dir_.path() / "root";
  fs::path local_ = dir_.path() / "local";
  fs::path kept_ = dir_.path() / "killed";
  Runner runner_{*site_};
};

Site* RemovalCutShort::site_ = nullptr;
TempDir* RemovalCutShort::installed_ = nullptr;

// The uninstaller killed after each change it makes to the disk in turn.
// What it leaves meets every command: each works or names its remedy, never
// a bare system error; a removal cut short between the trust key and
// state.json is named as such, and install takes it back. The window's
// primary button, as the page picks it from status, gives a working
// installation; the uninstaller run again removes the root instead.
TEST_F(RemovalCutShort, AnUninstallKilledAtEveryStepEndsInAWorkingOrARemovedInstallation) {
  const std::string cut_short =
      root_.string() +
      " is an installation whose removal was cut short; run the uninstaller again to finish it, "
      "or run install to install the game again";
  const auto back_to_killed = [&] {
    fs::remove_all(root_);
    fs::copy(kept_, root_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  };
  int call = 1;
  int cut_short_points = 0;
  for (;; ++call) {
    SCOPED_TRACE("uninstall killed after disk change " + std::to_string(call));
    ASSERT_NO_FATAL_FAILURE(fresh_root());
    const auto killed = uninstall(zav_testkit::preload_settings(
        "libkill_after.so", {{"ZAV_PRELOAD_KILL_AT_CALL", std::to_string(call)}}));
    if (killed.exit_code != -1) {
      ASSERT_EQ(killed.exit_code, 0) << killed.out << killed.err;
      EXPECT_FALSE(fs::exists(root_));
      break;  // the uninstaller ran out of changes before the count
    }
    if (!fs::exists(root_)) continue;
    fs::remove_all(kept_);
    fs::copy(root_, kept_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const bool was_cut_short =
        fs::exists(root_ / "state.json") && !fs::exists(root_ / "trust" / "minisign.pub");
    cut_short_points += was_cut_short;

    for (const std::string command :
         {"play", "status", "update", "repair", "rollback", "install"}) {
      SCOPED_TRACE(command);
      back_to_killed();
      const auto [code, said] = run(command);
      if (was_cut_short) {
        EXPECT_EQ(said, command == "install" ? "activated" : cut_short);
      } else if (code != 0) {
        // Whatever else a kill leaves is told with what to do about it.
        EXPECT_FALSE(said.ends_with(")")) << said;
      }
    }

    // The window's primary button: install where status is not ok, repair
    // where the active release fails its quick check.
    back_to_killed();
    if (!works()) {
      const auto status = runner_.run({"--worker", "status", "--root", root_.string()});
      const bool installed =
          status.exit_code == 0 && status.result_json().value("outcome", "") == "ok";
      const auto [code, said] = run(installed ? "repair" : "install");
      EXPECT_EQ(code, 0) << said;
      EXPECT_TRUE(works());
    }

    back_to_killed();
    const auto again = uninstall();
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_FALSE(fs::exists(root_));
  }
  EXPECT_GT(call, 10) << "the kill table met fewer changes than the uninstaller makes";
  EXPECT_GT(cut_short_points, 0) << "no kill fell between the trust key and state.json";
}

// An installed root that lost its release folders (versions/ and meta/): the
// next update or install fetches the active release again instead of calling
// it up to date.
TEST_F(RemovalCutShort, AnActiveReleaseWithoutItsFolderIsFetchedAgain) {
  for (const std::string command : {"update", "install"}) {
    SCOPED_TRACE(command);
    ASSERT_NO_FATAL_FAILURE(fresh_root());
    fs::remove_all(root_ / "versions");
    fs::remove_all(root_ / "meta");
    const auto [code, said] = run(command);
    EXPECT_EQ(code, 0) << said;
    EXPECT_EQ(said, "activated");
    EXPECT_TRUE(works());
  }
}

}  // namespace
}  // namespace zav_e2e
