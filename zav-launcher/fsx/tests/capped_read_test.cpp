/*
 * Tests read_file_capped, which returns a file's whole content or an error: the cap is inclusive,
 * a missing file keeps its system error, and links, FIFOs and folders are refused.
 */
#include "zav-launcher/fsx/capped_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

TEST(CappedReadTest, ExactCapIsReadAndOneByteMoreIsRefused) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "exact") << std::string(4096, 'k');
  std::ofstream(dir / "over") << std::string(4097, 'k');
  std::ofstream(dir / "empty");

  auto exact = read_file_capped(dir / "exact", 4096);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, std::string(4096, 'k'));

  auto over = read_file_capped(dir / "over", 4096);
  ASSERT_FALSE(over.has_value());
  // No system code: the refusal is the reader's own, so its text has to name the file and the cap.
  EXPECT_FALSE(over.error().code);
  EXPECT_EQ(over.error().display(), (dir / "over").string() + " is larger than 4096 bytes");

  // A cap of 0 still admits an empty file, while the 4096-byte file is refused under the same cap.
  auto empty = read_file_capped(dir / "empty", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(read_file_capped(dir / "exact", 0).has_value());
}

TEST(CappedReadTest, MissingFileGivesTheNotFoundErrorUnchanged) {
  zav_testkit::TempDir dir;
  auto missing = read_file_capped(dir / "absent", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(CappedReadTest, LinksAndFifosAreRefusedWithoutBlocking) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "real") << "secret";
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  auto link = read_file_capped(dir / "link", 100);
  ASSERT_FALSE(link.has_value());
  // This is the text of ELOOP on Linux: the link is refused although its target is a readable
  // file.
  EXPECT_EQ(link.error().display(), "Too many levels of symbolic links (os error 40)");

  // Nobody has this FIFO open for writing, so a plain blocking open for reading would wait here
  // forever.
  auto fifo = read_file_capped(dir / "fifo", 100);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(), "not a regular file");

  auto folder = read_file_capped(dir.path(), 100);
  EXPECT_FALSE(folder.has_value());
}

}  // namespace
}  // namespace zav_launcher
