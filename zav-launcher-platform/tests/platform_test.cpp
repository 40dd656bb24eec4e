#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/file_lock.h"
#include "zav-launcher-platform/hard_link.h"
#include "zav-launcher-platform/processors.h"
#include "zav-launcher-platform/rename.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessorsTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  auto all = available_processors();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, static_cast<unsigned>(CPU_COUNT(&original)));

  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto pinned = available_processors();
  sched_setaffinity(0, sizeof original, &original);
  EXPECT_EQ(pinned, 1u);
}

TEST(FileTest, OpensRefuseLinksAndSpecialFilesWithoutBlocking) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "real") << "x";
  fs::create_symlink(dir / "real", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  EXPECT_EQ(File::open_read(dir / "link").error(), std::error_code(ELOOP, std::system_category()));
  EXPECT_EQ(File::create_truncate(dir / "link").error().value(), ELOOP);
  EXPECT_EQ(zav_launcher_platform::File::open_read(dir / "fifo").error(),
            make_error_code(FileErrc::kNotRegularFile));
  EXPECT_EQ(File::open_write_existing(dir / "fifo").error(),
            make_error_code(FileErrc::kNotRegularFile));
  EXPECT_FALSE(File::open_read(dir.path()).has_value());
  EXPECT_EQ(File::open_write_existing(dir / "absent").error().value(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(std::ifstream(dir / "real").get(), 'x');
}

TEST(FileTest, DescriptorsAreCloseOnExec) {
  zav_testkit::TempDir dir;
  auto file = File::create_truncate(dir / "f");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(::fcntl(file->native_handle(), F_GETFD) & FD_CLOEXEC);
  auto lock = FileLock::try_lock(dir / "lock", LockMode::kExclusive);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(HardLinkTest, CrossVolumeLinksAskForACopy) {
  std::string pattern = "/dev/shm/zav-link-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fs::path shm = pattern;
  zav_testkit::TempDir dir;
  std::ofstream(dir / "source") << "x";
  auto linked = hard_link(dir / "source", shm / "dest");
  fs::remove_all(shm);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().value(), EXDEV);
  EXPECT_TRUE(link_needs_copy(linked.error()));

  ASSERT_TRUE(hard_link(dir / "source", dir / "dest").has_value());
  auto exists = hard_link(dir / "source", dir / "dest");
  ASSERT_FALSE(exists.has_value());
  EXPECT_FALSE(link_needs_copy(exists.error()));
}

TEST(RenameTest, ClassifiesTheFailuresARetryWaitsOut) {
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  EXPECT_EQ(classify_rename_error(sys(EBUSY)), RenameFailure::kSharingViolation);
  EXPECT_EQ(classify_rename_error(sys(ETXTBSY)), RenameFailure::kSharingViolation);
  EXPECT_EQ(classify_rename_error(sys(EACCES)), RenameFailure::kAccessDenied);
  EXPECT_EQ(classify_rename_error(sys(EPERM)), RenameFailure::kAccessDenied);
  EXPECT_EQ(classify_rename_error(sys(ENOENT)), RenameFailure::kOther);
  EXPECT_EQ(classify_rename_error(make_error_code(FileErrc::kNotRegularFile)),
            RenameFailure::kOther);
}

}  // namespace
}  // namespace zav_launcher_platform
