#include "zav-launcher/launch/client_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/worker_run.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/launch/tests/launch_fixture.h"
#include "zav-launcher/state/root_layout.h"

namespace zav_launcher {
namespace {

TEST(ZavLoginTest, RuleTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> login;
  };
  const std::vector<Case> cases{
      {{"127.0.0.1", "1"}, "127.0.0.1:1"},
      {{"[::1]", "7777"}, "::1:7777"},
      {{"host", "+80"}, "host:+80"},
      {{"game-1.example", "0"}, "game-1.example:0"},
      {{"Host.Example", "65535"}, "Host.Example:65535"},
      {{"[a]", "1"}, "a:1"},
      {{"host", "65536"}, std::nullopt},
      {{"host", "99999999999999999999999"}, std::nullopt},
      {{"host", "-1"}, std::nullopt},
      {{"host", "+"}, std::nullopt},
      {{"host", "-"}, std::nullopt},
      {{"host", "++1"}, std::nullopt},
      {{"host", " 1"}, std::nullopt},
      {{"host", ""}, std::nullopt},
      {{"", "1"}, std::nullopt},
      {{"[]", "1"}, std::nullopt},
      {{"[", "1"}, std::nullopt},
      {{"[[::1]]", "1"}, std::nullopt},
      {{"my_host", "1"}, std::nullopt},
      {{"h\xc3\xa9", "1"}, std::nullopt},
      {{"host"}, std::nullopt},
      {{"host", "1", "x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(zav_login_value(c.args), c.login) << shown;
  }
}

TEST(BuildClientCommandTest, DescribesTheClientsProcess) {
  const auto command = build_client_command("/r/versions/r1/bin/game.exe", "/r/versions/r1",
                                            {"[::1]", "7777"}, "/r/logs/phases-r1.log");
  EXPECT_EQ(command.executable, "/r/versions/r1/bin/game.exe");
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"[::1]", "7777"}));
  EXPECT_EQ(command.working_directory, "/r/versions/r1");
  using Env = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(command.environment, (Env{{"ZAV_FAULT", std::nullopt},
                                      {"ZAV_LOGIN", "::1:7777"},
                                      {"ZAV_S3_X64_TRACE", "/r/logs/phases-r1.log"}}));

  const auto without_login = build_client_command("/x", "/", {"only-one"}, "/t");
  EXPECT_EQ(without_login.environment.at("ZAV_LOGIN"), std::nullopt);
}

namespace fs = std::filesystem;

// A start of the client killed while it tries whether the client can write in
// userdata/ and logs/, for each command that starts the client, against a
// local release host. The launcher's own libraries are preloaded to kill it
// there and, where asked, to refuse unnamed files as some file systems do.
class WriteProbeTest : public ::testing::Test {
 protected:
  static constexpr const char* kCheckedRun =
      "trace init 1 0\ntrace create-scene 0 1\ntrace present-scene 1 2\ntrace destroy 0 "
      "30\nexit 0\n";

  void SetUp() override {
    publish_next();
    host_.emplace(dir_.path() / "host");
  }
  // The channel's next release.
  void publish_next() {
    const int seq = ++seq_;
    const std::string id = "r" + std::to_string(seq);
    const fs::path src = dir_.path() / ("src-" + id);
    launch_test::LaunchRoot::write_client(src, kCheckedRun);
    launch_test::LaunchRoot::publish_live(src, dir_.path() / "host", id, seq);
  }
  std::vector<std::string> install_args(const fs::path& root) const {
    return {"install",
            "--root",
            root.string(),
            "--base-url",
            host_->base_url(),
            "--channel",
            "live",
            "--public-key",
            (launch_test::LaunchRoot::keys() / "minisign.pub").string()};
  }
  std::pair<int, std::string> worker(const std::vector<std::string>& args,
                                     zav_testkit::LaunchOptions options = {}) {
    return fx_.worker(args, host_->ca_file(), std::move(options));
  }
  // A root with the channel's release installed and its saves.
  fs::path installed(const std::string& name) {
    const fs::path root = dir_.path() / name;
    const auto [code, output] = worker(install_args(root));
    EXPECT_EQ(code, 0) << output;
    launch_test::spit(root / "userdata" / "save.dat", "slot 1");
    return root;
  }
  // Runs `start` in `root` with both libraries preloaded (each acts only on
  // its own variables) and `env` set; it must end killed.
  void kill_start(const fs::path& root, std::vector<std::string> start,
                  std::map<std::string, std::optional<std::string>> env) {
    zav_testkit::LaunchOptions options;
    options.env = zav_testkit::preload_environment(
        std::vector<std::string>{"libfs_faults.so", "libkill_after.so"});
    options.env.merge(env);
    start.insert(start.begin() + 1, {"--root", root.string()});
    const auto [code, output] = worker(start, options);
    ASSERT_EQ(code, -1) << "the start was not killed: " << output;
  }
  // The probes in `folder`.
  static std::vector<std::string> probes_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (is_write_probe_name(entry.path().filename().string())) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }
  // logs/ and userdata/ with launcher.log cut to what it held in `before`,
  // as long as it only grew: the launcher appends to its log.
  static std::map<std::string, std::string> player_folders(
      const fs::path& root, const std::map<std::string, std::string>& before = {}) {
    std::map<std::string, std::string> tree;
    for (const char* folder : {"logs", "userdata"}) {
      for (auto& [name, bytes] : zav_testkit::tree_bytes(root / folder)) {
        tree[std::string(folder) + "/" + name] = bytes;
      }
    }
    const std::string log = "logs/launcher.log";
    if (before.contains(log) && tree.contains(log) && tree[log].starts_with(before.at(log))) {
      tree[log] = before.at(log);
    }
    return tree;
  }

  int seq_ = 0;
  zav_testkit::TempDir dir_{"zav-write-probe"};
  launch_test::LaunchRoot fx_;
  std::optional<zav_testkit::ReleaseHost> host_;
};

const std::vector<std::vector<std::string>> kStarts = {
    {"play"},
    {"play", "--launch-check", "--seconds", "20"},
    {"update", "--launch-check", "--seconds", "20"},
};

// Where the system makes unnamed files, the probe has no name: a start
// killed with it open leaves userdata/ and logs/ as it found them.
TEST_F(WriteProbeTest, AStartKilledAtItsProbeLeavesNoName) {
  int made = 0;
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start[0] + (start.size() > 1 ? " " + start[1] : ""));
    const fs::path root = installed("unnamed-" + std::to_string(made++));
    if (start[0] == "update") publish_next();
    const auto before = player_folders(root);
    ASSERT_NO_FATAL_FAILURE(kill_start(root, start, {{"ZAV_PRELOAD_KILL_AFTER_TMPFILE", "/logs"}}));
    EXPECT_EQ(player_folders(root, before), before);
  }
}

// Where it makes none, a kill leaves the probe's name in logs/; it is the
// launcher's own: a later command's sweep removes it, the uninstaller takes
// it with the root, a reset after a lost state.json and an install into a
// folder left with only logs/ and userdata/ take it for theirs. The player's
// files beside it keep every byte and name.
TEST_F(WriteProbeTest, AProbeLeftByAKillIsTheLaunchersOwn) {
  const fs::path local = dir_.path() / "local";
  const fs::path saved_root = local / "Brindlemoor" / "launcher-ui.json";
  fs::create_directories(saved_root.parent_path());
  int made = 0;
  for (const auto& start : kStarts) {
    SCOPED_TRACE(start[0] + (start.size() > 1 ? " " + start[1] : ""));
    for (const std::string later : {"sweep", "uninstall", "reset", "install"}) {
      SCOPED_TRACE(later);
      const fs::path root = installed("named-" + std::to_string(made++));
      if (start[0] == "update") publish_next();
      ASSERT_NO_FATAL_FAILURE(kill_start(
          root, start,
          {{"ZAV_PRELOAD_TMPFILE_ERRNO", "95"}, {"ZAV_PRELOAD_KILL_AFTER_CREATE_IN", "/logs"}}));
      ASSERT_EQ(probes_in(root / "logs").size(), 1u);
      EXPECT_TRUE(probes_in(root / "userdata").empty());
      auto expected = player_folders(root);
      expected.erase("logs/" + probes_in(root / "logs").front());

      if (later == "uninstall") {
        zav_testkit::write_text(saved_root.string(), "{\"root\":\"" + root.string() + "\"}");
        zav_testkit::LaunchOptions options;
        options.env = {{"LOCALAPPDATA", local.string()}};
        const auto run = zav_testkit::run_launcher({"--uninstall-game"}, options);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(root));
        continue;
      }
      std::vector<std::string> args{"update", "--root", root.string()};
      if (later == "reset") {
        fs::remove(root / "state.json");
        args = install_args(root);
        args.push_back("--reset");
      } else if (later == "install") {
        for (const auto& entry : fs::directory_iterator(root)) {
          const std::string name = entry.path().filename().string();
          if (name != "logs" && name != "userdata") fs::remove_all(entry.path());
        }
        args = install_args(root);
      }
      const auto [code, output] = worker(args);
      EXPECT_EQ(code, 0) << output;
      EXPECT_TRUE(probes_in(root / "logs").empty());
      if (later == "reset") {
        EXPECT_EQ(zav_testkit::tree_bytes(root / "userdata"),
                  (std::map<std::string, std::string>{{"save.dat", "slot 1"}}));
      } else {
        EXPECT_EQ(player_folders(root, expected), expected);
      }
    }
  }
}

}  // namespace
}  // namespace zav_launcher
