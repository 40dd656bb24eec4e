// A local writer swaps one of the root's folders for a link to a folder of
// the player's at the very step the launcher reaches into it (a preloaded
// library swaps on the first open under it, so no timing decides). The
// launcher works from folder handles it opened without following links:
// nothing outside the root is deleted or written, whatever the command makes
// of the swap.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "zav-launcher/update/tests/end_to_end_fixture.h"
#include "zav-release/object_store.h"

namespace zav_e2e {
namespace {

using zav_testkit::read_text;
using zav_testkit::TempDir;

// Every entry under a folder: its kind, mode bits and, for a file, content.
std::map<std::string, std::string> outside_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    std::string seen = std::to_string(info.st_mode) + ":";
    if (S_ISREG(info.st_mode)) seen += read_text(entry.path().string());
    out[fs::relative(entry.path(), folder).string()] = seen;
  }
  return out;
}

void plant_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class RootSwapRace : public ::testing::Test {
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

  void install_r1() {
    static int channels = 0;
    channel_ = "swap-" + std::to_string(++channels);
    site_->pub().channel(channel_, 1, "r1");
    const auto run = runner_.run(site_->install_args(root_, channel_));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  }

  // The player's folder the link leads to, holding entries named like the
  // ones the launcher writes, removes and appends to in the swapped folder.
  void fill_outside() {
    plant_file(outside_ / "r2" / "manifest.json", "the player's r2 notes");
    plant_file(outside_ / ".tmp-r2" / "keep.txt", "the player's scratch");
    plant_file(outside_ / "_channel.json", "the player's channel notes");
    plant_file(outside_ / "launcher.log", "the player's log\n");
  }

  static Site* site_;
  TempDir dir_{"zav-swap-race"};
  fs::path root_ = dir_.path() / "root";
  fs::path outside_ = dir_.path() / "outside";
  std::string channel_;
  Runner runner_{*site_};
};

Site* RootSwapRace::site_ = nullptr;

TEST_F(RootSwapRace, AFolderSwappedForALinkMidRunLeadsNowhereOutside) {
  const std::string music = zav_release::sha256_hex(release_r2().at("data/music.pak"));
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
    // The names the download writes and removes in the swapped folder, and
    // the state and lock the root's writes would leave there.
    plant_file(outside_ / (music + ".part"), "the player's part notes");
    plant_file(outside_ / (music + ".part.json"), "the player's sidecar notes");
    if (race.command == "update") site_->pub().channel(channel_, 2, "r2");
    if (race.command == "repair") {
      const fs::path damaged = root_ / "versions/r1/data/b.bin";
      ::chmod(damaged.c_str(), 0644);
      fs::remove(damaged);
    }
    for (const auto& [where, bytes] : race.plants) plant_file(root_ / where, bytes);
    const auto before = outside_snapshot(outside_);
    const fs::path folder = race.folder.empty() ? root_ : root_ / race.folder;
    const fs::path mark = dir_.path() / "swapped";

    const auto run =
        runner_.run({"--worker", race.command, "--root", root_.string()}, std::nullopt,
                    {{"LD_PRELOAD", (fs::path(ZAV_BIN_DIR) / "libswap_folder.so").string()},
                     {"ZAV_PRELOAD_SWAP_WHEN", race.when},
                     {"ZAV_PRELOAD_SWAP_FOLDER", folder.string()},
                     {"ZAV_PRELOAD_SWAP_TO", outside_.string()},
                     {"ZAV_PRELOAD_SWAP_MARK", mark.string()}});

    // The swap happened at its step, not after the run. The launcher may have
    // removed the planted link (never its target) and made the folder again,
    // and the garbage collection clears what was moved aside in downloads.
    ASSERT_TRUE(fs::is_directory(mark)) << run.out << run.err;
    const auto kind = fs::symlink_status(folder).type();
    EXPECT_TRUE(kind == fs::file_type::symlink || kind == fs::file_type::directory ||
                kind == fs::file_type::not_found);
    EXPECT_EQ(outside_snapshot(outside_), before) << run.out << run.err;
  }
}

}  // namespace
}  // namespace zav_e2e
