// The real executable, run as the uninstaller, the window and the publisher's
// tools run it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/give_tree.h"
#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"
#include "zav-launcher-platform/single_instance.h"
#include "zav-launcher-ui/config/tests/config_fixture.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using zav_testkit::LaunchOptions;
using zav_testkit::run_launcher;

TEST(LauncherModes, FirstArgumentPicksTheModeWhole) {
  const auto alone = run_launcher({"--worker"});
  EXPECT_EQ(alone.exit_code, 2);
  EXPECT_EQ(alone.out,
            "zav-launcher: result {\"class\":\"usage\",\"command\":null,\"exit\":2,"
            "\"message\":\"worker action is missing\",\"outcome\":\"error\"}\n");

  const auto refused = run_launcher({"--worker", "uninstall", "--root", "/x"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out,
            "zav-launcher: result {\"class\":\"usage\",\"command\":\"uninstall\",\"exit\":2,"
            "\"message\":\"unsupported worker action\",\"outcome\":\"error\"}\n");

  // Anything else reaches the window, which takes no argument but --tray.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--Worker", "status"},
                                             {"x", "--worker"},
                                             {"--worker=1"},
                                             {"--tray", "--worker"},
                                             {"--self-check=1"}}) {
    const auto run = run_launcher(args);
    EXPECT_EQ(run.exit_code, 1) << args.front();
    EXPECT_EQ(run.err, "unexpected launcher arguments\n") << args.front();
    EXPECT_EQ(run.out, "") << args.front();
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--tray"}, {"--tray", "--tray"}}) {
    // A data and runtime folder of its own, so no other launcher's lock answers.
    zav_testkit::TempDir home("zav-home");
    LaunchOptions options;
    options.env["DISPLAY"] = std::nullopt;
    options.env["WAYLAND_DISPLAY"] = std::nullopt;
    options.env["LOCALAPPDATA"] = home.path().string();
    options.env["XDG_RUNTIME_DIR"] = home.path().string();
    const auto run = run_launcher(args, options);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "no display is available; start the launcher from a desktop session\n");
  }
}

TEST(LauncherModes, ArgumentsThatAreNotTextEndEveryMode) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--worker", "status", "--root", "/tmp/\xff"},
                                             {"\xff"},
                                             {"--self-check", "\xed\xa0\x80"},
                                             {"--uninstall-query", "\xc0\xaf"},
                                             {"--uninstall-game", "ok", "\xff"}}) {
    const auto run = run_launcher(args);
    EXPECT_EQ(run.exit_code, 2);
    // Only a worker has a caller that reads a result line of it.
    EXPECT_EQ(run.out.empty(), args.front() != "--worker") << run.out;
    EXPECT_EQ(run.err, "launcher arguments must be valid Unicode\n");
  }
}

TEST(LauncherModes, WorkerWithoutStandardOutputRunsNothing) {
  zav_testkit::TempDir dir("zav-noout");
  const auto run = run_launcher({"--worker", "install", "--root", (dir.path() / "root").string()},
                                LaunchOptions{.stdout_mode = zav_testkit::StdoutMode::kClosed});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

// The window is a module the executable loads when the window starts: a
// worker run (the loader's own record of every library it maps, the ones
// loaded later included) never maps the toolkit, the web engine or the
// desktop's notification libraries.
TEST(LauncherModes, WorkerMapsNoToolkit) {
  zav_testkit::TempDir dir("zav-libs");
  const fs::path trace = dir.path() / "trace";
  fs::create_directories(trace);
  const auto run = run_launcher(
      {"--worker", "status", "--root", (dir.path() / "missing").string()},
      LaunchOptions{.env = {{"LD_DEBUG", "libs"}, {"LD_DEBUG_OUTPUT", (trace / "ld").string()}}});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::string loaded;
  for (const auto& entry : fs::directory_iterator(trace))
    loaded += zav_testkit::slurp(entry.path());
  ASSERT_NE(loaded.find("libc.so"), std::string::npos) << "no loader record";
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                              "libayatana-appindicator", "libnotify", "libglib-2.0"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library;
  }
}

TEST(SelfCheck, PrintsTheIdentityBesideAValidDistribution) {
  zav_testkit::PackagedLauncher package(
      zav_testkit::DistributionValues{"https://releases.example.com/game", "live",
                                      zav_config_test::key_text(zav_config_test::kKeyLine)});
  auto run = package.run({"--self-check", "ignored", "--worker"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::regex identity(
      R"(\{"build_seq":8,"revision":3,"version":"0\.6\.0-alpha","commit":"[0-9a-f]{40}","signature_pinned":true\}\n)");
  EXPECT_TRUE(std::regex_match(run.out, identity)) << run.out;

  package.write_raw_distribution(R"({"base_url":"http://releases.example.com/"})");
  run = package.run({"--self-check"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("distribution configuration: ")) << run.err;

  auto document = zav_config_test::distribution_json();
  document["base_url"] = "http://releases.example.com/";
  package.write_raw_distribution(document.dump());
  run = package.run({"--self-check"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "distribution base_url: must be an https:// URL\n");

  document["base_url"] = "https://";
  package.write_raw_distribution(document.dump());
  run = package.run({"--self-check"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "distribution base_url: empty host\n");

  fs::remove(package.folder() / "distribution.json");
  run = package.run({"--self-check"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "distribution configuration: No such file or directory (os error 2)\n");
}

// A user's data folder, runtime folder and registry, all in one temporary tree.
class Uninstaller : public ::testing::Test {
 protected:
  Uninstaller() {
    fs::create_directories(runtime());
    fs::create_directories(data());
  }
  fs::path local() const { return dir_.path() / "local"; }
  fs::path data() const { return local() / "Brindlemoor"; }
  fs::path runtime() const { return dir_.path() / "run"; }
  fs::path root() const { return dir_.path() / "games" / "Tarvenholt"; }
  void save_root(const std::string& root) const {
    zav_testkit::write_text((data() / "launcher-ui.json").string(), "{\"root\":\"" + root + "\"}");
  }
  zav_testkit::LauncherRun run(const std::string& mode,
                               const std::map<std::string, std::string>& env = {},
                               LaunchOptions options = {}) const {
    options.env = {{"LOCALAPPDATA", local().string()},
                   {"XDG_RUNTIME_DIR", runtime().string()},
                   {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
    for (const auto& [name, value] : env) options.env[name] = value;
    return run_launcher({mode, "extra", "arguments"}, options);
  }
  zav_testkit::TempDir dir_{"zav-uninstall"};
};

// The child: a running launcher, as far as its instance lock goes.
ZAV_CHILD_ROLE(UninstallerChild, HoldInstanceLock) {
  auto lock = zav_launcher_platform::acquire_single_instance(std::getenv("ZAV_TEST_LOCK"));
  ASSERT_TRUE(lock && lock->has_value());
  std::puts("holding");
  std::fflush(stdout);
  for (;;) pause();
}

TEST_F(Uninstaller, QueryWaitsForNoLauncherAndKeepsEverythingWhileOneRuns) {
  zav_config_test::make_installed_root(root());
  save_root(root().string());
  zav_testkit::write_text((data() / "crash-reporting.json").string(), "{}");
  zav_testkit::SelfExec holder(
      "UninstallerChild.HoldInstanceLock", "hold",
      {{"ZAV_TEST_LOCK", (runtime() / "TarvenholtLauncher.lock").string()}});
  ASSERT_TRUE(holder.wait_for_output("holding")) << holder.err();

  auto query = run("--uninstall-query");
  EXPECT_EQ(query.exit_code, 3);
  EXPECT_EQ(query.out, "");
  EXPECT_TRUE(fs::exists(data() / "crash-reporting.json"));

  holder.kill_now();
  query = run("--uninstall-query");
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.out, root().string() + "\n");

  // A saved folder without state.json is no installation; nothing is printed.
  fs::remove(root() / "state.json");
  query = run("--uninstall-query");
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.out, "");
}

// A query only looks: no lock file, runtime folder or data folder appears,
// whether the lock would live in the runtime folder or in the data folder.
TEST_F(Uninstaller, QueryCreatesNothing) {
  fs::remove_all(local());
  fs::remove_all(runtime());
  auto query = run("--uninstall-query");
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.out, "");
  EXPECT_FALSE(fs::exists(runtime()));
  EXPECT_FALSE(fs::exists(local()));

  fs::create_directories(runtime());
  query = run("--uninstall-query");
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_FALSE(fs::exists(runtime() / "TarvenholtLauncher.lock"));

  LaunchOptions no_runtime;
  no_runtime.env = {{"LOCALAPPDATA", local().string()},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
  query = run_launcher({"--uninstall-query"}, no_runtime);
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_FALSE(fs::exists(local()));
  fs::create_directories(data());
  query = run_launcher({"--uninstall-query"}, no_runtime);
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_TRUE(fs::is_empty(data()));
}

TEST_F(Uninstaller, GameRemovalSaysWhatItKept) {
  fs::create_directories(data() / "PipelineCache");

  // Nothing saved, or a saved folder that holds no installation: silent, and
  // the web view's cache is left alone.
  auto removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0);
  EXPECT_EQ(removal.out, "");
  fs::create_directories(root());
  zav_testkit::write_text((root() / "notes.txt").string(), "mine");
  save_root(root().string());
  removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_TRUE(fs::exists(root() / "notes.txt"));
  EXPECT_TRUE(fs::exists(data() / "PipelineCache"));
  // An empty folder at the saved root goes, silently too, and so does one
  // an earlier removal left holding only a killed start's write probe (an
  // empty file of this user's); a file of that name holding the player's
  // text keeps the folder.
  fs::remove(root() / "notes.txt");
  removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(fs::exists(data() / "PipelineCache"));
  fs::create_directories(root() / "logs");
  zav_testkit::write_text((root() / "logs/.write-check-4242").string(), "mine");
  removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_EQ(zav_testkit::read_text((root() / "logs/.write-check-4242").string()), "mine");
  zav_testkit::write_text((root() / "logs/.write-check-4242").string(), "");
  removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_FALSE(fs::exists(root()));
  // The same in userdata/, which a start tries first.
  fs::create_directories(root() / "userdata");
  zav_testkit::write_text((root() / "userdata/.write-check-4242").string(), "");
  removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0);
  EXPECT_EQ(removal.out, "");
  EXPECT_FALSE(fs::exists(root()));

  // What kept the folder is named, the player's files in logs/ and trust/ by
  // their path there, the first few as a reset's refusal names them; the
  // launcher's own files beside them go.
  struct Kept {
    std::vector<std::string> files;
    std::string named;
  };
  const Kept kept[] = {
      {{"screenshot.png"}, "screenshot.png"},
      {{"logs/server.log", "trust/minisign.key"}, "logs/server.log, trust/minisign.key"},
      {{"trust/minisign.key", "logs/server.log", "notes.txt", "saves/slot1.sav", "zz.txt"},
       "logs/server.log, notes.txt, saves and 2 more"},
      // A name with a line break keeps the text on its one line.
      {{"two\nlines.txt", "logs/a\nb.log"}, "\"logs/a\\nb.log\", \"two\\nlines.txt\""},
      // A file named like the write probe that holds the player's text.
      {{"logs/.write-check-0042"}, "logs/.write-check-0042"},
  };
  for (const Kept& c : kept) {
    SCOPED_TRACE(c.named);
    zav_config_test::make_installed_root(root());
    for (const char* own : {"logs/launcher.log", "logs/phases-r1.log"}) {
      fs::create_directories((root() / own).parent_path());
      zav_testkit::write_text((root() / own).string(), "1765000000 launcher's\n");
    }
    zav_testkit::write_text((root() / "logs/.write-check-4242").string(), "");
    for (const std::string& file : c.files) {
      fs::create_directories((root() / file).parent_path());
      zav_testkit::write_text((root() / file).string(), "mine");
    }
    fs::create_directories(data() / "PipelineCache");
    removal = run("--uninstall-game");
    EXPECT_EQ(removal.exit_code, 0) << removal.out;
    EXPECT_EQ(removal.out, "Other files in " + root().string() + " were kept: " + c.named + ".\n");
    for (const std::string& file : c.files) EXPECT_TRUE(fs::exists(root() / file)) << file;
    EXPECT_FALSE(fs::exists(root() / "state.json"));
    EXPECT_FALSE(fs::exists(root() / "logs/launcher.log"));
    EXPECT_FALSE(fs::exists(root() / "logs/.write-check-4242"));
    EXPECT_FALSE(fs::exists(data() / "PipelineCache"));
    fs::remove_all(root());
  }

  zav_config_test::make_installed_root(root());
  removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 0) << removal.out;
  EXPECT_EQ(removal.out, "");
  EXPECT_FALSE(fs::exists(root()));
}

// The query and the removal reach what is inside the root from the root's
// own handle down, one name at a time: traced, no open, stat or listing names
// a path below the root.
TEST_F(Uninstaller, NothingBelowTheRootIsReachedByItsPath) {
  zav_config_test::make_installed_root(root());
  save_root(root().string());
  for (const char* file : {"versions/r1/data/a.bin", "logs/launcher.log", "userdata/Log.txt"}) {
    fs::create_directories((root() / file).parent_path());
    zav_testkit::write_text((root() / file).string(), "x");
  }
  const fs::path trace = dir_.path() / "trace.txt";
  // Watched from the folder above: the root's own open by its path shows the
  // library acted.
  const auto traced = zav_testkit::preload_settings(
      "libtrace_paths.so", {{"ZAV_PRELOAD_TRACE_UNDER", root().parent_path().string()},
                            {"ZAV_PRELOAD_TRACE_OUT", trace.string()}});
  const auto query = run("--uninstall-query", traced);
  EXPECT_EQ(query.out, root().string() + "\n");
  const auto removal = run("--uninstall-game", traced);
  EXPECT_EQ(removal.exit_code, 0) << removal.out << removal.err;
  EXPECT_FALSE(fs::exists(root()));
  const std::string lines = fs::exists(trace) ? zav_testkit::read_text(trace.string()) : "";
  EXPECT_NE(lines.find(" " + root().string() + "\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(root().string() + "/"), std::string::npos) << lines;
}

// Killed once state.json is gone, the removal leaves its lock file or the
// emptied folder: the next uninstall removes it.
TEST_F(Uninstaller, GameRemovalKilledAfterTheStateIsFinishedByTheNext) {
  save_root(root().string());
  for (const char* unlinked : {"state.json", "launcher.lock"}) {
    SCOPED_TRACE(unlinked);
    zav_config_test::make_installed_root(root());
    const auto killed = run("--uninstall-game",
                            zav_testkit::preload_settings(
                                "libkill_after.so", {{"ZAV_PRELOAD_KILL_AFTER_UNLINK", unlinked}}));
    ASSERT_TRUE(WIFSIGNALED(killed.status)) << killed.out << killed.err;
    ASSERT_FALSE(fs::exists(root() / "state.json"));
    const auto removal = run("--uninstall-game");
    EXPECT_EQ(removal.exit_code, 0) << removal.out << removal.err;
    EXPECT_EQ(removal.out, "");
    EXPECT_FALSE(fs::exists(root()));
  }
}

// Run by a player without privileges: an entry another user left is named
// with what to do, and once given back the next run finishes; a link goes
// itself wherever it is, whoever's it is.
TEST_F(Uninstaller, GameRemovalNamesAnotherUsersEntryAndUnlinksLinks) {
  constexpr unsigned kPlayer = 65534;
  zav_testkit::TempDir outside("zav-outside");
  zav_testkit::write_text((outside.path() / "keep.txt").string(), "keep");
  struct Case {
    const char* foreign;  // given to root, the other user
    bool link;
  };
  for (const Case& c : {Case{"downloads/x", false}, Case{"versions", true}, Case{"userdata", true},
                        Case{"meta/r1", true}, Case{"userdata/a/b/link", true}}) {
    SCOPED_TRACE(c.foreign);
    zav_config_test::make_installed_root(root());
    save_root(root().string());
    const fs::path foreign = root() / c.foreign;
    fs::create_directories(foreign.parent_path());
    if (c.link) {
      fs::create_directory_symlink(outside.path(), foreign);
    } else {
      fs::create_directories(foreign);
      zav_testkit::write_text((foreign / "part").string(), "left by a run under sudo");
    }
    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(dir_.path(), kPlayer));
    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(foreign, 0));
    LaunchOptions as_player;
    as_player.as_user = kPlayer;
    auto removal = run("--uninstall-game", {}, as_player);
    if (!c.link) {
      EXPECT_EQ(removal.exit_code, 1);
      EXPECT_EQ(removal.out, foreign.string() +
                                 ": Permission denied (os error 13); it belongs to another user: "
                                 "remove it or give it back, then run the uninstaller again\n");
      ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(foreign, kPlayer));
      removal = run("--uninstall-game", {}, as_player);
    }
    EXPECT_EQ(removal.exit_code, 0) << removal.out << removal.err;
    EXPECT_EQ(removal.out, "");
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_EQ(zav_testkit::read_text((outside.path() / "keep.txt").string()), "keep");
  }
}

TEST_F(Uninstaller, GameRemovalFailureIsReported) {
  zav_config_test::make_installed_root(root());
  save_root(root().string());
  fs::create_directories(data() / "PipelineCache");
  zav_testkit::ChildProcess holder(
      {"flock", "-x", (root() / "launcher.lock").string(), "sleep", "60"});
  ASSERT_TRUE(zav_testkit::wait_for([&] {
    return zav_testkit::run_command({"flock", "-n", (root() / "launcher.lock").string(), "true"}) !=
           0;
  }));
  const auto removal = run("--uninstall-game");
  EXPECT_EQ(removal.exit_code, 1);
  EXPECT_EQ(removal.out, "another zav-launcher holds launcher.lock\n");
  EXPECT_TRUE(fs::exists(root() / "state.json"));
  EXPECT_FALSE(fs::exists(data() / "PipelineCache")) << "the cache goes whatever the removal gave";
}

}  // namespace
}  // namespace zav_launcher_ui
