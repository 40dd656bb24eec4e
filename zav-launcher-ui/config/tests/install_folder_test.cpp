/*
 * Tests which installation folders are accepted and which one is suggested. FolderRules first
 * checks the text of a path, then real files, links and a pipe along it. Discovery changes a
 * temporary tree step by step and asks again after each change, so its steps depend on what the
 * earlier ones left on disk. The link cases must run as root: they give links away to another user
 * and count on the remaining ones being root's.
 */
#include "zav-launcher-ui/config/install_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using zav_testkit::write_text;

// Folds the result into one text, so a failed comparison prints the refusal itself.
std::string rule(std::string_view folder) {
  const auto result = validate_install_folder(folder);
  return result ? "ok" : result.error();
}

class FolderRules : public ::testing::Test {
 protected:
  // Sets the mode explicitly because the rule for links depends on who may write the folder that
  // holds them.
  FolderRules() { ::chmod(dir_.path().c_str(), 0755); }
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  zav_testkit::TempDir dir_{"zav-folder"};
};

TEST_F(FolderRules, ShapeOfTheText) {
  const std::string below_root = "choose an absolute folder below a drive or share root";
  const std::string dots = "installation folder must not contain . or ..";
  EXPECT_EQ(rule("/"), below_root);
  EXPECT_EQ(rule("//"), below_root);
  EXPECT_EQ(rule(""), below_root);
  EXPECT_EQ(rule("games/Tarvenholt"), below_root);
  // The length of 8 keeps the NUL and the "b" after it; without it the string would end at
  // "/tmp/a" and be a valid folder.
  EXPECT_EQ(rule(std::string("/tmp/a\0b", 8)), below_root);
  EXPECT_EQ(rule(at("a/../b").string()), dots);
  EXPECT_EQ(rule(at("a/./b").string()), dots);
  EXPECT_EQ(rule(at("..").string()), dots);
  EXPECT_EQ(rule(at("missing/deeper").string()), "ok")
      << "a folder that does not exist yet is fine";
  EXPECT_EQ(rule(at("with space/é").string() + "/"), "ok");
  // One level below the root is enough, and the folder need not exist.
  EXPECT_EQ(rule("/games"), "ok");
}

TEST_F(FolderRules, EntriesOnThePath) {
  write_text(at("file").string(), "x");
  // The message names the entry in the way, not the folder that was asked for.
  EXPECT_EQ(rule(at("file/game").string()), at("file").string() + " names a file, not a folder");
  EXPECT_EQ(rule(at("file").string()), at("file").string() + " names a file, not a folder");

  // A link an ordinary user could have made (not owned by root) is refused,
  // whether it is the folder itself, an ancestor, or given with a final slash.
  fs::create_directories(at("real/game"));
  fs::create_directory_symlink(at("real"), at("user-link"));
  // lchown changes the link itself and not its target. The folder around it is closed to other
  // users, so the owner alone is the reason for the refusal.
  ASSERT_EQ(::lchown(at("user-link").c_str(), 65534, 65534), 0);
  const std::string refused = at("user-link").string() + " is a link or junction";
  EXPECT_EQ(rule(at("user-link/game").string()), refused);
  EXPECT_EQ(rule(at("user-link").string()), refused);
  EXPECT_EQ(rule(at("user-link").string() + "/"), refused);

  // A root-owned link in a folder others may write is refused too.
  fs::create_directories(at("shared"));
  ::chmod(at("shared").c_str(), 01777);
  // Root owns this link, so what differs from the accepted one below is the mode of its folder:
  // 01777 lets others write, even with the sticky bit set.
  fs::create_directory_symlink(at("real"), at("shared/link"));
  EXPECT_EQ(rule(at("shared/link/game").string()),
            at("shared/link").string() + " is a link or junction");

  // The system's own layout (/home -> /data/home): root's link in root's folder
  // that nobody else may write.
  fs::create_directories(at("system"));
  ::chmod(at("system").c_str(), 0755);
  fs::create_directory_symlink(at("real"), at("system/home"));
  EXPECT_EQ(rule(at("system/home/game").string()), "ok");
  // The folder itself is never such a link: the core refuses a root that is one.
  const std::string system_link = at("system/home").string() + " is a link or junction";
  EXPECT_EQ(rule(at("system/home").string()), system_link);
  EXPECT_EQ(rule(at("system/home").string() + "/"), system_link);
  EXPECT_EQ(rule(at("system/home").string() + "//"), system_link);

  // A pipe is neither a folder nor a regular file; it is reported with the link text, not as a
  // file.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  EXPECT_EQ(rule(at("fifo/game").string()), at("fifo").string() + " is a link or junction");
}

class Discovery : public ::testing::Test {
 protected:
  Discovery() {
    ::chmod(dir_.path().c_str(), 0755);
    first_ = dir_.path() / "local" / "Tarvenholt";
    second_ = dir_.path() / "home" / "Games" / "Tarvenholt";
  }
  // Puts the registry value ahead of the two default folders, the order in which existing
  // installations are preferred.
  DiscoveryCandidates candidates(std::optional<std::string> registry = std::nullopt) const {
    return {std::move(registry), {first_, second_}};
  }
  // A state.json holding "{}" is enough to be recognised. The userdata folder is there because
  // registry values point at it.
  static void make_installation(const fs::path& root) {
    fs::create_directories(root / "userdata");
    write_text((root / "state.json").string(), "{}");
  }
  zav_testkit::TempDir dir_{"zav-discovery"};
  fs::path first_;
  fs::path second_;
};

TEST_F(Discovery, ExistingInstallationsComeFirst) {
  EXPECT_EQ(suggest_install_folder(candidates()), first_.string()) << "fresh: the first default";

  make_installation(second_);
  // The first default is still free, yet the existing installation in second place wins.
  EXPECT_EQ(suggest_install_folder(candidates()), second_.string());

  const fs::path elsewhere = dir_.path() / "D" / "Games" / "Tarvenholt";
  make_installation(elsewhere);
  // The registry names the userdata folder and the suggestion is its parent:
  // ".../D/Games/X/userdata" gives ".../D/Games/X". A final slash must not change that.
  EXPECT_EQ(suggest_install_folder(candidates((elsewhere / "userdata").string())),
            elsewhere.string());
  EXPECT_EQ(suggest_install_folder(candidates((elsewhere / "userdata").string() + "/")),
            elsewhere.string());
  // A registry value whose parent holds no installation is skipped.
  EXPECT_EQ(suggest_install_folder(candidates((dir_.path() / "nothing" / "userdata").string())),
            second_.string());
  // A relative value has no parent folder to look in, so it is passed over.
  EXPECT_EQ(suggest_install_folder(candidates("userdata")), second_.string());
}

TEST_F(Discovery, FreshDefaultsOnlyWhenEmptyOfForeignFiles) {
  // Only what the launcher itself leaves: still free.
  fs::create_directories(first_ / "versions");
  write_text((first_ / "launcher.lock").string(), "");
  EXPECT_EQ(suggest_install_folder(candidates()), first_.string());

  write_text((first_ / "versions" / "x").string(), "");  // versions no longer empty
  EXPECT_EQ(suggest_install_folder(candidates()), second_.string());
  // Removed again so that the next refusal has the foreign file as its one cause.
  fs::remove(first_ / "versions" / "x");
  write_text((first_ / "notes.txt").string(), "");
  EXPECT_EQ(suggest_install_folder(candidates()), second_.string());
  fs::remove(first_ / "notes.txt");

  // state.json that fails the existing-installation test (here: the folder
  // is a user's link) is neither existing nor free.
  fs::remove_all(first_);
  fs::create_directories(dir_.path() / "elsewhere");
  write_text((dir_.path() / "elsewhere" / "state.json").string(), "{}");
  // The state.json can be reached through the link, so it is the link that keeps this folder from
  // counting as an installation.
  fs::create_directory_symlink(dir_.path() / "elsewhere", first_);
  ::lchown(first_.c_str(), 65534, 65534);
  EXPECT_EQ(suggest_install_folder(candidates()), second_.string());

  // Neither default free: no suggestion.
  fs::create_directories(second_.parent_path());
  // The first default is still the user's link from the step above; a file now blocks the second.
  write_text(second_.string(), "a file");
  EXPECT_EQ(suggest_install_folder(candidates()), std::nullopt);
}

TEST_F(Discovery, FreshInstallNeedsAShortAsciiPath) {
  const fs::path accented = dir_.path() / "Jos\xC3\xA9" / "Tarvenholt";
  // The accented folder comes first and is free, but its path is not ASCII, so a fresh install
  // moves on to the next candidate.
  EXPECT_EQ(suggest_install_folder({std::nullopt, {accented, second_}}), second_.string());
  make_installation(accented);
  EXPECT_EQ(suggest_install_folder({std::nullopt, {accented, second_}}), accented.string())
      << "an existing installation there is still suggested";

  // 153 bytes are suggested, 154 are not.
  const std::size_t room = 153 - dir_.path().string().size() - std::string("/").size() -
                           std::string("/Tarvenholt").size();
  // With a temporary folder of 30 bytes, room is 153 - 30 - 1 - 11 = 111. The temporary path may
  // have at most 141 bytes, or the unsigned subtraction wraps.
  const fs::path longest = dir_.path() / std::string(room, 'x') / "Tarvenholt";
  ASSERT_EQ(longest.string().size(), 153u);
  EXPECT_EQ(suggest_install_folder({std::nullopt, {longest}}), longest.string());
  // One byte longer and with no second candidate, so the length limit shows as no suggestion at
  // all.
  const fs::path too_long = dir_.path() / std::string(room + 1, 'x') / "Tarvenholt";
  EXPECT_EQ(suggest_install_folder({std::nullopt, {too_long}}), std::nullopt);
}

}  // namespace
}  // namespace zav_launcher_ui
