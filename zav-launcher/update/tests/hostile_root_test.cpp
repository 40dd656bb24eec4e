// The core commands against a root that an attacker with write access to it
// has prepared, or changes while they run: links planted below the first
// level, files planted in staging, a folder swapped for a link mid-run.
// Nothing outside the root may change, and nothing planted may be taken as
// verified.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testkit/cpp/give_tree.h"
#include "testkit/cpp/preload.h"
#include "zav-launcher/update/tests/end_to_end_fixture.h"
#include "zav-release/object_store.h"

namespace zav_e2e {
namespace {

using zav_testkit::read_text;
using zav_testkit::TempDir;

// Every entry under a folder with what an escape would change: content,
// mode bits and link count.
struct Seen {
  std::string content;
  mode_t mode = 0;
  nlink_t links = 0;
  friend bool operator==(const Seen&, const Seen&) = default;
};
using Snapshot = std::map<std::string, Seen>;

Snapshot snapshot(const fs::path& folder) {
  Snapshot out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    Seen seen{{}, info.st_mode, info.st_nlink};
    if (S_ISREG(info.st_mode)) seen.content = read_text(entry.path().string());
    out[fs::relative(entry.path(), folder).string()] = seen;
  }
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class HostileRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    site_->pub().release("r2", 2, release_r2());
    site_->serve();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  // A channel of its own, naming r1 and installed.
  void install_r1() {
    static int channels = 0;
    channel_ = "hostile-" + std::to_string(++channels);
    site_->pub().channel(channel_, 1, "r1");
    const auto run = runner_.run(site_->install_args(root_, channel_));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  }

  // The outside folder a link points to, holding a player's files named like
  // the release's, and one file with r2's content the attacker hopes is used.
  void fill_outside() {
    write_file(outside_ / "b.bin", "the player's own b.bin");
    write_file(outside_ / "music.pak", "the player's own music");
    write_file(outside_ / "a.bin", release_r1().at("data/a.bin"));
    ::chmod((outside_ / "a.bin").c_str(), 0644);
    before_ = snapshot(outside_);
  }

  zav_testkit::LauncherRun run(const std::vector<std::string>& tail,
                               std::optional<std::string> fault = std::nullopt,
                               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> args{"--worker", tail[0], "--root", root_.string()};
    args.insert(args.end(), tail.begin() + 1, tail.end());
    return runner_.run(args, fault, env);
  }

  // A fresh root at r1 whose channel now names r2, its update first cut at
  // `cut` when one is named.
  void fresh_update_to_r2(const std::optional<std::string>& cut) {
    fs::remove_all(dir_.path());
    install_r1();
    site_->pub().channel(channel_, 2, "r2");
    if (!cut) return;
    const auto stopped = run({"update"}, *cut);
    ASSERT_NE(stopped.err.find("fault " + *cut), std::string::npos) << stopped.err;
  }

  static Site* site_;
  TempDir dir_{"zav-hostile"};
  fs::path root_ = dir_.path() / "root";
  fs::path outside_ = dir_.path() / "outside";
  Snapshot before_;
  std::string channel_;
  Runner runner_{*site_};
};

Site* HostileRoot::site_ = nullptr;

// An update interrupted once its staging was recorded, then a link planted in
// the staging folder at the level the plant names, or in place of the
// manifest cache.
TEST_F(HostileRoot, LinksPlantedInAResumedStagingAreNeverFollowed) {
  struct Plant {
    std::string where;  // relative to the root
    bool refused;       // the link is one check_root_links sees
  };
  for (const Plant& plant :
       {Plant{"staging/r2/data", false}, Plant{"staging/r2", true}, Plant{"meta", true}}) {
    SCOPED_TRACE(plant.where);
    fs::remove_all(dir_.path());
    install_r1();
    fill_outside();
    // Named like what the manifest cache writes and clears.
    write_file(outside_ / "_channel.json", "the player's channel notes");
    write_file(outside_ / "r2" / "manifest.json", "the player's r2 notes");
    before_ = snapshot(outside_);
    site_->pub().channel(channel_, 2, "r2");
    const auto planned = run({"update"}, "planned");
    ASSERT_NE(planned.err.find("fault planned"), std::string::npos) << planned.err;

    fs::remove_all(root_ / plant.where);
    fs::create_directories((root_ / plant.where).parent_path());
    fs::create_directory_symlink(outside_, root_ / plant.where);
    const auto resumed = run({"update"});
    EXPECT_EQ(snapshot(outside_), before_) << resumed.out;
    if (plant.refused) {
      // The worker's own check of the root refuses it before the core runs,
      // with the class the core gives a link in the root.
      EXPECT_EQ(resumed.result_json().value("class", ""), "verification") << resumed.out;
      continue;
    }
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    const auto state = nlohmann::json::parse(read_text((root_ / "state.json").string()));
    EXPECT_EQ(state["active"], "r2");
    EXPECT_EQ(read_text((root_ / "versions/r2/data/b.bin").string()),
              release_r2().at("data/b.bin"));
    EXPECT_FALSE(fs::is_symlink(root_ / "versions/r2/data"));
  }
}

// A retained release whose folder was replaced by a link is no reuse source:
// nothing behind the link is hashed into, linked into or sealed as the new
// release.
TEST_F(HostileRoot, ARetainedReleaseHoldingALinkIsNoReuseSource) {
  install_r1();
  fill_outside();
  for (const auto& [path, bytes] : release_r1()) {
    if (path.starts_with("data/")) write_file(outside_ / path.substr(5), bytes);
  }
  before_ = snapshot(outside_);
  fs::remove_all(root_ / "versions/r1/data");
  fs::create_directory_symlink(outside_, root_ / "versions/r1/data");

  site_->pub().channel(channel_, 2, "r2");
  const auto updated = run({"update"});
  EXPECT_EQ(snapshot(outside_), before_) << updated.out;
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  EXPECT_EQ(updated.result_json()["plan"]["reuse_files"], 3) << updated.out;  // duplicates only
  EXPECT_NE(read_text((root_ / "logs/launcher.log").string()).find("reuse from r1 skipped"),
            std::string::npos);
  struct stat placed {};
  ASSERT_EQ(::lstat((root_ / "versions/r2/data/a.bin").c_str(), &placed), 0);
  EXPECT_EQ(placed.st_nlink, 1u);
}

// Repair moves extras into userdata/recovered; a link planted there must not
// take them out of the root, nor stop the repair: it is passed over.
TEST_F(HostileRoot, ALinkedRecoveryFolderIsPassedOverNotFollowed) {
  install_r1();
  fill_outside();
  write_file(root_ / "versions/r1/data/extra.bin", "found in the release");
  fs::create_directories(root_ / "userdata");
  fs::create_directory_symlink(outside_, root_ / "userdata/recovered");

  const auto repaired = run({"repair"});
  EXPECT_EQ(snapshot(outside_), before_) << repaired.out;
  ASSERT_EQ(repaired.exit_code, 0) << repaired.out;
  const fs::path recovered = std::string(repaired.result_json()["recovered_dir"]);
  EXPECT_EQ(recovered.parent_path().parent_path(), root_ / "userdata/recovered-2");
  EXPECT_EQ(read_text((recovered / "data/extra.bin").string()), "found in the release");
  EXPECT_TRUE(fs::is_symlink(root_ / "userdata/recovered"));
}

// Files of the right size planted in an interrupted staging folder are taken
// only once their hash is the manifest's.
TEST_F(HostileRoot, FilesFoundInStagingAreVerifiedByTheirHash) {
  install_r1();
  site_->pub().channel(channel_, 2, "r2");
  ASSERT_NE(run({"update"}, "planned").err.find("fault planned"), std::string::npos);
  for (const auto& [path, bytes] : release_r2()) {
    write_file(root_ / "staging/r2" / path, std::string(bytes.size(), '\0'));
  }

  const auto resumed = run({"update"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  for (const auto& [path, bytes] : release_r2()) {
    EXPECT_EQ(read_text((root_ / "versions/r2" / path).string()), bytes) << path;
  }
  const auto repaired = run({"repair"});
  EXPECT_EQ(repaired.result_json()["outcome"], "clean") << repaired.out;
}

// A verified object that an earlier run had already moved next to its place
// is put in place, not fetched again.
TEST_F(HostileRoot, AVerifiedObjectLeftBesideItsPlaceIsNotFetchedAgain) {
  install_r1();
  site_->pub().channel(channel_, 2, "r2");
  ASSERT_NE(run({"update"}, "planned").err.find("fault planned"), std::string::npos);
  write_file(root_ / "staging/r2/data/music.pak.zav-tmp", release_r2().at("data/music.pak"));

  const std::size_t before = site_->log_size();
  const auto resumed = run({"update"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  const std::string music = zav_release::sha256_hex(release_r2().at("data/music.pak"));
  for (const auto& entry : site_->log_since(before)) {
    EXPECT_EQ(entry.path.find(music), std::string::npos) << entry.path;
  }
  EXPECT_EQ(read_text((root_ / "versions/r2/data/music.pak").string()),
            release_r2().at("data/music.pak"));
}

// A release may name a file like an old temporary copy of another one; an
// interrupted install of it resumes.
TEST_F(HostileRoot, AReleasePathThatLooksLikeATemporaryNameInstalls) {
  channel_ = "tmpnames";
  Files files = release_r1();
  files["data/a.bin.zav-tmp"] = pattern(8 * 1024, 9);
  files["data/z.bin"] = pattern(8 * 1024, 9);  // a duplicate whose source is the file above
  site_->pub().publish(channel_, 1, "rtmp", files);
  const auto cut = runner_.run(site_->install_args(root_, channel_), "download-done");
  ASSERT_NE(cut.err.find("fault download-done"), std::string::npos) << cut.err;

  const auto resumed = run({"update"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(read_text((root_ / "versions/rtmp" / path).string()), bytes) << path;
  }
}

// Names differ by case here and the client must stay startable: a renamed
// entry or one without its execute bits is not intact, and repair restores it.
TEST_F(HostileRoot, ARenamedOrNonExecutableEntryIsNotIntact) {
  install_r1();
  const fs::path entry = root_ / "versions/r1/Game.exe";
  ::chmod(entry.c_str(), 0444);
  const auto status = run({"status"});
  EXPECT_EQ(status.result_json()["quick_check"]["ok"], false) << status.out;
  const auto repaired = run({"repair", "--full"});
  EXPECT_EQ(repaired.result_json()["outcome"], "repaired") << repaired.out;
  EXPECT_EQ(repaired.result_json()["changed"], nlohmann::json::array({"Game.exe"}));
  struct stat info {};
  ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0555u);

  fs::rename(entry, root_ / "versions/r1/game.exe");
  EXPECT_EQ(run({"status"}).result_json()["quick_check"]["ok"], false);
  const auto renamed = run({"repair", "--full"});
  EXPECT_EQ(renamed.result_json()["missing"], nlohmann::json::array({"Game.exe"})) << renamed.out;
  EXPECT_TRUE(fs::exists(entry));
}

// What a write or mode change through a planted name would alter (a link
// count may differ: the root's own names come and go).
std::map<std::string, std::pair<std::string, mode_t>> contents(const fs::path& folder) {
  std::map<std::string, std::pair<std::string, mode_t>> out;
  for (const auto& [name, seen] : snapshot(folder)) out[name] = {seen.content, seen.mode};
  return out;
}

std::string object_of(const std::string& path) {
  return zav_release::sha256_hex(release_r2().at(path));
}

enum class PlantKind { kHardLink, kSymlink, kFifo };

// The launcher's scratch names, each planted with a hard link to a player's
// file outside the root, a link or a pipe: the update heals the name and
// finishes, and the outside file keeps its bytes and its mode.
TEST_F(HostileRoot, PlantsAtScratchNamesHealAndLeaveOutsideFilesAlone) {
  const std::string music = object_of("data/music.pak");
  const std::string b2 = object_of("data/b.bin");
  const std::string shard = "downloads/" + music.substr(0, 1) + "/";
  struct Plant {
    std::string name;
    std::string where;  // relative to the root
    PlantKind kind;
    std::string outside_bytes;       // the player's file the plant leads to
    std::optional<std::string> cut;  // a fault point run first
    // The end of the refusal when the entry may be the player's: it stays
    // until it is moved out, then the update goes on.
    std::string refusal = "";
  };
  const std::string mine = "the player's own file";
  const Plant plants[] = {
      {"part, resumed", shard + music + ".part", PlantKind::kHardLink, mine, {}},
      {"part, complete",
       shard + music + ".part",
       PlantKind::kHardLink,
       release_r2().at("data/music.pak"),
       {}},
      {"unsharded part", "downloads/" + music + ".part", PlantKind::kHardLink, mine, {}},
      {"sidecar", shard + music + ".part.json", PlantKind::kHardLink, mine, {}},
      {"link probe", "downloads/.zav-link-probe", PlantKind::kHardLink, mine, {}},
      {"staged file", "staging/r2/data/b.bin", PlantKind::kHardLink, release_r2().at("data/b.bin"),
       "planned"},
      {"staged temporary", "staging/r2/data/b.bin.zav-tmp", PlantKind::kHardLink,
       release_r2().at("data/b.bin"), "planned"},
      {"writable retained file",
       "versions/r1/data/a.bin",
       PlantKind::kHardLink,
       release_r1().at("data/a.bin"),
       {}},
      {"part as link", shard + music + ".part", PlantKind::kSymlink, mine, {}},
      {"sidecar as link", shard + music + ".part.json", PlantKind::kSymlink, mine, {}},
      {"part as pipe", shard + music + ".part", PlantKind::kFifo, "", {}},
      {"sidecar as pipe", shard + music + ".part.json", PlantKind::kFifo, "", {}},
      {"b.bin part as pipe",
       "downloads/" + b2.substr(0, 1) + "/" + b2 + ".part",
       PlantKind::kFifo,
       "",
       {}},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    ASSERT_NO_FATAL_FAILURE(fresh_update_to_r2(plant.cut));
    const fs::path victim = outside_ / "victim.bin";
    write_file(victim, plant.outside_bytes);
    ::chmod(victim.c_str(), 0644);
    const fs::path at = root_ / plant.where;
    fs::create_directories(at.parent_path());
    if (fs::exists(fs::symlink_status(at))) {
      ::chmod(at.c_str(), 0644);
      fs::remove(at);
    }
    switch (plant.kind) {
      case PlantKind::kHardLink:
        fs::create_hard_link(victim, at);
        break;
      case PlantKind::kSymlink:
        fs::create_symlink(victim, at);
        break;
      case PlantKind::kFifo:
        ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
        break;
    }
    const auto before = contents(outside_);

    const auto updated = run({"update"});
    EXPECT_EQ(contents(outside_), before) << updated.out << updated.err;
    ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
    EXPECT_EQ(updated.result_json()["outcome"], "activated");
    for (const auto& [path, bytes] : release_r2()) {
      EXPECT_EQ(read_text((root_ / "versions/r2" / path).string()), bytes) << path;
    }
  }
}

// An entry of the wrong kind at one of the launcher's scratch names (a folder
// where a file belongs, a file where a folder belongs, a folder its owner may
// not enter) is cleared and the update goes on; nothing is left locked. A
// folder of files at a temporary copy's name may be the player's: it is named
// and stays until moved out.
TEST_F(HostileRoot, ScratchEntriesOfTheWrongKindAreClearedAndTheUpdateGoesOn) {
  const std::string music = object_of("data/music.pak");
  const std::string shard = "downloads/" + music.substr(0, 1);
  enum class Kind { kFolder, kFile, kNoAccess };
  struct Plant {
    std::string name;
    std::string where;  // relative to the root
    Kind kind;
    std::optional<std::string> cut;  // a fault point run first
    // The end of the refusal when the entry may be the player's: it stays
    // until it is moved out, then the update goes on.
    std::string refusal = "";
  };
  const Plant plants[] = {
      {"part as folder", shard + "/" + music + ".part", Kind::kFolder, {}},
      {"sidecar as folder", shard + "/" + music + ".part.json", Kind::kFolder, {}},
      {"staged file as folder", "staging/r2/data/b.bin", Kind::kFolder, "planned"},
      {"staged temporary as folder", "staging/r2/data/b.bin.zav-tmp~", Kind::kFolder, "planned",
       " is a folder with files in it, not the launcher's temporary copy; move them out and "
       "remove the folder"},
      // A staging the state does not list (made by hand, or left by a lost
      // state) is taken stock of as a resumed one.
      {"staged temporary as folder in an unlisted staging",
       "staging/r2/data/b.bin.zav-tmp~",
       Kind::kFolder,
       {},
       " is a folder with files in it, not the launcher's temporary copy; move them out and "
       "remove the folder"},
      {"downloads as file", "downloads", Kind::kFile, {}},
      {"shard as file", shard, Kind::kFile, {}},
      {"staging as file", "staging", Kind::kFile, {}},
      // The cached manifests go with it: the active one is fetched again.
      {"meta as file", "meta", Kind::kFile, {}},
      {"meta as file mid-update", "meta", Kind::kFile, "planned"},
      {"release staging as file", "staging/r2", Kind::kFile, "planned"},
      {"downloads locked", "downloads", Kind::kNoAccess, {}},
      {"shard locked", shard, Kind::kNoAccess, {}},
      {"staging locked", "staging", Kind::kNoAccess, {}},
      {"release staging locked", "staging/r2", Kind::kNoAccess, "planned"},
      {"staged folder locked", "staging/r2/data", Kind::kNoAccess, "planned"},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    ASSERT_NO_FATAL_FAILURE(fresh_update_to_r2(plant.cut));
    const fs::path at = root_ / plant.where;
    switch (plant.kind) {
      case Kind::kFolder:
        fs::remove_all(at);
        write_file(at / "inside" / "left.bin", "left behind");
        break;
      case Kind::kFile:
        fs::remove_all(at);
        write_file(at, "not a folder");
        break;
      case Kind::kNoAccess:
        fs::create_directories(at);
        ASSERT_EQ(::chmod(at.c_str(), 0), 0);
        break;
    }

    if (!plant.refusal.empty()) {
      const auto refused = run({"update"});
      EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
      EXPECT_EQ(refused.result_json().value("message", ""), at.string() + plant.refusal);
      EXPECT_EQ(read_text((at / "inside" / "left.bin").string()), "left behind");
      fs::remove_all(at);
    }
    const auto updated = run({"update"});
    ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
    EXPECT_EQ(updated.result_json()["outcome"], "activated");
    for (const auto& [path, bytes] : release_r2()) {
      EXPECT_EQ(read_text((root_ / "versions/r2" / path).string()), bytes) << path;
    }
    // Run as root, the update cannot trip over a folder it may not enter:
    // what shows the fault is the mode left behind.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      if (S_ISDIR(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 0700, 0700u) << entry.path();
      }
    }
    // A second update finds nothing in its way either.
    const auto again = run({"update"});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  }
}

// A folder its owner may not read or enter inside a stale staging folder, at
// a release folder, below one or beside it. The preloaded library enforces
// folder permissions on the owner as they are for a player without
// privileges (root bypasses them): the walk gives each folder its owner's
// bits back as it meets it, so no update stops there for good.
TEST_F(HostileRoot, AnUnreadableFolderInAStaleStagingIsNoWedge) {
  struct Plant {
    std::string where;  // relative to staging/r2
    bool extra;         // a folder the release does not have: the seal walk discards it
  };
  const Plant plants[] = {{"data", false}, {"data/sub", true}, {"beside", true}};
  const auto owner_access =
      zav_testkit::preload_settings("libfs_faults.so", {{"ZAV_PRELOAD_OWNER_ACCESS", "1"}});
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.where);
    ASSERT_NO_FATAL_FAILURE(fresh_update_to_r2("planned"));
    const fs::path at = root_ / "staging/r2" / plant.where;
    fs::create_directories(at);
    if (plant.extra) write_file(at / "left.bin", "left behind");
    ASSERT_EQ(::chmod(at.c_str(), 0), 0);

    const auto first = run({"update"}, std::nullopt, owner_access);
    EXPECT_EQ(first.out.find("Permission denied"), std::string::npos) << first.out;
    if (plant.extra) {
      // Any extra entry discards the staged release; the next run builds it anew.
      EXPECT_NE(first.result_json().value("message", "").find("failed the seal walk"),
                std::string::npos)
          << first.out;
      EXPECT_FALSE(fs::exists(root_ / "staging/r2"));
    } else {
      EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    }
    const auto again = run({"update"}, std::nullopt, owner_access);
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(nlohmann::json::parse(read_text((root_ / "state.json").string()))["active"], "r2");
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      if (S_ISDIR(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 0700, 0700u) << entry.path();
      }
    }
  }
}

// A link swapped in for staging/r2/data after the seal walk, right before the
// sealed folder moves into versions/: the release is not activated with it,
// and the next update rebuilds it.
TEST_F(HostileRoot, ALinkGainedAfterTheSealIsNeverActivated) {
  ASSERT_NO_FATAL_FAILURE(fresh_update_to_r2(std::nullopt));
  fill_outside();
  const auto swapped = run(
      {"update"}, std::nullopt,
      zav_testkit::preload_settings(
          "libswap_folder.so", {{"ZAV_PRELOAD_SWAP_ON_RENAME", "1"},
                                {"ZAV_PRELOAD_SWAP_WHEN", "/staging/r2"},
                                {"ZAV_PRELOAD_SWAP_FOLDER", (root_ / "staging/r2/data").string()},
                                {"ZAV_PRELOAD_SWAP_TO", outside_.string()}}));
  ASSERT_TRUE(fs::is_symlink(root_ / "versions/r2/data")) << swapped.out << swapped.err;
  EXPECT_EQ(swapped.exit_code, 3) << swapped.out << swapped.err;
  EXPECT_NE(swapped.result_json().value("message", "").find("did not have when sealed"),
            std::string::npos)
      << swapped.out;
  const auto state = [&] {
    return nlohmann::json::parse(read_text((root_ / "state.json").string()));
  };
  EXPECT_EQ(state()["active"], "r1");

  const auto healed = run({"update"});
  ASSERT_EQ(healed.exit_code, 0) << healed.out << healed.err;
  EXPECT_EQ(state()["active"], "r2");
  EXPECT_EQ(fs::symlink_status(root_ / "versions/r2/data").type(), fs::file_type::directory);
  EXPECT_EQ(snapshot(outside_), before_);
}

// Every read of the core commands inside the root goes from the root's own
// handle down, one name at a time: traced, no open, stat or listing names a
// path below the root.
TEST_F(HostileRoot, CommandsReachNothingBelowTheRootByItsPath) {
  const fs::path trace = dir_.path() / "trace.txt";
  const auto traced = zav_testkit::preload_settings(
      "libtrace_paths.so",
      {{"ZAV_PRELOAD_TRACE_UNDER", root_.string()}, {"ZAV_PRELOAD_TRACE_OUT", trace.string()}});
  // A stale staging the update looks at, left by an update cut once planned.
  ASSERT_NO_FATAL_FAILURE(fresh_update_to_r2("planned"));
  // r1 passed its launch check: it becomes the fallback that rollback checks.
  std::string state = read_text((root_ / "state.json").string());
  const std::string complete = R"("status":"complete")";
  const auto r1 = state.find(complete, state.find(R"("r1":{)"));
  ASSERT_NE(r1, std::string::npos) << state;
  state.replace(r1, complete.size(), R"("status":"good")");
  write_file(root_ / "state.json", state);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"update"}, {"status"}, {"repair", "--full"}, {"rollback"}}) {
    const auto ran = run(command, std::nullopt, traced);
    EXPECT_EQ(ran.exit_code, 0) << command[0] << ": " << ran.out << ran.err;
  }
  fs::remove_all(root_);
  const auto installed = runner_.run(site_->install_args(root_, channel_), std::nullopt, traced);
  EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_EQ(fs::exists(trace) ? read_text(trace.string()) : "", "");

  // A first start watched, an explicit check, then a plain start of the
  // release that passed it; an earlier crash text is in userdata/Errors. The
  // client is a program of its own that reaches its files as it likes: only
  // the launcher's lines count.
  fs::remove(trace);
  write_file(root_ / "userdata/Errors/earlier.txt", "an earlier crash");
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"play"}, {"play", "--launch-check"}, {"play"}}) {
    const auto ran = run(command, std::nullopt, traced);
    EXPECT_EQ(ran.exit_code, 0) << command.back() << ": " << ran.out << ran.err;
  }
  std::string launcher_lines;
  std::string client_lines;
  std::istringstream lines(fs::exists(trace) ? read_text(trace.string()) : "");
  for (std::string line; std::getline(lines, line);) {
    (line.starts_with("zav-launcher ") ? launcher_lines : client_lines) += line + "\n";
  }
  EXPECT_EQ(launcher_lines, "");
  // The client's own reaches are traced: the library acted in these runs.
  EXPECT_NE(client_lines, "");
}

// Entries left to another user (one run under sudo leaves them) in the
// launcher's scratch and release folders. The player's launcher, run without
// privileges, names the entry and what to do about it, for update, repair and
// install --reset alike; once the entry is given back, the command goes on.
TEST_F(HostileRoot, EntriesOfAnotherUserAreNamedWithWhatToDo) {
  constexpr unsigned kPlayer = 65534;
  const std::string shard = "downloads/" + object_of("data/music.pak").substr(0, 1);
  struct Case {
    std::string name;
    std::string command;
    std::string foreign;  // relative to the root; given to root, the other user
    std::optional<std::string> cut;
  };
  const Case cases[] = {
      {"a release staging with files", "update", "staging/r2", "planned"},
      {"an empty download shard", "update", shard, {}},
      {"versions itself", "update", "versions", {}},
      {"a retained release to repair", "repair", "versions/r1", {}},
      {"a release staging at a reset", "install --reset", "staging/r2", "planned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_update_to_r2(c.cut));
    const fs::path foreign = root_ / c.foreign;
    fs::create_directories(foreign);
    // A temporary that is not its file's content: the walk removes it.
    if (c.cut) write_file(foreign / "data/b.bin.zav-tmp~", "left by a run under sudo");
    if (c.command == "repair") {
      // One file of the active release is missing.
      ::chmod((foreign / "data/a.bin").c_str(), 0644);
      fs::remove(foreign / "data/a.bin");
    }
    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(dir_.path(), kPlayer));
    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(foreign, 0));

    std::vector<std::string> args = {"--worker", c.command, "--root", root_.string()};
    if (c.command == "install --reset") {
      // The player's copy of the publisher key.
      const fs::path key = dir_.path() / "minisign.pub";
      fs::copy_file(site_->key_file(), key);
      ASSERT_EQ(::chown(key.c_str(), kPlayer, kPlayer), 0);
      args = site_->install_args(root_, channel_);
      *std::find(args.begin(), args.end(), site_->key_file().string()) = key.string();
      args.push_back("--reset");
    }
    const auto refused = runner_.run(args, std::nullopt, {}, kPlayer);
    EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_EQ(refused.result_json().value("message", ""),
              foreign.string() +
                  ": Permission denied (os error 13); it belongs to another user: "
                  "remove it or give it back, then run " +
                  c.command + " again")
        << refused.out << refused.err;

    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(foreign, kPlayer));
    const auto again = runner_.run(args, std::nullopt, {}, kPlayer);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    ASSERT_NO_FATAL_FAILURE(zav_testkit::give_tree(dir_.path(), 0));
  }
}

// A writable release file with a second name cannot be sealed without marking
// that name too: repair gives the release a file of its own instead.
TEST_F(HostileRoot, RepairReplacesAWritableFileWithASecondName) {
  install_r1();
  fill_outside();
  const fs::path a = root_ / "versions/r1/data/a.bin";
  ::chmod(a.c_str(), 0644);
  fs::remove(a);
  fs::create_hard_link(outside_ / "a.bin", a);
  const auto before = contents(outside_);

  const auto repaired = run({"repair"});
  EXPECT_EQ(contents(outside_), before) << repaired.out << repaired.err;
  EXPECT_EQ(repaired.result_json()["outcome"], "repaired") << repaired.out << repaired.err;
  EXPECT_EQ(repaired.result_json()["changed"], nlohmann::json::array({"data/a.bin"}));
  struct stat own {};
  ASSERT_EQ(::lstat(a.c_str(), &own), 0);
  EXPECT_EQ(own.st_nlink, 1u);
  EXPECT_EQ(own.st_mode & 0222, 0u);
  EXPECT_EQ(read_text(a.string()), release_r1().at("data/a.bin"));
}

// The launcher log and the client's trace are appended to: a hard link there
// is replaced by a fresh file, never written through.
TEST_F(HostileRoot, AHardLinkAtTheLauncherLogIsReplaced) {
  install_r1();
  fill_outside();
  const fs::path victim = outside_ / "b.bin";
  fs::remove(root_ / "logs/launcher.log");
  fs::create_hard_link(victim, root_ / "logs/launcher.log");
  ::chmod((root_ / "versions/r1/data/b.bin").c_str(), 0644);
  fs::remove(root_ / "versions/r1/data/b.bin");
  const auto before = contents(outside_);

  const auto repaired = run({"repair"});
  EXPECT_EQ(contents(outside_), before) << repaired.out;
  EXPECT_EQ(repaired.result_json()["outcome"], "repaired") << repaired.out;
  struct stat log {};
  ASSERT_EQ(::lstat((root_ / "logs/launcher.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_nlink, 1u);
  EXPECT_NE(read_text((root_ / "logs/launcher.log").string()).find("repair r1"), std::string::npos);
}

// Flush failures (EIO from the preloaded library) at the flushes that decide
// what the state records next: the command fails with an io error, the state
// is not advanced, and a clean rerun finishes.
class FlushFailure : public HostileRoot {
 protected:
  std::map<std::string, std::string> failing(const std::string& suffix) const {
    return zav_testkit::preload_settings("libfs_faults.so", {{"ZAV_PRELOAD_FSYNC_EIO", suffix}});
  }
  nlohmann::json state() const {
    return nlohmann::json::parse(read_text((root_ / "state.json").string()));
  }
};

TEST_F(FlushFailure, UpdateFlushesAreChecked) {
  struct Case {
    std::string name;
    std::optional<std::string> cut;  // a fault point run first
    std::string failing;             // the path whose flush fails
  };
  const Case cases[] = {
      {"seal, versions folder", {}, "/versions"},
      {"seal, staging folder", {}, "/staging"},
      {"meta cache folder", {}, "/meta"},
      {"retained after the move", "sealed", "/versions"},
      {"retained release's files", "sealed", "/versions/r2/data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    install_r1();
    site_->pub().channel(channel_, 2, "r2");
    if (c.cut) {
      const auto cut = run({"update"}, *c.cut);
      ASSERT_NE(cut.err.find("fault " + *c.cut), std::string::npos) << cut.err;
    }
    const auto failed = run({"update"}, std::nullopt, failing(c.failing));
    EXPECT_NE(failed.exit_code, 0) << failed.out << failed.err;
    EXPECT_NE(failed.result_json().value("message", "").find("Input/output error"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(state()["active"], "r1");
    if (state()["versions"].contains("r2")) {
      EXPECT_EQ(state()["versions"]["r2"]["status"], "staging");
    }

    const auto rerun = run({"update"});
    ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
    EXPECT_EQ(state()["active"], "r2");
  }
}

TEST_F(FlushFailure, RepairFlushesWhatItRestoresAndMarks) {
  struct Case {
    std::string name;
    bool restore;  // a file is missing (restored), else one is writable (marked)
    std::string failing;
  };
  const Case cases[] = {
      {"restored file's folder", true, "/versions/r1/data"},
      {"a writable file marked read-only", false, "/versions/r1/data/b.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    install_r1();
    const fs::path b = root_ / "versions/r1/data/b.bin";
    ::chmod(b.c_str(), 0644);
    if (c.restore) fs::remove(b);

    const auto failed = run({"repair"}, std::nullopt, failing(c.failing));
    EXPECT_NE(failed.exit_code, 0) << failed.out << failed.err;
    EXPECT_NE(failed.result_json().value("message", "").find("Input/output error"),
              std::string::npos)
        << failed.out;
    if (!c.restore) {
      struct stat info {};
      ASSERT_EQ(::lstat(b.c_str(), &info), 0);
      EXPECT_NE(info.st_mode & 0222, 0u) << "marked read-only without its flush";
    } else {
      EXPECT_EQ(state()["versions"]["r1"]["status"], "repairing");
    }

    const auto rerun = run({"repair"});
    EXPECT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
    const auto again = run({"repair"});
    EXPECT_EQ(again.result_json()["outcome"], "clean") << again.out;
    EXPECT_NE(state()["versions"]["r1"]["status"], "repairing");
  }
}

// A local writer swaps one of the root's folders for a link to a folder of
// the player's at the very step the launcher reaches into it (a preloaded
// library swaps on the first open under it, so no timing decides). The
// launcher works from folder handles it opened without following links:
// nothing outside the root is deleted or written, whatever the command makes
// of the swap.
class RootSwapRace : public HostileRoot {};

TEST_F(RootSwapRace, AFolderSwappedForALinkMidRunLeadsNowhereOutside) {
  const std::string music = object_of("data/music.pak");
  const std::string shard = "downloads/" + music.substr(0, 1);
  struct Race {
    std::string name;
    std::string folder;  // the folder swapped, relative to the root ("" the root itself)
    std::string when;    // the swap comes with the first open of a path holding this
    std::string command;
    // Left in the root before the run: a leftover that sends the launcher
    // back into the swapped folder once the swap is done.
    std::map<std::string, std::string> plants = {};
  };
  const Race races[] = {
      // The update has checked the root, finds no cached r2 and fetches it:
      // the cache is then written, its leftovers removed.
      {"meta at the manifest request", "meta", "/meta/r2", "update"},
      // The repair's closing log line.
      {"logs at the log line", "logs", "/logs/launcher.log", "repair"},
      // A part longer than its object is dropped once it is found: in the
      // folder that was opened, not through the link now at its name.
      {"part folder at the part's open",
       shard,
       "/" + shard + "/" + music + ".part",
       "update",
       {{shard + "/" + music + ".part", std::string(kBigObject + 1, 'x')}}},
      // A part an earlier version kept in the download folder itself is taken
      // up from the folder that was opened.
      {"download folder at the part folder's open", "downloads", "/" + shard, "update"},
      // The state goes into the root that was opened, through one handle
      // from the temporary's creation to the folder's flush.
      {"root at the state's temporary", "", "/root/state.json.tmp", "update"},
      // The lock is taken in the root that was opened.
      {"root at the lock's open", "", "/root/launcher.lock", "repair"},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    fs::remove_all(dir_.path());
    install_r1();
    fill_outside();
    // Named like what the launcher writes, removes and appends to in the
    // swapped folder: the manifest cache and its leftovers, the log, a part
    // and its sidecar.
    write_file(outside_ / "r2" / "manifest.json", "the player's r2 notes");
    write_file(outside_ / ".tmp-r2" / "keep.txt", "the player's scratch");
    write_file(outside_ / "_channel.json", "the player's channel notes");
    write_file(outside_ / "launcher.log", "the player's log\n");
    write_file(outside_ / (music + ".part"), "the player's part notes");
    write_file(outside_ / (music + ".part.json"), "the player's sidecar notes");
    if (race.command == "update") site_->pub().channel(channel_, 2, "r2");
    if (race.command == "repair") {
      const fs::path damaged = root_ / "versions/r1/data/b.bin";
      ::chmod(damaged.c_str(), 0644);
      fs::remove(damaged);
    }
    for (const auto& [where, bytes] : race.plants) write_file(root_ / where, bytes);
    const auto before = contents(outside_);
    const fs::path folder = race.folder.empty() ? root_ : root_ / race.folder;
    const fs::path mark = dir_.path() / "swapped";

    const auto swapped = run({race.command}, std::nullopt,
                             zav_testkit::preload_settings(
                                 "libswap_folder.so", {{"ZAV_PRELOAD_SWAP_WHEN", race.when},
                                                       {"ZAV_PRELOAD_SWAP_FOLDER", folder.string()},
                                                       {"ZAV_PRELOAD_SWAP_TO", outside_.string()},
                                                       {"ZAV_PRELOAD_SWAP_MARK", mark.string()}}));

    // The swap happened at its step, not after the run. The launcher may have
    // removed the planted link (never its target) and made the folder again,
    // and the garbage collection clears what was moved aside in downloads.
    ASSERT_TRUE(fs::is_directory(mark)) << swapped.out << swapped.err;
    const auto kind = fs::symlink_status(folder).type();
    EXPECT_TRUE(kind == fs::file_type::symlink || kind == fs::file_type::directory ||
                kind == fs::file_type::not_found);
    EXPECT_EQ(contents(outside_), before) << swapped.out << swapped.err;
  }
}

// versions/r1/data swapped for a link to an outside copy while the full check
// runs, between its walk and its hashing: the bytes hashed are the ones in the
// root, never the outside copy's.
TEST_F(RootSwapRace, TheFullCheckHashesNothingOutsideTheRoot) {
  fs::remove_all(dir_.path());
  install_r1();
  // The outside copy: r1's files, one of them changed at the same size.
  for (const auto& [path, bytes] : release_r1()) {
    if (path.starts_with("data/")) write_file(outside_ / path.substr(5), bytes);
  }
  std::string changed = release_r1().at("data/a.bin");
  changed[0] = static_cast<char>(changed[0] ^ 1);
  write_file(outside_ / "a.bin", changed);
  const auto before = contents(outside_);

  const auto checked = run(
      {"repair", "--full"}, std::nullopt,
      zav_testkit::preload_settings(
          "libswap_folder.so", {{"ZAV_PRELOAD_SWAP_WHEN", "/versions/r1/data/a.bin"},
                                {"ZAV_PRELOAD_SWAP_FOLDER", (root_ / "versions/r1/data").string()},
                                {"ZAV_PRELOAD_SWAP_TO", outside_.string()}}));
  ASSERT_TRUE(fs::is_symlink(root_ / "versions/r1/data")) << checked.out << checked.err;
  // Hashed from the folder that was walked: every byte the release's own.
  // The outside copy's changed byte would have made a.bin a file to restore.
  EXPECT_EQ(checked.result_json()["outcome"], "clean") << checked.out << checked.err;
  EXPECT_EQ(contents(outside_), before) << checked.out;
}

}  // namespace
}  // namespace zav_e2e
