/*
 * Runs folder handles and the calls that take a folder descriptor plus a name against real
 * directories. Tests build a small tree with std::filesystem, act on it through the code under
 * test, and then check the result either with std::filesystem or with node_status and
 * node_status_at, which describe a link rather than its target. Each test has its own temporary
 * folder, so they share no state and can run in any order. Within a test the order counts, since
 * later checks build on entries made or removed before.
 */
#include "zav-launcher-platform/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderTest, NeverFollowsALinkUnlessAsked) {
  zav_testkit::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");

  // Refused (ENOTDIR here, ELOOP on some systems), never opened through.
  EXPECT_FALSE(Folder::open(dir / "link", false));
  EXPECT_TRUE(Folder::open(dir / "link", true));
  auto top = Folder::open(dir.path(), false);
  ASSERT_TRUE(top);
  // The refusal has to hold one level down as well, when the link is a name inside a folder that
  // is already held open.
  EXPECT_FALSE(top->open_folder("link"));
  EXPECT_FALSE(FolderReader::open(top->get(), "link"));
  // The real folder opens through the same call, so the refusal above is due to the link and not
  // to a failing open_folder.
  ASSERT_TRUE(top->open_folder("real"));

  // A link is described, never followed.
  auto link = node_status_at(top->get(), "link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->type, fs::file_type::symlink);
  EXPECT_EQ(node_status(dir / "link")->type, fs::file_type::symlink);
}

// A file cut back and an entry given its old time, as a take-back leaves
// them: a link gets the time itself, never what it points to.
TEST(FolderTest, AFileCutBackAndTimesGivenBack) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "log") << "mine\nlauncher's\n";
  fs::create_directory(dir / "logs");
  fs::create_symlink(dir / "log", dir / "link");
  auto top = Folder::open(dir.path());
  ASSERT_TRUE(top);
  auto file = File::open_write_existing(dir / "log");
  ASSERT_TRUE(file);
  // "mine" and its newline are 5 bytes, so the cut keeps the first line and drops the second.
  ASSERT_TRUE(file->shorten_to(5));
  EXPECT_EQ(fs::file_size(dir / "log"), 5u);

  // The fraction of a second makes the exact comparison below fail if a call keeps only whole
  // seconds.
  const auto then = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                          std::chrono::nanoseconds(123456789));
  // Read after the cut, because shortening a file changes its modification time, and before the
  // link is touched.
  const auto target_time = node_status(dir / "log")->modified;
  for (const char* name : {"logs", "link"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(set_modified_at(top->get(), name, then));
    EXPECT_EQ(node_status(dir / name)->modified, then);
  }
  EXPECT_EQ(node_status(dir / "log")->modified, target_time);
  EXPECT_EQ(set_modified_at(top->get(), "absent", then).error().value(), ENOENT);
}

TEST(FolderTest, EntryOperationsActOnTheNameInTheHeldFolder) {
  zav_testkit::TempDir dir;
  auto top = Folder::open(dir.path(), false);
  ASSERT_TRUE(top);

  ASSERT_TRUE(make_folder_at(top->get(), "sub"));
  // Unlike make_folders, which accepts a folder that is already there, the call for a single name
  // reports it as an error.
  EXPECT_EQ(make_folder_at(top->get(), "sub").error(), std::errc::file_exists);
  std::ofstream(dir / "a.txt") << "abc";
  // A hard link gives one file two names, hence the link count of 2 and the equal inode numbers
  // below.
  ASSERT_TRUE(link_at(top->get(), "a.txt", top->get(), "b.txt"));
  auto a = node_status_at(top->get(), "a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, fs::file_type::regular);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(a->links, 2u);
  EXPECT_EQ(a->inode, node_status_at(top->get(), "b.txt")->inode);

  auto sub = top->open_folder("sub");
  ASSERT_TRUE(sub);
  // Moves the name between two held folders. It also fills sub, which is why removing sub is
  // refused until c.txt is gone.
  ASSERT_TRUE(rename_at(top->get(), "b.txt", sub->get(), "c.txt"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "c.txt"));
  EXPECT_EQ(remove_folder_at(top->get(), "sub").error(), std::errc::directory_not_empty);
  ASSERT_TRUE(remove_file_at(sub->get(), "c.txt"));
  EXPECT_EQ(remove_file_at(sub->get(), "c.txt").error(), std::errc::no_such_file_or_directory);
  ASSERT_TRUE(sync_folder(sub->get()));
  // sub still holds this folder open. On Linux an open descriptor does not keep the name from
  // being removed.
  ASSERT_TRUE(remove_folder_at(top->get(), "sub"));

  // The duplicate outlives the original handle.
  auto copy = top->duplicate();
  ASSERT_TRUE(copy);
  *top = Folder();
  EXPECT_TRUE(node_status_at(copy->get(), "a.txt"));
}

TEST(FolderTest, ListsAndReadsEveryNameButTheDots) {
  zav_testkit::TempDir dir;
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "file") << "x";
  // The target is a regular file, so a listing that followed the link would report the wrong type
  // and fail the comparison.
  fs::create_symlink("file", dir / "link");
  auto top = Folder::open(dir.path(), false);
  ASSERT_TRUE(top);

  auto listed = list_at(top->get());
  ASSERT_TRUE(listed);
  std::map<std::string, fs::file_type> types;
  for (const ListedName& entry : *listed) {
    // A listing that does not tell the type is asked per entry.
    types[entry.name] = entry.type ? *entry.type : node_status_at(top->get(), entry.name)->type;
  }
  // Comparing whole maps ignores the order of the listing, yet still fails on an extra name such
  // as "." or "..".
  EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"file", fs::file_type::regular},
                                                         {"folder", fs::file_type::directory},
                                                         {"link", fs::file_type::symlink}}));

  auto reader = FolderReader::open(top->get(), ".");
  ASSERT_TRUE(reader);
  std::vector<std::string> names;
  // The result has two layers: next is false on a failure, and *next is empty at the end. Both
  // stop the loop, so a failure part-way shows up as missing names in the comparison below.
  for (auto next = reader->next_name(); next && *next; next = reader->next_name())
    names.push_back(**next);
  // The system promises no order for directory entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "folder", "link"}));
  // The reader's descriptor still serves lookups by name after the reading is done.
  EXPECT_TRUE(node_status_at(reader->folder(), "file"));
}

// A removal takes what is at the name: a link goes, never what it points
// to, and a tree's links are removed, never entered.
TEST(FolderTest, RemovingAnEntryNeverReachesThroughALink) {
  zav_testkit::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "kept");
  std::ofstream(outside / "kept" / "file") << "the player's";
  fs::create_directories(dir / "tree" / "sub");
  std::ofstream(dir / "tree" / "sub" / "file") << "ours";
  fs::create_directory_symlink(outside, dir / "tree" / "sub" / "link");
  fs::create_directory_symlink(outside, dir / "top-link");
  fs::create_directory_symlink(outside, dir / "slash-link");

  struct Case {
    const char* name;
    fs::path path;
  };
  // With a trailing separator, an ordinary path lookup follows the link and finds the outside
  // folder, so that case needs its own check. An absent entry counts as success.
  for (const Case& c :
       {Case{"a link itself", dir / "top-link"},
        Case{"a link with a trailing separator", dir / "slash-link/"},
        Case{"a tree holding a link", dir / "tree"}, Case{"an absent entry", dir / "absent"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(remove_entry(c.path));
    // Checked after each case, so the trace names the removal that reached too far.
    EXPECT_TRUE(fs::is_regular_file(outside / "kept" / "file"));
  }
  // symlink_status looks at the name itself, so even a leftover link whose target is gone would be
  // noticed.
  for (const char* name : {"top-link", "slash-link", "tree"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
}

TEST(FolderTest, MakesEveryMissingFolderAndNoneWhereAFileStands) {
  zav_testkit::TempDir dir;
  EXPECT_TRUE(make_folders(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  // Folders that already exist are no error, so the call can be repeated.
  EXPECT_TRUE(make_folders(dir / "a" / "b"));
  std::ofstream(dir / "file") << "x";
  auto refused = make_folders(dir / "file" / "below");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace zav_launcher_platform
