/*
 * Checks the autostart entry from its Exec text up to the file on disk. The first tests turn
 * argument lists into Exec values and back and parse entry texts held in memory, touching no file.
 * The fixture then points XDG_CONFIG_HOME at a temporary folder, so its test writes, reads and
 * removes an entry there and not in the user's own configuration. The steps of that test run in
 * order, each relying on the state the one before left.
 */
#include "zav-launcher-platform/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_platform {
namespace {

using Args = std::vector<std::string>;

TEST(DesktopExecTest, EscapesAndReadsBack) {
  struct Case {
    Args args;
    std::string exec;
  };
  // The raw strings show the value as it stands in the file: \t there is a backslash and a letter,
  // while the argument holds a real tab. A dollar sign becomes \$ inside the quotes and then \\$
  // in the file; a percent sign is doubled because a single one starts a field code.
  const Case cases[] = {
      {{"/opt/tarvenholt/zav-launcher", "--tray"}, R"("/opt/tarvenholt/zav-launcher" --tray)"},
      {{"/home/a b/zav-launcher", "--tray"}, R"("/home/a b/zav-launcher" --tray)"},
      // quote-level escape, then the string-level escape doubles the backslash
      {{"/x\"y/l", "--tray"}, R"("/x\\"y/l" --tray)"},
      {{"/x`y/l"}, R"("/x\\`y/l")"},
      {{"/x$HOME/l"}, R"("/x\\$HOME/l")"},
      {{"/x\\y/l"}, R"("/x\\\\y/l")"},  // a literal backslash is four
      {{"/100%/l", "--tray"}, R"("/100%%/l" --tray)"},
      {{"/a\tb/l"}, R"("/a\tb/l")"},
      {{"/a\nb/l"}, R"("/a\nb/l")"},
      {{"/l", "two words", ""}, R"("/l" "two words" "")"},
  };
  // Each pair is checked in both directions, so a change to the escaping must be matched in the
  // reading.
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_exec_value(c.args), c.exec) << c.exec;
    EXPECT_EQ(desktop_exec_arguments(c.exec), c.args) << c.exec;
  }
}

TEST(DesktopExecTest, HandWrittenValues) {
  EXPECT_EQ(desktop_exec_arguments("/opt/l --tray"), (Args{"/opt/l", "--tray"}));
  EXPECT_EQ(desktop_exec_arguments("  \"/opt/l\"   --tray "), (Args{"/opt/l", "--tray"}));
  EXPECT_EQ(desktop_exec_arguments(""), Args{});
  // In turn: a quote never closed, a field code, a lone percent sign, an unknown escape, and a
  // backslash outside quotes.
  for (const char* bad : {R"("/opt/l --tray)", "/opt/l %U", "/opt/l %", R"("/a\q")", R"(/a\\ b)"}) {
    EXPECT_FALSE(desktop_exec_arguments(bad)) << bad;
  }
}

TEST(AutostartEntryTest, DisablingKeysOfTheMainGroupOnly) {
  struct Case {
    const char* text;
    bool disabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/l\n", false},
      {"[Desktop Entry]\nExec=/l\nHidden=true\n", true},
      {"[Desktop Entry]\nHidden = true\n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nHidden=True\n", false},  // booleans are lower case
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", false},
      {"[Desktop Entry]\nx-gnome-autostart-enabled=false\n", false},  // keys are case-sensitive
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=/l\n", false},
      {"# Hidden=true\n[Desktop Entry]\n", false},
  };
  for (const Case& c : cases) {
    // Parsing must succeed even for the texts that have no Exec line.
    const auto entry = parse_autostart_entry(c.text);
    ASSERT_TRUE(entry) << c.text;
    EXPECT_EQ(entry->disabled, c.disabled) << c.text;
  }
  // With a repeated key the first one counts, so /other is ignored.
  const auto entry = parse_autostart_entry("[Desktop Entry]\nExec=\"/a b\" --tray\nExec=/other\n");
  EXPECT_EQ(entry->arguments, (Args{"/a b", "--tray"}));
}

class AutostartFileTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const {
    return dir_.path() / "autostart" / "tarvenholt-launcher.desktop";
  }
  zav_testkit::TempDir dir_;
  // Stays below dir_: members are built in declaration order, and this initializer reads the
  // folder's path.
  zav_testkit::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
};

TEST_F(AutostartFileTest, WriteReadRemove) {
  EXPECT_EQ(*autostart_entry_path(), entry());
  EXPECT_TRUE(remove_autostart_entry());  // nothing to remove is fine
  // The outer result must hold a value and the inner one be empty: a missing entry is an answer,
  // not an error.
  EXPECT_FALSE(*read_autostart_entry());

  ASSERT_TRUE(write_autostart_entry({"/opt/t l/zav-launcher", "--tray"}));
  std::ifstream in(entry());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nName=Tarvenholt Launcher\n"
            "Exec=\"/opt/t l/zav-launcher\" --tray\n"
            "StartupWMClass=TarvenholtLauncherWindow\nTerminal=false\n");
  struct stat st {};
  ASSERT_EQ(stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary may be left beside the entry once the write is done.
  EXPECT_FALSE(std::filesystem::exists(entry().string() + ".tmp"));

  const auto read = read_autostart_entry();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->arguments, (Args{"/opt/t l/zav-launcher", "--tray"}));
  EXPECT_FALSE((*read)->disabled);

  // With its icon; the same entry again is not rewritten.
  ASSERT_TRUE(write_autostart_entry({"/opt/t l/zav-launcher", "--tray"}, "/d/launcher-notify.png"));
  std::ifstream again(entry());
  std::stringstream with_icon;
  with_icon << again.rdbuf();
  // The pattern spans three lines' borders, so it also fixes the icon's place directly before
  // StartupWMClass.
  EXPECT_NE(with_icon.str().find("\nIcon=/d/launcher-notify.png\nStartupWMClass="),
            std::string::npos)
      << with_icon.str();
  ASSERT_EQ(stat(entry().c_str(), &st), 0);
  ASSERT_TRUE(write_autostart_entry({"/opt/t l/zav-launcher", "--tray"}, "/d/launcher-notify.png"));
  struct stat same {};
  ASSERT_EQ(stat(entry().c_str(), &same), 0);
  // Replacing the file by a rename would give it a new inode; the same number shows that the
  // second write left it alone.
  EXPECT_EQ(same.st_ino, st.st_ino);

  ASSERT_TRUE(remove_autostart_entry());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

}  // namespace
}  // namespace zav_launcher_platform
