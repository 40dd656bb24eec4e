// install and update end to end: the built worker against nginx serving
// releases signed with the real minisign.

#include "zav-launcher/update/update_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "zav-launcher/update/tests/end_to_end_fixture.h"

namespace zav_e2e {
namespace {

using zav_testkit::read_text;
using zav_testkit::RunEnd;
using zav_testkit::TempDir;
using zav_testkit::tree_bytes;

class UpdateCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    site_->pub().release("r2", 2, release_r2());
    Files failing = release_r1();
    failing.erase("data/world.pak");  // the client then fails its first start
    site_->pub().publish("bad", 1, "rbad", failing);
    site_->pub().publish("expired", 1, "rexp", release_r1(), {"--variant", "expired"});
    site_->pub().publish("platform", 1, "rwp", release_r1(), {"--variant", "wrong-platform"});
    site_->pub().publish("newer", 1, "rnew", release_r1(), {"--min-launcher", "4"});
    site_->pub().publish("device", 1, "con", release_r1());  // no launcher makes that folder
    // A file path long enough that a folder install takes is too long for it.
    site_->pub().publish("long", 1, "rlong", {{"Game.exe", "MZ"}, {std::string(100, 'p'), "x"}});
    for (const char* id : {"r3", "r4"}) {
      Files files = release_r2();
      files["data/b.bin"] = pattern(40 * 1024, id[1]);
      site_->pub().release(id, id[1] - '0', files);
    }
    site_->serve();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  nlohmann::json expect_ok(const zav_testkit::LauncherRun& run) {
    const nlohmann::json result = run.result_json();
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(zav_testkit::root_violations(root_, RunEnd::kFinished).empty())
        << zav_testkit::joined(zav_testkit::root_violations(root_, RunEnd::kFinished));
    return result;
  }

  static void expect_refused(const zav_testkit::LauncherRun& run, int exit_code,
                             const std::string& error_class, const std::string& message_part) {
    const nlohmann::json result = run.result_json();
    ASSERT_TRUE(result.is_object()) << run.out << run.err;
    EXPECT_EQ(run.exit_code, exit_code) << run.out;
    EXPECT_EQ(result.value("class", ""), error_class) << run.out;
    EXPECT_NE(result.value("message", "").find(message_part), std::string::npos) << run.out;
  }

  std::vector<std::string> update_args() const { return update_args_for(root_); }
  static std::vector<std::string> update_args_for(const fs::path& root) {
    return {"--worker", "update", "--root", root.string()};
  }

  static Site* site_;
  TempDir dir_{"zav-update"};
  fs::path root_ = dir_.path() / "root";
  Runner runner_{*site_};
};

Site* UpdateCommand::site_ = nullptr;

std::string state_text(const fs::path& root) { return read_text((root / "state.json").string()); }

std::vector<std::string> lines_starting(const zav_testkit::LauncherRun& run,
                                        const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : run.lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

ino_t inode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST_F(UpdateCommand, UpdateDownloadsOnlyNewBytesLinksTheRestAndKeepsTheFallback) {
  site_->pub().channel("main", 1, "r1");
  const auto installed =
      expect_ok(runner_.run(with(site_->install_args(root_, "main"), {"--launch-check"})));
  EXPECT_EQ(installed["outcome"], "activated");
  EXPECT_EQ(installed["launch_check"]["pass"], true);

  site_->pub().channel("main", 2, "r2");
  const std::size_t before = site_->log_size();
  const auto run = runner_.run(update_args());
  const auto result = expect_ok(run);
  const std::uint64_t fresh = new_bytes(release_r2(), release_r1());
  EXPECT_EQ(result["release"], "r2");
  EXPECT_EQ(result["outcome"], "activated");
  EXPECT_EQ(result["downloaded_bytes"], fresh);
  const auto& plan = result["plan"];
  EXPECT_EQ(plan["download_files"], 3);  // b.bin, music.pak and one of the three copies
  EXPECT_EQ(plan["download_bytes"], fresh);
  EXPECT_EQ(plan["reuse_files"], 7);
  const auto plan_lines = lines_starting(run, "zav-launcher: phase=plan ");
  ASSERT_EQ(plan_lines.size(), 1u) << run.out;
  EXPECT_EQ(plan_lines[0], "zav-launcher: phase=plan release=r2 reuse_files=7 reuse_bytes=" +
                               plan["reuse_bytes"].dump() +
                               " download_files=3 download_bytes=" + std::to_string(fresh));
  EXPECT_EQ(object_bytes(site_->log_since(before)), fresh);

  EXPECT_EQ(inode(root_ / "versions/r2/data/world.pak"),
            inode(root_ / "versions/r1/data/world.pak"));
  EXPECT_EQ(inode(root_ / "versions/r2/Game.exe"), inode(root_ / "versions/r1/Game.exe"));
  const auto state = nlohmann::json::parse(state_text(root_));
  EXPECT_EQ(state["active"], "r2");
  EXPECT_EQ(state["fallback"], "r1");

  // Nothing new: only the pointer is fetched and state.json is not written.
  struct stat saved {};
  ASSERT_EQ(::stat((root_ / "state.json").c_str(), &saved), 0);
  const std::string saved_text = state_text(root_);
  const std::size_t before_rerun = site_->log_size();
  const auto again = runner_.run(with(update_args(), {"--max-kbps", "10"}));
  const auto up = expect_ok(again);
  EXPECT_EQ(up["outcome"], "up-to-date");
  EXPECT_EQ(up["max_kbps"], 64);
  EXPECT_EQ(up["downloaded_bytes"], 0);
  EXPECT_EQ(lines_starting(again, "zav-launcher: phase=check release=r2 up-to-date").size(), 1u);
  std::vector<std::string> paths;
  for (const auto& e : site_->log_since(before_rerun)) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/channels/main.json", "/channels/main.json.minisig"}));
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "state.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, saved.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, saved.st_mtim.tv_nsec);
  EXPECT_EQ(state_text(root_), saved_text);
}

// The cached manifests are a cache: a lost or unreadable copy of the active
// release's or the fallback's manifest is fetched again by an update that
// finds nothing new, instead of "up to date" over a root no command can read.
TEST_F(UpdateCommand, ALostCachedManifestIsFetchedAgainByAnUpToDateUpdate) {
  site_->pub().channel("lost", 1, "r1");
  expect_ok(runner_.run(site_->install_args(root_, "lost")));
  site_->pub().channel("lost", 2, "r2");
  expect_ok(runner_.run(update_args()));
  const std::string r1 = read_text((root_ / "meta/r1/manifest.json").string());
  const std::string r2 = read_text((root_ / "meta/r2/manifest.json").string());
  const std::string r2_signature = read_text((root_ / "meta/r2/manifest.json.minisig").string());

  for (const std::string lost : {"r2", "r2/manifest.json", "r2/manifest.json.minisig"}) {
    SCOPED_TRACE(lost);
    fs::remove_all(root_ / "meta" / lost);
    fs::remove_all(root_ / "meta/r1");
    const auto up = expect_ok(runner_.run(update_args()));
    EXPECT_EQ(up["outcome"], "up-to-date");
    EXPECT_EQ(read_text((root_ / "meta/r2/manifest.json").string()), r2);
    EXPECT_EQ(read_text((root_ / "meta/r2/manifest.json.minisig").string()), r2_signature);
    EXPECT_EQ(read_text((root_ / "meta/r1/manifest.json").string()), r1);
    const auto status = runner_.run({"--worker", "status", "--root", root_.string(), "--json"});
    EXPECT_EQ(status.result_json()["quick_check"]["ok"], true) << status.out;
  }
}

TEST_F(UpdateCommand, ANewerPointerToTheActiveReleaseReusesItAfterAQuickCheck) {
  site_->pub().channel("again", 1, "r1");
  expect_ok(runner_.run(site_->install_args(root_, "again")));

  site_->pub().channel("again", 2, "r1");
  const auto reused = expect_ok(runner_.run(update_args()));
  EXPECT_EQ(reused["outcome"], "activated");
  EXPECT_EQ(reused["downloaded_bytes"], 0);
  EXPECT_EQ(reused["plan"]["retained"], true);
  EXPECT_EQ(nlohmann::json::parse(state_text(root_))["accepted"]["seq"], 2);

  // A damaged active release is not taken, and the newer pointer not recorded.
  const fs::path damaged = root_ / "versions/r1/data/a.bin";
  fs::permissions(damaged, fs::perms::owner_write, fs::perm_options::add);
  zav_testkit::write_text(damaged.string(), "short");
  site_->pub().channel("again", 3, "r1");
  expect_refused(runner_.run(update_args()), 3, "verification",
                 "active version r1 fails the quick check (missing=0 changed=1 extra=0 reparse=0); "
                 "run repair");
  EXPECT_EQ(nlohmann::json::parse(state_text(root_))["accepted"]["seq"], 2);
}

TEST_F(UpdateCommand, AnOlderReleaseIsInstalledAndAnnounced) {
  site_->pub().channel("back", 1, "r2");
  expect_ok(runner_.run(site_->install_args(root_, "back")));
  site_->pub().channel("back", 2, "r1");
  const auto run = runner_.run(update_args());
  const auto result = expect_ok(run);
  EXPECT_EQ(result["announced_rollback"], (nlohmann::json{{"from", "r2"}, {"to", "r1"}}));
  EXPECT_EQ(lines_starting(run, "zav-launcher: announced-rollback from r2 to r1").size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(state_text(root_))["active"], "r1");
}

TEST_F(UpdateCommand, InstallWaitsForNoOneAndWritesNothingWhileTheRootIsLocked) {
  fs::create_directories(root_);
  zav_testkit::write_text((root_ / "launcher.lock").string(), "");
  zav_testkit::ChildProcess holder(
      {"flock", "-x", (root_ / "launcher.lock").string(), "sleep", "60"});
  ASSERT_TRUE(zav_testkit::wait_for([&] {
    return zav_testkit::run_command({"flock", "-n", (root_ / "launcher.lock").string(), "true"}) !=
           0;
  }));
  expect_refused(runner_.run(site_->install_args(root_, "c1")), 5, "locked",
                 "another zav-launcher holds launcher.lock");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"launcher.lock"});
}

TEST_F(UpdateCommand, PointersThatMustNotBeFollowed) {
  // Expired, another platform, a newer launcher, a release id that no folder
  // can have: refused before the root has a release.
  struct Case {
    std::string channel;
    int exit_code;
    std::string error_class;
    std::string message;
  };
  for (const Case& c : {Case{"expired", 7, "stale", "pointer expired at"},
                        Case{"platform", 8, "incompatible", "platform \"windows-x86\""},
                        Case{"newer", 8, "incompatible", "release needs launcher revision 4"},
                        Case{"device", 3, "verification",
                             "the pointer of channel device names release id \"con\", which no "
                             "launcher installs (reserved device name); the publisher must "
                             "publish the release under another id"}}) {
    SCOPED_TRACE(c.channel);
    const fs::path root = dir_.path() / c.channel;
    const auto run = runner_.run(site_->install_args(root, c.channel));
    expect_refused(run, c.exit_code, c.error_class, c.message);
    EXPECT_TRUE(fs::is_empty(root / "versions"));
    EXPECT_TRUE(nlohmann::json::parse(state_text(root))["active"].is_null());
    EXPECT_TRUE(zav_testkit::root_violations(root, RunEnd::kFinished).empty());
  }
}

TEST_F(UpdateCommand, EquivocatingOlderAndUninstallablePointersLeaveTheStateAlone) {
  site_->pub().publish("moves", 5, "rmv", release_r1());
  expect_ok(runner_.run(site_->install_args(root_, "moves")));
  const std::string accepted = state_text(root_);

  site_->pub().channel("moves", 5, "rmv", {"--variant", "equivocate"});
  expect_refused(runner_.run(update_args()), 7, "rollback", "equivocation");
  site_->pub().channel("moves", 4, "rmv", {"--variant", "seq-below"});
  expect_refused(runner_.run(update_args()), 7, "rollback", "is below the accepted seq 5");
  // The publisher's fault, not the installation's.
  site_->pub().channel("moves", 6, "con");
  expect_refused(runner_.run(update_args()), 3, "verification",
                 "the pointer of channel moves names release id \"con\"");
  EXPECT_EQ(state_text(root_), accepted);
}

TEST_F(UpdateCommand, ABadReleaseIsRefusedUntilRetryBad) {
  const auto failed = runner_.run(with(site_->install_args(root_, "bad"), {"--launch-check"}));
  expect_refused(failed, 9, "bad-release", "launch check failed for rbad");
  auto state = nlohmann::json::parse(state_text(root_));
  ASSERT_EQ(state["bad_manifests"].size(), 1u);
  const std::string manifest = state["bad_manifests"][0];

  expect_refused(runner_.run(update_args()), 9, "bad-release",
                 "the pointer names rbad, whose launch check failed; use update --retry-bad");

  const auto retried = expect_ok(runner_.run(with(update_args(), {"--retry-bad"})));
  EXPECT_EQ(retried["outcome"], "activated");
  EXPECT_EQ(retried["plan"]["retained"], true);
  state = nlohmann::json::parse(state_text(root_));
  EXPECT_TRUE(state["bad_manifests"].empty());
  EXPECT_EQ(state["versions"]["rbad"]["status"], "complete");
  EXPECT_EQ(state["versions"]["rbad"]["manifest_sha256"], manifest);
}

// Lays `files` out under `root`: a name ending in "/" is an empty folder, the
// bytes "<link>" a link to `link_target`.
void lay_out(const fs::path& root, const Files& files, const fs::path& link_target) {
  for (const auto& [name, bytes] : files) {
    const fs::path path = root / name;
    if (name.ends_with('/')) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    if (bytes == "<link>") {
      fs::create_directory_symlink(link_target, path);
    } else {
      zav_testkit::write_text(path.string(), bytes);
    }
  }
}

// Every folder shape install may be given, each run plain and with --reset.
// A folder of someone else's files is refused whatever root-like names it
// holds, and so is one inside an installation; a root that lost its state
// (known by the launcher's own key or log line) is offered --reset, which
// refuses while anything the launcher did not make stands beside its own
// entries. A refused folder keeps every byte and entry name and gains no lock
// file, from install or from the commands that lock the root.
TEST_F(UpdateCommand, InstallTakesOnlyAnEmptyNewOrLauncherFolder) {
  const fs::path games = dir_.path() / "games";
  const fs::path installed = games / "Tarvenholt";
  ASSERT_EQ(runner_.run(site_->install_args(installed, "c1")).exit_code, 0);
  TempDir outside("zav-outside");
  zav_testkit::write_text((outside.path() / "keep.txt").string(), "mine");
  const std::string key = read_text(site_->key_file().string());

  struct Refusal {
    int exit_code;
    std::string error_class;
    std::string message;
  };
  const auto other_files = [](const fs::path& root) {
    return Refusal{
        2, "usage",
        root.string() + " holds other files and no installation; choose an empty or new folder"};
  };
  const auto lost_state = [](const fs::path& root) {
    return Refusal{
        3, "state-corrupt",
        root.string() + " is not empty and has no state.json; only install --reset recovers it"};
  };
  const auto beside = [](const fs::path& root, const std::string& named) {
    return Refusal{2, "usage",
                   root.string() + " holds " + named +
                       ", which the launcher did not make; move them out of " + root.string() +
                       " or choose an empty or new folder"};
  };
  const auto nested = [&](const fs::path& root) {
    return Refusal{2, "usage",
                   root.string() + " is inside the installation in " + installed.string() +
                       "; choose an empty or new folder outside it"};
  };
  const auto with_saves = [](Files files) {
    files.insert({{"novel.txt", "Chapter 1"}, {"saves/slot1.sav", "\x01slot"}});
    return files;
  };

  struct Shape {
    std::string name;
    fs::path root;
    Files files;
    fs::path watched;  // the folder whose bytes must not change
    Refusal plain;
    Refusal reset;
  };
  const auto row = [&](std::string name, const std::string& folder, Files files,
                       std::optional<Refusal> plain = std::nullopt,
                       std::optional<Refusal> reset = std::nullopt) {
    const fs::path root = dir_.path() / folder;
    return Shape{std::move(name),
                 root,
                 std::move(files),
                 root,
                 plain.value_or(other_files(root)),
                 reset.value_or(plain.value_or(other_files(root)))};
  };
  const fs::path lost_by_key = dir_.path() / "lost-by-key";
  const fs::path lost_by_log = dir_.path() / "lost-by-log";
  const std::vector<Shape> shapes = {
      row("documents", "documents",
          {{"novel.txt", "Chapter 1"},
           {"photos/beach.jpg", "\xff\xd8jpeg"},
           {"userdata/save.dat", "1"}}),
      row("another program's state.json", "tool", {{"state.json", "{\"format\":2}"}}),
      row("the launcher's own package", "package",
          {{"zav-launcher",
            "\x7f"
            "ELF"},
           {"distribution.json", "{}"}}),
      row("a logs folder of its own", "with-logs", with_saves({{"logs/app.log", "started"}})),
      row("another program's launcher.log", "other-log",
          with_saves({{"logs/launcher.log", "1765000000 launcher started\n"}})),
      row("a downloads folder", "with-downloads", with_saves({{"downloads/setup.exe", "MZ"}})),
      row("a trust folder", "with-trust", with_saves({{"trust/contract.pdf", "%PDF"}})),
      row("a minisign.pub that is no key", "no-key",
          with_saves({{"trust/minisign.pub", "my notes"}})),
      row("an empty versions folder", "with-versions", with_saves({{"versions/", ""}})),
      row("another game under versions", "with-game",
          {{"versions/Ashgrove/Ashgrove.exe", "MZ"}, {"versions/Ashgrove/saves/slot1.sav", "ash"}}),
      {"the folder above an installation",
       games,
       {},
       games,
       other_files(games),
       other_files(games)},
      {"a new folder inside an installation's release",
       installed / "versions/r1/sub",
       {},
       installed,
       nested(installed / "versions/r1/sub"),
       nested(installed / "versions/r1/sub")},
      {"its user data",
       installed / "userdata",
       {},
       installed,
       nested(installed / "userdata"),
       nested(installed / "userdata")},
      {"a root that lost its state, beside the player's files", lost_by_key,
       with_saves({{"trust/minisign.pub", key}, {"versions/r1/Game.exe", "MZ"}}), lost_by_key,
       lost_state(lost_by_key), beside(lost_by_key, "novel.txt, saves")},
      {"a root known by its log, beside a link and more",
       lost_by_log,
       {{"logs/launcher.log", "1765000000 installed channel c1 from https://example.test/\n"},
        {"meta/r1/manifest.json", "{}"},
        {"userdata/settings.ini", "volume=3"},
        {"notes.txt", "mine"},
        {"photos/a.jpg", "jpeg"},
        {"shortcut", "<link>"},
        {"zz.txt", "z"}},
       lost_by_log,
       lost_state(lost_by_log),
       beside(lost_by_log, "notes.txt, photos, shortcut and 1 more")},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    lay_out(shape.root, shape.files, outside.path());
    const auto before = tree_bytes(shape.watched);
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(reset ? "--reset" : "plain");
      const Refusal& refusal = reset ? shape.reset : shape.plain;
      auto args = site_->install_args(shape.root, "c1");
      if (reset) args.push_back("--reset");
      // In process: each is refused before any request, and a worker start
      // per run would cost the suite seconds.
      const auto run = zav_testkit::run_cli_in_process(args);
      expect_refused(run, refusal.exit_code, refusal.error_class, refusal.message);
      EXPECT_EQ(run.result_json().value("message", ""), refusal.message);
      EXPECT_EQ(tree_bytes(shape.watched), before);
    }
    // The commands that lock an existing root refuse it the same way, one
    // under the exclusive lock, one under the shared lock of a plain start.
    for (const std::string command : {"update", "play"}) {
      SCOPED_TRACE(command);
      const auto run = zav_testkit::run_cli_in_process({command, "--root", shape.root.string()});
      EXPECT_NE(run.exit_code, 0) << run.out;
      if (shape.plain.error_class == "usage") {
        EXPECT_EQ(run.result_json().value("message", "").find("--reset"), std::string::npos);
      }
      EXPECT_EQ(tree_bytes(shape.watched), before);
    }
  }
  EXPECT_EQ(read_text((outside.path() / "keep.txt").string()), "mine");

  // An installation with a file of the player's beside it is updated, but
  // not reset.
  zav_testkit::write_text((installed / "notes.txt").string(), "mine");
  auto before = tree_bytes(installed);
  expect_refused(runner_.run(with(site_->install_args(installed, "c1"), {"--reset"})), 2, "usage",
                 beside(installed, "notes.txt").message);
  EXPECT_EQ(tree_bytes(installed), before);
  fs::remove(installed / "notes.txt");

  // A file of the player's where the player's folder belongs is named before
  // anything goes: a reset would keep it and then fail to lay out the root.
  const fs::path saved_userdata = dir_.path() / "userdata-aside";
  fs::rename(installed / "userdata", saved_userdata);
  zav_testkit::write_text((installed / "userdata").string(), "mine");
  before = tree_bytes(installed);
  expect_refused(runner_.run(with(site_->install_args(installed, "c1"), {"--reset"})), 1, "other",
                 (installed / "userdata").string() +
                     " is a file, not the folder the game needs there; move it elsewhere");
  EXPECT_EQ(tree_bytes(installed), before);
  fs::remove(installed / "userdata");
  fs::rename(saved_userdata, installed / "userdata");

  // A real root that lost state.json, then its key as well, is offered
  // --reset, which recovers it and keeps the player's data.
  zav_testkit::write_text((installed / "userdata/settings.ini").string(), "volume=3");
  for (const std::string lost : {"state.json", "trust"}) {
    SCOPED_TRACE("without " + lost);
    fs::remove(installed / "state.json");
    fs::remove_all(installed / lost);
    fs::remove(installed / "launcher.lock");
    before = tree_bytes(installed);
    expect_refused(runner_.run(site_->install_args(installed, "c1")), 3, "state-corrupt",
                   lost_state(installed).message);
    expect_refused(runner_.run(update_args_for(installed)), 3, "state-corrupt",
                   (installed / "state.json").string() +
                       " is missing in a non-empty root; only install --reset recovers it");
    EXPECT_EQ(tree_bytes(installed), before);

    const auto recovered = runner_.run(with(site_->install_args(installed, "c1"), {"--reset"}));
    EXPECT_EQ(recovered.exit_code, 0) << recovered.out;
    EXPECT_TRUE(fs::exists(installed / "versions/r1/Game.exe"));
    EXPECT_EQ(read_text((installed / "userdata/settings.ini").string()), "volume=3");
    EXPECT_NE(read_text((installed / "logs/launcher.log").string())
                  .find("install --reset: removed everything except userdata/"),
              std::string::npos);
  }

  // An empty folder and a missing one are laid out and installed.
  fs::create_directories(dir_.path() / "empty");
  for (const fs::path& root : {dir_.path() / "empty", dir_.path() / "new/Tarvenholt"}) {
    SCOPED_TRACE(root.string());
    const auto run = runner_.run(site_->install_args(root, "c1"));
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(fs::exists(root / "versions/r1/Game.exe"));
  }
}

// A launch check given no time would fail every release it checks and mark
// it bad: it is refused before anything starts.
TEST_F(UpdateCommand, ALaunchCheckWithNoTimeIsRefusedBeforeAnythingStarts) {
  expect_ok(runner_.run(site_->install_args(root_, "c1")));
  const auto before = tree_bytes(root_);
  const std::string refusal =
      "--seconds 0 gives the launch check no time; give --seconds of at least 1";
  const std::vector<std::string> no_time = {"--launch-check", "--seconds", "0"};
  for (const std::string command : {"play", "update"}) {
    SCOPED_TRACE(command);
    const auto run = runner_.run(with({"--worker", command, "--root", root_.string()}, no_time));
    expect_refused(run, 2, "usage", refusal);
    EXPECT_EQ(tree_bytes(root_), before);
  }
  const fs::path fresh = dir_.path() / "fresh";
  expect_refused(runner_.run(with(site_->install_args(fresh, "c1"), no_time)), 2, "usage", refusal);
  EXPECT_FALSE(fs::exists(fresh));
}

// The names under a root folder, without the channel's own cache.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("_channel.json")) names.insert(name);
  }
  return names;
}

// Without any launch check no release ever becomes good; each update still
// collects what the state no longer lists.
TEST_F(UpdateCommand, EveryUpdateCollectsWhatTheStateNoLongerLists) {
  site_->pub().channel("unchecked", 1, "r1");
  expect_ok(runner_.run(site_->install_args(root_, "unchecked")));
  for (const auto& [seq, id] :
       std::vector<std::pair<int, std::string>>{{2, "r2"}, {3, "r3"}, {4, "r4"}}) {
    SCOPED_TRACE(id);
    site_->pub().channel("unchecked", seq, id);
    const auto result = expect_ok(runner_.run(update_args()));
    EXPECT_EQ(result["outcome"], "activated");
    const auto state = nlohmann::json::parse(state_text(root_));
    EXPECT_EQ(state["active"], id);
    std::set<std::string> listed;
    for (const auto& [listed_id, entry] : state["versions"].items()) listed.insert(listed_id);
    if (state["fallback"].is_string()) listed.insert(state["fallback"].get<std::string>());
    EXPECT_EQ(names_in(root_ / "versions"), listed);
    EXPECT_EQ(names_in(root_ / "meta"), listed);
    EXPECT_EQ(names_in(root_ / "downloads"), std::set<std::string>{});
    EXPECT_TRUE(result["gc"]["removed"].is_array()) << result.dump();
  }
  EXPECT_EQ(names_in(root_ / "versions"), std::set<std::string>{"r4"});
}

// A low-disk refusal comes before anything is removed: the fallback's
// damaged folder, which a rebuild would replace, is still there.
TEST_F(UpdateCommand, ALowDiskRefusalLeavesTheRootAsItWas) {
  site_->pub().channel("low", 1, "r1");
  expect_ok(runner_.run(with(site_->install_args(root_, "low"), {"--launch-check"})));
  site_->pub().channel("low", 2, "r2");
  expect_ok(runner_.run(with(update_args(), {"--launch-check"})));
  ASSERT_EQ(nlohmann::json::parse(state_text(root_))["fallback"], "r1");

  // The fallback fails its full check, so taking r1 again means rebuilding it.
  const fs::path damaged = root_ / "versions/r1/data/b.bin";
  fs::remove(damaged);  // r2 does not share this content
  zav_testkit::write_text(damaged.string(), pattern(32 * 1024, 99));
  site_->pub().channel("low", 3, "r1");
  const std::string state = state_text(root_);
  const auto refused = runner_.run(update_args(), "disk-full");
  expect_refused(refused, 6, "low-disk", "low disk");
  EXPECT_EQ(state_text(root_), state);
  EXPECT_TRUE(read_text(damaged.string()) == pattern(32 * 1024, 99));  // still the damaged copy
  EXPECT_TRUE(fs::exists(root_ / "versions/r1/Game.exe"));
  EXPECT_TRUE(fs::exists(root_ / "versions/r2/Game.exe"));
}

TEST_F(UpdateCommand, ASecondInstallWithOtherFlagsNamesThemInOrder) {
  expect_ok(runner_.run(site_->install_args(root_, "c1")));
  const std::string state = state_text(root_);
  const auto same = expect_ok(runner_.run(site_->install_args(root_, "c1")));
  EXPECT_EQ(same["outcome"], "up-to-date");

  const auto refused =
      runner_.run(with(site_->install_args(root_, "other"),
                       {"--client-args", "10.0.0.1 2", "--registry-key", "Software\\Other"}));
  expect_refused(refused, 2, "usage",
                 "already installed with a different --channel, --client-args, --registry-key; "
                 "use install --reset to change it");
  EXPECT_EQ(state_text(root_), state);
}

// The player's files in a logs/ or trust/ folder: a folder holding them is
// no new root (refused, no --reset offered), an installation holding them is
// reset only once they are moved out, and the uninstaller keeps them. A
// folder holding only what a killed install or a first start leaves (a
// killed start's write probe among it) is called not installed and taken by
// a plain install; a real root that lost
// state.json is still recovered by --reset. Each shape is laid out afresh
// for each command, and a folder the command must keep is compared byte for
// byte and name for name.
TEST_F(UpdateCommand, PlayersFilesInLogsAndTrustAreNeverTakenOrRemoved) {
  // A player's own minisign key pair, made as the player would.
  TempDir keys("zav-player-key");
  ASSERT_EQ(zav_testkit::run_command(
                {"minisign", "-G", "-W", "-p", (keys.path() / "minisign.pub").string(), "-s",
                 (keys.path() / "minisign.key").string()},
                (keys.path() / "log").string()),
            0);
  const std::string player_pub = read_text((keys.path() / "minisign.pub").string());
  const std::string player_key = read_text((keys.path() / "minisign.key").string());
  const fs::path local = dir_.path() / "local";
  const fs::path saved_root_file = local / "Brindlemoor" / "launcher-ui.json";
  fs::create_directories(saved_root_file.parent_path());

  enum class Base { kNothing, kInstalled, kInstalledLostState, kInstalledLostStateAndLogs };
  // Exit 0 with "outcome" for a command that succeeds; else its message.
  struct Expect {
    int exit_code;
    std::string text;
    bool keeps_folder;  // every byte and name as before
  };
  struct Shape {
    std::string name;
    Base base;
    Files files;
    std::function<Expect(const fs::path&)> status, update, install, reset;
    // What --uninstall-game prints and the entries it leaves (all, when none).
    std::function<std::string(const fs::path&)> uninstall_says;
    std::optional<std::set<std::string>> uninstall_leaves;
  };
  const auto other_files = [](const fs::path& root) {
    return Expect{
        2, root.string() + " holds other files and no installation; choose an empty or new folder",
        true};
  };
  const auto not_installed_status = [](const fs::path&) {
    return Expect{0, "not-installed", true};
  };
  const auto not_installed = [](const fs::path& root) {
    return Expect{2, root.string() + " is not installed; run install", true};
  };
  const auto installs = [](const fs::path&) { return Expect{0, "activated", false}; };
  const auto silent = [](const fs::path&) { return std::string(); };
  const auto beside = [](const std::string& named) {
    return [named](const fs::path& root) {
      return Expect{2,
                    root.string() + " holds " + named +
                        ", which the launcher did not make; move them out of " + root.string() +
                        " or choose an empty or new folder",
                    true};
    };
  };
  const auto lost_state = [](const fs::path& root) {
    return Expect{
        3, root.string() + " is not empty and has no state.json; only install --reset recovers it",
        true};
  };
  const auto missing_state = [](const fs::path& root) {
    return Expect{3,
                  (root / "state.json").string() +
                      " is missing in a non-empty root; only install --reset recovers it",
                  true};
  };
  const auto resets = [](const fs::path&) { return Expect{0, "activated", false}; };

  const std::vector<Shape> shapes = {
      {"a player's key pair in trust/",
       Base::kNothing,
       {{"trust/minisign.pub", player_pub}, {"trust/minisign.key", player_key}},
       not_installed_status,
       other_files,
       other_files,
       other_files,
       silent,
       std::nullopt},
      {"a player's public key alone in trust/",
       Base::kNothing,
       {{"trust/minisign.pub", player_pub}},
       not_installed_status,
       not_installed,
       other_files,
       other_files,
       silent,
       std::nullopt},
      {"a keyring in trust/",
       Base::kNothing,
       {{"trust/keyring.gpg", "\x99\x01\x0dkeyring"}},
       not_installed_status,
       other_files,
       other_files,
       other_files,
       silent,
       std::nullopt},
      {"a player's log in logs/",
       Base::kNothing,
       {{"logs/server.log", "server started\n"}},
       not_installed_status,
       other_files,
       other_files,
       other_files,
       silent,
       std::nullopt},
      {"what a killed install or a first start leaves",
       Base::kNothing,
       {{"meta/", ""},
        {"staging/", ""},
        {"versions/", ""},
        {"downloads/", ""},
        {"launcher.lock", ""},
        {"userdata/", ""},
        {"logs/launcher.log", "1765000000 launcher started\n"},
        {"logs/.write-check-4242", ""}},
       not_installed_status,
       not_installed,
       installs,
       installs,
       silent,
       std::nullopt},
      {"an installation with the player's log and key beside the launcher's",
       Base::kInstalled,
       {{"logs/server.log", "server started\n"},
        {"logs/.write-check-4242", ""},
        {"trust/minisign.key", player_key}},
       [](const fs::path&) {
         return Expect{0, "ok", true};
       },
       [](const fs::path&) {
         return Expect{0, "up-to-date", false};
       },
       [](const fs::path&) {
         return Expect{0, "up-to-date", false};
       },
       beside("logs/server.log, trust/minisign.key"),
       [](const fs::path& root) {
         return "Other files in " + root.string() +
                " were kept: logs/server.log, trust/minisign.key.\n";
       },
       std::set<std::string>{"logs", "logs/server.log", "trust", "trust/minisign.key"}},
      {"a real root that lost state.json",
       Base::kInstalledLostState,
       {},
       missing_state,
       missing_state,
       lost_state,
       resets,
       silent,
       std::nullopt},
      {"a real root that lost state.json and its logs",
       Base::kInstalledLostStateAndLogs,
       {},
       not_installed_status,
       other_files,
       lost_state,
       resets,
       silent,
       std::nullopt},
  };

  int made = 0;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    for (const std::string command : {"status", "update", "install", "reset", "uninstall"}) {
      SCOPED_TRACE(command);
      const fs::path root = dir_.path() / ("shape" + std::to_string(made++));
      if (shape.base != Base::kNothing) {
        ASSERT_EQ(runner_.run(site_->install_args(root, "c1")).exit_code, 0);
        fs::remove(root / "launcher.lock");
      }
      if (shape.base == Base::kInstalledLostState ||
          shape.base == Base::kInstalledLostStateAndLogs) {
        fs::remove(root / "state.json");
        zav_testkit::write_text((root / "userdata/settings.ini").string(), "volume=3");
      }
      if (shape.base == Base::kInstalledLostStateAndLogs) fs::remove_all(root / "logs");
      lay_out(root, shape.files, dir_.path());
      const auto before = tree_bytes(root);

      if (command == "uninstall") {
        zav_testkit::write_text(saved_root_file.string(), "{\"root\":\"" + root.string() + "\"}");
        const auto run =
            runner_.run({"--uninstall-game"}, std::nullopt, {{"LOCALAPPDATA", local.string()}});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(run.out, shape.uninstall_says(root));
        if (!shape.uninstall_leaves) {
          EXPECT_EQ(tree_bytes(root), before);
          continue;
        }
        std::set<std::string> left;
        for (const auto& [name, bytes] : tree_bytes(root)) {
          left.insert(name);
          EXPECT_EQ(bytes, before.at(name)) << name;
        }
        EXPECT_EQ(left, *shape.uninstall_leaves);
        continue;
      }
      std::vector<std::string> args;
      Expect expect;
      if (command == "status" || command == "update") {
        args = {"--worker", command, "--root", root.string()};
        expect = (command == "status" ? shape.status : shape.update)(root);
      } else {
        args = site_->install_args(root, "c1");
        if (command == "reset") args.push_back("--reset");
        expect = (command == "reset" ? shape.reset : shape.install)(root);
      }
      const auto run = runner_.run(args);
      const nlohmann::json result = run.result_json();
      ASSERT_TRUE(result.is_object()) << run.out << run.err;
      EXPECT_EQ(run.exit_code, expect.exit_code) << run.out;
      EXPECT_EQ(result.value(expect.exit_code == 0 ? "outcome" : "message", ""), expect.text)
          << run.out;
      if (expect.keeps_folder) {
        EXPECT_EQ(tree_bytes(root), before);
      }
      if (expect.exit_code == 0 && (command == "install" || command == "reset")) {
        EXPECT_TRUE(fs::exists(root / "versions/r1/Game.exe"));
        const auto after = tree_bytes(root);
        for (const auto& [name, bytes] : before) {
          if (name.starts_with("userdata")) {
            EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", bytes) << name;
          }
        }
      }
    }
  }
}

// A first install this launcher cannot carry out in the folder (the
// release's paths too long for the game there) takes back what it laid out: a
// folder it made goes, one it was given keeps what it held, byte for byte and
// name for name, with its own time and those of its logs/ and trust/ and their files: no new
// launcher.log, no install line in the player's own, a key file holding the
// very key install was given left unwritten.
TEST_F(UpdateCommand, AFirstInstallRefusedAsUnsupportedLeavesTheFolderAsItFoundIt) {
  const std::string base = dir_.path().string() + "/";
  const auto long_root = [&](char fill) {
    return fs::path(base + std::string(150 - base.size(), fill));
  };
  const std::string key = read_text(site_->key_file().string());
  const std::vector<std::pair<fs::path, Files>> folders = {
      {long_root('m'), {}},
      {long_root('e'), {{"./", ""}}},
      {long_root('l'),
       {{"versions/", ""}, {"userdata/settings.ini", "volume=3"}, {"logs/launcher.log", ""}}},
      {long_root('o'), {{"logs/", ""}, {"trust/", ""}, {"userdata/", ""}}},
      {long_root('p'), {{"logs/launcher.log", "my own notes\n"}}},
      {long_root('k'), {{"trust/minisign.pub", key}, {"logs/phases-r0.log", "trace\n"}}},
  };
  // The modification time of the folder itself, of logs/ and trust/ and of
  // every file in them.
  const auto times = [](const fs::path& root) {
    std::map<std::string, fs::file_time_type> found;
    if (fs::is_directory(root)) found["."] = fs::last_write_time(root);
    for (const char* folder : {"logs", "trust"}) {
      if (!fs::is_directory(root / folder)) continue;
      found[folder] = fs::last_write_time(root / folder);
      for (const auto& entry : fs::directory_iterator(root / folder)) {
        found[std::string(folder) + "/" + entry.path().filename().string()] =
            entry.last_write_time();
      }
    }
    return found;
  };
  for (const auto& [root, files] : folders) {
    SCOPED_TRACE(root.string());
    lay_out(root, files, dir_.path());
    const auto before = tree_bytes(root);
    const auto times_before = times(root);
    const bool existed = fs::exists(root);
    const auto run = runner_.run(site_->install_args(root, "long"));
    expect_refused(run, run.exit_code, "unsupported", "install root is too long for release rlong");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_EQ(fs::exists(root), existed);
    EXPECT_EQ(tree_bytes(root), before);
    EXPECT_EQ(times(root), times_before);
  }
}

}  // namespace
}  // namespace zav_e2e
