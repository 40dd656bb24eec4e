/*
 * Runs the autostart functions against real desktop entry files in a temporary folder. The fixture
 * points XDG_CONFIG_HOME there, so entries are written and read below that folder. The tests
 * switch autostart through set_autostart or place an entry by hand, then look at
 * autostart_enabled, the file's text or whether the file exists. Steps inside a test often build
 * on the file the previous step left.
 */
#include "zav-launcher-ui/desktop/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_ui {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const {
    return dir_.path() / "autostart" / "tarvenholt-launcher.desktop";
  }
  void write_entry(const std::string& body) {
    std::filesystem::create_directories(entry().parent_path());
    // The temporary stream closes at the end of the statement, so the text can be read back at
    // once; opening it truncates what an earlier case wrote.
    std::ofstream(entry()) << "[Desktop Entry]\nType=Application\n" << body;
  }
  std::string entry_text() const {
    std::ifstream in(entry());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  zav_testkit::TempDir dir_;
  // Must stay below dir_: members are built in declaration order and this initializer reads
  // dir_.path().
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(AutostartTest, CommandLimitIs260SystemCharacters) {
  // "\"" + path + "\" --tray" is the path plus 9 characters.
  const std::filesystem::path at_limit = "/" + std::string(250, 'a');
  // One slash and 250 letters make 251, and the 9 added characters bring it to exactly 260.
  EXPECT_EQ(autostart_command_length(autostart_command(at_limit)), 260u);
  ASSERT_TRUE(set_autostart(at_limit, true));
  EXPECT_TRUE(autostart_enabled(at_limit));
  // Clears the entry so that the later check for a missing file shows the refusal wrote nothing.
  ASSERT_TRUE(set_autostart(at_limit, false));

  const std::filesystem::path over = "/" + std::string(251, 'a');
  const auto refused = set_autostart(over, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the launcher's folder path is too long");
  EXPECT_FALSE(std::filesystem::exists(entry()));

  // A character outside the BMP counts twice, as the system counts it.
  const std::filesystem::path wide = "/" + std::string(248, 'a') + "\xF0\x9F\x8E\xAE";
  // The path counts 1 + 248 + 2, which with the 9 makes 260, though the command's UTF-8 form has
  // 262 bytes.
  EXPECT_EQ(autostart_command_length(autostart_command(wide)), 260u);
  EXPECT_TRUE(set_autostart(wide, true));
  EXPECT_FALSE(set_autostart(wide.string() + "b", true));
}

TEST_F(AutostartTest, OnOffRoundTripAndSwitchingOnClearsTheSystemSwitchOff) {
  const std::filesystem::path exe = "/opt/Tarvenholt $x/zav-launcher";
  EXPECT_FALSE(autostart_enabled(exe));
  EXPECT_TRUE(set_autostart(exe, false));  // nothing to remove

  // The file holds two backslashes before the dollar sign: the desktop entry's string escapes
  // reduce them to one, and the quoting in Exec reduces that to a plain dollar sign.
  write_entry("Exec=\"/opt/Tarvenholt \\\\$x/zav-launcher\" --tray\nHidden=true\n");
  EXPECT_FALSE(autostart_enabled(exe));  // switched off in the system's settings
  ASSERT_TRUE(set_autostart(exe, true));
  EXPECT_TRUE(autostart_enabled(exe));
  ASSERT_TRUE(set_autostart(exe, false));
  EXPECT_FALSE(autostart_enabled(exe));
}

TEST_F(AutostartTest, HandWrittenEntries) {
  const std::filesystem::path exe = "/opt/Tarvenholt/zav-launcher";
  struct Case {
    const char* body;
    bool enabled;
  };
  // The arguments are rebuilt into one string and compared whole, so a further argument such as
  // --x or %U, or a lacking --tray, reads as off. An unquoted path matches because the rebuilt
  // text has quotes anyway.
  const Case cases[] = {
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray\n", true},
      {"Exec=\"/OPT/tarvenholt/ZAV-launcher\" --TRAY\n", true},  // ASCII case only
      {"Exec=/opt/Tarvenholt/zav-launcher --tray\n", true},      // same command, unquoted
      {"Exec=\"/opt/Tarvenholt/other\" --tray\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray --x\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\"\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray %U\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher --tray\n", false},
      {"Name=x\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray\nX-GNOME-Autostart-enabled=false\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray\nX-GNOME-Autostart-enabled=true\n", true},
  };
  for (const Case& c : cases) {
    write_entry(c.body);
    EXPECT_EQ(autostart_enabled(exe), c.enabled) << c.body;
  }
  // Non-ASCII letters must match exactly.
  write_entry("Exec=\"/opt/\xC3\x89t\xC3\xA9/zav-launcher\" --tray\n");
  EXPECT_TRUE(autostart_enabled("/opt/\xC3\x89t\xC3\xA9/zav-launcher"));
  // The first letter differs only in its second byte, A9 against 89, which ASCII folding leaves
  // alone.
  EXPECT_FALSE(autostart_enabled("/opt/\xC3\xA9t\xC3\xA9/zav-launcher"));
}

// An entry from an older launcher gains the window's class and the icon at
// start; the player's or the system's switch-off and other launchers' entries
// are never touched.
TEST_F(AutostartTest, AtStartAnEntryThatStartsThisLauncherIsWrittenAnew) {
  const std::filesystem::path exe = "/opt/Tarvenholt/zav-launcher";
  const std::filesystem::path icon = "/home/p/.local/share/Brindlemoor/launcher-notify.png";
  struct Case {
    const char* body;
    bool rewritten;
  };
  const Case cases[] = {
      {"Name=Tarvenholt Launcher\nExec=\"/opt/Tarvenholt/zav-launcher\" --tray\nTerminal=false\n",
       true},
      {"Exec=/OPT/Tarvenholt/zav-launcher --tray\n", true},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray\nHidden=true\n", false},
      {"Exec=\"/opt/Tarvenholt/zav-launcher\" --tray\nX-GNOME-Autostart-enabled=false\n", false},
      {"Exec=\"/opt/Other/zav-launcher\" --tray\n", false},
  };
  for (const Case& c : cases) {
    write_entry(c.body);
    const std::string before = entry_text();
    refresh_autostart_entry(exe, icon);
    if (!c.rewritten) {
      EXPECT_EQ(entry_text(), before) << c.body;
      continue;
    }
    // Both rewritten rows must end in this same text: the second row's /OPT does not survive,
    // because the command is written from exe.
    EXPECT_EQ(entry_text(),
              "[Desktop Entry]\nType=Application\nName=Tarvenholt Launcher\n"
              "Exec=\"/opt/Tarvenholt/zav-launcher\" --tray\nIcon=" +
                  icon.string() + "\nStartupWMClass=TarvenholtLauncherWindow\nTerminal=false\n")
        << c.body;
    EXPECT_TRUE(autostart_enabled(exe));
  }
  std::filesystem::remove(entry());
  refresh_autostart_entry(exe, icon);  // no entry: autostart stays off
  EXPECT_FALSE(std::filesystem::exists(entry()));

  // Switching on from the page names the icon too.
  ASSERT_TRUE(set_autostart(exe, true, icon));
  // The newlines on both sides make this match a whole line.
  EXPECT_NE(entry_text().find("\nIcon=" + icon.string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace zav_launcher_ui
