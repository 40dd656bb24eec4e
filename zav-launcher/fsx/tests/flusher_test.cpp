#include "zav-launcher/fsx/flusher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_launcher_platform::File;

mode_t flushed_mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Read-only is what tells the seal that a file is on the device: the flusher
// marks each file once it is flushed, also with more files than may wait at
// once, keeping the execute bits.
TEST(FlusherTest, MarksEveryFlushedFileReadOnlyBeforeFinishReturns) {
  zav_testkit::TempDir dir;
  Flusher flusher(3, 2);
  for (int i = 0; i < 12; ++i) {
    const fs::path path = dir.path() / ("f" + std::to_string(i));
    std::ofstream(path) << "bytes " << i;
    ::chmod(path.c_str(), 0755);
    auto file = File::open_read(path);
    ASSERT_TRUE(file);
    flusher.submit(std::move(*file), path);
  }
  EXPECT_FALSE(flusher.finish());
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(flushed_mode_of(dir.path() / ("f" + std::to_string(i))), 0555u) << i;

  // Files are taken again after finish.
  const fs::path later = dir.path() / "later";
  std::ofstream(later) << "later";
  auto file = File::open_read(later);
  ASSERT_TRUE(file);
  flusher.submit(std::move(*file), later);
  EXPECT_FALSE(flusher.finish());
  EXPECT_EQ(flushed_mode_of(later) & 0222, 0u);
}

}  // namespace
}  // namespace zav_launcher
