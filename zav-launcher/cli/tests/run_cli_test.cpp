// The worker as a player's launcher runs it: the built executable in its own
// process, its standard output and exit code read back.

#include "zav-launcher/cli/run_cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/in_process_cli.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"
#include "zav-launcher/cli/flags.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/state/root_lock.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::LaunchOptions;
using zav_testkit::run_launcher;
using zav_testkit::StdoutMode;
using zav_testkit::TempDir;

const std::string kUsage(kUsageText);

std::vector<std::string> worker(std::vector<std::string> args) {
  args.insert(args.begin(), "--worker");
  return args;
}

// Every line is a protocol line ending in "\n"; the result line is the last
// and the only one.
void expect_protocol_output(const zav_testkit::LauncherRun& run) {
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  const auto lines = run.lines();
  int results = 0;
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("zav-launcher: ")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    if (line.starts_with("zav-launcher: result ")) ++results;
  }
  EXPECT_EQ(results, 1);
  EXPECT_TRUE(lines.back().starts_with("zav-launcher: result ")) << lines.back();
}

TEST(RunCliTest, ParseTable) {
  TempDir root("zav-cli");
  const std::string r = root.path().string();
  const std::string missing = (root.path() / "absent").string();
  struct Row {
    std::vector<std::string> args;
    std::string command;
    std::string error_class;  // empty: success
    int exit_code;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{}, "", "usage", 2, kUsage},
      {{"Update"}, "Update", "usage", 2, kUsage},
      {{"updates", "--root", r}, "updates", "usage", 2, kUsage},
      {{"--root", r}, "--root", "usage", 2, kUsage},
      {{"status", "--root"}, "status", "usage", 2, "--root needs a value"},
      {{"status", "--root", r, "--root", r}, "status", "usage", 2, "--root given twice"},
      {{"repair", "--root", r, "--full", "--full"}, "repair", "usage", 2, "--full given twice"},
      {{"status", "--root=" + r}, "status", "usage", 2, "unknown flag --root=" + r + "; " + kUsage},
      {{"status", "--root", r, "--full"}, "status", "usage", 2, "unknown flag --full; " + kUsage},
      {{"status", "--"}, "status", "usage", 2, "unknown flag --; " + kUsage},
      {{"status", "-root", r}, "status", "usage", 2, "unexpected argument -root; " + kUsage},
      {{"status", "-"}, "status", "usage", 2, "unexpected argument -; " + kUsage},
      {{"status", r}, "status", "usage", 2, "unexpected argument " + r + "; " + kUsage},
      {{"status"}, "status", "usage", 2, "--root is required"},
      {{"status", "--root", ""},
       "status",
       "other",
       1,
       "--root: cannot make an empty path absolute"},
      {{"update", "--root", r, "--seconds", "-5"},
       "update",
       "usage",
       2,
       "--seconds must be a number"},
      {{"update", "--root", r, "--seconds", ""},
       "update",
       "usage",
       2,
       "--seconds must be a number"},
      {{"update", "--root", r, "--seconds", "+"},
       "update",
       "usage",
       2,
       "--seconds must be a number"},
      {{"update", "--root", r, "--seconds", "1e3"},
       "update",
       "usage",
       2,
       "--seconds must be a number"},
      {{"update", "--root", r, "--seconds", "18446744073709551616"},
       "update",
       "usage",
       2,
       "--seconds must be a number"},
      {{"update", "--root", r, "--progress-mb", "99999999999999999999"},
       "update",
       "usage",
       2,
       "--progress-mb must be a number"},
      // Numbers that read: the command itself then answers.
      {{"update", "--root", r, "--seconds", "+30", "--launch-check"},
       "update",
       "usage",
       2,
       r + " is not installed; run install"},
      {{"update", "--root", r, "--seconds", "18446744073709551615", "--max-kbps", "0",
        "--launch-check"},
       "update",
       "usage",
       2,
       r + " is not installed; run install"},
      {{"update", "--root", missing},
       "update",
       "usage",
       2,
       missing + " is not installed; run install"},
      {{"repair", "--root", r, "--max-kbps", "x"},
       "repair",
       "usage",
       2,
       "--max-kbps must be a number"},
      {{"rollback", "--root", r, "--to"}, "rollback", "usage", 2, "--to needs a value"},
      // A value is taken whatever it looks like.
      {{"rollback", "--root", r, "--to", "--to"},
       "rollback",
       "usage",
       2,
       r + " is not installed; run install"},
      {{"play", "--root", r, "--launch-check", "--seconds", "5"},
       "play",
       "usage",
       2,
       r + " is not installed; run install"},
      {{"play", "--root", r, "--seconds", "-1"}, "play", "usage", 2, "--seconds must be a number"},
      // A flag that would change nothing is refused; a plain play's watch reads --seconds.
      {{"update", "--root", r, "--seconds", "5"},
       "update",
       "usage",
       2,
       "--seconds is the launch check's time; give it with --launch-check or leave it out"},
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "live",
        "--public-key", "k.pub", "--seconds", "5"},
       "install",
       "usage",
       2,
       "--seconds is the launch check's time; give it with --launch-check or leave it out"},
      // A folder name no player can type.
      {{"status", "--root", r + "/a\nb"},
       "status",
       "usage",
       2,
       "--root \"" + r +
           "/a\\nb\" holds a control character, which no folder name may hold; "
           "choose another folder"},
      {{"install", "--root", r + "/\x01", "--base-url", "https://h/", "--channel", "live",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "--root \"" + r +
           "/\\u{1}\" holds a control character, which no folder name may "
           "hold; choose another folder"},
      {{"install", "--root", missing}, "install", "usage", 2, "--base-url is required"},
      {{"install", "--root", missing, "--base-url", "https://h/"},
       "install",
       "usage",
       2,
       "--channel is required"},
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "live"},
       "install",
       "usage",
       2,
       "--public-key is required"},
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "live",
        "--public-key", "k.pub", "--seconds", "x"},
       "install",
       "usage",
       2,
       "--seconds must be a number"},
      // A base URL no request could be sent to would lay out a root that never updates.
      {{"install", "--root", missing, "--base-url", "https://a'b.example/", "--channel", "live",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "--base-url cannot be requested: domain character a request cannot carry"},
      {{"install", "--root", missing, "--base-url", "https://xn--zca.example", "--channel", "live",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "--base-url cannot be requested: invalid international domain name"},
      // One no common server serves: a broken escape in the path, an empty label.
      {{"install", "--root", missing, "--base-url", "https://h.example/a%zz/", "--channel", "live",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "--base-url cannot be requested: invalid percent escape in the path"},
      {{"install", "--root", missing, "--base-url", "https://a..b.example/", "--channel", "live",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "--base-url cannot be requested: empty domain label"},
      // A channel no signed pointer can name would lay out a root that never updates.
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "Live",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "invalid --channel Live"},
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "live.beta",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "invalid --channel live.beta"},
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "a-seventeen-chars",
        "--public-key", "k.pub"},
       "install",
       "usage",
       2,
       "invalid --channel a-seventeen-chars"},
      {{"install", "--root", missing, "--base-url", "https://h/", "--channel", "live",
        "--public-key", "k.pub", "--reset", "--client-args", " "},
       "install",
       "other",
       1,
       "k.pub: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const auto& a : row.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // The core's own parser: the worker's argument check would answer first.
    const auto run = zav_testkit::run_cli_in_process(row.args);
    expect_protocol_output(run);
    const auto result = run.result_json();
    ASSERT_TRUE(result.is_object()) << run.out;
    EXPECT_EQ(run.exit_code, row.exit_code);
    EXPECT_EQ(result["exit"], row.exit_code);
    EXPECT_EQ(result["command"], row.command);
    EXPECT_EQ(result["rename_retries"], 0);
    EXPECT_TRUE(result["seconds"].is_number_float());
    EXPECT_EQ(result["outcome"], "error");
    EXPECT_EQ(result["class"], row.error_class);
    EXPECT_EQ(result["message"], row.message);
  }
  // Only the lock file may have been made by the commands that lock.
  for (const auto& entry : fs::directory_iterator(root.path())) {
    EXPECT_EQ(entry.path().filename(), "launcher.lock");
  }
}

TEST(RunCliTest, KeysComeOutInByteOrderWithShortestSeconds) {
  const auto run = zav_testkit::run_cli_in_process({"Update"});
  // Whole milliseconds in their shortest form: one to three decimals, the
  // last of them no zero unless it is the only one.
  const std::regex shape(
      R"(^zav-launcher: result \{"class":"usage","command":"Update","exit":2,"message":"[^"]*","outcome":"error","rename_retries":0,"seconds":(0|[1-9][0-9]*)\.(0|[0-9]{0,2}[1-9])\}\n$)");
  EXPECT_TRUE(std::regex_match(run.out, shape)) << run.out;
}

// The child: holds launcher.lock of the root it is given until it is killed.
ZAV_CHILD_ROLE(RunCliLockChild, Hold) {
  auto lock = lock_root(std::getenv("ZAV_TEST_ROOT"));
  ASSERT_TRUE(lock.has_value());
  emit_line("holding");
  for (;;) pause();
}

TEST(RunCliTest, HeldLockWinsOverOptionsAndStatusStillAnswers) {
  TempDir root("zav-cli");
  zav_testkit::SelfExec holder("RunCliLockChild.Hold", "hold",
                               {{"ZAV_TEST_ROOT", root.path().string()}});
  ASSERT_TRUE(holder.wait_for_output("holding")) << holder.err();
  const std::string r = root.path().string();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"update", "--root", r, "--seconds", "x"},
                                             {"update", "--root", r},
                                             {"repair", "--root", r, "--max-kbps", "x"},
                                             {"rollback", "--root", r}}) {
    SCOPED_TRACE(args.front());
    const auto run = zav_testkit::run_cli_in_process(args);
    const auto result = run.result_json();
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(result["class"], "locked");
    EXPECT_EQ(result["message"], "another zav-launcher holds launcher.lock");
  }
  const auto status = run_launcher(worker({"status", "--root", r, "--json"}));
  EXPECT_EQ(status.exit_code, 0) << status.out;
  EXPECT_EQ(status.result_json()["outcome"], "not-installed");
  holder.kill_now();
  // The lock dies with its holder.
  const auto after = zav_testkit::run_cli_in_process({"update", "--root", r, "--seconds", "x"});
  EXPECT_EQ(after.result_json()["message"], "--seconds must be a number");
}

TEST(RunCliTest, StatusOnAnEmptyFolderGolden) {
  TempDir root("zav-cli");
  const std::regex seconds(R"("seconds":[0-9]+\.[0-9]+)");
  const std::string golden =
      "zav-launcher: result "
      R"({"active":null,"command":"status","exit":0,"outcome":"not-installed","rename_retries":0,"seconds":S})"
      "\n";

  const auto json_run = run_launcher(worker({"status", "--root", root.path().string(), "--json"}));
  EXPECT_EQ(json_run.exit_code, 0);
  EXPECT_EQ(std::regex_replace(json_run.out, seconds, R"("seconds":S)"), golden);

  const auto text_run = run_launcher(worker({"status", "--root", root.path().string()}));
  EXPECT_EQ(text_run.exit_code, 0);
  EXPECT_EQ(std::regex_replace(text_run.out, seconds, R"("seconds":S)"),
            "zav-launcher: active: null\n"
            "zav-launcher: outcome: \"not-installed\"\n" +
                golden);
  EXPECT_TRUE(fs::is_empty(root.path()));  // status writes nothing, not even the lock file
}

TEST(RunCliTest, StatusRootValueMayLookLikeAFlag) {
  TempDir cwd("zav-cli");
  // "--json" is the root's value here, a folder of that name in the working
  // folder, so the switch counts as not given.
  const auto run =
      run_launcher(worker({"status", "--root", "--json"}), LaunchOptions{.cwd = cwd.path()});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.lines().size(), 3u) << run.out;
  EXPECT_EQ(run.lines()[0], "zav-launcher: active: null");
}

TEST(RunCliTest, StatusOnAMissingFolderSucceedsWhereUpdateRefuses) {
  TempDir parent("zav-cli");
  const std::string missing = (parent.path() / "not-there").string();
  const auto status = run_launcher(worker({"status", "--root", missing, "--json"}));
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.result_json()["outcome"], "not-installed");
  const auto update = run_launcher(worker({"update", "--root", missing}));
  EXPECT_EQ(update.exit_code, 2);
  EXPECT_EQ(update.result_json()["message"], missing + " is not installed; run install");
  EXPECT_FALSE(fs::exists(missing));
}

// A state.json that is not JSON is the same broken installation whichever
// command meets it, the worker's own checks included.
TEST(RunCliTest, AStateThatIsNotJsonIsStateCorruptForEveryCommand) {
  TempDir root("zav-cli");
  const std::string r = root.path().string();
  fs::create_directories(root.path() / "trust");
  zav_testkit::write_text((root.path() / "trust/minisign.pub").string(),
                          "untrusted comment: minisign public key\n"
                          "RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5\n");
  zav_testkit::write_text((root.path() / "state.json").string(), "channel=live\n");
  const std::string prefix = r + "/state.json: ";
  const std::vector<std::vector<std::string>> commands = {
      {"update", "--root", r},
      {"update", "--root", r, "--launch-check"},
      {"play", "--root", r},
      {"play", "--root", r, "--launch-check"},
      {"repair", "--root", r, "--full"},
      {"rollback", "--root", r},
      {"status", "--root", r, "--json"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front() + " " + command.back());
    const auto run = run_launcher(worker(command));
    EXPECT_EQ(run.exit_code, 3) << run.out;
    EXPECT_EQ(run.result_json()["class"], "state-corrupt");
    EXPECT_TRUE(run.result_json().value("message", "").starts_with(prefix)) << run.out;
  }
  // install reads the state only once it holds the root: through the core.
  const auto install = zav_testkit::run_cli_in_process(
      {"install", "--root", r, "--base-url", "https://releases.example.invalid/", "--channel",
       "live", "--public-key", (root.path() / "trust/minisign.pub").string()});
  EXPECT_EQ(install.exit_code, 3) << install.out;
  EXPECT_EQ(install.result_json()["class"], "state-corrupt");
  EXPECT_TRUE(install.result_json().value("message", "").starts_with(prefix)) << install.out;
  EXPECT_EQ(zav_testkit::read_text((root.path() / "state.json").string()), "channel=live\n");
}

TEST(RunCliTest, ClosedOrBrokenStandardOutputDoesNotStopTheCommand) {
  TempDir root("zav-cli");
  for (StdoutMode mode : {StdoutMode::kClosed, StdoutMode::kBrokenPipe}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto ok = run_launcher(worker({"status", "--root", root.path().string()}),
                                 LaunchOptions{.stdout_mode = mode});
    EXPECT_TRUE(WIFEXITED(ok.status)) << "ended by signal " << WTERMSIG(ok.status);
    // Without any standard output the worker refuses to start (set-up failure).
    EXPECT_EQ(ok.exit_code, mode == StdoutMode::kClosed ? 1 : 0);
    const auto failed =
        run_launcher(worker({"update", "--root", root.path().string(), "--seconds", "-5"}),
                     LaunchOptions{.stdout_mode = mode});
    EXPECT_EQ(failed.exit_code, mode == StdoutMode::kClosed ? 1 : 2);
  }
}

// The result line is what a worker's caller reads: an output that refuses it
// (a full device) fails the worker, whatever the command did.
TEST(RunCliTest, AResultLineTheOutputRefusesIsAFailure) {
  TempDir root("zav-cli");
  const auto full = run_launcher(worker({"status", "--root", root.path().string()}),
                                 LaunchOptions{.stdout_mode = StdoutMode::kFullDevice});
  EXPECT_TRUE(WIFEXITED(full.status)) << "ended by signal " << WTERMSIG(full.status);
  EXPECT_EQ(full.exit_code, 1);
  const auto refused = run_launcher(worker({"status", "--root", root.path().string() + "/a\nb"}),
                                    LaunchOptions{.stdout_mode = StdoutMode::kFullDevice});
  EXPECT_EQ(refused.exit_code, 2);
}

TEST(WorkerEntryTest, RefusesArgumentsThatAreNotUtf8) {
  // A worker still writes its result line; other modes have none to write.
  for (const auto& [args, command] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--worker", "status", "--root", "/tmp/\xff"}, "status"},
           {{"--worker", "status", "--root", "/tmp/\xed\xa0\x80"}, "status"},  // a surrogate
           {{"--worker", "st\xc0\xafus"}, "st\xef\xbf\xbd\xef\xbf\xbdus"},     // an overlong "/"
           {{"\xff", "--worker"}, ""}}) {
    const auto run = run_launcher(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "launcher arguments must be valid Unicode\n");
    if (command.empty()) {
      EXPECT_EQ(run.out, "");
      continue;
    }
    expect_protocol_output(run);
    const auto result = run.result_json();
    EXPECT_EQ(result["command"], command);
    EXPECT_EQ(result["class"], "usage");
    EXPECT_EQ(result["exit"], 2);
    EXPECT_EQ(result["message"], "launcher arguments must be valid Unicode");
  }
  const auto unicode = run_launcher({"--worker", "Stätus"});
  EXPECT_EQ(unicode.exit_code, 2);
  EXPECT_EQ(unicode.result_json()["command"], "Stätus");
}

TEST(WorkerEntryTest, OnlyAWholeFirstArgumentSelectsTheWorker) {
  // Without the worker flag the window starts: it takes the instance lock and
  // writes its data folder. A home of its own keeps the user's, a launcher
  // running there or a second copy of this suite out of the verdict; without
  // a display the window ends at once.
  TempDir home("zav-cli-home");
  LaunchOptions options;
  options.env = {{"HOME", home.path().string()},
                 {"LOCALAPPDATA", (home.path() / "local").string()},
                 {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                 {"XDG_DATA_HOME", (home.path() / "share").string()},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--Worker", "status"}, {"--worker=status"}, {"status", "--worker"}}) {
    const auto run = run_launcher(args, options);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::exists(home.path() / "local" / "Brindlemoor" / "TarvenholtLauncher.lock"));
}

}  // namespace
}  // namespace zav_launcher
