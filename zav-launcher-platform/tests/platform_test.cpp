/*
 * Checks processor counting, file opens, file locks, hard links and the sorting of rename errors
 * against the real system. Results are mostly confirmed by separate means such as stat, fcntl and
 * std::filesystem, not only by what the tested call returns. The lock tests depend on who holds
 * the lock at each moment, so their steps must keep their order. One of them runs this binary
 * again as a second process, which reports on standard output that it holds the lock and ends once
 * a file named "stop" appears.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/file_lock.h"
#include "zav-launcher-platform/hard_link.h"
#include "zav-launcher-platform/processors.h"
#include "zav-launcher-platform/read_only.h"
#include "zav-launcher-platform/rename.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessorsTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  // Kept so that the mask can be put back, since the change below would otherwise last for later
  // tests on this thread.
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  auto all = available_processors();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, static_cast<unsigned>(CPU_COUNT(&original)));

  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the lowest processor this thread may use. A fixed number could lie outside the allowed
  // set, and setting the mask would then fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto pinned = available_processors();
  // Put back before the check, so the rest of the run is not left on one processor.
  sched_setaffinity(0, sizeof original, &original);
  EXPECT_EQ(pinned, 1u);
}

TEST(FileTest, OpensRefuseLinksAndSpecialFilesWithoutBlocking) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "real") << "x";
  fs::create_symlink(dir / "real", dir / "link");
  // An ordinary blocking open of a FIFO waits for the other end, and nobody opens it here, so an
  // open that blocked would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  // The link leads to a regular file that could be read, so the error can only come from the link
  // itself.
  EXPECT_EQ(File::open_read(dir / "link").error(), std::error_code(ELOOP, std::system_category()));
  EXPECT_EQ(zav_launcher_platform::File::open_read(dir / "fifo").error(),
            make_error_code(FileErrc::kNotRegularFile));
  EXPECT_EQ(File::open_write_existing(dir / "fifo").error(),
            make_error_code(FileErrc::kNotRegularFile));
  EXPECT_FALSE(File::open_read(dir.path()).has_value());
  EXPECT_EQ(File::open_write_existing(dir / "absent").error().value(), ENOENT);
  // The failed open must not have created the file.
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(std::ifstream(dir / "real").get(), 'x');
}

// The creating opens replace whatever is at the name; an existing file with a
// second name is never written through nor has its mode changed.
TEST(FileTest, WritesNeverReachAFilesOtherName) {
  zav_testkit::TempDir dir;
  const fs::path outside = dir / "outside";
  std::ofstream(outside) << "outside";
  ::chmod(outside.c_str(), 0644);
  // True while the file keeps its mode, its first byte and its 7 bytes of "outside". The mode was
  // set by chmod beforehand, so it does not depend on the umask.
  const auto untouched = [&] {
    struct stat st {};
    return ::stat(outside.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644 &&
           std::ifstream(outside).get() == 'o' && fs::file_size(outside) == 7;
  };
  fs::create_hard_link(outside, dir / "hard");
  fs::create_symlink(outside, dir / "soft");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  for (const char* name : {"hard", "soft", "fifo"}) {
    SCOPED_TRACE(name);
    auto created = File::create_truncate(dir / name);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // Had the file behind "hard" been reused, the count would be 2, for that name and for outside.
    EXPECT_EQ(created->link_count().value(), 1u);
    EXPECT_TRUE(untouched());
  }
  // The loop gave "hard" a file of its own, so outside needs a new second name here.
  fs::create_hard_link(outside, dir / "hard2");
  EXPECT_EQ(File::open_write_existing(dir / "hard2").error(),
            make_error_code(FileErrc::kSharedFile));
  // Reading changes nothing, so a second name is no reason to refuse it.
  EXPECT_TRUE(File::open_read(dir / "hard2").has_value());
  // The mode belongs to the file and not to the name, so a change through hard2 would show on
  // outside too. The form that takes an open file has to refuse for the same reason.
  EXPECT_EQ(set_read_only(dir / "hard2", true).error(), make_error_code(FileErrc::kSharedFile));
  auto readable = File::open_read(dir / "hard2");
  EXPECT_EQ(set_read_only(*readable).error(), make_error_code(FileErrc::kSharedFile));
  EXPECT_TRUE(untouched());

  // Appending heals the name: a fresh file, the other name left alone.
  for (const char* name : {"hard2", "soft2", "fifo2", "new"}) {
    SCOPED_TRACE(name);
    // Each name meets a different state: hard2 exists from above, soft2 and fifo2 are made here,
    // and new has nothing at it.
    if (std::string(name) == "soft2") fs::create_symlink(outside, dir / name);
    if (std::string(name) == "fifo2") {
      ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
    }
    auto appended = File::open_append(dir / name);
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    // The length of 1 leaves out the literal's terminating null.
    ASSERT_TRUE(appended->write_some(std::as_bytes(std::span("x", 1))).has_value());
    EXPECT_TRUE(untouched());
    // A size of 1 shows that the fresh file starts empty. Had the 7 bytes of outside been carried
    // over, it would be 8.
    EXPECT_EQ(fs::file_size(dir / name), 1u);
  }
  // This time the name holds a regular file with no second name, so it is kept and grows from 1
  // byte to 2.
  auto again = File::open_append(dir / "new");
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->write_some(std::as_bytes(std::span("y", 1))).has_value());
  EXPECT_EQ(fs::file_size(dir / "new"), 2u) << "an own file is appended to";
}

TEST(FileTest, DescriptorsAreCloseOnExec) {
  zav_testkit::TempDir dir;
  auto file = File::create_truncate(dir / "f");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(::fcntl(file->native_handle(), F_GETFD) & FD_CLOEXEC);
  auto lock = FileLock::acquire(dir / "lock", {});
  ASSERT_TRUE(lock.has_value());
  // A flock lock lasts while any copy of its descriptor is open, so a started program that
  // inherited one would keep the lock after this process closed its own.
  EXPECT_TRUE(::fcntl(lock->native_handle(), F_GETFD) & FD_CLOEXEC);
}

// An unnamed file takes writes but never shows in its folder, so nothing of
// it is left when its process ends; only a folder can hold one.
TEST(FileTest, AnUnnamedFileLeavesNoNameInItsFolder) {
  zav_testkit::TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  auto file = File::create_unnamed_at(folder.get());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_TRUE(file->write_all(std::as_bytes(std::span("probe", 5))).has_value());
  EXPECT_EQ(file->size().value(), 5u);
  EXPECT_EQ(file->permissions().value(), 0600u);
  EXPECT_TRUE(::fcntl(file->native_handle(), F_GETFD) & FD_CLOEXEC);
  // Checked while the file is still open and holds 5 bytes, so the folder is empty because the
  // file has no name, not because it is gone.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  std::ofstream(dir / "plain") << "x";
  UniqueFd not_folder(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(File::create_unnamed_at(not_folder.get()).error().value(), ENOTDIR);
}

TEST(FileLockTest, ModesOfTheOneLock) {
  zav_testkit::TempDir dir;
  const fs::path path = dir / "lock";
  const LockRequest shared{.mode = LockMode::kShared};
  auto first = FileLock::acquire(path, {.mode = LockMode::kShared, .permissions = 0600});
  ASSERT_TRUE(first.has_value());
  // created() tells the request that made the lock file from later ones that found it there.
  EXPECT_TRUE(first->created());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto second = FileLock::acquire(path, shared);
  ASSERT_TRUE(second.has_value()) << "shared holders coexist";
  EXPECT_FALSE(second->created());
  // An empty request asks for the exclusive lock without waiting. It conflicts even inside one
  // process, because flock treats separate opens of a file as separate holders.
  auto refused = FileLock::acquire(path, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, LockFailure::kConflict);

  // A waiting request takes the lock once the holders are gone.
  std::thread holders([&] {
    // The pause gives the request below time to start waiting. The outcome does not hang on it: if
    // the holders let go first, the lock is simply taken at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first->release();
    second->release();
  });
  auto waited = FileLock::acquire(path, {.wait = true});
  holders.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(FileLock::acquire(path, shared).has_value());

  // A descriptor handed over keeps the lock when the first owner closes.
  const int inherited = ::dup(waited->native_handle());
  // A duplicated descriptor shares the open file that the flock lock belongs to, so the adopter
  // holds the same lock and not a second one.
  auto adopted = FileLock::adopt(inherited, LockMode::kExclusive);
  ASSERT_TRUE(adopted.has_value());
  // Letting go here has to be a plain close. An explicit unlock would drop the lock for the
  // duplicate too.
  waited = FileLock();
  EXPECT_FALSE(FileLock::acquire(path, shared).has_value());
  adopted->release();
  // The lock taken here is a temporary and is gone again at the end of the statement.
  EXPECT_TRUE(FileLock::acquire(path, shared).has_value());

  auto missing = FileLock::acquire(dir / "missing", {.create = false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LockFailure::kOpen);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Both ways of opening are tried, as the FIFO has to be refused whether or not the request may
  // create the file.
  for (const bool create : {true, false}) {
    auto fifo = FileLock::acquire(dir / "fifo", {.create = create});
    ASSERT_FALSE(fifo.has_value()) << "never blocks on a FIFO, never locks one";
    EXPECT_EQ(fifo.error().error, FileErrc::kNotRegularFile);
  }
}

// Another process with a shared lock on ZAV_TEST_DIR/lock until "stop" appears there.
ZAV_CHILD_ROLE(FileLockTest, SharedHolder) {
  const fs::path dir = std::getenv("ZAV_TEST_DIR");
  auto lock = FileLock::acquire(dir / "lock", {.mode = LockMode::kShared});
  ASSERT_TRUE(lock.has_value());
  std::puts("held");
  // Output that does not go to a terminal is buffered, so without the flush the waiting parent
  // would not see the word in time.
  std::fflush(stdout);
  // Bounded, so a failed test leaves no process behind for long.
  zav_testkit::wait_for([&] { return fs::exists(dir / "stop"); }, std::chrono::seconds(60));
}

TEST(FileLockTest, ARefusedConversionLeavesNoLockHeld) {
  zav_testkit::TempDir dir;
  const fs::path path = dir / "lock";
  auto mine = FileLock::acquire(path, {.mode = LockMode::kShared});
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->try_make_exclusive()) << "alone, the shared lock converts";
  EXPECT_TRUE(mine->held());
  mine->release();
  EXPECT_FALSE(mine->held());

  mine = FileLock::acquire(path, {.mode = LockMode::kShared});
  ASSERT_TRUE(mine.has_value());
  zav_testkit::SelfExec holder("FileLockTest.SharedHolder", "holder",
                               {{"ZAV_TEST_DIR", dir.path().string()}});
  // The conversion may only be tried once the other process has its lock. Any earlier and it could
  // succeed.
  ASSERT_TRUE(holder.wait_for_output("held\n")) << holder.err();
  // Converting a flock lock is not one step: the old lock is dropped before the new one is
  // granted. After a refusal held() must therefore be false, and the caller has to acquire again.
  EXPECT_FALSE(mine->try_make_exclusive());
  EXPECT_FALSE(mine->held()) << "flock dropped the shared lock on the refused conversion";

  zav_testkit::write_text((dir / "stop").string(), "");
  // Waiting for the child to exit makes sure its shared lock is gone before the exclusive request
  // below.
  ASSERT_EQ(holder.wait(), 0) << holder.err();
  // The descriptor is still open, yet nothing holds the file any more.
  EXPECT_TRUE(FileLock::acquire(path, {}).has_value());
  mine->release();
}

TEST(HardLinkTest, CrossVolumeLinksAskForACopy) {
  // mkdtemp writes the final name over the X characters, so the pattern has to be a string that
  // can be changed.
  std::string pattern = "/dev/shm/zav-link-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
  const fs::path shm = pattern;
  zav_testkit::TempDir dir;
  std::ofstream(dir / "source") << "x";
  // Relies on the temporary folder being on another file system than /dev/shm, since on the same
  // one the link would succeed.
  auto linked = hard_link(dir / "source", shm / "dest");
  // Cleaned up before the assertions, because a fatal one returns at once and would leave the
  // folder behind.
  fs::remove_all(shm);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().value(), EXDEV);
  EXPECT_TRUE(link_needs_copy(linked.error()));

  ASSERT_TRUE(hard_link(dir / "source", dir / "dest").has_value());
  // The name is already taken. That is a failure of its own and must not be answered with a copy.
  auto exists = hard_link(dir / "source", dir / "dest");
  ASSERT_FALSE(exists.has_value());
  EXPECT_FALSE(link_needs_copy(exists.error()));

  // The one list: every volume or kernel that cannot link, nothing else.
  for (int error : {EXDEV, EPERM, EMLINK, ENOTSUP, ENOSYS}) {
    // On Linux, EPERM is also the answer of a file system without hard links, and EMLINK means the
    // file has reached its limit of names. That puts both beside EXDEV, while EACCES belongs to
    // the other list.
    EXPECT_TRUE(link_needs_copy(std::error_code(error, std::system_category()))) << error;
  }
  for (int error : {EEXIST, ENOENT, EACCES, EIO, ENOSPC}) {
    EXPECT_FALSE(link_needs_copy(std::error_code(error, std::system_category()))) << error;
  }
}

TEST(RenameTest, ClassifiesTheFailuresARetryWaitsOut) {
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  EXPECT_EQ(classify_rename_error(sys(EBUSY)), RenameFailure::kSharingViolation);
  EXPECT_EQ(classify_rename_error(sys(ETXTBSY)), RenameFailure::kSharingViolation);
  EXPECT_EQ(classify_rename_error(sys(EACCES)), RenameFailure::kAccessDenied);
  EXPECT_EQ(classify_rename_error(sys(EPERM)), RenameFailure::kAccessDenied);
  EXPECT_EQ(classify_rename_error(sys(ENOENT)), RenameFailure::kOther);
  // This code has a category of its own, so it must not be matched by its bare number, which could
  // equal some errno value.
  EXPECT_EQ(classify_rename_error(make_error_code(FileErrc::kNotRegularFile)),
            RenameFailure::kOther);
}

}  // namespace
}  // namespace zav_launcher_platform
