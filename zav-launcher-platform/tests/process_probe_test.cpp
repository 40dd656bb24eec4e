/*
 * Runs two sets of checks against real processes: whether a program is found by the folder its
 * executable lies in, and whether a worker can keep a grandchild from holding its output pipe
 * open. The probe tests start copies of /bin/sleep below temporary folders and ask by path and by
 * open folder. The pipe test starts this same binary again in a role, which prints the
 * grandchild's pid. The reader takes that pid from the pipe along with whether the end came. The
 * grandchildren outlive the role, so the test kills them by pid.
 */
#include "zav-launcher-platform/process_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-platform/stdout_guard.h"

extern char** environ;

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

TEST(ProcessProbe, FindsACopyRunningBelowTheFolderOnly) {
  zav_testkit::TempDir dir("zav-probe");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "versions" / "x");
  // This sibling begins with the same letters as versions, so a comparison of plain text prefixes
  // would wrongly count its process as being below versions.
  fs::create_directories(root / "versionsX");
  fs::copy_file("/bin/sleep", root / "versionsX" / "game");
  EXPECT_FALSE(process_running_under(root / "versions"));
  {
    zav_testkit::ChildProcess neighbour({(root / "versionsX" / "game").string(), "30"});
    // Until the child has executed the copy, its exe link names another program, and the negative
    // check below would prove nothing. A failed read gives an empty path and simply leads to
    // another try.
    ASSERT_TRUE(zav_testkit::wait_for([&] {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(neighbour.pid()) + "/exe", ec).filename() ==
             "game";
    }));
    EXPECT_FALSE(process_running_under(root / "versions")) << "versionsX is not below versions";
    EXPECT_TRUE(process_running_under(root / "versionsX"));
  }
  fs::copy_file("/bin/sleep", root / "versions" / "x" / "game");
  zav_testkit::ChildProcess client({(root / "versions" / "x" / "game").string(), "30"});
  EXPECT_TRUE(zav_testkit::wait_for([&] { return process_running_under(root / "versions"); }));
  // A trailing slash adds an empty last component to the path; it must not change the answer.
  EXPECT_TRUE(process_running_under(root / "versions/"));
  fs::create_directory_symlink(root, dir.path() / "link");
  EXPECT_TRUE(process_running_under(dir.path() / "link" / "versions"))
      << "spellings through a link";
  EXPECT_FALSE(process_running_under(dir.path() / "missing"));
  // Asked of a folder held open, the answer is the folder's, wherever its
  // name now leads: moved away, it still holds the client; an empty folder
  // swapped in at its name does not.
  auto held = Folder::open(root / "versions");
  ASSERT_TRUE(held);
  EXPECT_TRUE(process_running_under(*held));
  // A rename keeps the folder's identity, so the held descriptor still refers to it, while the
  // kernel now reports the client's executable below moved.
  fs::rename(root / "versions", root / "moved");
  fs::create_directory(root / "versions");
  EXPECT_TRUE(process_running_under(*held));
  auto swapped = Folder::open(root / "versions");
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(process_running_under(*swapped));
  client.stop();
  EXPECT_TRUE(zav_testkit::wait_for([&] { return !process_running_under(*held); }));
  fs::remove(root / "versions");
  fs::rename(root / "moved", root / "versions");
  EXPECT_TRUE(zav_testkit::wait_for([&] { return !process_running_under(root / "versions"); }));
}

TEST(ProcessProbe, ComparablePaths) {
  zav_testkit::TempDir dir("zav-compare");
  fs::create_directories(dir.path() / "Game" / "sub");
  fs::create_directory_symlink(dir.path() / "Game", dir.path() / "link");
  const auto direct = normalize_path_for_compare(dir.path() / "Game");
  ASSERT_TRUE(direct);
  EXPECT_EQ(normalize_path_for_compare(dir.path() / "link"), direct);
  EXPECT_EQ(normalize_path_for_compare(dir.path() / "Game" / "sub" / ".."), direct);
  // On a case-sensitive file system game does not exist, so the second call gives no value, and
  // that never equals a path that was found.
  EXPECT_NE(normalize_path_for_compare(dir.path() / "Game"),
            normalize_path_for_compare(dir.path() / "game"))
      << "no case folding";
  EXPECT_EQ(normalize_path_for_compare(dir.path() / "missing"), std::nullopt);
}

// A worker's stand-in: protects (or not) its standard output, leaves a
// grandchild that holds every inherited descriptor, and ends.
ZAV_CHILD_ROLE(StdoutGuard, WorkerRole) {
  const std::string role = zav_testkit::child_role();
  // Protection has to come before the spawn, since the grandchild copies the descriptors as they
  // stand at that moment. The write to STDOUT_FILENO below must still reach the pipe afterwards.
  if (role == "protected") {
    ASSERT_TRUE(protect_stdout());
  }
  pid_t grandchild = -1;
  char sleep_arg[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&grandchild, "sleep", nullptr, nullptr, argv, environ), 0);
  const std::string line = "grandchild " + std::to_string(grandchild) + "\n";
  // A direct write skips the stdio buffer. The test framework's own report shares this pipe, so
  // the reader searches for the word before the pid.
  ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Runs the worker role with its standard output on a pipe and reads until
// the end or the wait runs out; answers whether the end came and the grandchild's pid.
std::pair<bool, pid_t> read_worker_pipe(const std::string& role, int wait_ms) {
  int fds[2];
  // Close-on-exec keeps the two original ends out of the worker; the copy made by dup2 as standard
  // output does not carry the flag. Without it the grandchild would also inherit fds[1], and the
  // end would not come even in the protected case.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StdoutGuard.WorkerRole";
  std::string role_env = std::string(zav_testkit::kChildRoleVariable) + "=" + role;
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
  // The list borrows its pointers from environ and role_env, which must stay unchanged until the
  // spawn has returned.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(role_env.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t child = -1;
  EXPECT_EQ(::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::waitpid(child, nullptr, 0);

  // This process's own write end is closed by now; while open, it would hold back the end of file.
  // The worker was waited for before any reading, so its output has to fit in the pipe's buffer,
  // or both sides would block.
  std::string output;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fds[0], POLLIN, 0};
    // Short waits let the loop notice the deadline. Once the last writer is gone, poll reports a
    // hang-up and read returns 0, which is the end looked for.
    if (::poll(&ready, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The searched text is 11 characters long, so "grandchild 4321" followed by a newline yields
  // 4321. Without a match the pid is -1.
  const std::size_t at = output.find("grandchild ");
  const pid_t grandchild = at == std::string::npos ? -1 : std::stoi(output.substr(at + 11));
  return {ended, grandchild};
}

TEST(StdoutGuard, ReaderSeesTheEndWhileAGrandchildLives) {
  auto [ended, grandchild] = read_worker_pipe("protected", 10000);
  // This must stop the test before any kill: a pid of -1 would signal each process the user may
  // signal.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended);
  // Signal 0 only asks whether the process exists. It shows that the pipe did not end merely
  // because the grandchild did.
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild still runs";
  ::kill(grandchild, SIGKILL);

  // Without the guard the grandchild keeps the pipe open.
  std::tie(ended, grandchild) = read_worker_pipe("unprotected", 300);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(ended);
  ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace zav_launcher_platform
