/*
 * Checks how the text of --root becomes an absolute path, which entries stop the launcher inside
 * that root, and when a root still counts as empty. The disk cases build a throwaway folder, plant
 * entries in it and hand the function either the path or an opened root. Errors are mostly
 * compared with their full text, so a change of wording breaks these tests as surely as a change
 * of rule. The path joins at the end touch no disk.
 */
#include "zav-launcher/state/root_layout.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

// The text shared by both link checks: check_root_itself reports exactly this, while
// check_root_links adds ": remove it" after it.
std::string reparse_message(const fs::path& path) {
  return path.string() +
         " is a reparse point (junction or link); the launcher never follows links inside its "
         "root";
}

TEST(ResolveRootTest, MakesPathsAbsoluteWithoutDotSegments) {
  zav_testkit::TempDir dir;
  const fs::path cwd = fs::current_path();
  // Relative text is resolved against the working directory, which belongs to the whole process.
  // It is put back before the first assertion, since a failing ASSERT would leave the test with
  // the folder still changed.
  fs::current_path(dir.path());
  auto relative = resolve_root("games/../games/./Tarvenholt/");
  auto dot = resolve_root(".");
  fs::current_path(cwd);

  ASSERT_TRUE(relative.has_value());
  // The ".." cancels the first "games", and the "." and the trailing slash vanish, which leaves
  // games/Tarvenholt.
  EXPECT_EQ(*relative, dir.path() / "games" / "Tarvenholt");  // need not exist yet
  ASSERT_TRUE(dot.has_value());
  EXPECT_EQ(*dot, dir.path());
}

TEST(ResolveRootTest, RefusesEmptyTextAndARootThatIsALink) {
  auto empty = resolve_root("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(),
            core_error(ErrorClass::kOther, "--root: cannot make an empty path absolute"));

  zav_testkit::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // With a trailing slash the system would look through the link at the folder behind it. Both
  // spellings must be refused, and the error names the link without the slash.
  for (const std::string& text : {(dir / "link").string(), (dir / "link").string() + "/"}) {
    auto link = resolve_root(text);
    ASSERT_FALSE(link.has_value()) << text;
    EXPECT_EQ(link.error().error_class, ErrorClass::kVerification);
    EXPECT_EQ(link.error().message,
              (dir / "link").string() +
                  " is a reparse point (junction or link); install to a plain directory");
  }
}

// Makes a named pipe or a bound unix socket at `path`.
void make_special(const fs::path& path, bool socket) {
  fs::create_directories(path.parent_path());
  if (!socket) {
    // A failed ASSERT returns from this helper alone, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    return;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating null into this fixed array.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // Binding is what creates the entry on disk. Closing the descriptor does not remove it, so the
  // socket is still there for the check.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// A pipe or a socket at one of the launcher's files is called what it is; at
// the cached channel pointer, which is only a copy, it is no problem at all.
TEST(CheckRootLinksTest, APipeOrSocketIsCalledWhatItIs) {
  struct Case {
    std::string at;
    bool socket;
    std::string reported;  // empty: no error
  };
  const Case cases[] = {
      {"state.json", false, "a named pipe (FIFO)"},
      {"launcher.lock", true, "a socket"},
      {"trust/minisign.pub", false, "a named pipe (FIFO)"},
      {"trust/minisign.pub", true, "a socket"},
      {"meta/_channel.json", false, ""},
      {"meta/_channel.json.minisig", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    zav_testkit::TempDir dir("zav-root");
    ASSERT_NO_FATAL_FAILURE(make_special(dir.path() / c.at, c.socket));
    auto checked = check_root_links(zav_testkit::open_root_or_fail(dir.path()));
    if (c.reported.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              core_error(ErrorClass::kVerification,
                         (dir.path() / c.at).string() + " is " + c.reported +
                             ", not a file or folder; the launcher never opens one inside its "
                             "root: remove it"));
  }
}

TEST(CheckRootLinksTest, ReportsTheFirstLinkInCheckingOrder) {
  struct Case {
    std::vector<std::string> links;  // created as links to an outside folder
    std::string reported;            // empty: no error
  };
  // The rows with two links pin the order: logs before versions/r1, staging/r2 before meta/r1, and
  // launcher.lock before state.json. The trust/minisign.pub row points at a folder, so it is being
  // a link that counts, not what it leads to.
  const Case cases[] = {
      {{}, ""},
      {{"userdata"}, "userdata"},
      {{"logs", "versions/r1"}, "logs"},
      {{"versions/r1"}, "versions/r1"},
      {{"trust/minisign.pub"}, "trust/minisign.pub"},
      {{"staging/r2", "meta/r1"}, "staging/r2"},
      {{"downloads/abc.part"}, "downloads/abc.part"},
      {{"versions/r1/deep"}, ""},  // only one level below versions is looked at
      {{"launcher.lock", "state.json"}, "launcher.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    zav_testkit::TempDir root;
    zav_testkit::TempDir outside;
    for (auto name : {"trust", "meta", "versions", "staging", "downloads"}) {
      fs::create_directory(root / name);
    }
    for (const auto& link : c.links) {
      // Makes the parents as real folders, so for versions/r1/deep the entry r1 is a plain folder
      // and the link sits one level too deep to be reported.
      fs::create_directories((root / link).parent_path());
      fs::create_directory_symlink(outside.path(), root / link);
    }
    auto checked = check_root_links(zav_testkit::open_root_or_fail(root.path()));
    if (c.reported.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().error_class, ErrorClass::kVerification);
      EXPECT_EQ(checked.error().message, reparse_message(root / c.reported) + ": remove it");
    }
  }
}

// A pipe in the root stops the check too, as what it is (the table above).
TEST(CheckRootLinksTest, RootLinkAndFifoEntriesStopTheCheck) {
  zav_testkit::TempDir dir;
  fs::create_directory(dir / "root");
  ASSERT_EQ(::mkfifo((dir / "root" / "state.json").c_str(), 0644), 0);
  auto fifo = check_root_links(zav_testkit::open_root_or_fail(dir / "root"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().error_class, ErrorClass::kVerification);

  fs::create_directory_symlink(dir / "root", dir / "alias");
  // This check takes a path, not an opened root, and here the last part of that path is itself the
  // link.
  auto root_link = check_root_itself(dir / "alias");
  ASSERT_FALSE(root_link.has_value());
  EXPECT_EQ(root_link.error().message, reparse_message(dir / "alias"));

  // A root that does not exist yet is no error.
  EXPECT_TRUE(check_root_itself(dir / "absent").has_value());
}

TEST(RootIsEmptyTest, OnlyTheLockAndAnInterruptedSaveCountAsEmpty) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    bool empty;
  };
  // The two names match by exact case: "Launcher.lock" and "state.json.TMP" are foreign files and
  // make the root non-empty. One extra file or folder beside the allowed names is enough too.
  const Case cases[] = {
      {{}, {}, true},
      {{"launcher.lock", "state.json.tmp"}, {}, true},
      {{"launcher.lock", "state.json.tmp", "x"}, {}, false},
      {{"launcher.lock"}, {"userdata"}, false},
      {{"Launcher.lock"}, {}, false},
      {{"state.json.TMP"}, {}, false},
  };
  for (const auto& c : cases) {
    zav_testkit::TempDir root;
    // The unnamed stream creates an empty file and closes it at once.
    for (const auto& f : c.files) std::ofstream(root / f);
    for (const auto& d : c.folders) fs::create_directory(root / d);
    EXPECT_EQ(root_is_empty(zav_testkit::open_root_or_fail(root.path())), c.empty)
        << ::testing::PrintToString(c.files);
  }
}

TEST(RootPathsTest, JoinTheRootWithTheLayoutNames) {
  const fs::path root = "/games/tarvenholt";
  EXPECT_EQ(state_json_path(root), "/games/tarvenholt/state.json");
  EXPECT_EQ(trust_key_path(root), "/games/tarvenholt/trust/minisign.pub");
  EXPECT_EQ(version_dir(root, "r1"), "/games/tarvenholt/versions/r1");
  EXPECT_EQ(staging_dir(root, "r2"), "/games/tarvenholt/staging/r2");
  // The release id is part of the file name here, whereas for versions and staging it is a folder
  // of its own.
  EXPECT_EQ(trace_log_path(root, "r1"), "/games/tarvenholt/logs/phases-r1.log");
}

}  // namespace
}  // namespace zav_launcher
