#include "zav-launcher/selfupdate/startup_swap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/selfupdate/identity.h"
#include "zav-launcher/selfupdate/store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zav_testkit::slurp;

fs::path build_of(int seq) {
  return fs::path(ZAV_BIN_DIR) / ("zav_swap_launcher_" + std::to_string(seq));
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The processes running an executable from `dir`.
std::vector<pid_t> launchers_in(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe.string().starts_with(dir.string() + "/")) {
      out.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
    }
  }
  return out;
}
// Whether a launcher still holds the instance lock beside the executable.
bool instance_lock_held(const fs::path& dir) {
  const int fd = ::open((dir / "TarvenholtLauncher.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}
// A launcher on its way out loses its /proc exe link before it lets go of its
// files: until the lock is free too, the next start could find it held.
bool launcher_running(const fs::path& dir) {
  return !launchers_in(dir).empty() || instance_lock_held(dir);
}

// Environment words that preload a test library (testkit/preload/) into a
// start and every launcher it starts.
std::vector<std::string> preload(const std::string& library, const std::string& variable,
                                 const std::string& value) {
  std::vector<std::string> words;
  for (const auto& [name, setting] : zav_testkit::preload_environment(library))
    words.push_back(name + "=" + *setting);
  words.push_back(variable + "=" + value);
  return words;
}

// Ends a start with SIGKILL right after an operation (kill_after.c).
std::vector<std::string> kill_after(const std::string& variable, const std::string& suffix) {
  return preload("libkill_after.so", variable, suffix);
}

// Stops a start (SIGSTOP) right after an operation, once, for the test to
// act at that moment.
std::vector<std::string> stop_after(const std::string& variable, const std::string& suffix) {
  auto words = kill_after(variable, suffix);
  words.push_back("ZAV_PRELOAD_STOP_INSTEAD=1");
  return words;
}

bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
}

class SwapHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "Tarvenholt Launcher.exe";
    paths_ = launcher_update_paths(exe_);
    store_ = dir_ / "data" / "launcher-update-launcher-live.json";
    fs::copy_file(build_of(8), exe_);
    // A new build that gets ready or ends is waited for, however long a busy
    // machine keeps it from running; a test of the deadline shortens it.
    write(dir_ / "ready-deadline-ms",
          std::to_string(std::chrono::milliseconds(zav_testkit::kEventDeadline).count()));
    hash8_ = sha256_file_hex(build_of(8))->sha256;
    hash9_ = sha256_file_hex(build_of(9))->sha256;
    watcher_ = std::jthread([this](std::stop_token stop) {
      struct stat st;
      while (!stop.stop_requested()) {
        if (::lstat(exe_.c_str(), &st) != 0) path_was_empty_ = true;
        std::this_thread::sleep_for(200us);
      }
    });
  }
  void TearDown() override {
    watcher_.request_stop();
    watcher_.join();
    EXPECT_FALSE(path_was_empty_) << "the executable's path was left without a file";
    if (!zav_testkit::wait_for([&] { return !launcher_running(dir_.path()); })) {
      ADD_FAILURE() << "a launcher still runs";
      for (pid_t pid : launchers_in(dir_.path())) ::kill(pid, SIGKILL);
    }
  }

  void stage9(std::uint32_t attempts = 0, std::uint32_t trials = 0) {
    fs::copy_file(build_of(9), paths_.new_, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(
        save_pending(paths_.update_json,
                     Pending{9, "0.9.0", hash9_, fs::file_size(build_of(9)), attempts, trials}));
  }
  // The state right after a swap: build 9 in place, build 8 kept as old.
  void swapped(std::uint32_t trials = 0) {
    stage9(1, trials);
    fs::create_hard_link(paths_.exe, paths_.old);
    fs::rename(paths_.new_, paths_.exe);
  }
  // Build 8 at the executable's path again. Through a rename: a launcher that
  // has just ended may still hold its file busy for writing.
  void put_build8_back() {
    const fs::path temporary = exe_.string() + ".put";
    fs::copy_file(build_of(8), temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, exe_);
  }
  void behave(int seq, const std::string& how) {
    write(dir_ / ("behave-" + std::to_string(seq)), how);
  }

  // Starts the launcher at its path and returns its exit code (-1 when
  // killed) once it has ended; what it started may still run.
  int start_only(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"env", "-u", "ZAV_FAULT", "-u", "ZAV_LAUNCHER_ROLLED_BACK"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(exe_.string());
    return zav_testkit::run_command(argv);
  }
  std::vector<std::string> start_words(const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"env", "-u", "ZAV_FAULT", "-u", "ZAV_LAUNCHER_ROLLED_BACK"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(exe_.string());
    return argv;
  }
  // Starts the launcher at its path and waits until it and every launcher
  // it started have ended. Returns the first one's exit code (-1 when killed).
  int start(const std::vector<std::string>& env = {}) {
    const int code = start_only(env);
    EXPECT_TRUE(zav_testkit::wait_for([&] { return !launcher_running(dir_.path()); }));
    return code;
  }
  // The pending record as a start long after its last write finds it: older
  // than any bound on a trial.
  void age_record() {
    fs::last_write_time(paths_.update_json, fs::file_time_type::clock::now() - 1h);
  }
  int build_at(const fs::path& path) {
    auto digest = sha256_file_hex(path);
    if (!digest) return 0;
    return digest->sha256 == hash8_ ? 8 : digest->sha256 == hash9_ ? 9 : -1;
  }
  std::vector<std::string> log() { return lines_of(dir_ / "launcher.log"); }
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (auto& line : log()) {
      if (line.starts_with("outcome ")) out.push_back(line);
    }
    return out;
  }

  zav_testkit::TempDir dir_{"zav-swap"};
  fs::path exe_;
  fs::path store_;
  LauncherUpdatePaths paths_;
  std::string hash8_, hash9_;
  std::atomic<bool> path_was_empty_{false};
  std::jthread watcher_;
};

TEST_F(SwapHarness, SwapConfirmsThroughTheMarkerThenCleansUpAtTheNextStart) {
  stage9();
  behave(9, "check-lock");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(build_at(exe_), 9);
  EXPECT_EQ(build_at(paths_.old), 8);
  EXPECT_FALSE(fs::exists(paths_.new_));
  EXPECT_TRUE(fs::exists(healthy_marker_path(paths_, 9)));
  EXPECT_EQ(load_pending(paths_)->attempts, 1u);
  EXPECT_EQ(load_pending(paths_)->trials, 1u);
  const auto first = log();
  // The new build got the lock through the spawn and the old one ended.
  EXPECT_NE(std::find(first.begin(), first.end(), "start 9 handed"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "lock-held 9"), first.end());
  EXPECT_EQ(outcomes(),
            (std::vector<std::string>{"outcome 9 exit=0 confirm=9 notice=updated|9|0.9.0",
                                      "outcome 8 exit=1 confirm=none notice=none"}));

  EXPECT_EQ(start(), 0);
  EXPECT_EQ(outcomes().back(), "outcome 9 exit=0 confirm=none notice=none");
  EXPECT_EQ(build_at(exe_), 9);
  for (const auto& gone : {paths_.old, paths_.update_json, healthy_marker_path(paths_, 9)}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
}

TEST_F(SwapHarness, AFailedStartRollsBackWithAStrikeAndTheSecondMarksItBad) {
  behave(9, "exit1");
  for (int round = 0; round < 2; ++round) {
    stage9();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(build_at(exe_), 8);
    EXPECT_EQ(build_at(paths_.bad), 9);
    EXPECT_FALSE(fs::exists(paths_.old));
    EXPECT_FALSE(fs::exists(paths_.update_json));
    const std::string retry = round == 0 ? "retry" : "no-retry";
    EXPECT_EQ(outcomes().back(),
              "outcome 8 exit=0 confirm=none notice=rolled_back|9|0.9.0|the new launcher exited "
              "(exit code: 1) before it was ready|" +
                  retry);
  }
  EXPECT_EQ(load_store(store_)->strikes, (std::vector<std::uint64_t>{9, 9}));
  EXPECT_EQ(load_store(store_)->bad, std::vector<std::uint64_t>{9});
  // The bad file lives until the next start; a bad build is not tried again.
  stage9();
  EXPECT_EQ(start(), 0);
  EXPECT_FALSE(fs::exists(paths_.bad));
  EXPECT_FALSE(fs::exists(paths_.new_));
  EXPECT_EQ(outcomes().back(), "outcome 8 exit=0 confirm=none notice=none");
}

// A build staged as build 10 (its check said so) that runs as build 9:
// swapped in, it leaves build 8 kept as old and the record alone, so build 8
// puts itself back and build 10 gets the strike, once.
TEST_F(SwapHarness, ABuildRunningUnderAnotherNumberLeavesItsPredecessorItsRollback) {
  fs::copy_file(build_of(9), paths_.new_);
  ASSERT_TRUE(save_pending(paths_.update_json,
                           Pending{10, "1.0.0", hash9_, fs::file_size(build_of(9)), 0, 0}));
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(build_at(exe_), 8);
  EXPECT_EQ(build_at(paths_.bad), 9);
  EXPECT_FALSE(fs::exists(paths_.old));
  EXPECT_FALSE(fs::exists(paths_.update_json));
  EXPECT_EQ(load_store(store_)->strikes, std::vector<std::uint64_t>{10});
  EXPECT_EQ(outcomes(),
            (std::vector<std::string>{"outcome 9 exit=0 confirm=none notice=none",
                                      "outcome 8 exit=0 confirm=none notice=rolled_back|10|1.0.0|"
                                      "the new launcher exited (exit code: 0) before it was "
                                      "ready|retry"}));
}

TEST_F(SwapHarness, AHangingLauncherIsKilledAtTheDeadline) {
  write(dir_ / "ready-deadline-ms", "1000");
  behave(9, "hang");
  stage9();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(build_at(exe_), 8);
  EXPECT_EQ(outcomes().back(),
            "outcome 8 exit=0 confirm=none notice=rolled_back|9|0.9.0|the new launcher was not "
            "ready within 1 s|retry");
}

TEST_F(SwapHarness, ThreeStartsWithoutAMarkerRestoreTheOldBuild) {
  swapped();
  behave(9, "noconfirm");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(load_pending(paths_)->trials, 2u);
  EXPECT_EQ(start(), 0);
  // The third start's build 9 and the build 8 it restores write their lines in
  // either order.
  auto lines = outcomes();
  if (lines.size() == 4) std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "outcome 9 exit=0 confirm=9 notice=updated|9|0.9.0",
                       "outcome 9 exit=0 confirm=9 notice=updated|9|0.9.0",
                       "outcome 8 exit=0 confirm=none notice=rolled_back|0|0.9.0|it did not open "
                       "on this PC|no-retry",
                       "outcome 9 exit=1 confirm=none notice=none",
                   }));
  EXPECT_EQ(build_at(exe_), 8);
  EXPECT_EQ(load_store(store_)->bad, std::vector<std::uint64_t>{9});
  EXPECT_FALSE(fs::exists(paths_.update_json));
  EXPECT_FALSE(fs::exists(paths_.old));
}

TEST_F(SwapHarness, ThreeAttemptsGiveNotApplied) {
  stage9(3);
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(outcomes().back(),
            "outcome 8 exit=0 confirm=none notice=not_applied|9|0.9.0|it could not be put in place "
            "in 3 tries|no-retry");
  EXPECT_EQ(load_store(store_)->bad, std::vector<std::uint64_t>{9});
  EXPECT_FALSE(fs::exists(paths_.new_));
  EXPECT_FALSE(fs::exists(paths_.update_json));
  EXPECT_EQ(build_at(exe_), 8);
}

// A start killed between restoring the previous build and removing the record
// still counts the failed build's strike.
TEST_F(SwapHarness, AStrikeOutlivesAKillRightAfterTheRecordIsRemoved) {
  behave(9, "exit1");
  stage9();
  EXPECT_EQ(start(kill_after("ZAV_PRELOAD_KILL_AFTER_UNLINK", ".update.json")), -1);
  EXPECT_FALSE(fs::exists(paths_.update_json));
  EXPECT_EQ(build_at(exe_), 8);
  ASSERT_TRUE(load_store(store_));
  EXPECT_EQ(load_store(store_)->strikes, std::vector<std::uint64_t>{9});
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(outcomes().back(), "outcome 8 exit=0 confirm=none notice=none");
}

// A start killed after the previous build is back but before the failed
// build's strike is saved: the record stays without a staged build, and the
// next start counts the strike, so the second failure still marks it bad.
TEST_F(SwapHarness, AStrikeOutlivesAKillBetweenTheRestoreAndItsSave) {
  const struct {
    const char* name;
    std::vector<std::string> kill;
  } cases[] = {
      {"the previous build renamed back", kill_after("ZAV_PRELOAD_KILL_AFTER_RENAME", ".exe.old")},
      {"the strike's save begun",
       kill_after("ZAV_PRELOAD_KILL_AFTER_CREATE",
                  store_.filename().string() + std::string(kTempSuffix))},
  };
  behave(9, "exit1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_);
    stage9();
    EXPECT_EQ(start(c.kill), -1);
    EXPECT_EQ(build_at(exe_), 8);
    EXPECT_FALSE(fs::exists(paths_.new_));
    ASSERT_TRUE(fs::exists(paths_.update_json));
    EXPECT_TRUE(load_store(store_)->strikes.empty());

    EXPECT_EQ(start(), 0);
    EXPECT_EQ(outcomes().back(), "outcome 8 exit=0 confirm=none notice=none");
    EXPECT_FALSE(fs::exists(paths_.update_json));
    EXPECT_EQ(load_store(store_)->strikes, std::vector<std::uint64_t>{9});

    stage9();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(outcomes().back(),
              "outcome 8 exit=0 confirm=none notice=rolled_back|9|0.9.0|the new launcher exited "
              "(exit code: 1) before it was ready|no-retry");
    EXPECT_EQ(load_store(store_)->bad, std::vector<std::uint64_t>{9});
  }
}

// A full strikes list whose oldest strike is the failing build's: the new
// strike drops it, and a kill right after the save leaves the build at one
// strike, not bad.
TEST_F(SwapHarness, AFullStrikesListGivesOneStrikeThroughAKill) {
  std::vector<std::uint64_t> full{9};
  for (std::uint64_t seq = 101; full.size() < kSelfUpdateListCap; ++seq) full.push_back(seq);
  ASSERT_TRUE(save_store(Store{"", std::nullopt, {}, full}, store_));
  behave(9, "exit1");
  stage9();
  EXPECT_EQ(start(kill_after("ZAV_PRELOAD_KILL_AFTER_RENAME",
                             store_.filename().string() + std::string(kTempSuffix))),
            -1);
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(outcomes().back(), "outcome 8 exit=0 confirm=none notice=none");
  const auto store = load_store(store_);
  ASSERT_TRUE(store);
  EXPECT_EQ(std::ranges::count(store->strikes, 9u), 1);
  EXPECT_EQ(store->strikes.back(), 9u);
  EXPECT_TRUE(store->bad.empty());
}

// A new build ended by a signal before it is ready is reported by the
// signal's name, not by the Windows status its exit code stands for.
TEST_F(SwapHarness, ANewBuildEndedByASignalNamesIt) {
  behave(9, "term");
  stage9();
  EXPECT_EQ(start(), 0);
  EXPECT_NE(outcomes().back().find("the new launcher exited (signal: SIGTERM) before it was ready"),
            std::string::npos)
      << outcomes().back();
  EXPECT_EQ(build_at(exe_), 8);
}

// A kill in the middle of a copy or a save leaves a temporary file beside the
// executable or the store; the next start removes it.
TEST_F(SwapHarness, TheNextStartRemovesTheTemporariesOfAKilledCopyOrSave) {
  write(dir_ / "no-hard-links", "");
  behave(9, "exit1");
  stage9();
  // Without hard links the failed build is copied to bad through a temporary.
  EXPECT_EQ(start(kill_after("ZAV_PRELOAD_KILL_AFTER_CREATE", ".bad" + std::string(kTempSuffix))),
            -1);
  EXPECT_TRUE(fs::exists(temp_sibling(paths_.bad)));
  behave(9, "ready");
  EXPECT_EQ(start(), 0);
  EXPECT_FALSE(fs::exists(temp_sibling(paths_.bad)));

  // The strike's save killed after its temporary was made.
  start();  // build 9 confirmed: removes old and the record
  put_build8_back();
  behave(9, "exit1");
  stage9();
  EXPECT_EQ(start(kill_after("ZAV_PRELOAD_KILL_AFTER_CREATE",
                             store_.filename().string() + std::string(kTempSuffix))),
            -1);
  EXPECT_TRUE(fs::exists(temp_sibling(store_)));
  EXPECT_EQ(start(), 0);
  EXPECT_FALSE(fs::exists(temp_sibling(store_)));
  EXPECT_EQ(build_at(exe_), 8);
}

// The machine goes down between the swap and the new build's first start (a
// power cut, a logoff): the new build is in place, perhaps never started, and
// the start after the bound is its trial. It confirms, with no strike.
TEST_F(SwapHarness, AKillMidSwapLeavesTheNewBuildItsTrialAfterTheBound) {
  const auto after_new_renamed = kill_after("ZAV_PRELOAD_KILL_AFTER_RENAME", ".exe.new");
  const struct {
    const char* name;
    std::vector<std::string> kill;
    const char* handed_build;  // how build 9 behaves when the killed start hands it the lock
    bool hard_links;
    bool kill_handed_build;                 // the new build is killed too, once its step has run
    const char* handed_bound_ms = nullptr;  // the handed build's own bound, when shortened
  } cases[] = {
      {"after the rename of new over the executable", after_new_renamed, "ready", true, false},
      {"after the rename, without hard links", after_new_renamed, "ready", false, false},
      {"after the folder's flush", {"ZAV_FAULT=su-swapped"}, "ready", true, false},
      {"after the spawn, the new build ended before its step",
       {"ZAV_FAULT=su-spawned"},
       "exit-early",
       true,
       false},
      // It never keeps the instance lock past its bound.
      {"after the spawn, the new build hung before its step",
       {"ZAV_FAULT=su-spawned"},
       "hang-early",
       true,
       false,
       "300"},
      {"after the spawn, the new build killed after its step",
       {"ZAV_FAULT=su-spawned"},
       "hang",
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& gone : {dir_ / "launcher.log", dir_ / "no-hard-links", store_, paths_.old,
                                 healthy_marker_path(paths_, 9)}) {
      fs::remove(gone);
    }
    put_build8_back();
    if (!c.hard_links) write(dir_ / "no-hard-links", "");
    if (c.handed_bound_ms != nullptr) write(dir_ / "unconfirmed-bound-ms", c.handed_bound_ms);
    behave(9, c.handed_build);
    stage9();
    EXPECT_EQ(start_only(c.kill), -1);
    if (c.kill_handed_build) {
      ASSERT_TRUE(zav_testkit::wait_for([&] {
        return std::ranges::count(log(), std::string("outcome 9 exit=0 confirm=9 "
                                                     "notice=updated|9|0.9.0")) == 1;
      }));
      for (pid_t pid : launchers_in(dir_.path())) ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(zav_testkit::wait_for([&] { return !launcher_running(dir_.path()); }));
    ASSERT_EQ(build_at(exe_), 9);
    ASSERT_EQ(build_at(paths_.old), 8);

    fs::remove(dir_ / "unconfirmed-bound-ms");
    behave(9, "ready");
    age_record();
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(outcomes().back(), "outcome 9 exit=0 confirm=9 notice=updated|9|0.9.0");
    EXPECT_TRUE(fs::exists(healthy_marker_path(paths_, 9)));
    EXPECT_EQ(build_at(exe_), 9);
    const auto store = load_store(store_);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->strikes.empty());
    EXPECT_TRUE(store->bad.empty());

    EXPECT_EQ(start(), 0);
    EXPECT_EQ(outcomes().back(), "outcome 9 exit=0 confirm=none notice=none");
    EXPECT_FALSE(fs::exists(paths_.old));
    EXPECT_FALSE(fs::exists(paths_.update_json));
  }
}

// The predecessor that waits for a new build is killed and the new build
// hangs before its marker: every start of it ends at its own bound, never
// keeping the instance lock, and the third start without a marker marks it
// bad and starts the previous build, however long after the swap it comes.
TEST_F(SwapHarness, AHangingNewBuildWithoutItsPredecessorIsMarkedBadAtItsThirdStart) {
  write(dir_ / "unconfirmed-bound-ms", "300");
  behave(9, "hang");
  stage9();
  EXPECT_EQ(start({"ZAV_FAULT=su-spawned"}), -1);
  // The handed start's bound may end it before its step counts the trial.
  const std::uint32_t counted = load_pending(paths_)->trials;
  ASSERT_LE(counted, 1u);
  for (std::uint32_t trials = counted; trials < 2; ++trials) {
    age_record();
    start();
    EXPECT_EQ(build_at(exe_), 9);
    ASSERT_TRUE(load_pending(paths_));
    EXPECT_EQ(load_pending(paths_)->trials, trials + 1);
  }
  age_record();
  EXPECT_EQ(start(), 0);

  const auto lines = log();
  EXPECT_EQ(std::ranges::count(lines, std::string("already-running 9")), 0);
  EXPECT_EQ(std::ranges::count(lines, std::string("already-running 8")), 0);
  EXPECT_EQ(build_at(exe_), 8);
  EXPECT_FALSE(fs::exists(paths_.old));
  EXPECT_FALSE(fs::exists(paths_.update_json));
  EXPECT_EQ(load_store(store_)->bad, std::vector<std::uint64_t>{9});
  EXPECT_TRUE(load_store(store_)->strikes.empty());
  const auto ends = outcomes();
  EXPECT_EQ(std::ranges::count(ends, std::string("outcome 9 exit=1 confirm=none notice=none")), 1);
  EXPECT_EQ(std::ranges::count(ends, std::string("outcome 8 exit=0 confirm=none "
                                                 "notice=rolled_back|0|0.9.0|it did not open "
                                                 "on this PC|no-retry")),
            1);
}

// The marker lifts the bound: a confirmed build runs on past it. The bound
// leaves a slow start ample time to reach its marker.
TEST_F(SwapHarness, AConfirmedNewBuildOutlivesItsBound) {
  write(dir_ / "unconfirmed-bound-ms", "10000");
  behave(9, "linger");
  stage9();
  EXPECT_EQ(start(), 0);
  const auto lines = log();
  EXPECT_EQ(std::ranges::count(lines, std::string("ready 9")), 1);
  EXPECT_EQ(build_at(exe_), 9);
}

// The previous launcher is back and the failed build's strike is on its way
// to the store: a kill at any point of that gives the build exactly one
// strike, and the record goes.
TEST_F(SwapHarness, OneFailedTryIsOneStrikeWhereverTheRollbackIsKilled) {
  const std::string store_temp = store_.filename().string() + std::string(kTempSuffix);
  const std::string record_temp = paths_.update_json.filename().string() + std::string(kTempSuffix);
  const struct {
    const char* name;
    std::vector<std::string> kill;
    bool hard_links;
  } cases[] = {
      {"after the strike's rename", kill_after("ZAV_PRELOAD_KILL_AFTER_RENAME", store_temp), true},
      {"after the strike's rename, without hard links",
       kill_after("ZAV_PRELOAD_KILL_AFTER_RENAME", store_temp), false},
      {"after the data folder's flush", kill_after("ZAV_PRELOAD_KILL_AFTER_FSYNC", "/data"), true},
      {"after the data folder's flush, without hard links",
       kill_after("ZAV_PRELOAD_KILL_AFTER_FSYNC", "/data"), false},
      // The attempt's own save renames the record's temporary first.
      {"after the record is marked",
       [&] {
         auto words = kill_after("ZAV_PRELOAD_KILL_AFTER_RENAME", record_temp);
         words.push_back("ZAV_PRELOAD_KILL_SKIP=1");
         return words;
       }(),
       true},
  };
  behave(9, "exit1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(store_);
    fs::remove(dir_ / "no-hard-links");
    if (!c.hard_links) write(dir_ / "no-hard-links", "");
    stage9();
    EXPECT_EQ(start(c.kill), -1);
    EXPECT_EQ(build_at(exe_), 8);
    EXPECT_FALSE(fs::exists(paths_.new_));

    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(start(), 0);
      EXPECT_EQ(outcomes().back(), "outcome 8 exit=0 confirm=none notice=none");
    }
    EXPECT_FALSE(fs::exists(paths_.update_json));
    ASSERT_TRUE(load_store(store_));
    EXPECT_EQ(load_store(store_)->strikes, std::vector<std::uint64_t>{9});
    EXPECT_TRUE(load_store(store_)->bad.empty());
  }
}

// A player starts the launcher again while the previous one rolls a failed
// build back: the lock never comes free in between, so the second start
// finds a launcher running and touches nothing, and the rollback ends with
// one strike and its notice.
TEST_F(SwapHarness, ASecondStartDuringTheRollbackFindsTheLockHeld) {
  const std::string store_temp = store_.filename().string() + std::string(kTempSuffix);
  const std::string record_temp = paths_.update_json.filename().string() + std::string(kTempSuffix);
  const struct {
    const char* name;
    std::vector<std::string> stop;
    bool hard_links;
  } moments[] = {
      {"the failed build ended, its copy to bad begun",
       stop_after("ZAV_PRELOAD_KILL_AFTER_CREATE", ".bad" + std::string(kTempSuffix)), false},
      {"the previous build renamed back", stop_after("ZAV_PRELOAD_KILL_AFTER_RENAME", ".exe.old"),
       true},
      {"the record marked",
       [&] {
         auto words = stop_after("ZAV_PRELOAD_KILL_AFTER_RENAME", record_temp);
         words.push_back("ZAV_PRELOAD_KILL_SKIP=1");
         return words;
       }(),
       true},
      {"the strike's save begun", stop_after("ZAV_PRELOAD_KILL_AFTER_CREATE", store_temp), true},
      {"the strike renamed into place", stop_after("ZAV_PRELOAD_KILL_AFTER_RENAME", store_temp),
       true},
      {"the record removed", stop_after("ZAV_PRELOAD_KILL_AFTER_UNLINK", ".update.json"), true},
  };
  behave(9, "exit1");
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    fs::remove(store_);
    fs::remove(dir_ / "launcher.log");
    fs::remove(dir_ / "no-hard-links");
    if (!m.hard_links) write(dir_ / "no-hard-links", "");
    stage9();
    zav_testkit::ChildProcess first(start_words(m.stop));
    ASSERT_TRUE(zav_testkit::wait_for([&] { return stopped(first.pid()); }));

    EXPECT_EQ(start_only(), 3);
    ::kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.wait(), 0);
    ASSERT_TRUE(zav_testkit::wait_for([&] { return !launcher_running(dir_.path()); }));

    // The second start is build 8 or, before the restore, build 9.
    const auto lines = log();
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const std::string& l) { return l.starts_with("already-running "); }),
              1);
    EXPECT_EQ(std::ranges::count(lines, std::string("lock-lost 8")), 0);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{
                              "outcome 9 exit=0 confirm=9 notice=updated|9|0.9.0",
                              "outcome 8 exit=0 confirm=none notice=rolled_back|9|0.9.0|the new "
                              "launcher exited (exit code: 1) before it was ready|retry"}));
    EXPECT_EQ(build_at(exe_), 8);
    EXPECT_FALSE(fs::exists(paths_.update_json));
    EXPECT_FALSE(fs::exists(paths_.old));
    EXPECT_EQ(load_store(store_)->strikes, std::vector<std::uint64_t>{9});
  }
}

// A new build that ends or hangs before its start-up step on every start,
// its predecessor killed right after the spawn: its starts are counted all
// the same, and the third puts the previous build back, which marks it bad.
TEST_F(SwapHarness, ABuildThatFailsBeforeItsStepIsRolledBackWithoutItsPredecessor) {
  write(dir_ / "unconfirmed-bound-ms", "300");
  for (const char* how : {"exit-early", "hang-early"}) {
    SCOPED_TRACE(how);
    for (const fs::path& gone : {dir_ / "launcher.log", store_, paths_.bad}) fs::remove(gone);
    put_build8_back();
    behave(9, how);
    stage9();
    EXPECT_EQ(start({"ZAV_FAULT=su-spawned"}), -1);
    EXPECT_EQ(build_at(exe_), 9);
    EXPECT_EQ(load_pending(paths_)->trials, 1u);
    // The player starts it twice more.
    for (int i = 0; i < 2; ++i) start();

    EXPECT_EQ(build_at(exe_), 8);
    EXPECT_FALSE(fs::exists(paths_.old));
    EXPECT_FALSE(fs::exists(paths_.update_json));
    EXPECT_EQ(load_store(store_)->bad, std::vector<std::uint64_t>{9});
    EXPECT_EQ(outcomes().back(),
              "outcome 8 exit=0 confirm=none notice=rolled_back|0|0.9.0|it did not open on this "
              "PC|no-retry");
    // Build 8 runs on and stays.
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(build_at(exe_), 8);
    EXPECT_EQ(outcomes().back(), "outcome 8 exit=0 confirm=none notice=none");
  }
}

// Every flush of the launcher's folder fails (the renames still happen): the
// attempt's record counts as saved, and a good build is put in place and
// confirms rather than being given up after three silent starts.
TEST_F(SwapHarness, AFailingFolderFlushDoesNotStopTheSwap) {
  behave(9, "ready");
  stage9();
  auto flush_fails = preload("libfs_faults.so", "ZAV_PRELOAD_FSYNC_EIO",
                             dir_.path().filename().string() + ":/data");
  const fs::path failed = dir_.path() / "flush-failed";
  flush_fails.push_back("ZAV_PRELOAD_FAULT_MARK=" + failed.string());
  EXPECT_EQ(start(flush_fails), 0);
  EXPECT_TRUE(fs::exists(failed)) << "no flush failed";
  EXPECT_EQ(build_at(exe_), 9);
  EXPECT_TRUE(fs::exists(healthy_marker_path(paths_, 9)));
  EXPECT_EQ(outcomes().back(), "outcome 8 exit=1 confirm=none notice=none");
  EXPECT_EQ(start(flush_fails), 0);
  EXPECT_EQ(outcomes().back(), "outcome 9 exit=0 confirm=none notice=none");
  EXPECT_FALSE(fs::exists(paths_.update_json));
}

struct FaultCase {
  const char* point;
  bool hard_links;
};

class SwapFaults : public SwapHarness, public ::testing::WithParamInterface<FaultCase> {};

// A start killed at a fault point, then normal starts: within two of them the
// path holds a runnable launcher of build 8 or 9 and nothing half-done stays.
TEST_P(SwapFaults, NormalStartsConvergeAfterAFault) {
  const FaultCase c = GetParam();
  if (!c.hard_links) write(dir_ / "no-hard-links", "");
  const bool new_one_fails = std::string(c.point) == "su-restoring";
  behave(9, new_one_fails ? "exit1" : "ready");
  stage9();
  const int code = start({std::string("ZAV_FAULT=") + c.point});
  if (std::string(c.point) == "su-ui-confirm") {
    EXPECT_NE(outcomes().back().find("exited (signal: SIGKILL)"), std::string::npos)
        << outcomes().back();
  } else {
    EXPECT_EQ(code, -1) << "not killed at " << c.point;
  }
  behave(9, "ready");
  for (int i = 0; i < 2; ++i) start();

  const int build = build_at(exe_);
  EXPECT_TRUE(build == 8 || build == 9) << build;
  zav_testkit::TempDir out_dir;
  EXPECT_EQ(zav_testkit::run_command({exe_.string(), "--self-check"}, (out_dir / "out").string()),
            0);
  auto identity = read_identity_answer(slurp(out_dir / "out"));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->build_seq, static_cast<std::uint64_t>(build));
  EXPECT_FALSE(fs::exists(paths_.new_part));
  EXPECT_FALSE(fs::exists(temp_sibling(paths_.exe)));
  EXPECT_FALSE(fs::exists(temp_sibling(paths_.old)));
  EXPECT_TRUE(load_store(store_));
  // A further start changes nothing any more.
  const auto before = outcomes().size();
  start();
  EXPECT_EQ(build_at(exe_), build);
  EXPECT_EQ(outcomes().size(), before + 1);
  EXPECT_EQ(outcomes().back().find("exit=1"), std::string::npos) << outcomes().back();
}

INSTANTIATE_TEST_SUITE_P(
    EveryPoint, SwapFaults,
    ::testing::Values(FaultCase{"su-attempt", true}, FaultCase{"su-attempt", false},
                      FaultCase{"su-linked", true}, FaultCase{"su-renamed-old", false},
                      FaultCase{"su-swapped", true}, FaultCase{"su-swapped", false},
                      FaultCase{"su-spawned", true}, FaultCase{"su-spawned", false},
                      FaultCase{"su-restoring", true}, FaultCase{"su-restoring", false},
                      FaultCase{"su-ui-confirm", true}, FaultCase{"su-ui-confirm", false}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.point;
      std::replace(name.begin(), name.end(), '-', '_');
      return name + (info.param.hard_links ? "_links" : "_copies");
    });

// The step's decisions that start no launcher, called in this process.
class StartupStep : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = launcher_update_paths(dir_ / "X.exe");
    store_ = dir_ / "data" / "store.json";
    write(paths_.exe, "running build 8");
    write(paths_.new_, "build 9");
    hash_ = sha256_file_hex(paths_.new_)->sha256;
  }
  StartupUpdateOutcome run(std::uint64_t seq = 8) {
    return apply_pending_launcher_update(paths_, seq, store_, {}, [&] { ++released_; });
  }
  zav_testkit::TempDir dir_;
  zav_testkit::ScopedEnv no_rolled_back_{kRolledBackVariable, std::nullopt};
  LauncherUpdatePaths paths_;
  fs::path store_;
  std::string hash_;
  int released_ = 0;
};

TEST_F(StartupStep, StaleBadOrMismatchedRecordsAreRemovedWithoutANotice) {
  struct Case {
    Pending record;
    std::vector<std::uint64_t> bad;
  } cases[] = {
      {Pending{5, "0.5", hash_, 7, 0, 0}, {}},
      {Pending{8, "0.8", hash_, 7, 0, 0}, {}},
      {Pending{9, "0.9", hash_, 7, 0, 0}, {9}},
      {Pending{9, "0.9", std::string(64, '0'), 7, 0, 0}, {}},
      {Pending{9, "0.9", hash_, 8, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    write(paths_.new_, "build 9");
    ASSERT_TRUE(save_pending(paths_.update_json, c.record));
    ASSERT_TRUE(save_store(Store{"", std::nullopt, c.bad, {}}, store_));
    const auto outcome = run();
    EXPECT_FALSE(outcome.notice);
    EXPECT_FALSE(outcome.exit);
    EXPECT_FALSE(fs::exists(paths_.update_json)) << c.record.seq;
    EXPECT_FALSE(fs::exists(paths_.new_)) << c.record.seq;
    EXPECT_EQ(slurp(paths_.exe), "running build 8");
  }
  EXPECT_EQ(released_, 0);
}

// A build swapped in under another number than it runs as (its check said
// 10, it is 9) finds the swap record of build 10 and the previous launcher
// kept as `old`: it leaves both, and gives no strike, for the previous
// launcher's rollback to put itself back. A second name or a copy of the
// running launcher, or a record of a swap never tried, is a leftover.
TEST_F(StartupStep, AStartNeverTakesOldFromAnotherBuildsSwap) {
  fs::remove(paths_.new_);
  write(paths_.exe, "build 9, checked as 10");
  write(paths_.old, "build 8");
  const Pending swap{10, "1.0", hash_, 7, 1, 0};
  ASSERT_TRUE(save_pending(paths_.update_json, swap));
  const std::string record = slurp(paths_.update_json);
  const auto outcome = run(9);
  EXPECT_FALSE(outcome.notice);
  EXPECT_FALSE(outcome.exit);
  EXPECT_FALSE(outcome.confirm_seq);
  EXPECT_EQ(slurp(paths_.old), "build 8");
  EXPECT_EQ(slurp(paths_.update_json), record);
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(slurp(paths_.exe), "build 9, checked as 10");

  const struct {
    const char* name;
    const char* old;
    std::uint32_t attempts;
  } leftovers[] = {
      {"a copy of the running launcher", "build 9, checked as 10", 1},
      {"a swap never tried", "build 8", 0},
  };
  for (const auto& c : leftovers) {
    SCOPED_TRACE(c.name);
    write(paths_.old, c.old);
    ASSERT_TRUE(save_pending(paths_.update_json, Pending{10, "1.0", hash_, 7, c.attempts, 0}));
    run(9);
    EXPECT_FALSE(fs::exists(paths_.old));
  }
}

TEST_F(StartupStep, UnversionedOversizedAndRolledBackStarts) {
  ASSERT_TRUE(save_pending(paths_.update_json, Pending{9, "0.9", hash_, 7, 0, 0}));
  const zav_testkit::ScopedEnv rolled_back(kRolledBackVariable, std::string(50, 'v'));
  const auto unversioned = run(0);
  EXPECT_FALSE(unversioned.notice);
  EXPECT_TRUE(fs::exists(paths_.update_json));

  // A record over the cap touches nothing, not even the leftovers.
  write(paths_.update_json, std::string(20000, ' '));
  for (const auto& p : {paths_.new_part, paths_.bad, paths_.old}) write(p, "x");
  const auto oversized = run();
  ASSERT_TRUE(oversized.notice);
  for (const auto& p : {paths_.new_, paths_.new_part, paths_.bad, paths_.old})
    EXPECT_TRUE(fs::exists(p)) << p;

  // Without a record: the leftovers go and only the restored build's notice stays.
  fs::remove(paths_.update_json);
  const auto restored = run();
  ASSERT_TRUE(restored.notice);
  EXPECT_EQ(*restored.notice, (LauncherNotice{LauncherNotice::RolledBack{
                                  false, 0, std::string(40, 'v'), "it did not open on this PC"}}));
  for (const auto& p : {paths_.new_, paths_.new_part, paths_.bad, paths_.old})
    EXPECT_FALSE(fs::exists(p)) << p;

  const zav_testkit::ScopedEnv not_utf8(kRolledBackVariable, "\xFF\xFE");
  EXPECT_FALSE(run().notice);
}

// The start-up removes the temporaries of killed copies and saves beside the
// executable under both spellings (earlier launchers used the plain one);
// the store's current temporary may be another launcher's save in progress
// and stays, its earlier spelling goes.
TEST_F(StartupStep, TheCleanUpTakesBothSpellingsButNotTheStoresTemporary) {
  fs::create_directories(store_.parent_path());
  std::vector<fs::path> gone;
  for (const fs::path& kept : {paths_.update_json, paths_.exe, paths_.old, paths_.bad}) {
    gone.push_back(temp_sibling(kept));
    gone.push_back(path_with_suffix(kept, kLegacyTempSuffix));
  }
  gone.push_back(path_with_suffix(store_, kLegacyTempSuffix));
  for (const auto& p : gone) write(p, "orphan");
  write(temp_sibling(store_), "a save in progress");
  run();
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(slurp(temp_sibling(store_)), "a save in progress");
}

// A full strikes list of other builds with `seq`'s one strike at `at`.
std::vector<std::uint64_t> full_with(std::uint64_t seq, std::size_t at) {
  std::vector<std::uint64_t> list;
  for (std::uint64_t other = 101; list.size() + 1 < kSelfUpdateListCap; ++other)
    list.push_back(other);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), seq);
  return list;
}

// A record that counts a try while its staged build is gone: one strike,
// judged by its own counts. Marked by a start that saved the strike, or
// left by a build that put the previous one back itself, it adds none.
TEST_F(StartupStep, AnUndoneTryIsJudgedByItsRecordsCounts) {
  const struct {
    const char* name;
    std::uint32_t attempts, trials;
    std::vector<std::uint64_t> strikes_before, strikes_after, bad_after;
  } cases[] = {
      {"rolled back, strike not saved", 1, 0, {}, {9}, {}},
      {"rolled back after two trials", 1, 2, {9}, {9, 9}, {9}},
      {"marked, strike not saved", 0, 1, {}, {9}, {}},
      {"marked, strike saved", 0, 1, {9}, {9}, {}},
      {"marked for a second strike, saved", 0, 2, {9, 9}, {9, 9}, {}},
      {"its third start put the previous build back", 1, 3, {}, {}, {9}},
      // A full list whose oldest strike is the build's keeps one strike of it.
      {"full list, rolled back", 1, 0, full_with(9, 0), full_with(9, 31), {}},
      {"full list, marked, strike not saved", 0, 1, full_with(9, 0), full_with(9, 31), {}},
      {"full list, marked, strike saved", 0, 1, full_with(9, 31), full_with(9, 31), {}},
  };
  fs::remove(paths_.new_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_store(Store{"", std::nullopt, {}, c.strikes_before}, store_));
    ASSERT_TRUE(
        save_pending(paths_.update_json, Pending{9, "0.9", hash_, 7, c.attempts, c.trials}));
    EXPECT_FALSE(run().notice);
    EXPECT_FALSE(fs::exists(paths_.update_json));
    EXPECT_EQ(load_store(store_)->strikes, c.strikes_after);
    EXPECT_EQ(load_store(store_)->bad, c.bad_after);
  }
}

TEST_F(StartupStep, InstallFailureKeepsTheStagedLauncherForTheNextStart) {
  ASSERT_TRUE(save_pending(paths_.update_json, Pending{9, "0.9", hash_, 7, 0, 0}));
  SwapOptions options;
  options.hard_link = [](const fs::path&,
                         const fs::path&) -> zav_launcher_platform::SysResult<void> {
    return std::unexpected(std::error_code(EIO, std::system_category()));
  };
  const auto outcome = apply_pending_launcher_update(paths_, 8, store_, {}, {}, options);
  ASSERT_TRUE(outcome.notice);
  EXPECT_EQ(*outcome.notice,
            (LauncherNotice{LauncherNotice::NotApplied{
                true, 9, "0.9", "the launcher file is in use (Input/output error (os error 5))"}}));
  EXPECT_TRUE(fs::exists(paths_.new_));
  EXPECT_EQ(load_pending(paths_)->attempts, 1u);
  EXPECT_EQ(slurp(paths_.exe), "running build 8");
}

TEST_F(StartupStep, WithoutHardLinksTheRunningLauncherIsCopiedAside) {
  ::chmod(paths_.exe.c_str(), 0755);
  SwapOptions options;
  options.hard_link = [](const fs::path&,
                         const fs::path&) -> zav_launcher_platform::SysResult<void> {
    return std::unexpected(std::error_code(EPERM, std::system_category()));
  };
  ASSERT_TRUE(install_new_launcher(paths_, options));
  EXPECT_EQ(slurp(paths_.exe), "build 9");
  EXPECT_EQ(slurp(paths_.old), "running build 8");
  struct stat st;
  ASSERT_EQ(::stat(paths_.old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ASSERT_TRUE(restore_old_launcher(paths_, options));
  EXPECT_EQ(slurp(paths_.exe), "running build 8");
  EXPECT_EQ(slurp(paths_.bad), "build 9");
  EXPECT_FALSE(fs::exists(temp_sibling(paths_.exe)));
}

}  // namespace
}  // namespace zav_launcher
