// The crash sweep of install and update, and the low-disk refusal.

#include "testkit/cpp/crash_sweep.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "zav-launcher/update/tests/end_to_end_fixture.h"

namespace zav_e2e {
namespace {

using zav_testkit::kFaultPoints;
using zav_testkit::Passes;
using zav_testkit::SweepScenario;
using zav_testkit::TempDir;

// Tests share one release host and one installed base root, since building them is the slow part,
// while dir_ and runner_ are new for each test. A test must change only copies of base_ below its
// own dir_. CrashSweepHalves inherits the suite setup, so it runs once per suite and the static
// pointers are set anew each time.
class CrashSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    // The update sweep has a channel of its own: moving "up" to r2 later leaves "c1", which the
    // install sweep uses, at r1.
    site_->pub().channel("up", 1, "r1");
    site_->serve();
    base_ = new TempDir("zav-sweep-base");
    // The update's starting root: r1 installed, never started.
    Runner runner(*site_);
    // Needs serve() first: install_args reads the host's base URL, and there is no host before
    // that call.
    const auto run = runner.run(site_->install_args(base_->path() / "root", "up"));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Published only after the base install, so that base_ holds r1 while its channel names r2 and
    // every copy has an update to do.
    site_->pub().publish("up", 2, "r2", release_r2());
  }
  static void TearDownTestSuite() {
    delete base_;
    delete site_;
  }

  // Nothing to prepare, as install makes the root itself. The lambdas here and in update_scenario
  // capture the fixture, so a scenario must not outlive its test.
  SweepScenario install_scenario() {
    return {[](const fs::path&) {},
            [this](const fs::path& root, std::optional<std::string> fault) {
              return runner_.run(with(site_->install_args(root, "c1"), {"--launch-check"}), fault);
            }};
  }

  SweepScenario update_scenario() {
    return {[](const fs::path& root) {
              // The target must not exist yet, or cp would put the copy inside it. With -a the
              // copy keeps the modes, and so the read-only marks of the installed release.
              ASSERT_EQ(zav_testkit::run_command(
                            {"cp", "-a", (base_->path() / "root").string(), root.string()}),
                        0);
            },
            [this](const fs::path& root, std::optional<std::string> fault) {
              // No --channel is given: the runner reads "up" from the copied state.json to choose
              // the packaged launcher.
              return runner_.run({"--worker", "update", "--root", root.string(), "--launch-check"},
                                 fault);
            }};
  }

  // The root and the object bytes of an uninterrupted run.
  zav_testkit::SweepFindings baseline(const SweepScenario& scenario, const std::string& name) {
    return zav_testkit::sweep_case(scenario, dir_.path() / ("baseline-" + name), {}, site_->host());
  }

  void expect_converges(const SweepScenario& scenario, const zav_testkit::SweepFindings& clean,
                        const std::vector<std::string>& faults, const std::string& name) {
    SCOPED_TRACE(name);
    const auto found =
        zav_testkit::sweep_case(scenario, dir_.path() / name, faults, site_->host(), clean.objects);
    EXPECT_TRUE(found.problems.empty()) << zav_testkit::joined(found.problems);
    EXPECT_EQ(found.final_root, clean.final_root);
    // An interrupted run may fetch more than the clean one only by one allowance per resumed
    // object. With none resumed the limit is exactly clean.object_bytes; with two it is that plus
    // twice kResumeAllowance.
    EXPECT_LE(found.object_bytes,
              clean.object_bytes + zav_testkit::kResumeAllowance * found.resumed_objects);
  }

  static Site* site_;
  static TempDir* base_;
  TempDir dir_{"zav-sweep"};
  Runner runner_{*site_};
};

Site* CrashSweep::site_ = nullptr;
TempDir* CrashSweep::base_ = nullptr;

// The sweep in halves, each its own test: a half stays short enough for its
// timeout to mean a hang, even under the sanitizers on a loaded machine.
constexpr std::size_t kHalf = (std::size(kFaultPoints) + 1) / 2;

class CrashSweepHalves : public CrashSweep {
 protected:
  // Sweeps the points in [first, end), one fresh root per point. Any command but "install" is
  // swept as an update. The clean run comes first because each result is measured against it.
  void sweep(const std::string& command, std::size_t first, std::size_t end) {
    const bool install = command == "install";
    const Passes command_passes = install ? Passes::kInstall : Passes::kUpdate;
    const SweepScenario scenario = install ? install_scenario() : update_scenario();
    const auto clean = baseline(scenario, command);
    ASSERT_TRUE(clean.problems.empty()) << zav_testkit::joined(clean.problems);
    for (std::size_t i = first; i < end; ++i) {
      const auto& point = kFaultPoints[i];
      if (!zav_testkit::passes(point, command_passes)) continue;
      expect_converges(scenario, clean, {std::string(point.name)},
                       command + "-" + std::string(point.name));
    }
  }
};

// kHalf rounds up and is the end here and the start of the late half, so no point is missed or
// swept twice: five points would split into 0 to 2 and 3 to 4.
TEST_F(CrashSweepHalves, EveryEarlyFaultPointOfInstallConverges) { sweep("install", 0, kHalf); }
TEST_F(CrashSweepHalves, EveryLateFaultPointOfInstallConverges) {
  sweep("install", kHalf, std::size(kFaultPoints));
}
TEST_F(CrashSweepHalves, EveryEarlyFaultPointOfUpdateConverges) { sweep("update", 0, kHalf); }
TEST_F(CrashSweepHalves, EveryLateFaultPointOfUpdateConverges) {
  sweep("update", kHalf, std::size(kFaultPoints));
}

TEST_F(CrashSweep, TwoFaultsInARowStillConverge) {
  const auto scenario = update_scenario();
  const auto clean = baseline(scenario, "update");
  // The big file this update must fetch is data/music.pak; data/world.pak is as big, but r1
  // already holds it.
  expect_converges(scenario, clean, {"download-partial", "download-partial"}, "twice-download");
  expect_converges(scenario, clean, {"copy-partial", "activate-tmp"}, "copy-then-activate");
}

TEST_F(CrashSweep, DiskFullChangesNothing) {
  const fs::path root = dir_.path() / "disk-full";
  // The scenario's two steps are called directly, as the refusal itself is checked here and not a
  // later recovery.
  update_scenario().prepare(root);
  // Kept as text, so that even a rewrite of state.json with the same meaning but other bytes would
  // show.
  const std::string state = zav_testkit::read_text((root / "state.json").string());
  const auto run = update_scenario().run(root, "disk-full");
  const auto result = run.result_json();
  ASSERT_TRUE(result.is_object()) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 6);
  EXPECT_EQ(result["class"], "low-disk");
  EXPECT_EQ(zav_testkit::read_text((root / "state.json").string()), state);
  EXPECT_FALSE(fs::exists(root / "staging/r2"));
  EXPECT_FALSE(fs::exists(root / "versions/r2"));
  for (const auto& entry : fs::recursive_directory_iterator(root / "downloads")) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();  // no partial download
  }
  EXPECT_TRUE(zav_testkit::root_violations(root, zav_testkit::RunEnd::kFinished).empty());
}

}  // namespace
}  // namespace zav_e2e
