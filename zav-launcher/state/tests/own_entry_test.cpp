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
#include "zav-launcher/state/housekeeping.h"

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
      {"the player's folder with files",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         write_at(at / "my-notes.txt", "notes");
       },
       false, false, true,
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
// ZAV_TEST_AT, the player's folder swapped in by the preload.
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

// A player's folder put at the name at any step of the clear, from its first
// look to the removal itself, is found whole afterwards: the clear removes
// only what it judged, as what it judged it.
TEST(OwnEntryTest, APlayersFolderSwappedInWhileTheClearRunsIsFoundWhole) {
  for (const Leftover& leftover : leftovers()) {
    SCOPED_TRACE(leftover.name);
    for (const char* sweep : {"0", "1"}) {
      SCOPED_TRACE(sweep);
      bool swapped = true;
      for (int call = 1; swapped; ++call) {
        SCOPED_TRACE(call);
        TempDir dir("zav-own-swap");
        const fs::path at = dir.path() / ".tmp-r3";
        const fs::path players = dir.path() / "players";
        leftover.plant(at);
        fs::create_directories(players / "saves");
        write_at(players / "saves" / "slot1.dat", "the player's save");
        write_at(players / "notes.txt", "the player's notes");
        zav_testkit::SelfExec child(
            "OwnEntrySwapChild.Clear", "clear",
            zav_testkit::preload_environment(
                "libswap_entry.so",
                {{"ZAV_PRELOAD_SWAP_ENTRY", at.string()},
                 {"ZAV_PRELOAD_SWAP_ENTRY_WITH", players.string()},
                 {"ZAV_PRELOAD_SWAP_ENTRY_AT", std::to_string(call)},
                 {"ZAV_TEST_AT", at.string()},
                 {"ZAV_TEST_MADE", std::to_string(static_cast<int>(leftover.made))},
                 {"ZAV_TEST_SWEEP", sweep}}));
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.out() << child.err();
        // No swap at this call: the clear made fewer, and every step was tried.
        swapped = !fs::exists(players);
        if (!swapped) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
          break;
        }
        EXPECT_EQ(zav_testkit::read_text((at / "saves" / "slot1.dat").string()),
                  "the player's save");
        EXPECT_EQ(zav_testkit::read_text((at / "notes.txt").string()), "the player's notes");
      }
    }
  }
}

}  // namespace
}  // namespace zav_launcher
