// The play command end to end: the worker executable starts the fake client
// shipped in a release laid out under a temporary root.
#include "zav-launcher/launch/play.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/give_tree.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher-platform/file_lock.h"
#include "zav-launcher-platform/process_probe.h"
#include "zav-launcher-platform/registry.h"
#include "zav-launcher/launch/tests/launch_fixture.h"
#include "zav-launcher/state/root_lock.h"

namespace zav_launcher {
namespace {

using launch_test::LaunchRoot;
using launch_test::slurp;
using launch_test::spit;
namespace fs = std::filesystem;

constexpr const char* kStart = "trace init 1 0\ntrace create-scene 0 1\ntrace present-scene 1 2\n";

bool process_alive(int pid) { return kill(pid, 0) == 0; }

// Environment and signal state the worker inherits from the test, undone after.
class WorkerSurroundings {
 public:
  WorkerSurroundings() {
    old_pipe_ = signal(SIGPIPE, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
  }
  ~WorkerSurroundings() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    signal(SIGPIPE, old_pipe_);
  }

 private:
  zav_testkit::ScopedEnv fault_{"ZAV_FAULT", "good"};
  zav_testkit::ScopedEnv inherited_{"ZAV_TEST_INHERITED", "yes"};
  sighandler_t old_pipe_;
  sigset_t old_mask_;
};

TEST(PlayTest, AGoodReleaseStartsItsClientWhichOutlivesTheWorkerAndHoldsNothingOfIt) {
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "run\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.state().client_args = {"[::1]", "7777"};
  fx.save();
  spit(fx.root() / "logs" / "phases-r1.log", "older trace\n");

  std::pair<int, std::string> run;
  {
    WorkerSurroundings surroundings;
    run = fx.worker({"play", "--root", fx.root().string()});
  }
  const auto& [code, output] = run;
  ASSERT_EQ(code, 0) << output;
  const auto result = LaunchRoot::result_of(output);
  EXPECT_EQ(result["outcome"], "started");
  EXPECT_EQ(result["release"], "r1");
  EXPECT_FALSE(result.contains("launch_check"));

  const auto record = fx.wait_record("client");
  ASSERT_TRUE(record.is_object());
  const int pid = record["pid"];
  EXPECT_NE(output.find("zav-launcher: phase=launch release=r1 pid=" + std::to_string(pid) + "\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(process_alive(pid)) << "the client ends with the worker";
  EXPECT_EQ(record["args"], nlohmann::json({"[::1]", "7777"}));
  EXPECT_EQ(record["cwd"], (fx.root() / "versions" / "r1").string());
  EXPECT_EQ(record["env"]["ZAV_LOGIN"], "::1:7777");
  EXPECT_EQ(record["env"]["ZAV_S3_X64_TRACE"], (fx.root() / "logs" / "phases-r1.log").string());
  EXPECT_EQ(record["env"]["ZAV_FAULT"], nullptr);
  EXPECT_EQ(record["env"]["ZAV_TEST_INHERITED"], "yes");
  EXPECT_EQ(record["fds"],
            nlohmann::json({{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  EXPECT_EQ(record["sid"], pid) << "the client leads a session of its own";
  EXPECT_EQ(record["sigpipe_default"], true);
  EXPECT_EQ(record["sigterm_blocked"], false);
  EXPECT_EQ(record["sig_ignored"], "0000000000000000") << "every signal at its default";

  // Nothing of the worker holds the root: an update may lock it now.
  EXPECT_TRUE(acquire_root_lock(fx.root(), /*shared=*/false));
  EXPECT_EQ(slurp(fx.root() / "logs" / "phases-r1.log"), "older trace\n");
  const std::string key = "Software\\Brindlemoor\\Cindergate";
  EXPECT_EQ(zav_launcher_platform::registry_get_string(key, "Folder").value(),
            (fx.root() / "versions" / "r1").string());
  EXPECT_EQ(zav_launcher_platform::registry_get_string(key, "UserDataFolder").value(),
            (fx.root() / "userdata").string());
}

TEST(PlayTest, APassiveWatchPromotesAnOfflineExitAtThirtyFrames) {
  LaunchRoot fx;
  fx.add_release("r1", std::string(kStart) + "trace destroy 0 30\nexit 0\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
  ASSERT_EQ(code, 0) << output;
  const auto result = LaunchRoot::result_of(output);
  EXPECT_EQ(result["outcome"], "started");
  EXPECT_EQ(result["launch_check"]["pass"], true);
  EXPECT_EQ(result["launch_check"]["path"], "offline-exit");
  EXPECT_EQ(result["launch_check"]["exit_code"], 0);
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);
}

TEST(PlayTest, APassiveWatchAtTwentyNineFramesFailsWithoutRecording) {
  LaunchRoot fx;
  fx.add_release("r1", std::string(kStart) + "trace destroy 0 29\nexit 0\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
  ASSERT_EQ(code, 0) << output;
  const auto verdict = LaunchRoot::result_of(output)["launch_check"];
  const std::string reason =
      "exit 0 without destroy after login and frames >= 30: Trace { init_ok: true, create_ok: "
      "true, login: true, destroy_after_login: true, last_frames: 29 }";
  EXPECT_EQ(verdict["reason"], reason);
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kComplete);
  EXPECT_NE(slurp(fx.root() / "logs" / "launcher.log")
                .find("passive launch check of r1 did not pass (not recorded): " + reason),
            std::string::npos);
}

TEST(PlayTest, ACrashBySegvBeforeLoginFailsTheExplicitCheckWithTheMappedCode) {
  LaunchRoot fx;
  fx.add_release("r1", "trace init 1 0\nsignal 11\n", VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string(), "--launch-check"});
  EXPECT_EQ(code, 9) << output;
  const auto result = LaunchRoot::result_of(output);
  EXPECT_EQ(result["class"], "bad-release");
  EXPECT_EQ(result["launch_check"]["exit_code"], -1073741819);
  EXPECT_EQ(result["launch_check"]["reason"],
            "exited before present-scene 1 (exit code: 0xc0000005)");
  EXPECT_EQ(result["message"],
            "launch check failed for r1: exited before present-scene 1 "
            "(exit code: 0xc0000005)");
  const State state = fx.load().state;
  EXPECT_EQ(state.versions.at("r1").status, VersionStatus::kBad);
  EXPECT_EQ(state.bad_manifests, std::vector{state.versions.at("r1").manifest_sha256});
}

TEST(PlayTest, APassiveDeadlineIsInconclusiveAndLeavesTheClientRunning) {
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "trace init 1 0\nrun\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string(), "--seconds", "1"});
  ASSERT_EQ(code, 0) << output;
  const auto verdict = LaunchRoot::result_of(output)["launch_check"];
  EXPECT_EQ(verdict["inconclusive"], true);
  EXPECT_EQ(verdict["reason"], "still running without present-scene 1 after 1 s");
  EXPECT_EQ(verdict["exit_code"], nullptr);
  EXPECT_TRUE(process_alive(fx.wait_record("client")["pid"]));
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kComplete);
}

TEST(PlayTest, ANewErrorsFileOverridesAPass) {
  LaunchRoot fx;
  fx.add_release("r1", std::string(kStart) + "trace destroy 0 30\nerror-file crash-1.txt\nexit 0\n",
                 VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string(), "--launch-check"});
  EXPECT_EQ(code, 9) << output;
  const auto verdict = LaunchRoot::result_of(output)["launch_check"];
  EXPECT_EQ(verdict["pass"], false);
  EXPECT_EQ(verdict["path"], "offline-exit");
  EXPECT_EQ(verdict["reason"], R"(new files in userdata/Errors: ["crash-1.txt"])");
  // A good release is not demoted by a failed check; only the error is reported.
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);
}

// The player's launcher (run as an unprivileged user) finds logs/ left to
// another user, as one run under sudo leaves it: it cannot create the phase
// trace there, so it fails as its own fault, naming the folder and what to do,
// before the client starts; the healthy release is not judged.
TEST(PlayTest, ALogsFolderOfAnotherUserFailsTheCheckAsTheLaunchersOwnFault) {
  constexpr unsigned kPlayer = 65534;
  for (const bool old_trace : {false, true}) {
    SCOPED_TRACE(old_trace ? "an old trace in logs/" : "an empty logs/");
    LaunchRoot fx;
    fx.add_release("r1", fx.record_line("client") + kStart + "run\n", VersionStatus::kComplete);
    fx.state().active = "r1";
    fx.save();
    const fs::path logs = fx.root() / "logs";
    if (old_trace) spit(logs / "phases-r1.log", "older trace\n");
    fs::create_directories(logs);
    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(fx.root().parent_path(), kPlayer));
    ASSERT_EQ(::chown(logs.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);

    const auto [code, output] =
        fx.worker({"play", "--root", fx.root().string(), "--launch-check", "--seconds", "1"},
                  std::nullopt, {.as_user = kPlayer});
    EXPECT_EQ(code, 1) << output;
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(result["class"], "other") << output;
    EXPECT_EQ(result["message"],
              logs.string() +
                  ": Permission denied (os error 13); it belongs to another user: remove it or "
                  "give it back, then run play again")
        << output;
    EXPECT_FALSE(result.contains("launch_check")) << output;
    EXPECT_FALSE(fx.record("client")) << "the client started";
    const State state = fx.load().state;
    EXPECT_EQ(state.versions.at("r1").status, VersionStatus::kComplete);
    EXPECT_TRUE(state.bad_manifests.empty());
  }
}

// logs/ and userdata/ without their owner's bits (mode 000) are the
// launcher's own folders: every command that works in an installed root gives
// the bits back instead of failing for good, whatever it then does. The
// preloaded library enforces folder permissions on the owner as for a player
// without privileges (root bypasses them).
TEST(PlayTest, OwnFoldersWithoutTheirOwnersBitsGetThemBack) {
  LaunchRoot fx;
  // No host answers: update fails at once, after the folders.
  fx.state().base_url = "https://127.0.0.1:1/";
  fx.add_release("r1", fx.record_line("client") + "run\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  zav_testkit::LaunchOptions options;
  options.env =
      zav_testkit::preload_environment("libfs_faults.so", {{"ZAV_PRELOAD_OWNER_ACCESS", "1"}});
  for (const char* command : {"play", "update", "repair", "rollback", "status"}) {
    SCOPED_TRACE(command);
    for (const char* folder : {"logs", "userdata"}) {
      fs::create_directories(fx.root() / folder / "kept");
      ASSERT_EQ(::chmod((fx.root() / folder).c_str(), 0), 0);
    }
    const auto [code, output] =
        fx.worker({command, "--root", fx.root().string()}, std::nullopt, options);
    if (std::string(command) == "play") {
      ASSERT_EQ(code, 0) << output;
      const auto record = fx.wait_record("client");
      ASSERT_TRUE(record.is_object());
      ::kill(record["pid"].get<int>(), SIGKILL);
      ASSERT_TRUE(zav_testkit::wait_for(
          [&] { return !zav_launcher_platform::process_running_under(fx.root() / "versions"); }));
    }
    for (const char* folder : {"logs", "userdata"}) {
      struct stat info {};
      ASSERT_EQ(::stat((fx.root() / folder).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0700, 0700u) << folder << "\n" << output;
      EXPECT_TRUE(fs::is_directory(fx.root() / folder / "kept")) << folder;
    }
  }
}

// What counts is whether the player can write in userdata/ and logs/, not
// who owns them: another user's folder is refused before the client starts,
// readable (as a run under sudo leaves it) or not, naming the folder; the
// player's own starts the client at either mode. Run as an unprivileged
// player.
TEST(PlayTest, PlayerFoldersAreRefusedWhenThePlayerCannotWriteThere) {
  constexpr unsigned kPlayer = 65534;
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "exit 0\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  for (const char* folder : {"userdata", "logs"}) fs::create_directories(fx.root() / folder);
  ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(fx.root().parent_path(), kPlayer));
  const auto play_as_player = [&](std::vector<std::string> more = {}) {
    std::vector<std::string> args{"play", "--root", fx.root().string()};
    args.insert(args.end(), more.begin(), more.end());
    return fx.worker(args, std::nullopt, {.as_user = kPlayer});
  };
  const auto refusal = [](const fs::path& folder) {
    return folder.string() +
           ": Permission denied (os error 13); it belongs to another user: remove it or give it "
           "back, then run play again";
  };
  for (const char* name : {"userdata", "logs"}) {
    for (const unsigned owner : {kPlayer, 0u}) {
      for (const unsigned mode : {0700u, 0755u}) {
        const fs::path folder = fx.root() / name;
        SCOPED_TRACE(std::string(name) + " of uid " + std::to_string(owner) + " at mode " +
                     std::to_string(mode));
        fs::remove(fx.records() / "client.json");
        ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        const auto [code, output] = play_as_player();
        const auto result = LaunchRoot::result_of(output);
        if (owner == kPlayer) {
          EXPECT_EQ(code, 0) << output;
          EXPECT_EQ(result["outcome"], "started") << output;
          EXPECT_TRUE(fx.wait_record("client").is_object());
          continue;
        }
        EXPECT_EQ(code, 1) << output;
        EXPECT_EQ(result["class"], "other") << output;
        EXPECT_EQ(result["message"], refusal(folder)) << output;
        EXPECT_EQ(output.find("phase=launch"), std::string::npos) << output;
        EXPECT_FALSE(fx.record("client")) << "the client started";
      }
    }
    ASSERT_EQ(::chown((fx.root() / name).c_str(), kPlayer, kPlayer), 0);
  }

  // The explicit check refuses the same before judging the release.
  const fs::path userdata = fx.root() / "userdata";
  ASSERT_EQ(::chown(userdata.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(userdata.c_str(), 0755), 0);
  const auto [code, output] = play_as_player({"--launch-check", "--seconds", "1"});
  const auto result = LaunchRoot::result_of(output);
  EXPECT_EQ(code, 1) << output;
  EXPECT_EQ(result["message"], refusal(userdata)) << output;
  EXPECT_FALSE(result.contains("launch_check")) << output;
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);
}

// A plain start keeps an earlier trace file, but never a link planted at its
// path (symbolic or hard): the client would write through it.
TEST(PlayTest, ALinkAtTheTracePathIsRemovedBeforeTheStart) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    LaunchRoot fx;
    fx.add_release("r1", "trace init 1 0\n" + fx.record_line("client") + "run\n",
                   VersionStatus::kGood);
    fx.state().active = "r1";
    fx.save();
    const fs::path outside = fx.root().parent_path() / (fx.root().filename().string() + "-outside");
    spit(outside, "the player's own file\n");
    const fs::path trace = fx.root() / "logs" / "phases-r1.log";
    fs::create_directories(trace.parent_path());
    if (hard) {
      fs::create_hard_link(outside, trace);
    } else {
      fs::create_symlink(outside, trace);
    }

    const auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
    ASSERT_EQ(code, 0) << output;
    const auto record = fx.wait_record("client");
    ASSERT_TRUE(record.is_object());
    ::kill(record["pid"].get<int>(), SIGKILL);
    EXPECT_EQ(slurp(outside), "the player's own file\n");
    EXPECT_FALSE(fs::is_symlink(trace));
    EXPECT_EQ(fs::hard_link_count(trace), 1u);
    zav_testkit::wait_for(
        [&] { return slurp(trace).find(" init 1 frames=0") != std::string::npos; });
    EXPECT_NE(slurp(trace).find(" init 1 frames=0"), std::string::npos);
    fs::remove(outside);
  }
}

// A link at the client's entry is refused before anything starts, for a plain
// start and for the explicit check, which records no verdict for it.
TEST(PlayTest, ALinkAtTheClientEntryIsRefusedBeforeTheStart) {
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "launch check" : "plain");
    LaunchRoot fx;
    fx.add_release("r1", fx.record_line("client") + "run\n", VersionStatus::kGood);
    fx.state().active = "r1";
    fx.save();
    const fs::path outside = fx.root().parent_path() / (fx.root().filename().string() + "-program");
    fs::copy_file(fs::path(ZAV_BIN_DIR) / "zav_fake_client", outside,
                  fs::copy_options::overwrite_existing);
    const fs::path entry = fx.root() / "versions" / "r1" / "Cindergate.exe";
    fs::remove(entry);
    fs::create_symlink(outside, entry);

    std::vector<std::string> args{"play", "--root", fx.root().string()};
    if (check) args.push_back("--launch-check");
    const auto [code, output] = fx.worker(args);
    const auto result = LaunchRoot::result_of(output);
    EXPECT_NE(code, 0) << output;
    EXPECT_NE(result["outcome"], "started") << output;
    EXPECT_NE(result.value("message", "").find("Cindergate.exe"), std::string::npos) << output;
    EXPECT_FALSE(fx.record("client").has_value()) << "the program behind the link ran";
    EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);
    fs::remove(outside);
  }
}

// The fake client with `tail` appended: another program that still runs (the
// loader ignores what follows the image), of another size and hash.
fs::path program_with_tail(const fs::path& at, const std::string& tail) {
  fs::copy_file(fs::path(ZAV_BIN_DIR) / "zav_fake_client", at,
                fs::copy_options::overwrite_existing);
  std::ofstream(at, std::ios::binary | std::ios::app) << tail;
  fs::permissions(at, fs::perms::owner_all);
  return at;
}

// A client entry whose content is not the release's, a second name of a
// program outside the root or a copy of the same size put in its place, is
// refused before anything starts, whatever the start; no verdict is recorded,
// and status does not call the release fine.
TEST(PlayTest, AnEntryThatIsNotTheReleasesOwnIsRefusedBeforeAnythingStarts) {
  for (const bool hard_link : {true, false}) {
    for (const auto& [status, check] :
         {std::pair{VersionStatus::kGood, false}, std::pair{VersionStatus::kComplete, false},
          std::pair{VersionStatus::kGood, true}}) {
      SCOPED_TRACE(std::string(hard_link ? "hard link" : "same-size copy") + ", " +
                   std::string(version_status_name(status)) + (check ? ", launch check" : ""));
      LaunchRoot fx;
      fx.add_release("r1", fx.record_line("client") + "exit 0\n", status);
      fx.state().active = "r1";
      fx.save();
      const fs::path entry = fx.root() / "versions" / "r1" / "Cindergate.exe";
      const fs::path outside = fx.root().parent_path() / "program";
      if (hard_link) {
        program_with_tail(outside, "planted");
        fs::remove(entry);
        fs::create_hard_link(outside, entry);
      } else {
        // The last byte flipped: same size, other content.
        std::string bytes = slurp(entry);
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
        fs::remove(entry);
        spit(entry, bytes);
        fs::permissions(entry, fs::perms::owner_all);
      }

      std::vector<std::string> args{"play", "--root", fx.root().string()};
      if (check) args.push_back("--launch-check");
      const auto [code, output] = fx.worker(args);
      const auto result = LaunchRoot::result_of(output);
      EXPECT_EQ(code, 3) << output;
      EXPECT_EQ(result["class"], "verification") << output;
      EXPECT_EQ(result["message"],
                "client entry " + entry.string() + " does not have the manifest hash; run repair");
      EXPECT_FALSE(result.contains("launch_check")) << output;
      EXPECT_EQ(output.find("phase=launch"), std::string::npos) << output;
      EXPECT_FALSE(fx.record("client").has_value()) << "the planted program ran";
      EXPECT_EQ(fx.load().state.versions.at("r1").status, status);

      const auto [status_code, status_output] =
          fx.worker({"status", "--root", fx.root().string(), "--json"});
      const auto quick = LaunchRoot::result_of(status_output)["quick_check"];
      EXPECT_EQ(quick["ok"], false) << status_output;
      EXPECT_EQ(quick["changed"], 1) << status_output;
    }
  }
}

// A program renamed onto the entry between the check and the start (at the
// very call that starts it) does not run: the checked file does.
TEST(PlayTest, AnEntrySwappedAfterItsCheckIsNotWhatRuns) {
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "exit 0\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  const fs::path entry = fx.root() / "versions" / "r1" / "Cindergate.exe";
  const auto genuine_size = fs::file_size(entry);
  const fs::path planted = program_with_tail(fx.root().parent_path() / "program", "planted");

  zav_testkit::LaunchOptions options;
  options.env = zav_testkit::preload_environment(
      "libswap_before_spawn.so",
      {{"ZAV_PRELOAD_SWAP_FROM", planted.string()}, {"ZAV_PRELOAD_SWAP_TO", entry.string()}});
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string()}, {}, options);
  ASSERT_EQ(code, 0) << output;
  EXPECT_FALSE(fs::exists(planted)) << "the swap did not happen";
  const auto record = fx.wait_record("client");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["exe_size"], genuine_size) << "the planted program ran";
}

// A lost cached manifest is named with the command that brings it back.
TEST(PlayTest, ALostCachedManifestNamesRepair) {
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "exit 0\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  fs::remove(fx.root() / "meta" / "r1" / "manifest.json");
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
  const std::string message = LaunchRoot::result_of(output).value("message", "");
  EXPECT_NE(code, 0) << output;
  EXPECT_TRUE(message.starts_with("meta/r1/manifest.json: ")) << message;
  EXPECT_TRUE(message.ends_with("; run repair")) << message;
  EXPECT_FALSE(fx.record("client").has_value());
}

TEST(PlayTest, AClientThatChangesItsReleaseFails) {
  LaunchRoot fx;
  fx.add_release("r1",
                 std::string(kStart) + "trace destroy 0 30\ntouch-release saved.cfg\nexit 0\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
  ASSERT_EQ(code, 0) << output;
  EXPECT_EQ(LaunchRoot::result_of(output)["launch_check"]["reason"],
            "the version tree changed while the client ran (missing=0 changed=0 extra=1 "
            "reparse=0)");
}

TEST(PlayTest, LockConflictsFailAtOnce) {
  LaunchRoot fx;
  fx.add_release("r1", "exit 0\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  for (bool held_shared : {false, true}) {
    auto held = acquire_root_lock(fx.root(), held_shared);
    ASSERT_TRUE(held);
    std::vector<std::string> args{"play", "--root", fx.root().string()};
    if (held_shared) args.push_back("--launch-check");
    const auto [code, output] = fx.worker(args);
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(result["class"], "locked") << output;
    EXPECT_EQ(result["message"], "another zav-launcher holds launcher.lock");
    EXPECT_EQ(code, error_class_exit_code(ErrorClass::kLocked));
  }
}

TEST(PlayTest, ASecondPlayIsRefusedWhileTheGameRunsFromTheRoot) {
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "run\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  const auto [first_code, first] = fx.worker({"play", "--root", fx.root().string()});
  ASSERT_EQ(first_code, 0) << first;
  const int pid = fx.wait_record("client")["pid"];
  ASSERT_TRUE(process_alive(pid));

  // Neither a second play nor anything that changes the root runs under the
  // game: its release folder stays the one it started in.
  const std::string root = fx.root().string();
  const std::string key = (LaunchRoot::keys() / "minisign.pub").string();
  const std::vector<std::string> install{
      "install",   "--root",           root,           "--base-url", fx.state().base_url,
      "--channel", fx.state().channel, "--public-key", key};
  std::vector<std::string> reset = install;
  reset.push_back("--reset");
  const std::vector<std::vector<std::string>> refused = {{"play", "--root", root},
                                                         {"play", "--root", root, "--launch-check"},
                                                         reset,
                                                         install,
                                                         {"update", "--root", root},
                                                         {"repair", "--root", root, "--full"},
                                                         {"rollback", "--root", root}};
  const std::string state_before = slurp(fx.root() / "state.json");
  for (const auto& args : refused) {
    SCOPED_TRACE(args.front() + " " + args.back());
    const auto [code, output] = fx.worker(args);
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(result["class"], "locked") << output;
    EXPECT_EQ(result["message"],
              "Only one game can run at a time. Play is available again once it is closed.");
    EXPECT_EQ(code, error_class_exit_code(ErrorClass::kLocked));
    EXPECT_EQ(output.find("phase=launch"), std::string::npos) << output;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"),
              fx.root() / "versions" / "r1");
  }
  EXPECT_EQ(slurp(fx.root() / "state.json"), state_before);
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);

  // Nor does the uninstaller take anything from under it.
  spit(fx.root() / "userdata" / "save.dat", "the player's save");
  zav_testkit::TempDir local("zav-local");
  spit(local.path() / "Brindlemoor" / "launcher-ui.json", "{\"root\":\"" + root + "\"}");
  zav_testkit::LaunchOptions uninstall;
  uninstall.env = {{"LOCALAPPDATA", local.path().string()},
                   {"XDG_RUNTIME_DIR", local.path().string()}};
  const auto removal = zav_testkit::run_launcher({"--uninstall-game"}, uninstall);
  EXPECT_EQ(removal.exit_code, 1) << removal.out << removal.err;
  EXPECT_EQ(removal.out, std::string(kGameRunningText) + "\n");
  EXPECT_EQ(slurp(fx.root() / "state.json"), state_before);
  EXPECT_EQ(slurp(fx.root() / "userdata" / "save.dat"), "the player's save");
  EXPECT_TRUE(fs::exists(fx.root() / "versions" / "r1" / "Cindergate.exe"));
  EXPECT_TRUE(fs::exists(fx.root() / "launcher.lock"));

  // A dry run changes nothing: it still looks.
  const auto [dry_code, dry] = fx.worker({"repair", "--root", root, "--dry-run"});
  EXPECT_EQ(dry_code, 0) << dry;

  // Once the game has ended, play starts it again.
  kill(pid, SIGKILL);
  ASSERT_TRUE(zav_testkit::wait_for(
      [&] { return !zav_launcher_platform::process_running_under(fx.root() / "versions"); }));
  const auto [again_code, again] = fx.worker({"play", "--root", fx.root().string()});
  EXPECT_EQ(again_code, 0) << again;
  EXPECT_EQ(LaunchRoot::result_of(again)["outcome"], "started");
}

// Two plain starts at once start one client: the second waits while the
// first checks for a running game and starts its client, then finds that
// client running. The first is held right before its start until the second
// has either passed its own check (nothing makes it wait) or waits.
TEST(PlayTest, TwoPlaysStartedTogetherStartOneClient) {
  LaunchRoot fx;
  fx.add_release("r1", fx.record_line("client") + "run\n", VersionStatus::kGood);
  fx.state().active = "r1";
  fx.save();
  zav_testkit::TempDir marks("zav-hold");
  const fs::path gate = marks.path() / "gate";
  spit(gate, "");
  const auto options = [&](const std::string& name) {
    zav_testkit::LaunchOptions held;
    held.env = zav_testkit::preload_environment("libhold_spawn.so");
    held.env["ZAV_PRELOAD_HOLD_MARK"] = (marks.path() / name).string();
    held.env["ZAV_PRELOAD_HOLD_GATE"] = gate.string();
    return held;
  };
  const auto marked = [&](const std::string& name) { return fs::exists(marks.path() / name); };
  const std::vector<std::string> args{"play", "--root", fx.root().string()};
  constexpr std::chrono::minutes kPatience{5};

  // Declared before the gate: a failed assertion opens the gate first, then
  // waits for the runs.
  std::future<std::pair<int, std::string>> first;
  std::future<std::pair<int, std::string>> second;
  auto closed = zav_launcher_platform::FileLock::acquire(gate, {});
  ASSERT_TRUE(closed);
  first =
      std::async(std::launch::async, [&] { return fx.worker(args, std::nullopt, options("a")); });
  ASSERT_TRUE(zav_testkit::wait_for([&] { return marked("a.spawning"); }, kPatience));
  second =
      std::async(std::launch::async, [&] { return fx.worker(args, std::nullopt, options("b")); });
  ASSERT_TRUE(zav_testkit::wait_for([&] { return marked("b.waiting") || marked("b.spawning"); },
                                    kPatience));
  closed->release();

  const auto [first_code, first_output] = first.get();
  const auto [second_code, second_output] = second.get();
  EXPECT_EQ(first_code, 0) << first_output;
  EXPECT_NE(first_output.find("phase=launch"), std::string::npos) << first_output;
  EXPECT_EQ(second_output.find("phase=launch"), std::string::npos) << second_output;
  const auto refused = LaunchRoot::result_of(second_output);
  EXPECT_EQ(refused["class"], "locked") << second_output;
  EXPECT_EQ(refused["message"], kGameRunningText) << second_output;
  EXPECT_EQ(second_code, error_class_exit_code(ErrorClass::kLocked));
}

// Child side: a plain play of the root named in ZAV_TEST_ROOT, stopped by the
// preloaded library where the environment says.
ZAV_CHILD_ROLE(StoppedPlayChild, Run) {
  ResultObject result;
  (void)play(fs::path(std::getenv("ZAV_TEST_ROOT")), false, 60, result);
}

// A start stopped (SIGSTOP, a debugger, a frozen disk) while it holds the
// start lock holds the next start back only for the wait's limit: that one
// is refused as a start beside a running game is, and starts nothing. Once
// the stopped start is gone, the next start starts the game.
TEST(PlayTest, AStartStoppedHoldingTheStartLockHoldsTheNextOneBackOnlyForTheLimit) {
  LaunchRoot fx;
  fx.add_release("r1", std::string(kStart) + "trace destroy 0 30\nexit 0\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  // The trace is made under the start lock, right before the client starts.
  zav_testkit::SelfExec first(
      "StoppedPlayChild.Run", "play",
      zav_testkit::preload_environment("libkill_after.so",
                                       {{"ZAV_TEST_ROOT", fx.root().string()},
                                        {"ZAV_PRELOAD_KILL_AFTER_CREATE", "phases-r1.log"},
                                        {"ZAV_PRELOAD_STOP_INSTEAD", "1"}}));
  int status = 0;
  ASSERT_EQ(::waitpid(first.pid(), &status, WUNTRACED), first.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << first.err();

  // Run aside, so that a start that waits without a limit fails here
  // instead of hanging: the stopped start is ended at the latest after the
  // patience below, which lets such a wait go.
  auto second = std::async(std::launch::async, [&] {
    ResultObject result;
    return play(fx.root(), false, 60, result, std::chrono::milliseconds(300));
  });
  const bool answered = second.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (!answered) ::kill(first.pid(), SIGKILL);
  const auto refused = second.get();
  ASSERT_TRUE(answered) << "the second start waited without a limit";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_class, ErrorClass::kLocked);
  EXPECT_EQ(refused.error().message, kGameRunningText);

  // Resumed, it would start a client that stops at the same name: it ends.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.wait();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(LaunchRoot::result_of(output)["outcome"], "started") << output;
}

// A file where the client needs its userdata or logs folder may be the
// player's: play and status name it and what to do, and it stays.
TEST(PlayTest, AFileAtAPlayerFolderIsNamedAndKept) {
  for (const char* name : {"logs", "userdata"}) {
    SCOPED_TRACE(name);
    LaunchRoot fx;
    fx.add_release("r1", fx.record_line("client") + "exit 0\n", VersionStatus::kGood);
    fx.state().active = "r1";
    fx.save();
    const fs::path at = fx.root() / name;
    fs::remove_all(at);
    spit(at, "the player's notes\n");
    for (const char* command : {"play", "status"}) {
      SCOPED_TRACE(command);
      const auto [code, output] = fx.worker({command, "--root", fx.root().string()});
      const auto result = LaunchRoot::result_of(output);
      EXPECT_EQ(code, error_class_exit_code(ErrorClass::kOther)) << output;
      EXPECT_EQ(result["message"],
                at.string() + " is a file, not the folder the game needs there; move it elsewhere")
          << output;
    }
    EXPECT_EQ(slurp(at), "the player's notes\n");
    EXPECT_FALSE(fx.record("client").has_value()) << "the client started";
  }
}

TEST(PlayTest, RefusesReleasesThatCannotStart) {
  struct Case {
    std::optional<VersionStatus> status;  // none: no entry for the active id
    const char* cls;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, "state-corrupt", "r1 is not sealed"},
      {VersionStatus::kStaging, "state-corrupt", "r1 is not sealed"},
      {VersionStatus::kRepairing, "state-corrupt", "r1 is being repaired; run repair to finish it"},
      {VersionStatus::kBad, "bad-release",
       "r1 failed its launch check; run repair --full, then update --retry-bad to try it again"},
  };
  LaunchRoot fx;
  fx.add_release("r1", "exit 0\n", VersionStatus::kGood);
  fx.state().active = std::nullopt;
  fx.save();
  auto [code, output] = fx.worker({"play", "--root", fx.root().string()});
  EXPECT_EQ(LaunchRoot::result_of(output)["message"], "no active version; run update");
  EXPECT_EQ(LaunchRoot::result_of(output)["class"], "usage");
  for (const Case& c : cases) {
    // The state loader insists on an entry for the active id; a missing one
    // is written by hand.
    fx.state().active = "r1";
    if (c.status) {
      fx.state().versions["r1"].status = *c.status;
      fx.save();
    } else {
      fx.state().versions["r1"].status = VersionStatus::kGood;
      fx.save();
      std::string text = slurp(fx.root() / "state.json");
      const std::size_t at = text.find("\"versions\":");
      text = text.substr(0, at) + "\"versions\":{}}";
      spit(fx.root() / "state.json", text);
    }
    std::tie(code, output) = fx.worker({"play", "--root", fx.root().string()});
    const auto result = LaunchRoot::result_of(output);
    if (!c.status) {
      // The state loader already refuses an active id without an entry; in a
      // worker the argument check passes on its text and its class.
      EXPECT_EQ(result["class"], "state-corrupt") << output;
      EXPECT_EQ(result["message"], "r1 is referenced but has no version entry") << output;
      continue;
    }
    EXPECT_EQ(result["class"], c.cls) << output;
    EXPECT_EQ(result["message"], c.message) << output;
    EXPECT_EQ(result["release"], "r1");
  }
}

// An explicit check of a release whose folder already differs from its
// manifest (a file an antivirus took) judges nothing: it is refused before
// the start with what to do, and the release is neither marked bad nor listed.
TEST(PlayTest, AnExplicitCheckOfAReleaseAlreadyDamagedRefusesBeforeTheStart) {
  for (const VersionStatus status : {VersionStatus::kComplete, VersionStatus::kGood}) {
    SCOPED_TRACE(std::string(version_status_name(status)));
    LaunchRoot fx;
    fx.add_release("r1", fx.record_line("client") + kStart + "trace destroy 0 30\nexit 0\n",
                   status);
    fx.state().active = "r1";
    fx.save();
    fs::remove(fx.root() / "versions" / "r1" / "fake-client.script");
    const auto [code, output] = fx.worker({"play", "--root", fx.root().string(), "--launch-check"});
    const auto result = LaunchRoot::result_of(output);
    EXPECT_EQ(code, 3) << output;
    EXPECT_EQ(result["message"],
              "active version r1 fails the quick check (missing=1 changed=0 extra=0 reparse=0); "
              "run repair")
        << output;
    EXPECT_FALSE(result.contains("launch_check")) << output;
    EXPECT_EQ(output.find("phase=launch"), std::string::npos) << output;
    EXPECT_FALSE(fx.record("client").has_value()) << "the client started";
    const State state = fx.load().state;
    EXPECT_EQ(state.versions.at("r1").status, status);
    EXPECT_TRUE(state.bad_manifests.empty());
  }
}

// A release whose explicit check passes is no longer listed bad.
TEST(PlayTest, APassingExplicitCheckTakesTheReleaseOffTheBadList) {
  for (const VersionStatus status : {VersionStatus::kComplete, VersionStatus::kGood}) {
    SCOPED_TRACE(std::string(version_status_name(status)));
    LaunchRoot fx;
    fx.add_release("r1", std::string(kStart) + "trace destroy 0 30\nexit 0\n", status);
    fx.state().active = "r1";
    const std::string other(64, 'e');
    fx.state().bad_manifests = {other, fx.state().versions.at("r1").manifest_sha256};
    fx.save();
    const auto [code, output] = fx.worker({"play", "--root", fx.root().string(), "--launch-check"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(LaunchRoot::result_of(output)["launch_check"]["pass"], true) << output;
    const State state = fx.load().state;
    EXPECT_EQ(state.versions.at("r1").status, VersionStatus::kGood);
    EXPECT_EQ(state.bad_manifests, std::vector<std::string>{other});
  }
}

// A launcher started with SIGCHLD ignored, as a parent that ignores it hands
// that on through the exec, still sees how its client ended: its explicit
// check passes.
TEST(PlayTest, AnExplicitCheckPassesInALauncherStartedWithChildEndsIgnored) {
  // What a program started this way holds: SIGCHLD (17) is bit 16 of its ignored set.
  const auto shown = zav_testkit::run_launcher(
      {"SigIgn", "/proc/self/status"}, {.executable = "/bin/grep", .ignored_signals = {"CHLD"}});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const auto at = shown.out.find('\t');
  ASSERT_NE(at, std::string::npos) << shown.out;
  EXPECT_NE(std::stoull(shown.out.substr(at + 1), nullptr, 16) & (1ull << 16), 0u) << shown.out;

  LaunchRoot fx;
  fx.add_release("r1", std::string(kStart) + "trace destroy 0 30\nexit 0\n",
                 VersionStatus::kComplete);
  fx.state().active = "r1";
  fx.save();
  const auto [code, output] = fx.worker({"play", "--root", fx.root().string(), "--launch-check"},
                                        std::nullopt, {.ignored_signals = {"CHLD"}});
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(LaunchRoot::result_of(output)["launch_check"]["pass"], true) << output;
  EXPECT_EQ(fx.load().state.versions.at("r1").status, VersionStatus::kGood);
}

TEST(PlayTest, FaultPointsOfTheExplicitCheck) {
  for (const char* point : {"launch-checked", "good"}) {
    SCOPED_TRACE(point);
    LaunchRoot fx;
    fx.add_release("r1", std::string(kStart) + "trace destroy 0 30\nexit 0\n",
                   VersionStatus::kComplete);
    fx.state().active = "r1";
    fx.save();
    const auto [code, output] = [&] {
      const zav_testkit::ScopedEnv armed("ZAV_FAULT", point);
      return fx.worker({"play", "--root", fx.root().string(), "--launch-check"});
    }();
    EXPECT_EQ(code, -1) << "ends by a signal";
    EXPECT_EQ(output.find("zav-launcher: result"), std::string::npos) << output;
    EXPECT_EQ(fx.load().state.versions.at("r1").status,
              std::string_view(point) == "good" ? VersionStatus::kGood : VersionStatus::kComplete);
  }
}

}  // namespace
}  // namespace zav_launcher
