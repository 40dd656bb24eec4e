/*
 * Runs write_file_atomic on real files and checks that the target ends up with exactly the new
 * bytes and the temporary name is free again. The calls pass the temporary path first and the
 * target second. Stale files, links and a FIFO are planted at the temporary name, and one rename
 * that cannot succeed shows what a failure leaves on disk.
 */
#include "zav-launcher/state/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/cpp/self_exec.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWriteTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "doc.json") << "old content that is longer";
  std::ofstream(dir / "doc.json.tmp") << "stale leftover from an interrupted write";

  ASSERT_TRUE(write_file_atomic(dir / "doc.json.tmp", dir / "doc.json", "new", std::nullopt));
  EXPECT_EQ(zav_testkit::slurp(dir / "doc.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "doc.json.tmp"));

  // No target exists yet, and empty text must still produce a file.
  ASSERT_TRUE(write_file_atomic(dir / "doc.json.tmp", dir / "fresh.json", "", std::nullopt));
  EXPECT_EQ(zav_testkit::slurp(dir / "fresh.json"), "");
}

TEST(AtomicWriteTest, ALinkOrFifoAtTheTemporaryNameIsReplacedNeverFollowed) {
  zav_testkit::TempDir dir;
  zav_testkit::TempDir outside;
  std::ofstream(outside / "victim") << "keep";
  std::ofstream(dir / "doc.json") << "old";
  fs::create_symlink(outside / "victim", dir / "doc.json.tmp");

  ASSERT_TRUE(write_file_atomic(dir / "doc.json.tmp", dir / "doc.json", "x", std::nullopt));
  EXPECT_EQ(zav_testkit::slurp(outside / "victim"), "keep");
  EXPECT_EQ(zav_testkit::slurp(dir / "doc.json"), "x");
  // symlink_status looks at the name itself, so even a dangling link left there would be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "doc.json.tmp")));

  // Both names share one inode, so writing in place through this one would change victim.
  fs::create_hard_link(outside / "victim", dir / "doc.json.tmp");
  ASSERT_TRUE(write_file_atomic(dir / "doc.json.tmp", dir / "doc.json", "y", std::nullopt));
  EXPECT_EQ(zav_testkit::slurp(outside / "victim"), "keep");
  EXPECT_EQ(zav_testkit::slurp(dir / "doc.json"), "y");

  // A plain open of a FIFO for writing waits for a reader, so reusing it could hang.
  ASSERT_EQ(::mkfifo((dir / "other.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(write_file_atomic(dir / "other.tmp", dir / "doc.json", "z", std::nullopt));
  EXPECT_EQ(zav_testkit::slurp(dir / "doc.json"), "z");
}

TEST(AtomicWriteTest, AFailedRenameLeavesTheCompleteTemporaryFile) {
  zav_testkit::TempDir dir;
  fs::create_directories(dir / "doc.json" / "inside");  // a non-empty folder cannot be replaced

  auto result = write_file_atomic(dir / "doc.json.tmp", dir / "doc.json", "full", std::nullopt);
  ASSERT_FALSE(result.has_value());
  // rfind at position 0 is a prefix test: the error names the target, not the temporary file.
  EXPECT_EQ(result.error().message.rfind((dir / "doc.json").string() + ": ", 0), 0u);
  EXPECT_EQ(zav_testkit::slurp(dir / "doc.json.tmp"), "full");
}

}  // namespace
}  // namespace zav_launcher
