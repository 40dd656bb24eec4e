/*
 * Checks the two ways of reading under a byte limit: one cuts the data off at the limit, the other
 * refuses a file that is larger. The first is run on a file and on a pipe with the same bytes, so
 * both sources must give the same prefix.
 */
#include "zav-launcher-platform/fd_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/pipe.h"

namespace zav_launcher_platform {
namespace {

// The letters repeat every 23 bytes, so a lost 4096-byte block shifts the rest by two letters and
// shows in a comparison.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

// A file is read from its length; a pipe has none and is read to its end in
// blocks. Either stops at the maximum.
TEST(FdIoTest, ReadUpToStopsAtTheEndOrTheMaximum) {
  zav_testkit::TempDir dir;
  struct Case {
    std::size_t size, max, read;
  };
  const Case cases[] = {
      {0, 10, 0},
      {10, 4, 4},
      {10, 10, 10},
      {10, 11, 10},
      {10, SIZE_MAX, 10},
      {200000, 70000, 70000},
      {200000, SIZE_MAX, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " max " + std::to_string(c.max));
    const std::string bytes = pattern_bytes(c.size);
    const auto path = dir / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto file = File::open_read(path);
    ASSERT_TRUE(file);
    auto from_file = read_up_to(file->native_handle(), c.max);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(*from_file, bytes.substr(0, c.read));

    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    // A pipe holds 64 KiB by default on Linux, so writing 200000 bytes on the reading thread would
    // block. The thread owns the write end, and its closing gives the reader the end of data.
    std::thread writer(
        [&bytes, end = std::move(pipe->write_end)] { (void)write_all(end.get(), bytes); });
    auto from_pipe = read_up_to(pipe->read_end.get(), c.max);
    // A read that stopped at the maximum leaves the rest for the next one.
    auto rest = read_up_to(pipe->read_end.get(), SIZE_MAX);
    // Joined before any assertion can return, as destroying a joinable thread ends the process.
    writer.join();
    ASSERT_TRUE(rest);
    EXPECT_EQ(from_pipe.value_or("") + *rest, bytes);
    ASSERT_TRUE(from_pipe);
    EXPECT_EQ(*from_pipe, bytes.substr(0, c.read));
  }
}

TEST(FdIoTest, ReadWholeRefusesAFileAboveTheLimit) {
  zav_testkit::TempDir dir;
  const std::string bytes = pattern_bytes(100);
  std::ofstream(dir / "file", std::ios::binary) << bytes;
  struct Case {
    std::size_t limit;
    bool whole;
  };
  // The limit is inclusive: 100 bytes pass at 100 and fail at 99.
  for (const Case c : {Case{100, true}, Case{SIZE_MAX, true}, Case{99, false}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    auto file = File::open_read(dir / "file");
    ASSERT_TRUE(file);
    auto read = file->read_whole(c.limit);
    if (c.whole) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, bytes);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), std::errc::file_too_large);
    }
  }
  auto empty = File::create_truncate(dir / "empty");
  ASSERT_TRUE(empty);
  auto none = File::open_read(dir / "empty");
  ASSERT_TRUE(none);
  // The fallback "x" keeps a failed read from passing as an empty one.
  EXPECT_EQ(none->read_whole(0).value_or("x"), "");
}

}  // namespace
}  // namespace zav_launcher_platform
