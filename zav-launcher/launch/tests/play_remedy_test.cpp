// What play answers when a release cannot start, followed to the letter:
// releases of the fake client published to a local HTTPS release host,
// installed, damaged, and mended by the command each text names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/cpp/give_tree.h"
#include "testkit/cpp/open_root.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/launch/tests/launch_fixture.h"

namespace zav_launcher {
namespace {

using launch_test::LaunchRoot;
using launch_test::spit;
namespace fs = std::filesystem;

class PlayRemedyTest : public ::testing::Test {
 protected:
  // Publishes `files` as release `id` on channel "live" and serves it.
  void publish_files(const std::string& id, int seq,
                     const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) spit(source(id) / name, bytes);
    serve(id, seq);
  }
  // A release of the fake client following `script`.
  void publish(const std::string& id, int seq, const std::string& script) {
    LaunchRoot::write_client(source(id), script);
    spit(source(id) / "data" / "world.txt", "a world\n");
    serve(id, seq);
  }
  fs::path source(const std::string& id) const { return dir_.path() / ("src-" + id); }
  void serve(const std::string& id, int seq) {
    LaunchRoot::publish_live(source(id), dir_.path() / "host", id, seq);
    if (!host_) host_.emplace(dir_.path() / "host");
  }
  std::pair<int, std::string> worker(const std::vector<std::string>& args) {
    return fx_.worker(args, host_->ca_file());
  }
  std::pair<int, std::string> run(const std::string& command,
                                  const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {command, "--root", root_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return worker(args);
  }
  // Installs the published release, proven by its launch check when asked.
  void install(bool launch_check) {
    std::vector<std::string> args = {
        "install",    "--root",          root_.string(),
        "--base-url", host_->base_url(), "--channel",
        "live",       "--public-key",    (LaunchRoot::keys() / "minisign.pub").string()};
    if (launch_check) args.insert(args.end(), {"--launch-check", "--seconds", "20"});
    const auto [code, output] = worker(args);
    ASSERT_EQ(code, 0) << output;
  }
  State state() const { return load_state(zav_testkit::open_root_or_fail(root_)).value().state; }
  // A passing explicit check: the release starts and is good.
  void expect_launch_check_passes() {
    const auto [code, output] = run("play", {"--launch-check", "--seconds", "20"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(LaunchRoot::result_of(output)["launch_check"]["pass"], true) << output;
    EXPECT_EQ(state().versions.at("r1").status, VersionStatus::kGood);
  }

  zav_testkit::TempDir dir_{"zav-play-remedy"};
  fs::path root_ = dir_.path() / "root";
  LaunchRoot fx_;
  std::optional<zav_testkit::ReleaseHost> host_;
};

// A release folder gone before an explicit check (removed by hand, or with
// versions/ by an uninstaller cut short), or one its owner may not open, is
// named with repair, which puts it back; nothing is recorded against the
// release.
TEST_F(PlayRemedyTest, AReleaseFolderGoneBeforeAnExplicitCheckIsRepaired) {
  constexpr unsigned kPlayer = 65534;
  struct Case {
    const char* name;
    const char* folder;              // relative to the root
    std::optional<unsigned> player;  // the player the root is given to, who loses the folder's bits
    const char* error;
  };
  const Case cases[] = {
      {"versions/r1 removed", "versions/r1", std::nullopt,
       "No such file or directory (os error 2)"},
      {"versions removed", "versions", std::nullopt, "No such file or directory (os error 2)"},
      {"versions/r1 at mode 000", "versions/r1", kPlayer, "Permission denied (os error 13)"},
      {"a folder in it at mode 000", "versions/r1/data", kPlayer,
       "Permission denied (os error 13)"},
  };
  publish("r1", 1, launch_test::kPassingRun);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    ASSERT_NO_FATAL_FAILURE(install(/*launch_check=*/true));
    zav_testkit::LaunchOptions options;
    std::optional<fs::path> ca_file = host_->ca_file();
    if (c.player) {
      // The player's own registry and a copy of the test CA it may read.
      const fs::path config = dir_.path() / "player-config";
      fs::create_directories(config);
      ca_file = dir_.path() / "ca.pem";
      fs::copy_file(host_->ca_file(), *ca_file, fs::copy_options::overwrite_existing);
      fs::permissions(*ca_file, fs::perms(0644));
      ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(dir_.path(), *c.player));
      options.as_user = c.player;
      options.env["XDG_CONFIG_HOME"] = config.string();
      ASSERT_EQ(::chmod((root_ / c.folder).c_str(), 0), 0);
    } else {
      fs::remove_all(root_ / c.folder);
    }
    auto run_as_player = [&](std::vector<std::string> args) {
      args.insert(args.begin() + 1, {"--root", root_.string()});
      return fx_.worker(args, ca_file, options);
    };
    const auto [code, output] = run_as_player({"play", "--launch-check"});
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(code, 3) << output;
    EXPECT_EQ(result["class"], "verification") << output;
    EXPECT_EQ(result["message"],
              "active version r1 cannot be checked: " + (root_ / "versions" / "r1").string() +
                  ": " + c.error + "; run repair")
        << output;
    EXPECT_EQ(state().versions.at("r1").status, VersionStatus::kGood);
    EXPECT_TRUE(state().bad_manifests.empty());

    const auto [repaired, repair_output] = run_as_player({"repair"});
    EXPECT_EQ(repaired, 0) << repair_output;
    const auto [checked, check_output] = run_as_player({"play", "--launch-check"});
    EXPECT_EQ(checked, 0) << check_output;
    EXPECT_EQ(LaunchRoot::result_of(check_output)["launch_check"]["pass"], true) << check_output;
    if (c.player) {
      ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(dir_.path(), 0));
    }
  }
}

// An entry that lost its execute bits is named by play and by the explicit
// check alike, before anything starts; repair gives the bits back.
TEST_F(PlayRemedyTest, AnEntryWithoutItsExecuteBitsIsNamedAndRepaired) {
  publish("r1", 1, fx_.record_line("client") + launch_test::kPassingRun);
  ASSERT_NO_FATAL_FAILURE(install(/*launch_check=*/true));
  fs::remove(fx_.records() / "client.json");
  const fs::path entry = root_ / "versions" / "r1" / "Cindergate.exe";
  ASSERT_EQ(::chmod(entry.c_str(), 0444), 0);
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "play --launch-check" : "play");
    const auto [code, output] = check ? run("play", {"--launch-check"}) : run("play");
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(result["class"], "verification") << output;
    EXPECT_EQ(result["message"],
              "client entry " + entry.string() + " has lost its execute permission; run repair")
        << output;
    EXPECT_FALSE(fx_.record("client").has_value()) << "the client started";
  }
  EXPECT_EQ(state().versions.at("r1").status, VersionStatus::kGood);

  const auto [repaired, repair_output] = run("repair");
  EXPECT_EQ(repaired, 0) << repair_output;
  EXPECT_EQ(LaunchRoot::result_of(repair_output)["changed"],
            nlohmann::json::array({"Cindergate.exe"}))
      << repair_output;
  const auto [code, output] = run("play");
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(LaunchRoot::result_of(output)["outcome"], "started") << output;
  EXPECT_TRUE(fx_.wait_record("client").is_object());
}

// A script client whose interpreter is not on this system is no damage of
// the release: the text names the interpreter, and once it is there the
// game starts.
TEST_F(PlayRemedyTest, AScriptClientWithoutItsInterpreterNamesIt) {
  const fs::path interpreter = dir_.path() / "tools" / "sh";
  publish_files("r1", 1,
                {{"Cindergate.exe", "#!" + interpreter.string() +
                                        "\nprintf '0 init 1 frames=0\\n0 create-scene 0 frames=1\\n"
                                        "0 present-scene 1 frames=2\\n0 destroy 0 frames=30\\n' >> "
                                        "\"$ZAV_S3_X64_TRACE\"\nexit 0\n"}});
  ASSERT_NO_FATAL_FAILURE(install(/*launch_check=*/false));
  const fs::path entry = root_ / "versions" / "r1" / "Cindergate.exe";
  const auto [code, output] = run("play");
  const auto result = LaunchRoot::result_of(output);
  EXPECT_EQ(result["class"], "other") << output;
  EXPECT_EQ(result["message"], "client entry " + entry.string() +
                                   " cannot be started: its interpreter " + interpreter.string() +
                                   " is missing; install " + interpreter.string() +
                                   " and start the game again")
      << output;

  fs::create_directories(interpreter.parent_path());
  fs::create_symlink("/bin/sh", interpreter);
  const auto [again, again_output] = run("play");
  EXPECT_EQ(again, 0) << again_output;
  EXPECT_EQ(LaunchRoot::result_of(again_output)["launch_check"]["pass"], true) << again_output;
  EXPECT_EQ(state().versions.at("r1").status, VersionStatus::kGood);
}

// A file rewritten at its size passes the quick check, fails the first
// start's check and gets the release recorded bad; play then names the way back, and the way
// works: the full repair mends the file, the retry takes the release off the
// bad list, and it starts.
TEST_F(PlayRemedyTest, DamageTheQuickCheckMissesIsMendedByTheFullRepairAndARetry) {
  publish("r1", 1, launch_test::kPassingRun);
  ASSERT_NO_FATAL_FAILURE(install(/*launch_check=*/false));
  const fs::path script = root_ / "versions" / "r1" / "fake-client.script";
  std::string damaged = "exit 3\n";
  damaged.resize(std::string(launch_test::kPassingRun).size(), '\n');
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  spit(script, damaged);
  ASSERT_EQ(::chmod(script.c_str(), 0444), 0);
  {
    const auto [code, output] = run("play", {"--launch-check"});
    EXPECT_EQ(code, 9) << output;
    EXPECT_EQ(LaunchRoot::result_of(output)["launch_check"]["pass"], false) << output;
    ASSERT_EQ(state().versions.at("r1").status, VersionStatus::kBad);
  }
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "play --launch-check" : "play");
    const auto [code, output] = check ? run("play", {"--launch-check"}) : run("play");
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(code, 9) << output;
    EXPECT_EQ(result["message"],
              "r1 failed its launch check; run repair --full, then update --retry-bad to try it "
              "again")
        << output;
  }
  {
    const auto [code, output] = run("repair", {"--full"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(LaunchRoot::result_of(output)["changed"],
              nlohmann::json::array({"fake-client.script"}))
        << output;
  }
  {
    const auto [code, output] = run("update", {"--retry-bad"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(state().bad_manifests.empty());
  }
  expect_launch_check_passes();
}

}  // namespace
}  // namespace zav_launcher
