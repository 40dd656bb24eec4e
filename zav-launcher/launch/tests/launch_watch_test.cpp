/*
 * Runs follow_launch against a scripted client on virtual time, so watches of a minute or more
 * finish at once. The fixture lays out a root; during the watch each try_wait lets FakeClient
 * carry out the steps that are due, such as writing trace lines or dropping files, and each sleep
 * moves FakeClock on. The tests then judge the verdict, the virtual time that passed and how often
 * the client was ended. Steps and exits have to be set up before the watch starts, because
 * follow_launch returns only with its result.
 */
#include "zav-launcher/launch/launch_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-portable/saturating.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Virtual time: sleeping only moves the clock on.
class FakeClock final : public WatchClock {
 public:
  Clock::time_point now() override { return now_; }
  void sleep(std::chrono::milliseconds period) override { now_ += period; }
  Clock::duration elapsed() const { return now_ - start_; }

 private:
  Clock::time_point start_ = Clock::time_point{} + 1000h;
  // Initialized from start_, so it must stay declared after it; elapsed() then begins at zero.
  Clock::time_point now_ = start_;
};

// A client that acts at given instants of the fake clock.
class FakeClient final : public ClientProbe {
 public:
  explicit FakeClient(FakeClock& clock) : clock_(clock) {}
  // An action must not call at() itself: adding a step can move the vector's storage while
  // try_wait is walking through it.
  void at(std::chrono::milliseconds when, std::function<void()> action) {
    steps_.push_back({when, std::move(action)});
  }
  void exit_at(std::chrono::milliseconds when, std::uint32_t code) { exit_ = {when, code}; }
  void fail_query() { fail_ = true; }

  std::uint32_t id() const override { return 4242; }
  std::expected<std::optional<std::uint32_t>, std::error_code> try_wait() override {
    // A failing query returns before the steps, so a client set to fail carries out none of its
    // actions.
    if (fail_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    for (auto& step : steps_) {
      // The exchange empties the action before it runs, so a step happens once although later
      // polls find it due again. Steps due at the same poll run in the order they were added.
      if (step.action && clock_.elapsed() >= step.when) std::exchange(step.action, nullptr)();
    }
    // Checked after the steps, so lines written at the instant of the exit are in the file before
    // the watch learns that the client is gone.
    if (exit_ && clock_.elapsed() >= exit_->first) return exit_->second;
    return std::nullopt;
  }
  // Counts the call and nothing more; try_wait goes on answering as before.
  void end() override { ++ended_; }
  int ended() const { return ended_; }

 private:
  struct Step {
    std::chrono::milliseconds when;
    std::function<void()> action;
  };
  FakeClock& clock_;
  std::vector<Step> steps_;
  std::optional<std::pair<std::chrono::milliseconds, std::uint32_t>> exit_;
  bool fail_ = false;
  int ended_ = 0;
};

class LaunchWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "versions" / "r1");
    fs::create_directories(root() / "logs");
    fs::create_directories(root() / "userdata" / "Errors");
    launch_.release_id = "r1";
    // No such file is created here and launch_.files stays empty, so an empty release folder
    // compares as unchanged and a file dropped into it counts as extra.
    launch_.executable = root() / "versions" / "r1" / "game.exe";
    launch_.seconds = 60;
  }
  fs::path root() const { return dir_.path(); }
  // Appends trace lines when the client reaches `when`.
  void trace_at(std::chrono::milliseconds when, std::string lines) {
    // Captures the lines by copy because the step runs long after trace_at has returned. Opening
    // in append mode lets several calls build up one log, and the temporary stream closes at once,
    // so the text is there for the next read.
    client_.at(when, [this, lines] {
      std::ofstream(root() / "logs" / "phases-r1.log", std::ios::app) << lines;
    });
  }
  LaunchVerdict run(WatchMode mode) {
    launch_.mode = mode;
    auto verdict = follow_launch(zav_testkit::open_root_or_fail(root()), launch_, client_, clock_);
    EXPECT_TRUE(verdict) << verdict.error().message;
    // A failed watch gives a default verdict, so the test reports its remaining expectations
    // instead of throwing.
    return verdict.value_or(LaunchVerdict{});
  }

  static constexpr const char* kStart =
      "0 init 1 frames=0\n0 create-scene 0 frames=1\n0 present-scene 1 frames=2\n";

  zav_testkit::TempDir dir_;
  FakeClock clock_;
  FakeClient client_{clock_};
  WatchedLaunch launch_;
};

TEST_F(LaunchWatchTest, AliveTenSecondsAfterPresentSceneEvenPastTheDeadline) {
  // The deadline limits the wait for present-scene, not the whole watch: the line arrives within 5
  // s, after which the ten seconds run to their end.
  launch_.seconds = 5;
  trace_at(3s, kStart);
  const LaunchVerdict verdict = run(WatchMode::kExplicit);
  EXPECT_TRUE(verdict.pass);
  EXPECT_EQ(verdict.path, "alive");
  EXPECT_EQ(verdict.reason, "");
  EXPECT_EQ(verdict.frames, 2u);
  EXPECT_EQ(verdict.pid, 4242u);
  EXPECT_EQ(verdict.exit_code, std::nullopt);
  // The fake client acts when asked about its end, so the line is first read at
  // the poll after 3 s; more than 9 whole seconds after that is 10 s later.
  EXPECT_EQ(clock_.elapsed(), 13250ms);
  EXPECT_EQ(client_.ended(), 1);
}

TEST_F(LaunchWatchTest, DecisionTable) {
  struct Case {
    const char* name;
    WatchMode mode;
    std::string trace;
    std::optional<std::uint32_t> exit_code;  // exits at 2 s when set
    LaunchVerdict expected;                  // pid 4242
    // How often end() is expected: once where an explicit watch gives up on a running client, zero
    // where the client has exited or the watch is passive.
    int ended;
  };
  const std::string start = kStart;
  const std::string no_init =
      "0 init 0 frames=0\n0 create-scene 0 frames=1\n0 present-scene 1 frames=2\n";
  // 30 frames is the least that an offline exit accepts; the row with 29 frames fails with an
  // otherwise complete trace.
  const std::string offline = start + "0 frame 0 frames=30\n0 destroy 0 frames=30\n";
  const auto v = [](bool pass, bool inconclusive, std::string path, std::uint64_t frames,
                    std::optional<std::int32_t> exit_code, std::string reason) {
    return LaunchVerdict{pass, inconclusive, std::move(path),  frames,
                         4242, exit_code,    std::move(reason)};
  };
  // Rows with an exit code end at 2 s, before the ten seconds of an alive verdict can pass. A
  // destroy line counts only after present-scene, and a clean exit with enough frames still fails
  // when create-scene did not succeed. At the deadline a passive watch is inconclusive, while an
  // explicit one fails.
  const std::vector<Case> cases{
      {"alive, passive", WatchMode::kPassive, start, std::nullopt,
       v(true, false, "alive", 2, std::nullopt, ""), 0},
      {"alive without init", WatchMode::kPassive, no_init, std::nullopt,
       v(false, false, "none", 2, std::nullopt,
         "login without init/create-scene success: Trace { init_ok: false, create_ok: true, "
         "login: true, destroy_after_login: false, last_frames: 2 }"),
       0},
      {"deadline, passive", WatchMode::kPassive, "0 init 1 frames=0\n", std::nullopt,
       v(false, true, "none", 0, std::nullopt, "still running without present-scene 1 after 60 s"),
       0},
      {"deadline, explicit", WatchMode::kExplicit, "", std::nullopt,
       v(false, false, "none", 0, std::nullopt, "no present-scene 1 within 60 s"), 1},
      {"crash before login", WatchMode::kExplicit, "0 init 1 frames=0\n", 0xC0000005u,
       v(false, false, "none", 0, -1073741819,
         "exited before present-scene 1 (exit code: 0xc0000005)"),
       0},
      {"error exit after login", WatchMode::kPassive, start, 3u,
       v(false, false, "none", 2, 3, "exited with exit code: 3"), 0},
      {"offline exit", WatchMode::kExplicit, offline, 0u, v(true, false, "offline-exit", 30, 0, ""),
       0},
      {"offline exit at 29 frames", WatchMode::kPassive, start + "0 destroy 0 frames=29\n", 0u,
       v(false, false, "none", 29, 0,
         "exit 0 without destroy after login and frames >= 30: Trace { init_ok: true, "
         "create_ok: true, login: true, destroy_after_login: true, last_frames: 29 }"),
       0},
      {"destroy before present-scene", WatchMode::kPassive,
       "0 init 1 frames=0\n0 create-scene 0 frames=1\n0 destroy 0 frames=30\n"
       "0 present-scene 1 frames=30\n",
       0u,
       v(false, false, "none", 30, 0,
         "exit 0 without destroy after login and frames >= 30: Trace { init_ok: true, "
         "create_ok: true, login: true, destroy_after_login: false, last_frames: 30 }"),
       0},
      {"clean exit without create-scene", WatchMode::kPassive,
       "0 init 1 frames=0\n0 present-scene 1 frames=40\n0 destroy 0 frames=40\n", 0u,
       v(false, false, "none", 40, 0,
         "init or create-scene did not succeed: Trace { init_ok: true, create_ok: false, "
         "login: true, destroy_after_login: true, last_frames: 40 }"),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new client writes its trace at its first try_wait, so lines left from the row before
    // could otherwise be read as its own.
    fs::remove(root() / "logs" / "phases-r1.log");
    // A clock and client for each row, because elapsed time, steps and the count of end() calls
    // would otherwise carry over.
    FakeClock clock;
    FakeClient client(clock);
    client.at(0ms, [&] { std::ofstream(root() / "logs" / "phases-r1.log") << c.trace; });
    if (c.exit_code) client.exit_at(2s, *c.exit_code);
    launch_.mode = c.mode;
    auto verdict = follow_launch(zav_testkit::open_root_or_fail(root()), launch_, client, clock);
    ASSERT_TRUE(verdict) << verdict.error().message;
    EXPECT_EQ(*verdict, c.expected);
    EXPECT_EQ(client.ended(), c.ended);
  }
}

TEST_F(LaunchWatchTest, ATraceLineCountsOnlyOnceItsLineFeedArrives) {
  trace_at(0ms, "0 init 1 frames=0\n0 create-scene 0 frames=1\n0 present-scene 1 frames=2");
  // Completes the present-scene line at 5 s. It is read at 5.25 s, and ten seconds from there give
  // 15.25 s; counting from the unfinished text would end the watch about five seconds earlier.
  trace_at(5s, "\n");
  const LaunchVerdict verdict = run(WatchMode::kPassive);
  EXPECT_TRUE(verdict.pass);
  EXPECT_EQ(clock_.elapsed(), 15250ms);
}

TEST_F(LaunchWatchTest, NewErrorFilesOverrideAPassAndKeepThePath) {
  std::ofstream(root() / "userdata" / "Errors" / "old.txt") << "x";
  // The snapshot is taken after old.txt exists, so that name is not reported. The names that are
  // new appear quoted, with quotes and backslashes escaped.
  launch_.errors_before =
      list_dir_names(zav_testkit::open_root_or_fail(root()), root() / "userdata" / "Errors");
  trace_at(0ms, kStart);
  client_.at(1s, [this] {
    std::ofstream(root() / "userdata" / "Errors" / "crash-1.txt") << "x";
    std::ofstream(root() / "userdata" / "Errors" / "we\"ird\\.dmp") << "x";
  });
  const LaunchVerdict verdict = run(WatchMode::kPassive);
  EXPECT_FALSE(verdict.pass);
  EXPECT_FALSE(verdict.inconclusive);
  EXPECT_EQ(verdict.path, "alive");
  EXPECT_EQ(verdict.reason, R"(new files in userdata/Errors: ["crash-1.txt", "we\"ird\\.dmp"])");
}

TEST_F(LaunchWatchTest, AnErrorsFolderFileAlsoOverridesAnInconclusiveDeadline) {
  // With no trace at all, this passive watch would end as inconclusive at 2 s. The new error file
  // turns that into a definite failure.
  launch_.seconds = 2;
  client_.at(1s, [this] { std::ofstream(root() / "userdata" / "Errors" / "x.dmp") << "x"; });
  const LaunchVerdict verdict = run(WatchMode::kPassive);
  EXPECT_FALSE(verdict.inconclusive);
  EXPECT_EQ(verdict.reason, R"(new files in userdata/Errors: ["x.dmp"])");
}

TEST_F(LaunchWatchTest, AChangedReleaseFolderOverridesEverythingOnceTheClientIsGone) {
  const std::string offline = std::string(kStart) + "0 destroy 0 frames=30\n";
  trace_at(0ms, offline);
  client_.at(1s, [this] {
    std::ofstream(root() / "versions" / "r1" / "dropped.cfg") << "x";
    // Both faults are present, and the reason names the changed tree alone, so that check takes
    // precedence over new error files. The path still tells how the launch itself ended.
    std::ofstream(root() / "userdata" / "Errors" / "e.txt") << "x";
  });
  client_.exit_at(2s, 0);
  const LaunchVerdict verdict = run(WatchMode::kPassive);
  EXPECT_FALSE(verdict.pass);
  EXPECT_EQ(verdict.path, "offline-exit");
  EXPECT_EQ(
      verdict.reason,
      "the version tree changed while the client ran (missing=0 changed=0 extra=1 reparse=0)");
}

TEST_F(LaunchWatchTest, AnEntryThatLostItsExecuteBitsIsAChangedRelease) {
  const fs::path entry = root() / "versions" / "r1" / "game.exe";
  std::ofstream(entry) << "x";
  fs::permissions(entry, fs::perms(0555));
  // The listed size and hash fit the one-byte file and remain true after the change of mode, so
  // the lost execute bits alone make it count as changed.
  const std::vector<zav_release::FileEntry> files = {
      {"game.exe", 1, "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"}};
  launch_.files = files;
  launch_.entry = "game.exe";
  trace_at(0ms, std::string(kStart) + "0 destroy 0 frames=30\n");
  client_.at(1s, [entry] { fs::permissions(entry, fs::perms(0444)); });
  client_.exit_at(2s, 0);
  const LaunchVerdict verdict = run(WatchMode::kPassive);
  EXPECT_FALSE(verdict.pass);
  EXPECT_EQ(
      verdict.reason,
      "the version tree changed while the client ran (missing=0 changed=1 extra=0 reparse=0)");
}

TEST_F(LaunchWatchTest, APassiveWatchNeverComparesTheFolderOfARunningClient) {
  trace_at(0ms, kStart);
  client_.at(1s, [this] { std::ofstream(root() / "versions" / "r1" / "cache.bin") << "x"; });
  EXPECT_TRUE(run(WatchMode::kPassive).pass);
  // The explicit watch ends the client and then compares.
  FakeClock clock;
  // cache.bin from the first half is still in the folder, so this client needs only a passing
  // trace: once the explicit watch has ended it, the comparison finds the extra file and fails the
  // launch.
  FakeClient client(clock);
  client.at(0ms, [this] { std::ofstream(root() / "logs" / "phases-r1.log") << kStart; });
  launch_.mode = WatchMode::kExplicit;
  auto verdict = follow_launch(zav_testkit::open_root_or_fail(root()), launch_, client, clock);
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->pass);
  EXPECT_EQ(client.ended(), 1);
}

TEST_F(LaunchWatchTest, AFailedQueryEndsTheWatchAndLeavesTheClientAlone) {
  client_.fail_query();
  launch_.mode = WatchMode::kExplicit;
  auto verdict = follow_launch(zav_testkit::open_root_or_fail(root()), launch_, client_, clock_);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().error_class, ErrorClass::kOther);
  // Searching from position 0 makes this a test that the message starts with the executable's
  // path.
  EXPECT_EQ(verdict.error().message.rfind(launch_.executable.string() + ": ", 0), 0u)
      << verdict.error().message;
  // A query that fails is an error and not a verdict, and even an explicit watch then does not end
  // the client.
  EXPECT_EQ(client_.ended(), 0);
}

TEST_F(LaunchWatchTest, HugeSecondsSaturateTheDeadline) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(zav_portable::deadline_after(now, UINT64_MAX), Clock::time_point::max());
  EXPECT_EQ(zav_portable::deadline_after(now, 60), now + 60s);
  // If the sum wrapped round, the deadline could lie in the past and the watch would report a
  // missing present-scene before the exit at 1 s is seen.
  launch_.seconds = UINT64_MAX;
  trace_at(0ms, "0 init 1 frames=0\n");
  client_.exit_at(1s, 1);
  const LaunchVerdict verdict = run(WatchMode::kExplicit);
  EXPECT_EQ(verdict.reason, "exited before present-scene 1 (exit code: 1)");
}

TEST_F(LaunchWatchTest, TheVerdictIsLoggedAndWrittenWithSortedKeys) {
  // The client is gone at the first poll and has written no trace, so a missing phases log must
  // count as an empty one.
  client_.exit_at(0ms, 0xC0000005u);
  const LaunchVerdict verdict = run(WatchMode::kExplicit);
  const std::string json = launch_verdict_json(verdict).dump();
  EXPECT_EQ(
      json,
      R"j({"exit_code":-1073741819,"frames":0,"inconclusive":false,"pass":false,"path":"none",)j"
      R"j("pid":4242,"reason":"exited before present-scene 1 (exit code: 0xc0000005)"})j");
  std::ifstream log(root() / "logs" / "launcher.log");
  std::string line;
  std::getline(log, line);
  EXPECT_NE(line.find(" launch check r1: " + json), std::string::npos) << line;
  // A verdict without an exit code keeps the key and writes null; at() would throw if the key were
  // left out.
  EXPECT_EQ(launch_verdict_json(LaunchVerdict{}).at("exit_code"), nullptr);
}

TEST(ExitStatusTextTest, DecimalOrHex) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  // The largest value that is not negative as a signed 32-bit number is still shown in decimal,
  // while the crash code, with its top bit set, is shown in hex.
  EXPECT_EQ(exit_status_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace zav_launcher
