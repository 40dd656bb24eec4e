#include "zav-launcher-ui/actions/browser_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_ui {
namespace {

// A fake xdg-open that records its arguments one a line and exits with `code`.
void write_fake_opener(const std::filesystem::path& dir, int code) {
  const auto script = dir / "xdg-open";
  zav_testkit::write_text(script.string(), "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" +
                                               (dir / "args").string() + "'\nexit " +
                                               std::to_string(code) + "\n");
  ::chmod(script.c_str(), 0755);
}

TEST(BrowserLinks, TheUrlIsOneArgumentAndNoShellReadsIt) {
  zav_testkit::TempDir dir("zav-browser");
  write_fake_opener(dir.path(), 0);
  const zav_testkit::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  const std::string url = "https://news.example/a b;touch${IFS}x$(id)`id`|&'\"#frag";
  ASSERT_TRUE(open_in_default_browser(url).has_value());
  // The script prints the argument count first, so a URL split at its space would begin with 2
  // rather than 1.
  EXPECT_EQ(zav_testkit::read_text((dir / "args").string()), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
}

TEST(BrowserLinks, AFailingOrMissingOpenerIsTheErrorText) {
  zav_testkit::TempDir dir("zav-browser");
  write_fake_opener(dir.path(), 3);
  {
    // The script still runs with no system directory on PATH, because its first line names /bin/sh
    // by absolute path.
    const zav_testkit::ScopedEnv path("PATH", dir.path().string());
    auto opened = open_in_default_browser("https://news.example/");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "xdg-open exited with code 3");
  }
  // An empty directory as the whole PATH makes the lookup itself fail, which gives the system
  // error text instead of an exit code.
  zav_testkit::TempDir empty("zav-browser-none");
  const zav_testkit::ScopedEnv path("PATH", empty.path().string());
  auto missing = open_in_default_browser("https://news.example/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zav_launcher_ui
