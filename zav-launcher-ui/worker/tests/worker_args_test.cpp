/*
 * Runs check_worker_args on command lines and compares the outcome or message with the one
 * expected. The fixture builds a package, an installed root and a key file that agree; a test then
 * alters one of them or the arguments. Several refusals also fix the order of the checks, as an
 * earlier fault hides a later one. One test passes the root handle from the check on to a command
 * run in-process, to see that both work in the same folder.
 */
#include "zav-launcher-ui/worker/worker_args.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/in_process_cli.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-ui/config/publisher_trust.h"
#include "zav-launcher-ui/config/tests/config_fixture.h"
#include "zav-launcher/cli/flags.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using zav_config_test::distribution_json;
using zav_config_test::key_text;
using zav_config_test::kKeyLine;
using zav_config_test::kOtherKeyLine;

class WorkerArgs : public ::testing::Test {
 protected:
  // dir_ is built before this body runs, so the path helpers can be used here. Distribution, root
  // and key file must agree: the cases that expect "ok" rest on it.
  WorkerArgs() {
    fs::create_directories(package());
    zav_testkit::write_text((package() / "distribution.json").string(), distribution_json().dump());
    zav_config_test::make_installed_root(root());
    zav_testkit::write_text(key_file().string(), key_text(kKeyLine, "another comment"));
  }
  fs::path package() const { return dir_.path() / "package"; }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path key_file() const { return dir_.path() / "minisign.pub"; }
  // Folds the result into one string, "ok" or the refusal's message. A root handle that came with
  // it is dropped on return.
  std::string check(const std::vector<std::string>& args) const {
    const auto result = check_worker_args(args, package() / "zav-launcher");
    return result ? "ok" : result.error().message;
  }
  // A complete install line that matches the package, with extra words put at the end. The host is
  // in upper case here and in lower case in another test; both pass against the same distribution.
  std::vector<std::string> install(std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"install",
                                     "--root",
                                     (dir_.path() / "new").string(),
                                     "--base-url",
                                     "https://RELEASES.example.com/game/",
                                     "--channel",
                                     "live",
                                     "--public-key",
                                     key_file().string(),
                                     "--client-args",
                                     "127.0.0.1 1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  zav_testkit::TempDir dir_{"zav-worker-args"};
};

TEST_F(WorkerArgs, ActionsAndDevelopmentOverrides) {
  const std::string r = root().string();
  const std::string overrides(kDevelopmentOverrideText);
  // A development override is refused wherever it stands, even as another flag's value, and before
  // the action is judged: a lone --ca-cert gives the override text, not an unsupported action. The
  // name must match in full up to an equals sign, so --ca-certificate passes for status, whose
  // other flags are not checked.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "worker action is missing"},
      {{"status"}, "ok"},
      {{"status", "--root", "/nowhere", "--json", "--anything"}, "ok"},
      {{"Status"}, "unsupported worker action"},
      {{"statuss"}, "unsupported worker action"},
      {{"--root", r}, "unsupported worker action"},
      {{"uninstall"}, "unsupported worker action"},
      {{"status", "--ca-cert=/tmp/ca.pem"}, overrides},
      {{"status", "--registry-key"}, overrides},
      {{"update", "--root", r, "--seconds", "--ca-cert"}, overrides},
      {{"--ca-cert"}, overrides},
      {{"play", "--root", "--registry-key=Software\\Other"}, overrides},
      {{"status", "--ca-certificate"}, "ok"},
      {{"play", "--root", r}, "ok"},
      {{"update", "--root", r, "--max-kbps", "64"}, "ok"},
      {{"repair", "--root", r + "/"}, "ok"},
      {{"play", "--root"}, "--root needs a value"},
      {{"update"}, "--root is required"},
      {{"update", "--seconds", "5"}, "--root is required"},
      // Read as the core reads its flags: what it would refuse is refused.
      {{"rollback", "--root", r, "--root", "/nowhere"}, "--root given twice"},
      {{"play", "--root", "/nowhere", "--root", r}, "--root given twice"},
      {{"play", "--root", r, "--full"},
       "unknown flag --full; " + std::string(zav_launcher::kUsageText)},
      {{"repair", "--root", r, "stray"},
       "unexpected argument stray; " + std::string(zav_launcher::kUsageText)},
  };
  for (const auto& [args, expected] : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(check(args), expected) << shown;
  }
}

TEST_F(WorkerArgs, InstalledRootMustMatchThePackage) {
  const std::string r = root().string();
  // The core's own loader speaks for a folder that is not an installation.
  fs::create_directories(dir_.path() / "empty");
  EXPECT_EQ(check({"play", "--root", (dir_.path() / "empty").string()}),
            (dir_.path() / "empty").string() + " is not installed; run install");
  // ...and keeps its class, so every command names a broken state alike.
  zav_config_test::make_installed_root(dir_.path() / "broken");
  // A lone brace is unfinished JSON: the state file exists but cannot be parsed, which must be
  // told as corrupt and not as a missing installation.
  zav_testkit::write_text((dir_.path() / "broken/state.json").string(), "{");
  for (const char* action : {"play", "update", "repair", "rollback"}) {
    const auto refused = check_worker_args(
        std::vector<std::string>{action, "--root", (dir_.path() / "broken").string()},
        package() / "zav-launcher");
    ASSERT_FALSE(refused.has_value()) << action;
    EXPECT_EQ(refused.error().error_class, zav_launcher::ErrorClass::kStateCorrupt) << action;
  }
  const auto unknown_flag = check_worker_args(
      std::vector<std::string>{"update", "--root", r, "--channel"}, package() / "zav-launcher");
  ASSERT_FALSE(unknown_flag.has_value());
  EXPECT_EQ(unknown_flag.error().error_class, zav_launcher::ErrorClass::kUsage);

  zav_launcher::State development = zav_config_test::installed_state();
  development.ca_cert = "/tmp/ca.pem";
  zav_config_test::make_installed_root(dir_.path() / "dev", development);
  // With the distribution gone, a check that read it first would report the missing file instead
  // of the development state.
  fs::remove(package() / "distribution.json");
  EXPECT_EQ(check({"update", "--root", (dir_.path() / "dev").string()}), kDevelopmentTrustText)
      << "development trust is refused before the distribution is read";

  // The same missing file now surfaces, as this root's state holds no development certificate.
  // Only the start of the message is compared.
  EXPECT_TRUE(check({"update", "--root", r})
                  .starts_with("publisher trust configuration: distribution configuration: No such "
                               "file or directory"));
  EXPECT_EQ(check({"status", "--root", r}), "ok") << "status needs no distribution";

  auto other = distribution_json();
  other["channel"] = "beta";
  zav_testkit::write_text((package() / "distribution.json").string(), other.dump());
  EXPECT_EQ(check({"repair", "--root", r}), kTrustMismatchText);
  // An empty channel is a fault of the distribution itself, reported before its values are
  // compared with those the root recorded.
  other["channel"] = "";
  zav_testkit::write_text((package() / "distribution.json").string(), other.dump());
  EXPECT_EQ(check({"repair", "--root", r}),
            "publisher trust configuration: distribution channel is invalid");

  // The executable's path arrives as a value or an error code. Here the lookup has failed, so even
  // a correct play line is refused; 2 is ENOENT.
  EXPECT_EQ(
      check_worker_args(std::vector<std::string>{"play", "--root", r},
                        std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)))
          .error()
          .message,
      "launcher executable: No such file or directory (os error 2)");
  // A bare file name has an empty parent path, so there is no folder to read the distribution
  // from. The line lacks its flags too, yet the folder is reported first.
  EXPECT_EQ(check_worker_args(std::vector<std::string>{"install"}, fs::path("zav-launcher"))
                .error()
                .message,
            "launcher has no directory");
}

// The worker's check opens the root once and the command works in that
// handle: a folder swapped in at the root's path after the check is never
// what the command reads or locks.
TEST_F(WorkerArgs, TheCommandWorksInTheRootItsCheckOpened) {
  const std::vector<std::string> args{"rollback", "--root", root().string()};
  // The outer layer says whether the check passed, the inner one whether it opened a root;
  // rollback must have both.
  auto held = check_worker_args(args, package() / "zav-launcher");
  ASSERT_TRUE(held) << held.error().message;
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->root(), root());
  // A rename does not disturb a directory that is already open: the handle goes on meaning the
  // moved folder, while the old path now names an empty one.
  fs::rename(root(), dir_.path() / "moved");
  fs::create_directory(root());

  const auto run = zav_testkit::run_cli_in_process(args, {}, std::move(*held));
  // This message needs the installation's state, which exists only in the moved folder; the empty
  // one would be reported as not installed.
  EXPECT_EQ(run.exit_code, 2) << run.out;
  EXPECT_NE(run.out.find("\"message\":\"no fallback version is retained\""), std::string::npos)
      << run.out;
  // A lock or state file made through the path would have landed here.
  EXPECT_TRUE(fs::is_empty(root()));
  // Without the check's handle the command opens the path as it is now.
  const auto fresh = zav_testkit::run_cli_in_process(args);
  EXPECT_NE(fresh.out.find(" is not installed; run install"), std::string::npos) << fresh.out;

  // Status and install open nothing in the check.
  auto status = check_worker_args(std::vector<std::string>{"status", "--root", root().string()},
                                  package() / "zav-launcher");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
}

TEST_F(WorkerArgs, InstallMustRecordThePackagedTrust) {
  EXPECT_EQ(check(install()), "ok");
  EXPECT_EQ(check(install({"--reset", "--launch-check"})), "ok");

  // Missing values, in the order they are needed.
  EXPECT_EQ(check({"install", "--root", "x"}), "--public-key is required");
  // From here on no call names a root, yet no message asks for one: client arguments, base URL and
  // channel are asked for first.
  EXPECT_EQ(check({"install", "--public-key", key_file().string()}), "--client-args is required")
      << "the core's default arguments are not assumed";
  EXPECT_EQ(check({"install", "--public-key", key_file().string(), "--client-args", "127.0.0.1 1"}),
            "--base-url is required");
  EXPECT_EQ(check({"install", "--public-key", key_file().string(), "--client-args", "127.0.0.1 1",
                   "--base-url", "https://releases.example.com/game/", "--channel"}),
            "--channel needs a value")
      << "a flag without its value is refused as the core refuses it";
  EXPECT_EQ(check({"install", "--public-key", key_file().string(), "--client-args", "127.0.0.1 1",
                   "--base-url", "https://releases.example.com/game/"}),
            "--channel is required");

  // Index 10 is the value after --client-args in the list install() builds; a word added before it
  // there would make these cases replace something else.
  auto with_args = [&](const std::string& value) {
    auto args = install();
    args[10] = value;
    return check(args);
  };
  EXPECT_EQ(with_args("  127.0.0.1 \t\t 1\n"), "ok");
  // The literal is in two pieces because a hex escape takes in every hex digit that follows:
  // joined, the 1 would become part of the \xA0 escape.
  EXPECT_EQ(with_args("127.0.0.1\xC2\xA0"
                      "1"),
            "ok")
      << "a no-break space separates too";
  // One word missing, two words run together and two words swapped: the number, the borders and
  // the order of the words all count.
  EXPECT_EQ(with_args("127.0.0.1"), kTrustMismatchText);
  EXPECT_EQ(with_args("127.0.0.11"), kTrustMismatchText);
  EXPECT_EQ(with_args("1 127.0.0.1"), kTrustMismatchText);

  // A well-formed key that differs from the package is a mismatch; a file that cannot be read as a
  // key gets the key message instead.
  zav_testkit::write_text(key_file().string(), key_text(kOtherKeyLine));
  EXPECT_EQ(check(install()), kTrustMismatchText);
  zav_testkit::write_text(key_file().string(), "untrusted comment: x\nnot a key\n");
  EXPECT_TRUE(check(install()).starts_with("publisher trust key: ")) << check(install());
  // The key line is right, but byte 0xff cannot occur in UTF-8, and the file is refused for its
  // comment line.
  zav_testkit::write_text(key_file().string(), "untrusted comment: \xff\n" + kKeyLine + "\n");
  EXPECT_TRUE(check(install()).starts_with("publisher trust key: ")) << check(install());
  // Newlines fill the file to 4097 bytes, one more than the 4096 the message names, so its length
  // is at fault and not its key.
  std::string padded = key_text(kKeyLine);
  padded.append(4097 - padded.size(), '\n');
  zav_testkit::write_text(key_file().string(), padded);
  const std::string too_long = check(install());
  EXPECT_TRUE(too_long.starts_with("publisher trust key: ")) << too_long;
  EXPECT_NE(too_long.find("4096"), std::string::npos) << too_long;
  fs::remove(key_file());
  EXPECT_TRUE(check(install()).starts_with("publisher trust key: No such file"))
      << check(install());
}

// Values that only look like flags inside another flag's value: the check
// must judge the values the core will use, not the word after a flag's first
// appearance anywhere. The working folder holds a matching key file named
// "--reset" and matching installations named "--full" and "--root", so a
// check that read the wrong value would pass.
TEST_F(WorkerArgs, JudgesTheValuesTheCoreWillUse) {
  const fs::path here = fs::current_path();
  fs::create_directories(dir_.path() / "cwd");
  fs::current_path(dir_.path() / "cwd");
  // The working folder belongs to the whole process. It is put back on an early return too, and
  // before the fixture destroys dir_, under which cwd lies.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{here};
  zav_testkit::write_text("--reset", key_text(kKeyLine));
  zav_config_test::make_installed_root(dir_.path() / "cwd" / "--full");
  zav_config_test::make_installed_root(dir_.path() / "cwd" / "--root");
  const fs::path evil_key = dir_.path() / "evil.pub";
  zav_testkit::write_text(evil_key.string(), key_text(kOtherKeyLine));
  // Only the channel differs, so a mismatch shows that this root was the one judged.
  zav_launcher::State other = zav_config_test::installed_state();
  other.channel = "beta";
  const fs::path evil_root = dir_.path() / "evil";
  zav_config_test::make_installed_root(evil_root, other);
  const std::string evil = evil_root.string();
  const std::string mismatch(kTrustMismatchText);

  // Traced for rollback: --to takes the first --root as its value, so the second --root is the
  // flag and evil its folder. A search for the first --root would take the word after it, also
  // --root, as the folder, which exists and matches, and would answer ok.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // The core's --root is "--public-key" and its key is evil.pub.
      {{"install", "--root", "--public-key", "--reset", "--public-key", evil_key.string(),
        "--base-url", "https://releases.example.com/game/", "--channel", "live", "--client-args",
        "127.0.0.1 1"},
       mismatch},
      // The core's --version is "--root" and its root is the other installation.
      {{"repair", "--version", "--root", "--full", "--root", evil}, mismatch},
      {{"rollback", "--to", "--root", "--root", evil}, mismatch},
      {{"update", "--root", evil}, mismatch},
      // The same words where the core reads them as the matching values.
      {{"repair", "--root", "--full", "--version", "--root"}, "ok"},
      {{"install", "--root", "x", "--public-key", "--reset", "--base-url",
        "https://releases.example.com/game/", "--channel", "live", "--client-args", "127.0.0.1 1",
        "--launch-check"},
       "ok"},
  };
  for (const auto& [args, expected] : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(check(args), expected) << shown;
  }
}

}  // namespace
}  // namespace zav_launcher_ui
