// The launch-check outcome over roots laid out with signed releases of the
// fake client: marking good or bad, the fallback switch, the retirement of a
// plaintext fallback, and the explicit check that update and install run last.
#include "zav-launcher/launch/launch_outcome.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "testkit/cpp/open_root.h"
#include "zav-launcher/launch/tests/launch_fixture.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/update/post_update_check.h"

namespace zav_launcher {
namespace {

using launch_test::LaunchRoot;
using launch_test::slurp;
using launch_test::spit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The client dies before it presents a scene, so the watch can fail it as soon as it exits. Signal
// 11 reaches the verdict as 0xc0000005, the code Windows uses for an access violation.
constexpr const char* kCrash = "trace init 1 0\nsignal 11\n";

// Real time sped up: the watch's ten seconds pass in a quarter of a second.
class FastClock final : public WatchClock {
 public:
  // now() multiplies real time by this factor and sleep() divides by it, so the two must share it.
  // A sleep of 200 ms takes about 5 ms of real time and reads as about 200 ms on this clock. The
  // division drops fractions of a millisecond, so a period under 40 ms becomes zero.
  static constexpr int kFactor = 40;
  Clock::time_point now() override { return start_ + (Clock::now() - start_) * kFactor; }
  void sleep(std::chrono::milliseconds period) override {
    std::this_thread::sleep_for(period / kFactor);
  }

 private:
  Clock::time_point start_ = Clock::now();
};

// A log that does not exist reads as empty text, so the search in a test fails as an ordinary
// expectation instead of throwing.
std::string log_text(const LaunchRoot& fx) { return slurp(fx.root() / "logs" / "launcher.log"); }

// r1 good (the fallback), r2 complete and active, as an update leaves them.
void lay_out_update(LaunchRoot& fx, const std::string& r2_script, bool r1_protected = false,
                    bool r2_protected = false) {
  // The fixture numbers releases in the order they are added, so r1 must come first to get
  // sequence 1 and leave the newer sequence 2 to r2.
  fx.add_release("r1", "exit 0\n", VersionStatus::kGood, r1_protected);
  fx.add_release("r2", r2_script, VersionStatus::kComplete, r2_protected);
  fx.state().active = "r2";
  fx.state().fallback = "r1";
  // The state lives in memory until this call, so active and fallback have to be set before it.
  // Tests that change files of the root do so afterwards.
  fx.save();
}

// The failed release loses its place completely: r1 passes its verification and becomes active,
// the fallback slot empties because r1 has moved out of it, and r2 leaves the version list. What
// remains of r2 is its manifest hash among the bad manifests.
TEST(LaunchOutcomeTest, ACrashingReleaseFallsBackToAVerifiedFallback) {
  LaunchRoot fx;
  lay_out_update(fx, kCrash);
  auto loaded = fx.load();
  // Read before the check, because afterwards the saved state has no entry for r2 to take the hash
  // from.
  const std::string r2_sha = loaded.state.versions.at("r2").manifest_sha256;
  ResultObject result;
  auto checked = post_update_launch_check(RootFs::open(fx.root()).value(), loaded.state, loaded.key,
                                          "r2", 60, true, result);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            core_error(ErrorClass::kBadRelease,
                       "launch check failed for r2: exited before present-scene 1 (exit code: "
                       "0xc0000005)"));
  EXPECT_EQ(error_class_exit_code(checked.error().error_class), 9);
  // The result carries the exit code as a signed 32-bit number: 0xc0000005 is 3221225477, and less
  // 4294967296 that is -1073741819. The error text above shows the same code in hex.
  EXPECT_EQ((*result.find("launch_check"))["exit_code"], -1073741819);
  // A failed check returns without reporting a collection.
  EXPECT_FALSE(result.contains("gc"));

  const State state = fx.load().state;
  EXPECT_EQ(state.active, "r1");
  EXPECT_EQ(state.fallback, std::nullopt);
  EXPECT_EQ(state.versions.size(), 1u);
  EXPECT_EQ(state.versions.at("r1").status, VersionStatus::kGood);
  EXPECT_EQ(state.bad_manifests, std::vector{r2_sha});
  EXPECT_NE(log_text(fx).find("launch check failed for r2; active is now r1"), std::string::npos);
}

// A fallback that fails its full hash check must not replace even a crashing release. The error
// class then becomes kVerification with exit code 3, not kBadRelease with 9, and the message
// carries both the launch failure and the refusal.
TEST(LaunchOutcomeTest, ADamagedFallbackIsRefusedAndTheFailedReleaseStaysActiveAndBad) {
  LaunchRoot fx;
  lay_out_update(fx, kCrash);
  const fs::path script = fx.root() / "versions" / "r1" / "fake-client.script";
  // With the size unchanged, a comparison by size would miss the damage; the full check finds it
  // by hash and counts one changed file.
  spit(script, "exit 1\n");  // same size, other bytes
  auto loaded = fx.load();
  ResultObject result;
  auto checked = post_update_launch_check(RootFs::open(fx.root()).value(), loaded.state, loaded.key,
                                          "r2", 60, true, result);
  ASSERT_FALSE(checked);
  const std::string refusal =
      "r1 fails the full hash check (missing=0 changed=1 extra=0 reparse=0); run repair "
      "--version r1 --full";
  EXPECT_EQ(checked.error(),
            core_error(ErrorClass::kVerification,
                       "launch check failed for r2: exited before present-scene 1 (exit code: "
                       "0xc0000005); fallback r1 was not activated: " +
                           refusal));
  EXPECT_EQ(error_class_exit_code(checked.error().error_class), 3);
  const State state = fx.load().state;
  EXPECT_EQ(state.active, "r2");
  EXPECT_EQ(state.fallback, "r1");
  // Unlike after a successful switch, r2 keeps its entry because it is still the active release.
  // It is marked bad there, and its manifest is remembered as bad as well.
  EXPECT_EQ(state.versions.at("r2").status, VersionStatus::kBad);
  EXPECT_EQ(state.bad_manifests.size(), 1u);
  EXPECT_NE(log_text(fx).find("launch check failed for r2; fallback r1 refused: " + refusal),
            std::string::npos);
}

TEST(LaunchOutcomeTest, AGoodProtectedReleaseRetiresItsPlaintextFallbackAndCollectsIt) {
  LaunchRoot fx;
  // The passing script ends by itself after 30 frames, so the check finishes through the offline
  // exit and does not need ten seconds of real time with a living client.
  lay_out_update(fx, launch_test::kPassingRun, /*r1_protected=*/false, /*r2_protected=*/true);
  auto loaded = fx.load();
  ResultObject result;
  ASSERT_TRUE(post_update_launch_check(RootFs::open(fx.root()).value(), loaded.state, loaded.key,
                                       "r2", 60, true, result));
  EXPECT_EQ((*result.find("launch_check"))["path"], "offline-exit");
  EXPECT_EQ(*result.find("retired_fallback"), "r1");
  const auto removed = (*result.find("gc"))["removed"];
  EXPECT_NE(std::find(removed.begin(), removed.end(), "versions/r1"), removed.end()) << removed;
  // Retiring r1 clears the fallback, which leaves r1 unreferenced, so the collection in the same
  // call removes both its version folder and its metadata.
  EXPECT_FALSE(fs::exists(fx.root() / "versions" / "r1"));
  EXPECT_FALSE(fs::exists(fx.root() / "meta" / "r1"));
  const State state = fx.load().state;
  EXPECT_EQ(state.versions.at("r2").status, VersionStatus::kGood);
  EXPECT_EQ(state.fallback, std::nullopt);
  EXPECT_FALSE(state.versions.contains("r1"));
  EXPECT_NE(log_text(fx).find("protected r2 is good; plaintext fallback r1 released for GC"),
            std::string::npos);
}

TEST(LaunchOutcomeTest, TheFallbackStaysUnlessItIsPlaintextBehindAProtectedRelease) {
  struct Case {
    const char* name;
    bool r1_protected;
    bool r2_protected;
    bool drop_r1_manifest;
  };
  // In each row r2 passes, yet r1 must stay. The last row has the same two releases as the
  // retirement test above and differs just in r1's missing manifest: without it r1 is not taken to
  // be plaintext, although its folder holds no protected-assets.idx.
  const Case cases[] = {
      {"plaintext active", false, false, false},
      {"protected fallback", true, true, false},
      {"fallback manifest missing", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchRoot fx;
    lay_out_update(fx, launch_test::kPassingRun, c.r1_protected, c.r2_protected);
    if (c.drop_r1_manifest) fs::remove_all(fx.root() / "meta" / "r1");
    auto loaded = fx.load();
    ResultObject result;
    ASSERT_TRUE(post_update_launch_check(RootFs::open(fx.root()).value(), loaded.state, loaded.key,
                                         "r2", 60, true, result));
    EXPECT_FALSE(result.contains("retired_fallback"));
    // Collection still runs after a pass that retires nothing, and it must leave the fallback's
    // folder in place.
    EXPECT_TRUE(result.contains("gc"));
    EXPECT_EQ(fx.load().state.fallback, "r1");
    EXPECT_TRUE(fs::exists(fx.root() / "versions" / "r1"));
  }
}

// r2 would crash if it were started, so success here shows that the client was not launched when
// the switch is false.
TEST(LaunchOutcomeTest, WithoutTheSwitchOrForAReleaseNotCompleteNothingIsChecked) {
  LaunchRoot fx;
  lay_out_update(fx, kCrash);
  auto loaded = fx.load();
  ResultObject result;
  ASSERT_TRUE(post_update_launch_check(RootFs::open(fx.root()).value(), loaded.state, loaded.key,
                                       "r2", 60, false, result));
  // Nothing is checked or recorded; collection runs behind any active release
  // and here finds nothing the state does not list.
  EXPECT_EQ(result.members(),
            (nlohmann::json{
                {"gc", {{"left", nlohmann::json::array()}, {"removed", nlohmann::json::array()}}}}))
      << result.serialize();
  EXPECT_EQ(fx.load().state, loaded.state);
}

TEST(LaunchOutcomeTest, RecordTable) {
  LaunchRoot fx;
  lay_out_update(fx, kCrash);
  const State base = fx.load().state;
  const std::string r1_sha = base.versions.at("r1").manifest_sha256;
  const std::string r2_sha = base.versions.at("r2").manifest_sha256;

  // A pass for a release already good saves nothing.
  State state = base;
  const std::string before = slurp(fx.root() / "state.json");
  // With the state file removed, a save would create it again, so its absence after the call
  // proves that nothing was written. The text kept in `before` is put back for the steps that
  // follow.
  fs::remove(fx.root() / "state.json");
  ASSERT_TRUE(
      record_launch_check(zav_testkit::open_root_or_fail(fx.root()), state, "r1", true, ""));
  EXPECT_FALSE(fs::exists(fx.root() / "state.json"));
  spit(fx.root() / "state.json", before);

  // A fail for a release that is not complete changes nothing.
  auto refused =
      record_launch_check(zav_testkit::open_root_or_fail(fx.root()), state, "r1", false, "why");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error(ErrorClass::kBadRelease, "launch check failed for r1: why"));
  // r1 is already good, so a late failure is reported as an error but must not demote it, neither
  // in the entry nor in the list of bad manifests.
  EXPECT_EQ(state, base);
  EXPECT_FALSE(
      record_launch_check(zav_testkit::open_root_or_fail(fx.root()), state, "zz", false, "why"));

  // A fail for a complete release that is not active: bad, no fallback, and
  // a manifest already remembered is remembered once.
  state.active = "r1";
  // The state passed in now differs from the one on disk. The saved file must show these edits
  // together with the new status, and r2's hash must not appear twice.
  state.fallback.reset();
  state.bad_manifests = {r2_sha};
  auto failed =
      record_launch_check(zav_testkit::open_root_or_fail(fx.root()), state, "r2", false, "why");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core_error(ErrorClass::kBadRelease, "launch check failed for r2: why"));
  const State saved = fx.load().state;
  EXPECT_EQ(saved.versions.at("r2").status, VersionStatus::kBad);
  EXPECT_EQ(saved.bad_manifests, std::vector{r2_sha});
  EXPECT_EQ(saved.active, "r1");

  // A fail for the active release without a fallback.
  state = base;
  // With nothing to fall back to, r2 stays active and is marked bad; the active slot is not
  // cleared.
  state.fallback.reset();
  failed =
      record_launch_check(zav_testkit::open_root_or_fail(fx.root()), state, "r2", false, "why");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_class, ErrorClass::kBadRelease);
  EXPECT_EQ(fx.load().state.active, "r2");
  EXPECT_EQ(fx.load().state.versions.at("r2").status, VersionStatus::kBad);
  (void)r1_sha;
}

TEST(LaunchOutcomeTest, AnExplicitWatchJudgesAClientAliveAndEndsIt) {
  LaunchRoot fx;
  fx.add_release("r1",
                 fx.record_line("client") +
                     "trace init 1 0\ntrace create-scene 0 1\ntrace present-scene 1 2\nrun\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  // Alive means ten seconds on the watch's clock after the scene is presented, which this clock
  // delivers in a quarter of a second while the client is a real process.
  FastClock clock;
  // A deadline far off: a client slow to start on a loaded machine is still judged alive.
  auto verdict =
      watch_release_launch(RootFs::open(fx.root()).value(), fx.state(), "r1", 3600, clock);
  ASSERT_TRUE(verdict) << verdict.error().message;
  EXPECT_TRUE(verdict->pass) << verdict->reason;
  EXPECT_EQ(verdict->path, "alive");
  EXPECT_EQ(verdict->exit_code, std::nullopt);
  // The script's record line comes before its trace lines, so a client that was judged alive has
  // already begun by recording itself.
  const int pid = fx.wait_record("client")["pid"];
  EXPECT_EQ(static_cast<int>(verdict->pid), pid);
  // Signal 0 just asks whether the process exists. A client that was killed but not yet reaped
  // would still answer 0, so this also requires that the watch waited for its end.
  EXPECT_NE(kill(pid, 0), 0) << "the explicit watch ends a client that is still running";
}

TEST(LaunchOutcomeTest, APassivePassIsNotRecordedWhileAnotherCommandHoldsTheRoot) {
  LaunchRoot fx;
  fx.add_release("r1", "exit 0\n", VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  // A shared hold is enough to block the recording. The passive pass then returns success without
  // waiting for the lock and leaves r1 complete, with the reason in the log.
  auto held = acquire_root_lock(fx.root(), /*shared=*/true);
  ASSERT_TRUE(held);
  ResultObject result;
  ASSERT_TRUE(record_passive_pass(zav_testkit::open_root_or_fail(fx.root()), "r1", "", result));
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kComplete);
  EXPECT_NE(
      log_text(fx).find(
          "passive launch check of r1 not recorded: another zav-launcher holds launcher.lock"),
      std::string::npos);
  held->release();
  // The same call succeeds in full once the lock is free, so a skipped pass is not lost for good:
  // a later one can still mark r1 good.
  ASSERT_TRUE(record_passive_pass(zav_testkit::open_root_or_fail(fx.root()), "r1", "", result));
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);
}

}  // namespace
}  // namespace zav_launcher
