#include "zav-launcher/state/own_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/fsx/verified_copy.h"
#include "zav-launcher/state/atomic_write.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::TempDir;

constexpr uid_t kOtherUser = 65534;

// What stands at one of the launcher's names, and whether the launcher could
// have made it where it makes a file, an empty probe, or a folder of files.
struct OwnShape {
  std::string name;
  std::function<void(const fs::path& at, const fs::path& outside)> plant;
  bool file;        // the launcher's where it writes a file
  bool probe;       // the launcher's where it makes an empty probe
  bool folder;      // the launcher's where it makes a folder of files
  std::string why;  // the start of the refusal where it makes a file ("" for its own)
};

void write_at(const fs::path& path, const std::string& text) {
  zav_testkit::write_text(path.string(), text);
}

std::vector<OwnShape> own_shapes() {
  return {
      // Where the launcher makes a folder, a file is never its.
      {"an empty file", [](const fs::path& at, const fs::path&) { write_at(at, ""); }, true, true,
       false, ""},
      {"a file with content", [](const fs::path& at, const fs::path&) { write_at(at, "n"); }, true,
       false, false, ""},
      {"an empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       false, false, true, " is a folder, not the launcher's temporary file; remove it"},
      {"the launcher's manifest copy",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         write_at(at / "manifest.json", "{}");
         write_at(at / "manifest.json.minisig", "sig");
       },
       false, false, true,
       " is a folder with files in it, not the launcher's temporary file; move them out and "
       "remove the folder"},
      // Files of this user, but at names the launcher never gives them.
      {"the player's folder with files",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         write_at(at / "my-notes.txt", "notes");
       },
       false, false, false,
       " is a folder with files in it, not the launcher's temporary file; move them out and "
       "remove the folder"},
      {"the player's file beside a manifest",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         write_at(at / "manifest.json", "{}");
         write_at(at / "notes.txt", "notes");
       },
       false, false, false,
       " is a folder with files in it, not the launcher's temporary file; move them out and "
       "remove the folder"},
      {"a folder holding a folder",
       [](const fs::path& at, const fs::path&) { fs::create_directories(at / "saves"); }, false,
       false, false,
       " is a folder with files in it, not the launcher's temporary file; move them out and "
       "remove the folder"},
      {"a hard link",
       [](const fs::path& at, const fs::path& outside) {
         write_at(outside, "");
         fs::create_hard_link(outside, at);
       },
       false, false, false,
       " has another name (a hard link), so it is not the launcher's temporary file; remove it"},
      {"a link",
       [](const fs::path& at, const fs::path& outside) {
         write_at(outside, "");
         fs::create_symlink(outside, at);
       },
       false, false, false,
       " is a reparse point (junction or link); the launcher never follows links inside its root: "
       "remove it"},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false,
       false, false, " is a named pipe (FIFO)"},
      {"another user's empty file",
       [](const fs::path& at, const fs::path&) {
         write_at(at, "");
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
       },
       false, false, false, ": Permission denied (os error 13)"},
      {"another user's folder with files",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         write_at(at / "a.txt", "");
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
       },
       false, false, false, ": Permission denied (os error 13)"},
  };
}

TEST(OwnEntryTest, OnlyWhatTheLauncherCouldHaveMadeIsClearedAndTheRestIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives entries to another user";
  for (const OwnShape& shape : own_shapes()) {
    SCOPED_TRACE(shape.name);
    for (const auto& [made, launchers] :
         {std::pair{OwnMade::kFile, shape.file}, std::pair{OwnMade::kEmptyFile, shape.probe},
          std::pair{OwnMade::kFolder, shape.folder}}) {
      SCOPED_TRACE(static_cast<int>(made));
      TempDir dir("zav-own-entry");
      const fs::path at = dir.path() / "state.json.tmp";
      const fs::path outside = dir.path() / "outside.txt";
      ASSERT_NO_FATAL_FAILURE(shape.plant(at, outside));
      auto folder = zav_launcher_platform::Folder::open(dir.path());
      ASSERT_TRUE(folder);
      EXPECT_EQ(could_be_launchers(*folder, "state.json.tmp", made), launchers);
      auto cleared = clear_own_name(*folder, "state.json.tmp", at, made, "temporary file");
      EXPECT_EQ(cleared.has_value(), launchers);
      // Cleared means gone; refused means every entry stays, and what a
      // second name leads to keeps its bytes.
      EXPECT_EQ(fs::exists(fs::symlink_status(at)), !launchers);
      if (fs::exists(outside)) {
        EXPECT_EQ(fs::file_size(outside), 0u);
      }
      if (!cleared && made == OwnMade::kFile) {
        EXPECT_EQ(cleared.error().message.rfind(at.string() + shape.why, 0), 0u)
            << cleared.error().message;
      }
    }
  }
  // A probe holding data is the player's file.
  TempDir dir("zav-own-entry");
  write_at(dir.path() / ".write-check-42", "the player's text");
  auto folder = zav_launcher_platform::Folder::open(dir.path());
  ASSERT_TRUE(folder);
  auto cleared = clear_own_name(*folder, ".write-check-42", dir.path() / ".write-check-42",
                                OwnMade::kEmptyFile, "write probe");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, (dir.path() / ".write-check-42").string() +
                                         " holds data, so it is not the launcher's write probe; "
                                         "move it elsewhere");
  EXPECT_TRUE(fs::exists(dir.path() / ".write-check-42"));
}

// The window's folder rules take a name of the launcher's for its own only
// when what stands there could be the launcher's, as the commands do.
TEST(OwnEntryTest, AFolderRuleTakesTheLaunchersNamesAsTheCommandsJudgeThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives entries to another user";
  for (const OwnShape& shape : own_shapes()) {
    SCOPED_TRACE(shape.name);
    TempDir dir("zav-own-entry");
    const fs::path at = dir.path() / "state.json.tmp";
    ASSERT_NO_FATAL_FAILURE(shape.plant(at, dir.path() / "outside.txt"));
    EXPECT_EQ(is_root_entry_name("state.json.tmp", at), shape.file);
  }
}

// What the launcher left at a name of its own, which the clear judges as its.
struct Leftover {
  std::string name;
  OwnMade made;
  std::function<void(const fs::path& at)> plant;
};

std::vector<Leftover> leftovers() {
  return {
      {"an unfinished save", OwnMade::kFile, [](const fs::path& at) { write_at(at, "{}"); }},
      {"a write probe", OwnMade::kEmptyFile, [](const fs::path& at) { write_at(at, ""); }},
      {"an empty manifest copy", OwnMade::kFolder,
       [](const fs::path& at) { fs::create_directory(at); }},
      {"a manifest copy with files", OwnMade::kFolder,
       [](const fs::path& at) {
         fs::create_directory(at);
         write_at(at / "manifest.json", "{}");
         write_at(at / "manifest.json.minisig", "sig");
       }},
  };
}

// The child: the clear (or the sweep's removal) on the leftover planted at
// ZAV_TEST_AT, the player's entry swapped in by the preload.
ZAV_CHILD_ROLE(OwnEntrySwapChild, Clear) {
  const fs::path at = std::getenv("ZAV_TEST_AT");
  const auto made = static_cast<OwnMade>(std::atoi(std::getenv("ZAV_TEST_MADE")));
  auto folder = zav_launcher_platform::Folder::open(at.parent_path());
  ASSERT_TRUE(folder);
  if (std::string(std::getenv("ZAV_TEST_SWEEP")) == "1") {
    remove_if_launchers(*folder, at.filename(), made);
  } else {
    (void)clear_own_name(*folder, at.filename(), at, made, "temporary file");
  }
}

// The player's folder, holding files named like the launcher's own.
void plant_players_folder(const fs::path& players) {
  fs::create_directories(players / "saves");
  write_at(players / "saves" / "slot1.dat", "the player's save");
  write_at(players / "manifest.json", "the player's manifest");
  write_at(players / "manifest.json.minisig", "the player's signature");
}

void expect_players_folder(const fs::path& at) {
  EXPECT_EQ(zav_testkit::read_text((at / "saves" / "slot1.dat").string()), "the player's save");
  EXPECT_EQ(zav_testkit::read_text((at / "manifest.json").string()), "the player's manifest");
  EXPECT_EQ(zav_testkit::read_text((at / "manifest.json.minisig").string()),
            "the player's signature");
}

// A player's entry put at any step of the clear, from its first look to the
// removal itself, is found whole afterwards: the clear removes only what it
// judged, as what it judged it, from the folder it judged and holds. The player's folder
// comes to the leftover's name, at a look at the name or at one of the
// files the clear judged inside; a second name of the player's file comes to
// a judged file's name once the clear has looked at another one.
TEST(OwnEntryTest, APlayersEntrySwappedInWhileTheClearRunsIsFoundWhole) {
  struct Swap {
    std::string name;
    std::string watched;  // below the leftover, "" for its own name
    std::string swapped;  // the same
    bool folder;          // the player's folder, or a second name of a file
  };
  const Swap swaps[] = {
      {"the folder, at a look at its name", "", "", true},
      {"the folder, at a look at the manifest", "manifest.json", "", true},
      {"the folder, at a look at the signature", "manifest.json.minisig", "", true},
      {"the manifest, at a look at the signature", "manifest.json.minisig", "manifest.json", false},
      {"the signature, at a look at the manifest", "manifest.json", "manifest.json.minisig", false},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.name);
    for (const Leftover& leftover : leftovers()) {
      if (!swap.watched.empty() && leftover.name != "a manifest copy with files") continue;
      SCOPED_TRACE(leftover.name);
      for (const char* sweep : {"0", "1"}) {
        SCOPED_TRACE(sweep);
        int swaps_seen = 0;
        for (int call = 1;; ++call) {
          SCOPED_TRACE(call);
          TempDir dir("zav-own-swap");
          const fs::path at = dir.path() / ".tmp-r3";
          const fs::path players = dir.path() / "players";
          const fs::path outside = dir.path() / "notes.txt";
          leftover.plant(at);
          write_at(outside, "the player's notes");
          if (swap.folder) {
            plant_players_folder(players);
          } else {
            fs::create_hard_link(outside, players);
          }
          const fs::path swapped = swap.swapped.empty() ? at : at / swap.swapped;
          const fs::path watched = swap.watched.empty() ? at : at / swap.watched;
          zav_testkit::SelfExec child(
              "OwnEntrySwapChild.Clear", "clear",
              zav_testkit::preload_environment(
                  "libswap_entry.so",
                  {{"ZAV_PRELOAD_SWAP_ENTRY", swapped.string()},
                   {"ZAV_PRELOAD_SWAP_ENTRY_WITH", players.string()},
                   {"ZAV_PRELOAD_SWAP_ENTRY_WATCH", watched.string()},
                   {"ZAV_PRELOAD_SWAP_ENTRY_AT", std::to_string(call)},
                   {"ZAV_TEST_AT", at.string()},
                   {"ZAV_TEST_MADE", std::to_string(static_cast<int>(leftover.made))},
                   {"ZAV_TEST_SWEEP", sweep}}));
          const int status = child.wait();
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
          // No swap at this call: the clear made fewer, and every step was tried.
          if (fs::exists(fs::symlink_status(players))) break;
          ++swaps_seen;
          if (swap.folder) {
            expect_players_folder(at);
            // Once opened, the folder judged is the one emptied, wherever
            // it went meanwhile.
            if (!swap.watched.empty()) {
              EXPECT_TRUE(fs::is_empty(dir.path() / ".tmp-r3.aside"));
            }
          } else {
            EXPECT_TRUE(fs::equivalent(swapped, outside));
            EXPECT_EQ(zav_testkit::read_text(outside.string()), "the player's notes");
          }
        }
        // The preload acted: a clear it never reached would pass unseen.
        EXPECT_GT(swaps_seen, 0);
      }
    }
  }
}

// How the launcher makes its temporary: an atomic write creates it, a
// verified copy creates the temporary beside its destination, a verified
// link links a sealed file there (and copies when that fails).
enum class How { kWrite, kCopy, kLink };

// The temporary `temp`, for the destination `target`, made as `how` says
// from `source`: the text it stops with, empty when it succeeds.
std::string make_temporary(How how, const fs::path& root, const fs::path& temp,
                           const fs::path& target, const fs::path& source) {
  auto in = RootFs::open(root);
  if (!in) return "the root does not open";
  if (how == How::kWrite) {
    auto written = write_file_atomic(*in, temp, target, "{}", std::nullopt);
    return written ? "" : written.error().message;
  }
  const std::string bytes = zav_testkit::read_text(source.string());
  const std::string sha256 = zav_release::sha256_hex(bytes);
  auto made = how == How::kCopy ? copy_verified(*in, source, target, sha256, bytes.size())
                                : link_or_copy_verified(*in, source, temp, sha256, bytes.size());
  if (!made) return made.error().message;
  return std::holds_alternative<Unusable>(*made) ? "unusable" : "";
}

// The child: make_temporary with the player's folder swapped in by the
// preload as the launcher makes its temporary. Prints what it stopped with.
ZAV_CHILD_ROLE(OwnEntrySwapChild, Make) {
  const auto how = static_cast<How>(std::atoi(std::getenv("ZAV_TEST_HOW")));
  std::fputs(make_temporary(how, std::getenv("ZAV_TEST_ROOT"), std::getenv("ZAV_TEST_TEMP"),
                            std::getenv("ZAV_TEST_TARGET"), std::getenv("ZAV_TEST_SOURCE"))
                 .c_str(),
             stdout);
}

// A player's folder that comes to a temporary's name right after the name
// was cleared, as the launcher makes its temporary there: the write stops,
// the folder and all it holds stay, and the write goes on once it is moved.
TEST(OwnEntryTest, APlayersFolderAtATemporarysNameAtItsCreationStays) {
  const std::string folder_with_files =
      " is a folder with files in it, not the launcher's temporary file; move them out and "
      "remove the folder";
  struct Name {
    std::string temp;
    std::string target;
    How how;
    std::string stops;  // the end of what the launcher stops with
  };
  const Name names[] = {
      {"state.json.tmp", "state.json", How::kWrite, folder_with_files},
      {"meta/_channel.json.tmp", "meta/_channel.json", How::kWrite, folder_with_files},
      {"trust/minisign.pub.tmp", "trust/minisign.pub", How::kWrite, folder_with_files},
      // Named by the rule where the copy is made (staging, repair).
      {"staging/r3/data/a.bin.zav-tmp~", "staging/r3/data/a.bin", How::kCopy,
       ": File exists (os error 17)"},
      // The folder comes right after the link, which the copy then meets.
      {"staging/r3/data/a.bin.zav-tmp~", "staging/r3/data/a.bin", How::kLink,
       ".zav-tmp~: Is a directory (os error 21)"},
  };
  for (const Name& name : names) {
    SCOPED_TRACE(name.temp + " " + std::to_string(static_cast<int>(name.how)));
    TempDir dir("zav-own-create");
    const fs::path root = dir.path() / "root";
    const fs::path temp = root / name.temp;
    const fs::path target = root / name.target;
    const fs::path players = dir.path() / "players";
    const fs::path source = root / "versions" / "r2" / "a.bin";
    fs::create_directories(temp.parent_path());
    fs::create_directories(source.parent_path());
    write_at(source, "the release's bytes");
    ASSERT_EQ(::chmod(source.c_str(), 0444), 0);
    write_at(target, "before");
    plant_players_folder(players);
    // The creating open counts; the link is no open, the look after it is.
    std::map<std::string, std::string> settings = {
        {"ZAV_PRELOAD_SWAP_ENTRY", temp.string()},
        {"ZAV_PRELOAD_SWAP_ENTRY_WITH", players.string()},
        {"ZAV_PRELOAD_SWAP_ENTRY_AT", "1"},
        {"ZAV_TEST_HOW", std::to_string(static_cast<int>(name.how))},
        {"ZAV_TEST_ROOT", root.string()},
        {"ZAV_TEST_TEMP", temp.string()},
        {"ZAV_TEST_TARGET", target.string()},
        {"ZAV_TEST_SOURCE", source.string()}};
    if (name.how != How::kLink) settings["ZAV_PRELOAD_SWAP_ENTRY_ON"] = "create";
    zav_testkit::SelfExec child("OwnEntrySwapChild.Make", "make",
                                zav_testkit::preload_environment("libswap_entry.so", settings));
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
    // The preload acted: the player's folder stands at the name.
    ASSERT_FALSE(fs::exists(players)) << child.out() << child.err();
    expect_players_folder(temp);
    EXPECT_EQ(zav_testkit::read_text(target.string()), "before");
    EXPECT_TRUE(child.out().starts_with(temp.string())) << child.out();
    EXPECT_TRUE(child.out().ends_with(name.stops)) << child.out();
    // Moved out, the folder no longer stands in the way.
    fs::rename(temp, players);
    EXPECT_EQ(make_temporary(name.how, root, temp, target, source), "");
    expect_players_folder(players);
  }
}

}  // namespace
}  // namespace zav_launcher
