#include "zav-launcher/repair/repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/folder_tree.h"
#include "testkit/cpp/in_process_cli.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/worker_run.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/cli/status.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/repair/tests/retained_root.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

using nlohmann::json;
using zav_repair_test::read_only;
using zav_repair_test::replace_file;
using zav_repair_test::RetainedRoot;
using zav_repair_test::stat_of;
using zav_testkit::read_text;
using zav_testkit::write_text;

RepairArgs repair_args(bool full, std::optional<std::string> version = std::nullopt,
                       bool dry_run = false) {
  RepairArgs args;
  args.full = full;
  args.version = std::move(version);
  args.dry_run = dry_run;
  return args;
}

std::expected<json, CoreError> run_repair(const fs::path& root, RepairArgs args) {
  ResultObject result;
  auto done = repair(RootFs::open(root).value(), args, result);
  if (!done) return std::unexpected(done.error());
  return result.members();
}

// The release folder matches its manifest, hashes included.
void expect_intact(const RetainedRoot& fixture, const std::string& id) {
  auto loaded = load_state(zav_testkit::open_root_or_fail(fixture.root()));
  ASSERT_TRUE(loaded);
  auto manifest = load_cached_manifest(zav_testkit::open_root_or_fail(fixture.root()), loaded->key,
                                       id, loaded->state.versions.at(id).manifest_sha256);
  ASSERT_TRUE(manifest);
  auto diff = compare_tree(zav_testkit::open_root_or_fail(fixture.root()), fixture.version(id),
                           manifest->manifest.files, true);
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->empty()) << id << ": " << format_tree_diff(*diff);
}

// r1 is the fallback, r2 the active release; they share two files through
// hard links, as an update leaves them.
const zav_repair_test::Files kR1{{"Game.exe", "MZ one!"},
                                 {"data/shared.pak", "shared pak content"},
                                 {"data/common.bin", "common bytes"}};
const zav_repair_test::Files kR2{{"Game.exe", "MZ two!"},
                                 {"data/shared.pak", "shared pak content"},
                                 {"data/common.bin", "common bytes"},
                                 {"data/own.bin", "only in r2"}};

class RepairEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.retain("r1", 1, kR1, VersionStatus::kGood);
    fixture_.retain("r2", 2, kR2, VersionStatus::kGood, "r1");
    host_.emplace(fixture_.publisher().host());
    fixture_.state().base_url = host_->base_url();
    fixture_.state().ca_cert = host_->ca_file().string();
    fixture_.state().active = "r2";
    fixture_.state().fallback = "r1";
    fixture_.save();
    for (const auto& [path, bytes] : kR1)
      r1_inodes_[path] = stat_of(fixture_.file("r1", path)).st_ino;

    // One file missing, one changed that r1 holds, one changed that only r2
    // has (same sizes: only hashing finds them), one file that does not belong.
    fs::remove(fixture_.file("r2", "data/common.bin"));
    replace_file(fixture_.file("r2", "data/shared.pak"), "shared pak CONTENT");
    replace_file(fixture_.file("r2", "Game.exe"), "MZ TWO!");
    write_text(fixture_.file("r2", "data/readme.txt").string(), "my notes");
  }

  zav_testkit::LauncherRun repair_run(std::vector<std::string> flags) {
    std::vector<std::string> args = {"--worker", "repair", "--root", fixture_.root().string()};
    args.insert(args.end(), flags.begin(), flags.end());
    // The root trusts the test CA as a development root (ca_cert), which the
    // production worker refuses: the core's command line runs in process.
    return zav_testkit::run_cli_in_process(args);
  }

  std::vector<zav_testkit::AccessEntry> object_requests() const {
    std::vector<zav_testkit::AccessEntry> objects;
    for (const auto& entry : host_->access_log()) {
      if (entry.path.starts_with("/objects/")) objects.push_back(entry);
    }
    return objects;
  }

  RetainedRoot fixture_;
  std::optional<zav_testkit::ReleaseHost> host_;
  std::map<std::string, ino_t> r1_inodes_;
};

TEST_F(RepairEndToEndTest, DryRunReportsAndChangesNothing) {
  const std::string state_before = fixture_.state_bytes();
  const auto run = repair_run({"--full", "--dry-run", "--max-kbps", "10"});
  EXPECT_EQ(run.exit_code, 0) << run.out;
  const json result = run.result_json();
  EXPECT_EQ(result["outcome"], "issues");
  EXPECT_EQ(result["mode"], "full");
  EXPECT_EQ(result["max_kbps"], 64);
  EXPECT_EQ(result["issues"], 4);
  EXPECT_EQ(result["missing"], json({"data/common.bin"}));
  EXPECT_EQ(result["changed"], json({"Game.exe", "data/shared.pak"}));
  EXPECT_EQ(result["extra"], json({"data/readme.txt"}));
  EXPECT_NE(run.out.find("zav-launcher: phase=repair-scan release=r2 issues=4 missing=1 changed=2 "
                         "extra=1 reparse=0\n"),
            std::string::npos)
      << run.out;

  EXPECT_EQ(fixture_.state_bytes(), state_before);
  EXPECT_FALSE(fs::exists(fixture_.file("r2", "data/common.bin")));
  EXPECT_EQ(read_text(fixture_.file("r2", "Game.exe").string()), "MZ TWO!");
  EXPECT_TRUE(fs::exists(fixture_.file("r2", "data/readme.txt")));
  EXPECT_FALSE(fs::exists(fixture_.root() / "userdata"));
  EXPECT_TRUE(object_requests().empty());
}

// Every entry below `top`: its kind and mode, owner, and content or link target.
std::map<std::string, std::string> dry_run_tree(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    std::string node = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " ";
    if (S_ISREG(info.st_mode)) node += read_text(entry.path().string());
    if (S_ISLNK(info.st_mode)) node += fs::read_symlink(entry.path()).string();
    out[fs::relative(entry.path(), top).string()] = node;
  }
  return out;
}

// A dry run changes no name and no byte in the root: the leftovers a later
// command sweeps, a start's probes and a missing release folder all stay as
// they are, no lock file is left where there was none, and a manifest read
// from the host again is not cached.
TEST_F(RepairEndToEndTest, ADryRunLeavesEveryNameAndByteOfTheRoot) {
  const fs::path root = fixture_.root();
  for (const char* folder : {"meta/.tmp-r9", "logs", "userdata"}) {
    fs::create_directories(root / folder);
  }
  write_text((root / "state.json.tmp").string(), "{\"format\":2");
  write_text((root / "meta/.tmp-r9/manifest.json").string(), "{}");
  write_text((root / "meta/_channel.json.tmp").string(), "{}");
  write_text((root / "logs/.write-check-4242").string(), "");
  write_text((root / "userdata/.write-check-17").string(), "");
  fs::remove(root / "launcher.lock");
  fs::remove_all(root / "downloads");
  // r1 has neither its folder nor its cached manifest: the dry run reads the
  // manifest from the host and keeps no copy.
  fs::remove_all(fixture_.version("r1"));
  fs::remove_all(root / "meta" / "r1");
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"--full", "--dry-run"},
        std::vector<std::string>{"--dry-run", "--version", "r1"}}) {
    SCOPED_TRACE(flags.back());
    const auto before = dry_run_tree(root);
    const auto run = repair_run(flags);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_EQ(run.result_json()["outcome"], "issues");
    EXPECT_EQ(dry_run_tree(root), before);
  }
  const json missing = repair_run({"--dry-run", "--version", "r1"}).result_json()["missing"];
  EXPECT_EQ(missing, json({"Game.exe", "data/common.bin", "data/shared.pak"}));
}

TEST_F(RepairEndToEndTest, FullRepairCopiesFromTheFallbackAndDownloadsTheRest) {
  const std::string state_before = fixture_.state_bytes();
  const auto run = repair_run({"--full"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const json result = run.result_json();
  EXPECT_EQ(result["outcome"], "repaired");
  EXPECT_EQ(result["status"], "good");
  EXPECT_EQ(result["release"], "r2");
  EXPECT_EQ(result["issues"], 4);

  // Exactly one object fetched: the file no other release holds.
  host_->wait_for_log(1);
  ASSERT_EQ(object_requests().size(), 1u);
  const std::string game_sha = zav_release::sha256_hex("MZ two!");
  EXPECT_EQ(object_requests()[0].path, "/objects/sha256/" + game_sha.substr(0, 2) + "/" + game_sha);

  for (const auto& [path, bytes] : kR2) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_text(fixture_.file("r2", path).string()), bytes);
    EXPECT_TRUE(read_only(fixture_.file("r2", path)));
  }
  EXPECT_NE(stat_of(fixture_.file("r2", "Game.exe")).st_mode & 0111, 0u) << "entry stays startable";
  expect_intact(fixture_, "r2");

  // The foreign file went to a recovery folder of this run, nothing deleted.
  const std::string recovered = result["recovered_dir"];
  const std::string prefix = (fixture_.root() / "userdata/recovered/r2/").string();
  ASSERT_TRUE(recovered.starts_with(prefix)) << recovered;
  EXPECT_TRUE(std::regex_match(recovered.substr(prefix.size()), std::regex("[0-9]+")));
  EXPECT_EQ(read_text((fs::path(recovered) / "data/readme.txt").string()), "my notes");
  EXPECT_FALSE(fs::exists(fixture_.file("r2", "data/readme.txt")));

  // The status went back to good: the state is the one before the repair.
  EXPECT_EQ(fixture_.state_bytes(), state_before);
  EXPECT_NE(fixture_.log_text().find(" repair r2: missing=1 changed=2 extra=1 reparse=0\n"),
            std::string::npos);

  // r1 shared inodes with the damaged release; none of them was written.
  for (const auto& [path, bytes] : kR1) {
    SCOPED_TRACE(path);
    EXPECT_EQ(stat_of(fixture_.file("r1", path)).st_ino, r1_inodes_[path]);
    EXPECT_EQ(read_text(fixture_.file("r1", path).string()), bytes);
    EXPECT_TRUE(read_only(fixture_.file("r1", path)));
  }
  expect_intact(fixture_, "r1");

  // A second run finds nothing to do.
  const auto again = repair_run({});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(again.result_json()["outcome"], "clean");
  EXPECT_EQ(again.result_json()["mode"], "quick");
}

TEST_F(RepairEndToEndTest, CopySourceThatNoLongerMatchesIsDownloadedInstead) {
  // r1's copy of the shared file is damaged too (a new inode, same size).
  replace_file(fixture_.file("r1", "data/shared.pak"), "shared pak cOntent");
  auto result = run_repair(fixture_.root(), repair_args(true));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["outcome"], "repaired");
  host_->wait_for_log(2);
  EXPECT_EQ(object_requests().size(), 2u);
  expect_intact(fixture_, "r2");
}

// The cached manifest of the release to repair is a copy: lost or unreadable,
// it is fetched again and must be the one the state recorded.
TEST_F(RepairEndToEndTest, ALostCachedManifestIsFetchedAgainAndMustBeTheRecordedOne) {
  const fs::path meta = fixture_.root() / "meta";
  const std::string manifest = read_text((meta / "r2/manifest.json").string());
  for (const std::string lost : {"r2", "r2/manifest.json", "r2/manifest.json.minisig"}) {
    SCOPED_TRACE(lost);
    fs::remove_all(meta / lost);
    auto result = run_repair(fixture_.root(), repair_args(true));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(read_text((meta / "r2/manifest.json").string()), manifest);
    expect_intact(fixture_, "r2");
  }

  // A host that now serves another document for the release is not believed.
  fs::remove_all(meta / "r2");
  State state = fixture_.loaded_state();
  state.versions["r2"].manifest_sha256 = std::string(64, 'a');
  ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(fixture_.root()), state, std::nullopt));
  auto refused = run_repair(fixture_.root(), repair_args(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error(ErrorClass::kVerification,
                       "the release host's manifest of r2 does not have the SHA-256 recorded in "
                       "state"));
  EXPECT_FALSE(fs::exists(meta / "r2"));
}

// Repairs with no network: every restored file comes from the fallback.
class RepairLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.retain("r1", 1, kR1, VersionStatus::kGood);
    fixture_.retain("r2", 2, kR2, VersionStatus::kGood, "r1");
    fixture_.state().active = "r2";
    fixture_.state().fallback = "r1";
    fixture_.save();
  }
  RetainedRoot fixture_;
};

TEST_F(RepairLocalTest, Refusals) {
  struct Row {
    const char* name;
    std::optional<std::string> version;
    bool no_active;
    std::optional<VersionStatus> r2_status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no active release", std::nullopt, true, std::nullopt, "no active version to repair"},
      {"unknown release", "r9", false, std::nullopt, "r9 is not a retained version"},
      {"a path as release", "../r1", false, std::nullopt, "../r1 is not a retained version"},
      {"staging release", "r2", false, VersionStatus::kStaging, "r2 is not sealed yet; run update"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    State state = fixture_.state();
    if (row.no_active) state.active.reset();
    if (row.r2_status) {
      state.active = "r1";
      state.fallback.reset();
      state.versions["r2"].status = *row.r2_status;
    }
    ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(fixture_.root()), state, std::nullopt));
    const std::string before = fixture_.state_bytes();
    auto result = run_repair(fixture_.root(), repair_args(false, row.version));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core_error(ErrorClass::kUsage, row.message));
    EXPECT_EQ(fixture_.state_bytes(), before);
  }
}

TEST_F(RepairLocalTest, IntactReleaseIsClean) {
  const std::string before = fixture_.state_bytes();
  for (bool dry_run : {true, false}) {
    auto result = run_repair(fixture_.root(), repair_args(true, std::nullopt, dry_run));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["outcome"], "clean");
    EXPECT_EQ((*result)["issues"], 0);
    EXPECT_EQ(fixture_.state_bytes(), before);
  }
}

TEST_F(RepairLocalTest, RepairingReleaseIsScannedInFullAndEndsComplete) {
  fixture_.state().versions["r2"].status = VersionStatus::kRepairing;
  fixture_.save();
  // Only hashing finds this one.
  replace_file(fixture_.file("r2", "data/common.bin"), "common BYTES");
  auto result = run_repair(fixture_.root(), RepairArgs{});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["mode"], "full");
  EXPECT_EQ((*result)["outcome"], "repaired");
  EXPECT_EQ((*result)["status"], "complete");
  EXPECT_EQ(fixture_.loaded_state().versions.at("r2").status, VersionStatus::kComplete);

  // Nothing left to do: a repairing release with no issue becomes complete too.
  fixture_.state().versions["r2"].status = VersionStatus::kRepairing;
  fixture_.save();
  result = run_repair(fixture_.root(), RepairArgs{});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["outcome"], "clean");
  EXPECT_EQ(fixture_.loaded_state().versions.at("r2").status, VersionStatus::kComplete);
}

TEST_F(RepairLocalTest, BadReleaseStaysBadAndExtrasNeverOverwriteEarlierRecoveries) {
  fixture_.state().versions["r2"].status = VersionStatus::kBad;
  fixture_.save();
  std::set<std::string> folders;
  for (const char* notes : {"first", "second"}) {
    write_text(fixture_.file("r2", "data/notes.txt").string(), notes);
    auto result = run_repair(fixture_.root(), repair_args(false, "r2"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["status"], "bad");
    const std::string folder = (*result)["recovered_dir"];
    EXPECT_EQ(read_text((fs::path(folder) / "data/notes.txt").string()), notes);
    folders.insert(folder);
  }
  // Two runs, most likely in the same second: two folders.
  EXPECT_EQ(folders.size(), 2u);
}

// Names that are not UTF-8 read as the same text; each keeps its own name and
// content in the recovery folder.
TEST_F(RepairLocalTest, ExtrasWithNamesThatAreNotUtf8KeepTheirNames) {
  const fs::path data = fixture_.file("r2", "data/notes.txt").parent_path();
  write_text((data / "\xff.sav").string(), "one");
  write_text((data / "\xfe.sav").string(), "two");
  auto result = run_repair(fixture_.root(), repair_args(false, "r2"));
  ASSERT_TRUE(result) << result.error().message;
  const fs::path folder = std::string((*result)["recovered_dir"]);
  EXPECT_EQ(read_text((folder / "data" / "\xff.sav").string()), "one");
  EXPECT_EQ(read_text((folder / "data" / "\xfe.sav").string()), "two");
  EXPECT_FALSE(fs::exists(data / "\xff.sav"));
  EXPECT_FALSE(fs::exists(data / "\xfe.sav"));
}

// A file or a link named "recovered" in userdata (or the release's name in
// it) is the game's or the player's: repair leaves it as it is, never goes
// through it, and moves what does not belong to a folder of its own.
TEST_F(RepairLocalTest, ARecoveredEntryOfAnotherKindNeverWedgesTheRepair) {
  enum class Kind { kFile, kLinkToFolder, kDanglingLink, kFileForRelease };
  for (const Kind kind :
       {Kind::kFile, Kind::kLinkToFolder, Kind::kDanglingLink, Kind::kFileForRelease}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const fs::path userdata = fixture_.root() / "userdata";
    fs::remove_all(userdata);
    const fs::path outside =
        fixture_.root().parent_path() / (fixture_.root().filename().string() + "-outside");
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(userdata);
    const fs::path planted =
        kind == Kind::kFileForRelease ? userdata / "recovered" / "r2" : userdata / "recovered";
    switch (kind) {
      case Kind::kFile:
      case Kind::kFileForRelease:
        fs::create_directories(planted.parent_path());
        write_text(planted.string(), "the game's own file");
        break;
      case Kind::kLinkToFolder:
        fs::create_directory_symlink(outside, planted);
        break;
      case Kind::kDanglingLink:
        fs::create_symlink(outside / "gone", planted);
        break;
    }
    write_text(fixture_.file("r2", "data/notes.txt").string(), "my notes");

    auto result = run_repair(fixture_.root(), repair_args(false, "r2"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ((*result)["outcome"], "repaired");
    const fs::path folder = std::string((*result)["recovered_dir"]);
    EXPECT_EQ(read_text((folder / "data/notes.txt").string()), "my notes");
    EXPECT_EQ(fs::canonical(folder).string().rfind(fs::canonical(userdata).string(), 0), 0u)
        << folder;
    EXPECT_TRUE(fs::is_empty(outside)) << "repair went through the link";
    if (kind == Kind::kFile || kind == Kind::kFileForRelease) {
      EXPECT_EQ(read_text(planted.string()), "the game's own file");
    } else {
      EXPECT_TRUE(fs::is_symlink(planted));
    }
    EXPECT_EQ(fixture_.loaded_state().versions.at("r2").status, VersionStatus::kGood);
    fs::remove_all(outside);
  }
}

// A file whose read bit was taken away is not fine to status, and repair
// gives it its sealed mode back (the content was right: nothing is fetched,
// and this root has no reachable host), whether the check hashes or not.
TEST_F(RepairLocalTest, AFileWithoutItsReadBitGetsItsModeBack) {
  for (const bool full : {false, true}) {
    for (const std::string path : {"data/own.bin", "Game.exe"}) {
      SCOPED_TRACE(path + (full ? ", full" : ", quick"));
      const fs::path file = fixture_.file("r2", path);
      const mode_t sealed = stat_of(file).st_mode & 07777;
      ASSERT_EQ(::chmod(file.c_str(), 0), 0);

      ResultObject status_result;
      ASSERT_TRUE(status(fixture_.root(), status_result));
      const json quick = status_result.members()["quick_check"];
      EXPECT_EQ(quick["ok"], false) << quick;
      EXPECT_EQ(quick["changed"], 1) << quick;

      auto result = run_repair(fixture_.root(), repair_args(full, "r2"));
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ((*result)["outcome"], "repaired");
      EXPECT_EQ((*result)["changed"], json({path}));
      EXPECT_EQ(stat_of(file).st_mode & 07777, sealed);
      EXPECT_EQ(fixture_.loaded_state().versions.at("r2").status, VersionStatus::kGood);
      expect_intact(fixture_, "r2");
    }
  }
}

// A player's entry at the temporary name of a file repair restores (a copy
// from the fallback) stays and is named with what to do; once it is moved,
// the repair goes on.
TEST_F(RepairLocalTest, APlayersEntryAtARestoredFilesTemporaryNameStays) {
  const fs::path outside =
      fixture_.root().parent_path() / (fixture_.root().filename().string() + "-notes.txt");
  write_text(outside.string(), "the player's notes");
  struct Shape {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string why;
  };
  const Shape shapes[] = {
      {"a folder with a folder",
       [](const fs::path& at) {
         fs::create_directories(at / "saves");
         write_text((at / "saves" / "slot1.sav").string(), "the player's save");
       },
       " is a folder with files in it, not the launcher's temporary copy; move them out and "
       "remove the folder"},
      {"a folder with a file",
       [](const fs::path& at) {
         fs::create_directories(at);
         write_text((at / "notes.txt").string(), "the player's notes");
       },
       " is a folder with files in it, not the launcher's temporary copy; move them out and "
       "remove the folder"},
      {"a second name of a writable file",
       [&](const fs::path& at) { fs::create_hard_link(outside, at); },
       " has another name (a hard link), so it is not the launcher's temporary copy; remove it"},
  };
  for (const bool missing : {false, true}) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(shape.name + (missing ? ", the file missing" : ", the file changed"));
      const fs::path file = fixture_.file("r2", "data/common.bin");
      const fs::path at = temp_sibling(file);
      if (missing) {
        fs::remove(file);
      } else {
        replace_file(file, "changed bytes");
      }
      shape.plant(at);
      const auto what_stands = [&] {
        return fs::is_directory(fs::symlink_status(at)) ? zav_testkit::folder_tree(at)
                                                        : std::map<std::string, std::string>{};
      };
      const auto before = what_stands();
      auto refused = run_repair(fixture_.root(), repair_args(false, "r2"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, at.string() + shape.why);
      ASSERT_TRUE(fs::exists(fs::symlink_status(at)));
      EXPECT_EQ(what_stands(), before);
      EXPECT_EQ(read_text(outside.string()), "the player's notes");

      const fs::path moved = fixture_.root().parent_path() / "moved";
      fs::rename(at, moved);
      auto result = run_repair(fixture_.root(), repair_args(false, "r2"));
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ((*result)["outcome"], "repaired");
      expect_intact(fixture_, "r2");
      fs::remove_all(moved);
    }
  }
}

// ---- a file held by the running game --------------------------------------

// Child side: repairs the root named in ZAV_TEST_ROOT with no rename retries
// and reports "class=... message=..." on standard output.
ZAV_CHILD_ROLE(RepairInUseChild, Run) {
  ResultObject result;
  RepairTuning tuning;
  tuning.rename_budget = std::chrono::milliseconds(0);
  auto done =
      repair_with(RootFs::open(std::getenv("ZAV_TEST_ROOT")).value(), RepairArgs{}, result, tuning);
  std::printf("class=%s\nmessage=%s\n",
              done ? "none" : std::string(error_class_name(done.error().error_class)).c_str(),
              done ? "" : done.error().message.c_str());
  std::fflush(stdout);
}

std::string child_output(const fs::path& root, const std::string& busy_suffix) {
  zav_testkit::SelfExec child("RepairInUseChild.Run", "repair",
                              zav_testkit::preload_environment(
                                  "libfs_faults.so", {{"ZAV_TEST_ROOT", root.string()},
                                                      {"ZAV_PRELOAD_RENAME_EBUSY", busy_suffix}}));
  const int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.err();
  return child.out();
}

TEST_F(RepairLocalTest, FileInUseBeforeAnyChangeRestoresTheStatus) {
  fs::remove(fixture_.file("r2", "data/common.bin"));
  fs::remove(fixture_.file("r2", "data/shared.pak"));
  const std::string before = fixture_.state_bytes();

  const std::string out = child_output(fixture_.root(), "/versions/r2/data/common.bin");
  const std::string busy = std::strerror(EBUSY) + std::string(" (os error 16)");
  EXPECT_NE(out.find("class=locked\nmessage=data/common.bin is in use (" + busy +
                     "); close the game and run repair again\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(error_class_exit_code(ErrorClass::kLocked), 5);
  EXPECT_EQ(fixture_.state_bytes(), before);
  EXPECT_FALSE(fs::exists(temp_sibling(fixture_.file("r2", "data/common.bin"))));
}

TEST_F(RepairLocalTest, FileInUseAfterTheFirstChangeLeavesTheReleaseRepairing) {
  fs::remove(fixture_.file("r2", "data/common.bin"));
  fs::remove(fixture_.file("r2", "data/shared.pak"));

  const std::string out = child_output(fixture_.root(), "/versions/r2/data/shared.pak");
  const std::string busy = std::strerror(EBUSY) + std::string(" (os error 16)");
  EXPECT_NE(out.find("class=other\nmessage=" + fixture_.file("r2", "data/shared.pak").string() +
                     ": " + busy + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(error_class_exit_code(ErrorClass::kOther), 1);
  EXPECT_EQ(fixture_.loaded_state().versions.at("r2").status, VersionStatus::kRepairing);
  EXPECT_EQ(read_text(fixture_.file("r2", "data/common.bin").string()), "common bytes");

  // The game has let go: the next repair scans in full and finishes.
  auto result = run_repair(fixture_.root(), RepairArgs{});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["mode"], "full");
  EXPECT_EQ((*result)["status"], "complete");
  expect_intact(fixture_, "r2");
}

// ---- a repair stopped between two steps -----------------------------------

// Child side: a full repair of the root named in ZAV_TEST_ROOT, killed by the
// preloaded library right after it removes the file that ZAV_PRELOAD_KILL_AFTER_UNLINK
// names (before the verified replacement is renamed onto it).
ZAV_CHILD_ROLE(RepairKilledChild, Run) {
  ResultObject result;
  (void)repair_with(RootFs::open(std::getenv("ZAV_TEST_ROOT")).value(), repair_args(true), result,
                    RepairTuning{});
}

TEST_F(RepairEndToEndTest, AVerifiedReplacementLeftByAKilledRepairIsUsed) {
  // Only r2 has this file: its replacement is downloaded.
  replace_file(fixture_.file("r2", "data/own.bin"), "ONLY IN R2");
  const std::string own = zav_release::sha256_hex(kR2.at("data/own.bin"));

  zav_testkit::SelfExec child(
      "RepairKilledChild.Run", "repair",
      zav_testkit::preload_environment(
          "libkill_after.so", {{"ZAV_TEST_ROOT", fixture_.root().string()},
                               {"ZAV_PRELOAD_KILL_AFTER_UNLINK", "/versions/r2/data/own.bin"}}));
  const int status = child.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << child.err();
  const fs::path temporary = temp_sibling(fixture_.file("r2", "data/own.bin"));
  ASSERT_FALSE(fs::exists(fixture_.file("r2", "data/own.bin")));
  ASSERT_EQ(read_text(temporary.string()), kR2.at("data/own.bin"));
  ASSERT_EQ(fixture_.loaded_state().versions.at("r2").status, VersionStatus::kRepairing);

  host_->clear_access_log();
  auto result = run_repair(fixture_.root(), RepairArgs{});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["outcome"], "repaired");
  EXPECT_EQ((*result)["missing"], json({"data/own.bin"}));
  EXPECT_FALSE(result->contains("recovered_dir")) << *result;
  for (const auto& entry : object_requests()) {
    EXPECT_EQ(entry.path.find(own), std::string::npos) << "fetched again: " << entry.path;
  }
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(read_only(fixture_.file("r2", "data/own.bin")));
  expect_intact(fixture_, "r2");
}

}  // namespace
}  // namespace zav_launcher
