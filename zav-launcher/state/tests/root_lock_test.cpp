/*
 * Exercises the lock on launcher.lock between handles of one process and between processes, the
 * treatment of whatever already stands at that name, and the launcher's log. For the cross-process
 * cases a test starts a child in a named role, waits until the child prints that it holds the
 * lock, and then tries to take the lock itself. Waiting for that line is what makes the order
 * certain. The child ends by being killed, so these tests also show that the lock goes away with
 * its holder.
 */
#include "zav-launcher/state/root_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "testkit/cpp/child_role.h"
#include "testkit/cpp/open_root.h"
#include "testkit/cpp/self_exec.h"
#include "zav-launcher/core/worker_lines.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_testkit::SelfExec;

// Carries the path of the temporary root from the fixture's hold() to the child.
constexpr const char* kRootVariable = "ZAV_TEST_ROOT";

// The child: takes the lock in the mode its role names, says so, and holds it
// until it is killed.
ZAV_CHILD_ROLE(RootLockChild, Hold) {
  const std::string role = zav_testkit::child_role();
  const fs::path root = std::getenv(kRootVariable);
  // The role "lock-root" goes through lock_root and keeps just the lock out of its larger result.
  // The other roles call acquire_root_lock directly, and of those "shared" alone asks for the
  // shared mode.
  auto lock = [&]() -> std::expected<RootLock, CoreError> {
    if (role != "lock-root") return acquire_root_lock(root, role == "shared");
    auto locked = lock_root(root);
    if (!locked) return std::unexpected(std::move(locked.error()));
    return std::move(locked->lock);
  }();
  if (!lock) {
    // The parent of a blocked child waits for this line, which is printed with the prefix
    // "zav-launcher: ".
    emit_line("failed " + lock.error().message);
    return;
  }
  // The sleeper is started and its id printed before "holding", so a parent that has seen
  // "holding" can already find the id in the output.
  if (role == "spawn-and-hold") {
    pid_t pid;
    // posix_spawnp takes pointers to writable characters, so the arguments are arrays and not
    // string literals.
    char arg0[] = "sleep";
    char arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    emit_line("sleeper=" + std::to_string(pid));
  }
  emit_line("holding");
  // pause returns once a signal handler has run, so it is called again. The lock stays in scope
  // and is held the whole time.
  for (;;) pause();
}

// Compares the class and the text, so a refusal for another reason, such as a missing root, does
// not pass as a held lock.
bool is_locked_error(const std::expected<RootLock, CoreError>& result) {
  return !result && result.error().error_class == ErrorClass::kLocked &&
         result.error().message == "another zav-launcher holds launcher.lock";
}

class RootLockTest : public ::testing::Test {
 protected:
  // The fault goes to the child through ZAV_FAULT, which has no value unless the test names one.
  std::unique_ptr<SelfExec> hold(const std::string& role,
                                 std::optional<std::string> fault = std::nullopt) {
    auto child = std::make_unique<SelfExec>(
        "RootLockChild.Hold", role,
        std::map<std::string, std::optional<std::string>>{{kRootVariable, root_.path().string()},
                                                          {"ZAV_FAULT", fault}});
    return child;
  }

  zav_testkit::TempDir root_;
};

TEST_F(RootLockTest, TwoHandlesInOneProcessFollowTheMatrix) {
  {
    auto first = acquire_root_lock(root_.path(), false);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    // A lock owned by the process as a whole would grant this second request. It must be refused,
    // so the lock has to belong to the handle.
    EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));
    EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), true)));
    release_root_lock(std::move(*first));
    // The result is a temporary, so its lock is gone at the end of the statement; the shared
    // requests below depend on that.
    EXPECT_TRUE(acquire_root_lock(root_.path(), false).has_value());
  }
  auto shared_a = acquire_root_lock(root_.path(), true);
  auto shared_b = acquire_root_lock(root_.path(), true);
  ASSERT_TRUE(shared_a.has_value());
  ASSERT_TRUE(shared_b.has_value());
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));
  release_root_lock(std::move(*shared_a));
  // One of the two sharers is gone, and the one left is still enough to refuse an exclusive
  // request.
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));
  release_root_lock(std::move(*shared_b));
  EXPECT_TRUE(acquire_root_lock(root_.path(), false).has_value());
}

TEST_F(RootLockTest, AnotherProcessHoldingExclusivelyExcludesEveryone) {
  auto holder = hold("exclusive");
  // Without this wait the parent could ask for the lock before the child has it, and the refusals
  // below would fail by chance.
  ASSERT_TRUE(holder->wait_for_output("zav-launcher: holding")) << holder->out();
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), true)));

  // Killed without a release: the system drops the lock with the process.
  holder->kill_now();
  EXPECT_TRUE(acquire_root_lock(root_.path(), false).has_value());
}

TEST_F(RootLockTest, SharedHoldersInTwoProcessesExcludeOnlyExclusive) {
  auto holder = hold("shared");
  ASSERT_TRUE(holder->wait_for_output("zav-launcher: holding")) << holder->out();
  auto mine = acquire_root_lock(root_.path(), true);
  ASSERT_TRUE(mine.has_value());
  // The holder and this process share the lock at this point, and either one alone has to block an
  // exclusive request.
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));

  // A child cannot take it exclusively while this process shares it.
  auto blocked = hold("exclusive");
  EXPECT_TRUE(
      blocked->wait_for_output("zav-launcher: failed another zav-launcher holds launcher.lock"));
  holder->kill_now();
  // The other process is gone, so this refusal comes from the share held here.
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));
  release_root_lock(std::move(*mine));
  EXPECT_TRUE(acquire_root_lock(root_.path(), false).has_value());
}

TEST_F(RootLockTest, LockFaultPointEndsTheHolderAndFreesTheLock) {
  // The fault named "lock" strikes inside lock_root, before the child gets its result back. That
  // is why "holding" must not appear in the output below.
  auto holder = hold("lock-root", "lock");
  // This is the raw wait status. The child must have died by a signal, since an ordinary exit,
  // even with an error code, would fail the next check.
  const int status = holder->wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(holder->err(), "zav-launcher: fault lock\n");
  EXPECT_EQ(holder->out().find("zav-launcher: holding"), std::string::npos);
  EXPECT_TRUE(acquire_root_lock(root_.path(), false).has_value());
}

TEST_F(RootLockTest, TheLockDescriptorIsNotInheritedBySpawnedChildren) {
  // The holder starts a long-lived child and is then killed: had the child
  // inherited the descriptor, it would keep the lock alive.
  auto holder = hold("spawn-and-hold");
  ASSERT_TRUE(holder->wait_for_output("zav-launcher: holding")) << holder->out();
  const std::string out = holder->out();
  const auto at = out.find("sleeper=");
  ASSERT_NE(at, std::string::npos);
  // The 8 is the length of "sleeper=", and stoi stops at the first character that is no digit.
  const pid_t sleeper = std::stoi(out.substr(at + 8));
  holder->kill_now();
  // The lock is tried while the sleeper still lives. Killing the sleeper first would close an
  // inherited descriptor and hide the very fault this test looks for. The result is judged after
  // the kill, so the sleeper is ended either way.
  auto again = acquire_root_lock(root_.path(), false);
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(again.has_value());
}

TEST_F(RootLockTest, LockFileIsCreatedAndKeptButNeverWritten) {
  {
    auto lock = acquire_root_lock(root_.path(), false);
    ASSERT_TRUE(lock.has_value());
  }
  // The lock was dropped at the end of the block above, yet its file stays, with no bytes in it.
  EXPECT_EQ(fs::file_size(root_ / "launcher.lock"), 0u);
  std::ofstream(root_ / "launcher.lock") << "content";
  // Opening the file for the lock must not truncate it, so the planted text has to survive.
  ASSERT_TRUE(acquire_root_lock(root_.path(), true).has_value());
  EXPECT_EQ(zav_testkit::slurp(root_ / "launcher.lock"), "content");
}

// A failed run takes back the lock file it made, and only that: a file that
// was there stays, as does one another holder shares or one put at the name
// meanwhile.
TEST_F(RootLockTest, AFailedRunRemovesOnlyTheLockFileItMade) {
  const fs::path file = root_ / "launcher.lock";
  for (const bool shared : {false, true}) {
    auto made = acquire_root_lock(root_.path(), shared);
    ASSERT_TRUE(made.has_value());
    release_failed_root_lock(zav_testkit::open_root_or_fail(root_.path()), std::move(*made));
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << shared;
  }

  // This file was there before the lock was taken, so the failed run did not make it and must
  // leave both the file and its text.
  std::ofstream(file) << "kept";
  auto found = acquire_root_lock(root_.path(), false);
  ASSERT_TRUE(found.has_value());
  release_failed_root_lock(zav_testkit::open_root_or_fail(root_.path()), std::move(*found));
  EXPECT_EQ(zav_testkit::slurp(file), "kept");
  fs::remove(file);

  // The first call creates the file and the second shares it. If the file were removed now, a
  // later run could create a new one under the same name and lock that while the second holder
  // still has the old one.
  auto made = acquire_root_lock(root_.path(), true);
  auto other = acquire_root_lock(root_.path(), true);
  ASSERT_TRUE(made.has_value() && other.has_value());
  release_failed_root_lock(zav_testkit::open_root_or_fail(root_.path()), std::move(*made));
  EXPECT_TRUE(fs::exists(file)) << "another holder shares it";
  EXPECT_TRUE(is_locked_error(acquire_root_lock(root_.path(), false)));
  release_root_lock(std::move(*other));
  fs::remove(file);

  made = acquire_root_lock(root_.path(), false);
  ASSERT_TRUE(made.has_value());
  // The lock stays with the file that was opened, now called "moved". The new file at the old name
  // was not made by this run, so a matching name is not reason enough to remove it.
  fs::rename(file, root_ / "moved");
  std::ofstream(file) << "new";
  release_failed_root_lock(zav_testkit::open_root_or_fail(root_.path()), std::move(*made));
  EXPECT_EQ(zav_testkit::slurp(file), "new");
}

TEST_F(RootLockTest, MissingRootFailsWithTheLockPathAndSystemText) {
  const fs::path root = root_ / "absent";
  auto lock = acquire_root_lock(root, false);
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().error_class, ErrorClass::kOther);
  // Error 2 shows that taking the lock does not create a missing root. The message names the lock
  // file, the path that could not be opened.
  EXPECT_EQ(lock.error().message,
            (root / "launcher.lock").string() + ": No such file or directory (os error 2)");
}

// What stands at the lock's name: an empty folder gives way to the lock file;
// anything else stays as it is and is named, a link never followed.
TEST_F(RootLockTest, AnEntryAtTheLockNameIsClearedOnlyWhenEmpty) {
  const fs::path at = root_ / "launcher.lock";
  zav_testkit::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string message;  // empty: the lock is taken
  };
  const Case cases[] = {
      {"an empty folder", [&] { fs::create_directory(at); }, ""},
      {"a folder with a file",
       [&] {
         fs::create_directory(at);
         std::ofstream(at / "my-notes.txt") << "notes";
       },
       at.string() +
           " is a folder with files in it, not the launcher's lock file; move them out and "
           "remove the folder"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
       at.string() +
           " is a named pipe (FIFO), not a file or folder; the launcher never opens one inside "
           "its root: remove it"},
      {"a link", [&] { fs::create_symlink(elsewhere / "target", at); },
       at.string() +
           " is a reparse point (junction or link); the launcher never follows links inside "
           "its root: remove it"},
      // A second name may be a file of the player's outside the root: not
      // the launcher's lock, whatever its mode, and its mode stays.
      {"a hard link to a read-only file elsewhere",
       [&] {
         std::ofstream(elsewhere / "read-only.txt") << "";
         fs::permissions(elsewhere / "read-only.txt", fs::perms(0444));
         fs::create_hard_link(elsewhere / "read-only.txt", at);
       },
       at.string() +
           " has another name (a hard link), so it is not the launcher's lock file; remove it"},
      {"a hard link to a writable file elsewhere",
       [&] {
         std::ofstream(elsewhere / "writable.txt") << "";
         fs::create_hard_link(elsewhere / "writable.txt", at);
       },
       at.string() +
           " has another name (a hard link), so it is not the launcher's lock file; remove it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry of the previous row. A link is removed without being followed, and a hard
    // link loses just this name, so the files in the other folder remain for the checks at the
    // end.
    fs::remove_all(at);
    c.plant();
    auto lock = acquire_root_lock(root_.path(), false);
    if (c.message.empty()) {
      ASSERT_TRUE(lock.has_value()) << lock.error().message;
      // The empty folder must have been replaced by a plain file; symlink_status keeps a link to a
      // file from passing.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
      continue;
    }
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().error_class, ErrorClass::kVerification);
    EXPECT_EQ(lock.error().message, c.message);
    // Of the refused rows, just the folder with the notes leaves a folder here, and its file must
    // be untouched.
    if (fs::is_directory(fs::symlink_status(at))) {
      EXPECT_EQ(zav_testkit::slurp(at / "my-notes.txt"), "notes");
    }
  }
  // The planted link pointed at a file that did not exist. Opening through it for creation would
  // have made that file.
  EXPECT_FALSE(fs::exists(elsewhere / "target"));
  EXPECT_EQ(fs::status(elsewhere / "read-only.txt").permissions(), fs::perms(0444));
  // Two names remain because the refused call left the link in place. This works for the last row
  // only, since remove_all at the start of a further row would bring the count to 1.
  EXPECT_EQ(fs::hard_link_count(elsewhere / "writable.txt"), 2u);
}

TEST(LauncherLogTest, AppendsTimestampedLinesAndCreatesTheFolder) {
  zav_testkit::TempDir root;
  // Whole seconds, like the stamp in the log, so a line written within the same second still
  // compares as not earlier.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  append_log_line(zav_testkit::open_root_or_fail(root.path()), "update started");
  // The newline inside the text is written as it is, so this one entry covers two lines and has a
  // stamp on the first alone.
  append_log_line(zav_testkit::open_root_or_fail(root.path()), "two\nlines");
  const std::string log = zav_testkit::slurp(root / "logs" / "launcher.log");

  std::istringstream lines(log);
  std::string first;
  std::getline(lines, first);
  const auto space = first.find(' ');
  ASSERT_NE(space, std::string::npos);
  const long long stamp = std::stoll(first.substr(0, space));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 5);
  EXPECT_EQ(first.substr(space), " update started");
  const std::string prefix = first.substr(0, space + 1);
  EXPECT_EQ(log, prefix + "update started\n" + prefix + "two\nlines\n");
}

TEST(LauncherLogTest, AnUnwritableRootLosesTheLineSilently) {
  zav_testkit::TempDir dir;
  std::ofstream(dir / "logs") << "x";
  append_log_line(zav_testkit::open_root_or_fail(dir.path()),
                  "lost");  // "logs" cannot be made where a file is
  // The file in the way keeps its content: the log line is dropped and the file is neither
  // replaced nor written to.
  EXPECT_EQ(zav_testkit::slurp(dir / "logs"), "x");
}

}  // namespace
}  // namespace zav_launcher
