// update --launch-check end to end: releases of the fake client published to
// a local HTTPS release host, installed and updated by the worker executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/cpp/open_root.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/launch/tests/launch_fixture.h"

namespace zav_launcher {
namespace {

using launch_test::LaunchRoot;
using launch_test::slurp;
using launch_test::spit;
namespace fs = std::filesystem;

// Publishes small scripted client releases to a local HTTPS host and runs the worker executable
// against them, then compares its exit code and JSON result with the state stored in the install
// root. The fixture owns the release folder, the host and the helpers; each test publishes r1,
// starts the host, installs r1 and only then publishes r2, so that the update has something newer
// to find. One test follows a release that crashes in its launch check, with an intact and with a
// damaged fallback; the other covers a file that blocks the logs folder.
constexpr const char* kCrashingRun = "trace init 1 0\nsignal 11\n";

class UpdateLaunchCheckTest : public ::testing::Test {
 protected:
  void publish(const std::string& id, int seq, const std::string& script) {
    const fs::path src = dir_.path() / ("src-" + id);
    LaunchRoot::write_client(src, script);
    LaunchRoot::publish_live(src, dir_.path() / "host", id, seq);
  }
  // Dereferences host_, so a test must emplace the host before its first worker call.
  std::pair<int, std::string> worker(const std::vector<std::string>& args) {
    return fx_.worker(args, host_->ca_file());
  }
  // A root with r1 installed and proven good by its launch check.
  fs::path install_good_r1(const std::string& name) {
    const fs::path root = dir_.path() / name;
    const auto [code, output] =
        worker({"install", "--root", root.string(), "--base-url", host_->base_url(), "--channel",
                "live", "--public-key", (LaunchRoot::keys() / "minisign.pub").string(),
                "--launch-check", "--seconds", "20"});
    EXPECT_EQ(code, 0) << output;
    return root;
  }
  static State state_of(const fs::path& root) {
    return load_state(zav_testkit::open_root_or_fail(root)).value().state;
  }

  // Members are destroyed in reverse order, so the host goes before the directory it serves from.
  zav_testkit::TempDir dir_{"zav-update-check"};
  LaunchRoot fx_;
  std::optional<zav_testkit::ReleaseHost> host_;
};

TEST_F(UpdateLaunchCheckTest, ACrashingUpdateFallsBackAndADamagedFallbackIsRefused) {
  publish("r1", 1, launch_test::kPassingRun);
  fs::create_directories(dir_.path() / "host");
  host_.emplace(dir_.path() / "host");
  const fs::path root = install_good_r1("root-a");
  // The second root has to be installed before r2 is published, so that both start from a good r1.
  const fs::path damaged = install_good_r1("root-b");
  ASSERT_EQ(state_of(root).versions.at("r1").status, VersionStatus::kGood);

  publish("r2", 2, kCrashingRun);
  auto [code, output] = worker({"update", "--root", root.string(), "--launch-check"});
  EXPECT_EQ(code, 9) << output;
  auto result = LaunchRoot::result_of(output);
  EXPECT_EQ(result["class"], "bad-release");
  EXPECT_EQ(result["launch_check"]["exit_code"], -1073741819);
  // After a successful fallback r1 is active again with nothing behind it, and r2 is gone from
  // versions; only its manifest hash remains, in bad_manifests.
  State state = state_of(root);
  EXPECT_EQ(state.active, "r1");
  EXPECT_EQ(state.fallback, std::nullopt);
  EXPECT_FALSE(state.versions.contains("r2"));
  ASSERT_EQ(state.bad_manifests.size(), 1u);
  EXPECT_EQ(
      state.bad_manifests[0],
      zav_release::sha256_hex(slurp(dir_.path() / "host" / "releases" / "r2" / "manifest.json")));

  // The same update over a root whose r1 lost its integrity.
  const fs::path script = damaged / "versions" / "r1" / "fake-client.script";
  const std::string original = slurp(script);
  chmod(script.c_str(), 0644);
  std::string altered = original;
  // Swaps the first byte for one sure to differ and keeps the length, so the full check counts one
  // changed file and none missing or extra.
  altered[0] = altered[0] == 'x' ? 'y' : 'x';
  spit(script, altered);
  std::tie(code, output) = worker({"update", "--root", damaged.string(), "--launch-check"});
  EXPECT_EQ(code, 3) << output;
  result = LaunchRoot::result_of(output);
  EXPECT_EQ(result["class"], "verification");
  EXPECT_NE(result["message"].get<std::string>().find(
                "; fallback r1 was not activated: r1 fails the full hash check (missing=0 "
                "changed=1 extra=0 reparse=0)"),
            std::string::npos)
      << output;
  // With the fallback refused, r2 stays active though marked bad, and r1 is still recorded as
  // fallback.
  state = state_of(damaged);
  EXPECT_EQ(state.active, "r2");
  EXPECT_EQ(state.versions.at("r2").status, VersionStatus::kBad);
  EXPECT_EQ(state.fallback, "r1");
}

// No start can work with a file of the player's at logs: update, with or
// without its launch check, says so before it fetches or activates anything,
// and the file stays.
TEST_F(UpdateLaunchCheckTest, AFileAtLogsStopsTheUpdateBeforeItActivatesAnything) {
  publish("r1", 1, launch_test::kPassingRun);
  fs::create_directories(dir_.path() / "host");
  host_.emplace(dir_.path() / "host");
  const fs::path root = install_good_r1("root");
  publish("r2", 2, launch_test::kPassingRun);
  const fs::path logs = root / "logs";
  // Clears whatever is at logs, folder or nothing, so that a plain file can take the name.
  fs::remove_all(logs);
  spit(logs, "the player's notes\n");
  // Both passes share one root, so the second also relies on the first having left the state and
  // the file untouched.
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "update --launch-check" : "update");
    std::vector<std::string> args = {"update", "--root", root.string()};
    if (check) args.push_back("--launch-check");
    const auto [code, output] = worker(args);
    const auto result = LaunchRoot::result_of(output);
    EXPECT_NE(code, 0) << output;
    EXPECT_EQ(result["message"],
              logs.string() + " is a file, not the folder the game needs there; move it elsewhere")
        << output;
    const State state = state_of(root);
    EXPECT_EQ(state.active, "r1");
    EXPECT_FALSE(state.versions.contains("r2"));
    EXPECT_EQ(slurp(logs), "the player's notes\n");
  }
}

}  // namespace
}  // namespace zav_launcher
