#include "zav-launcher/state/own_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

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
      {"an empty file", [](const fs::path& at, const fs::path&) { write_at(at, ""); }, true, true,
       true, ""},
      {"a file with content", [](const fs::path& at, const fs::path&) { write_at(at, "n"); }, true,
       false, true, ""},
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
       false, false, false, " is a reparse point (junction or link)"},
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

}  // namespace
}  // namespace zav_launcher
