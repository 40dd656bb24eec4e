/*
 * Tests copy_blocks on real files in a temporary folder: a source is written, opened and copied
 * through a 16-byte buffer into a callback that records what it is handed. One test checks the
 * bytes and the number of blocks, the other that the error's `reading` flag tells a failed read
 * from a failed write.
 */
#include "zav-launcher/fsx/block_copy.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

using zav_launcher_platform::File;

std::string written_file(const zav_testkit::TempDir& dir, const std::string& bytes) {
  const auto path = dir / "source";
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the caller opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

TEST(BlockCopyTest, EveryByteReachesTheWriterInBufferSizedBlocks) {
  zav_testkit::TempDir dir;
  std::string bytes;
  // 53 bytes: three full blocks of 16 and a last one of 5, hence the four calls expected below;
  // the end of the file brings no empty call.
  for (int i = 0; i < 3 * 16 + 5; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  auto source = File::open_read(written_file(dir, bytes));
  ASSERT_TRUE(source);
  std::array<std::byte, 16> buffer;
  std::string copied;
  std::size_t blocks = 0;
  auto result = copy_blocks(*source, buffer, [&](std::span<const std::byte> block) {
    copied.append(reinterpret_cast<const char*>(block.data()), block.size());
    ++blocks;
    return IoResult<void>{};
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(copied, bytes);
  EXPECT_EQ(blocks, 4u);
}

// The caller names the source for a failed read and the destination for a
// failed write, so the side is part of the answer.
TEST(BlockCopyTest, AFailureSaysWhichSideFailed) {
  zav_testkit::TempDir dir;
  std::array<std::byte, 16> buffer;
  auto source = File::open_read(written_file(dir, std::string(40, 'x')));
  ASSERT_TRUE(source);
  std::size_t calls = 0;
  auto refused = copy_blocks(*source, buffer, [&](std::span<const std::byte>) -> IoResult<void> {
    ++calls;
    return std::unexpected(IoError::own("disk full"));
  });
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().reading);
  EXPECT_EQ(refused.error().error.display(), "disk full");
  // 40 bytes would take three blocks, but the first refusal ends the copy.
  EXPECT_EQ(calls, 1u);

  // A descriptor open for writing only cannot be read.
  auto write_only = File::create_truncate(dir / "write-only");
  ASSERT_TRUE(write_only);
  auto unreadable =
      copy_blocks(*write_only, buffer, [](std::span<const std::byte>) { return IoResult<void>{}; });
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().reading);
  EXPECT_EQ(unreadable.error().error.code, std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace zav_launcher
