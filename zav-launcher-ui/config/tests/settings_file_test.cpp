/*
 * Exercises saving and loading the root folder in the settings file, and the writer of such files,
 * against a real temporary folder. The tests make a save fail at different stages, from the folder
 * rules to the final rename, and then check which bytes remain on disk. Loading applies the folder
 * rules again, since the disk may have changed after the save. Unlike the preferences, a malformed
 * or extended document is an error here and not a set of defaults.
 */
#include "zav-launcher-ui/config/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-ui/config/ui_file.h"

namespace zav_launcher_ui {
namespace {

namespace fs = std::filesystem;
using zav_testkit::read_text;
using zav_testkit::write_text;

// Brindlemoor does not exist at the start, so the first save has to create it. load_text creates
// it itself because it plants raw text without going through save_settings.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path settings() const { return dir_.path() / "Brindlemoor" / "launcher-ui.json"; }
  std::expected<std::optional<std::string>, std::string> load_text(const std::string& text) {
    fs::create_directories(settings().parent_path());
    write_text(settings().string(), text);
    return load_settings(settings());
  }
  zav_testkit::TempDir dir_{"zav-settings"};
};

TEST_F(SettingsFile, SavedFolderRoundTripsCompactly) {
  EXPECT_EQ(load_settings(settings()).value(), std::nullopt) << "no file is no saved folder";
  const std::string folder = (dir_.path() / "Games" / "Tarvenholt \"1\" \\ é").string();
  ASSERT_TRUE(save_settings(settings(), folder));
  // The quotes and the backslash each gain a backslash, while é stays plain UTF-8. The object has
  // no spaces around its tokens and no final newline.
  EXPECT_EQ(read_text(settings().string()),
            "{\"root\":\"" + (dir_.path() / "Games").string() + "/Tarvenholt \\\"1\\\" \\\\ é\"}");
  EXPECT_EQ(load_settings(settings()).value(), folder);
  EXPECT_FALSE(fs::exists(dir_.path() / "Brindlemoor" / "launcher-ui.tmp"));

  // Clearing the folder writes an explicit null and keeps the file; on load this equals having no
  // file.
  ASSERT_TRUE(save_settings(settings(), std::nullopt));
  EXPECT_EQ(read_text(settings().string()), "{\"root\":null}");
  EXPECT_EQ(load_settings(settings()).value(), std::nullopt);
}

TEST_F(SettingsFile, DocumentsTable) {
  const std::string folder = (dir_.path() / "game").string();
  struct Case {
    std::string text;
    std::optional<std::string> root;  // when it loads
    bool loads;
  };
  // An absent root means the same as null, but an unknown or repeated key fails the whole
  // document, even if root itself is valid.
  const Case cases[] = {
      {"{\"root\":null}", std::nullopt, true},
      {"{}", std::nullopt, true},
      {" { \"root\" : \"" + folder + "\" }\n", folder, true},
      {"", std::nullopt, false},
      {"{\"root\":null,\"theme\":1}", std::nullopt, false},
      {"{\"root\":null,\"root\":null}", std::nullopt, false},
      {"{\"root\":5}", std::nullopt, false},
      {"{\"root\":\"" + folder + "\"} x", std::nullopt, false},
      // An object only: the value alone, in an array, is no settings file.
      {"[\"" + folder + "\"]", std::nullopt, false},
      {"[null]", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto loaded = load_text(c.text);
    if (c.loads) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      EXPECT_EQ(*loaded, c.root) << c.text;
    } else {
      ASSERT_FALSE(loaded) << c.text;
      EXPECT_TRUE(loaded.error().starts_with("settings: ")) << loaded.error();
    }
  }
  // 4096 bytes are read, 4097 are refused.
  std::string padded = "{\"root\":null}";
  // The object is 13 characters long, so 4083 spaces are added; whitespace counts toward the limit
  // although it means nothing in JSON.
  padded.append(4096 - padded.size(), ' ');
  EXPECT_TRUE(load_text(padded));
  const auto refused = load_text(padded + " ");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("settings: ")) << refused.error();
  EXPECT_NE(refused.error().find("4096"), std::string::npos) << refused.error();
}

TEST_F(SettingsFile, SavedFolderBreakingARuleFailsWithTheRuleAlone) {
  fs::create_directories(dir_.path() / "real");
  const std::string folder = (dir_.path() / "link" / "game").string();
  ASSERT_TRUE(save_settings(settings(), folder));  // nothing there yet: valid
  // The link appears only after the save, so text that was valid then must fail now: load_settings
  // looks at the folders on disk as well as at the document.
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  ::lchown((dir_.path() / "link").c_str(), 65534, 65534);
  EXPECT_EQ(load_settings(settings()).error(),
            (dir_.path() / "link").string() + " is a link or junction");

  // Refused folders are never written.
  const std::string before = read_text(settings().string());
  EXPECT_EQ(save_settings(settings(), "relative/game").error(),
            "choose an absolute folder below a drive or share root");
  EXPECT_EQ(read_text(settings().string()), before);
  // The byte 0xff never occurs in UTF-8, so this path cannot be stored as JSON text and the save
  // is refused.
  const auto not_text = save_settings(settings(), (dir_.path() / "\xff").string());
  ASSERT_FALSE(not_text);
  EXPECT_EQ(read_text(settings().string()), before);
}

TEST_F(SettingsFile, FailedWriteKeepsTheOldFile) {
  const std::string folder = (dir_.path() / "game").string();
  ASSERT_TRUE(save_settings(settings(), folder));
  // The temporary name is taken by a folder: the write fails before the rename.
  const fs::path temp = dir_.path() / "Brindlemoor" / "launcher-ui.tmp";
  fs::create_directory(temp);
  const auto failed = save_settings(settings(), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(temp.string() + ": ")) << failed.error();
  // The failed save would have cleared the folder, so getting it back proves that the old file is
  // still in place.
  EXPECT_EQ(load_settings(settings()).value(), folder);
}

TEST(UiFile, WriterNamesWhatFailed) {
  zav_testkit::TempDir dir("zav-uifile");
  EXPECT_EQ(ui_temp_path("/a/launcher-prefs.json"), fs::path("/a/launcher-prefs.tmp"));
  EXPECT_EQ(ui_temp_path("/a/distribution.pub"), fs::path("/a/distribution.tmp"));
  EXPECT_EQ(write_ui_file_atomic("plain.json", "x").error(), "file has no parent directory");

  write_text((dir / "file").string(), "x");
  // "file" is a regular file, so no folder can be made below it. The comparison ends at that name
  // and accepts an error about it or about a path beneath it.
  const auto parent = write_ui_file_atomic(dir / "file" / "sub" / "a.json", "x");
  EXPECT_TRUE(parent.error().starts_with((dir / "file").string())) << parent.error();

  // The rename onto a folder fails naming the target; the complete temporary stays.
  fs::create_directories(dir / "target.json" / "inside");
  // A file cannot be renamed over a folder, so every step before the last one succeeds and only
  // the rename fails.
  const auto rename = write_ui_file_atomic(dir / "target.json", "new bytes");
  ASSERT_FALSE(rename);
  EXPECT_TRUE(rename.error().starts_with((dir / "target.json").string() + ": ")) << rename.error();
  EXPECT_EQ(read_text((dir / "target.tmp").string()), "new bytes");

  ASSERT_TRUE(write_ui_file_atomic(dir / "deep" / "er" / "b.json", "bytes"));
  EXPECT_EQ(read_text((dir / "deep" / "er" / "b.json").string()), "bytes");
}

}  // namespace
}  // namespace zav_launcher_ui
