/*
 * Checks that sealing a tree takes the write bits from its files, leaves link targets alone, and
 * carries on past files that cannot be changed. The SealTest fixture builds the tree in a
 * temporary directory and keeps a list of files made immutable, which provide a failure that even
 * root gets. Where that flag cannot be set, the tests that need it are skipped.
 */
#include "zav-launcher/fsx/seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

mode_t sealed_mode_of(const fs::path& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets or clears the immutable flag: even root cannot change such a file's mode.
bool set_immutable(const fs::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes and the others are
  // written back as they were.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class SealTest : public ::testing::Test {
 protected:
  fs::path make(const std::string& rel, mode_t mode = 0644) {
    const fs::path path = dir_ / rel;
    fs::create_directories(path.parent_path());
    // The explicit chmod after writing makes the mode independent of the process's umask.
    std::ofstream(path) << rel;
    ::chmod(path.c_str(), mode);
    return path;
  }
  void TearDown() override {
    // Runs before dir_ is destroyed: an immutable file cannot be deleted, so the flag has to go
    // before the directory is cleaned up. It also runs after a skip or a failed assertion.
    for (const auto& path : immutable_) set_immutable(path, false);
  }

  zav_testkit::TempDir dir_;
  std::vector<fs::path> immutable_;
};

TEST_F(SealTest, SealsEveryFileKeepingExecuteBitsAndSkipsLinks) {
  zav_testkit::TempDir outside;
  std::ofstream(outside / "victim") << "x";
  ::chmod((outside / "victim").c_str(), 0644);
  const fs::path exe = make("game.exe", 0755);
  const fs::path data = make("data/maps/a.bin");
  const fs::path sealed = make("data/old.bin", 0444);
  fs::create_symlink(outside / "victim", dir_ / "data" / "link");

  ASSERT_TRUE(seal_files(zav_testkit::open_root_or_fail(dir_.path()), dir_.path()).has_value());
  EXPECT_EQ(sealed_mode_of(exe), 0555u);
  EXPECT_EQ(sealed_mode_of(data), 0444u);
  EXPECT_EQ(sealed_mode_of(sealed), 0444u);
  EXPECT_EQ(sealed_mode_of(outside / "victim"), 0644u);
}

TEST_F(SealTest, FailingFilesDoNotStopTheOthers) {
  std::vector<fs::path> good;
  for (int i = 0; i < 40; ++i) good.push_back(make("f" + std::to_string(i) + ".bin"));
  for (const char* name : {"stuck1.bin", "sub/stuck2.bin"}) {
    const fs::path path = make(name);
    if (!set_immutable(path, true)) GTEST_SKIP() << "no immutable flag on this file system";
    // Recorded at once, so that a skip on the second file still clears the flag on the first.
    immutable_.push_back(path);
  }

  auto sealed = seal_files(zav_testkit::open_root_or_fail(dir_.path()), dir_.path());
  ASSERT_FALSE(sealed.has_value());
  // Both stuck files fail with the same error, so the expected text does not depend on which
  // failure is reported.
  EXPECT_EQ(sealed.error().display(), "Operation not permitted (os error 1)");
  for (const auto& path : good) EXPECT_EQ(sealed_mode_of(path), 0444u) << path;
  for (const auto& path : immutable_) EXPECT_EQ(sealed_mode_of(path), 0644u) << path;
}

TEST_F(SealTest, AMissingFolderIsAnError) {
  EXPECT_FALSE(
      seal_files(zav_testkit::open_root_or_fail(dir_.path()), dir_ / "absent").has_value());
}

TEST_F(SealTest, MarkTreeReadonlySealsTheRestAndReportsAFailure) {
  const fs::path a = make("a.bin");
  const fs::path b = make("b/b.bin", 0700);
  ASSERT_TRUE(
      mark_tree_readonly(zav_testkit::open_root_or_fail(dir_.path()), dir_.path()).has_value());
  EXPECT_EQ(sealed_mode_of(a), 0444u);
  // 0700 becomes 0500: only the write bit goes, and group and others gain no access.
  EXPECT_EQ(sealed_mode_of(b), 0500u);

  const fs::path stuck = make("c.bin");
  const fs::path later = make("d/d.bin");
  if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag on this file system";
  immutable_.push_back(stuck);
  // A second pass over the tree: a.bin and b/b.bin are already sealed, c.bin cannot be changed,
  // and d/d.bin must be sealed despite that failure.
  auto marked = mark_tree_readonly(zav_testkit::open_root_or_fail(dir_.path()), dir_.path());
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().display(), "Operation not permitted (os error 1)");
  EXPECT_EQ(sealed_mode_of(stuck), 0644u);
  EXPECT_EQ(sealed_mode_of(later), 0444u);
}

}  // namespace
}  // namespace zav_launcher
