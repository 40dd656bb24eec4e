#include "zav-launcher-platform/child_process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/child_role.h"
#include "testkit/cpp/event_deadline.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-portable/system_error_text.h"

// While set, a start is held in its new process before its first step, for
// good: the start's own wait is all that ends it. The test binary's own clone
// stands in for the C library's in every caller of this binary.
volatile sig_atomic_t g_hold_new_process = 0;
int (*g_held_entry)(void*) = nullptr;

int hold_then_run(void* argument) {
  // Held with every signal blocked, it still goes with the test, even when
  // the test is killed: it holds the test's output open.
  (void)::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  while (g_hold_new_process != 0) (void)::syscall(SYS_pause);
  return g_held_entry(argument);
}

extern "C" int clone(int (*entry)(void*), void* stack, int flags, void* argument, ...) noexcept {
  va_list more;
  va_start(more, argument);
  pid_t* parent_tid = va_arg(more, pid_t*);
  void* tls = va_arg(more, void*);
  pid_t* child_tid = va_arg(more, pid_t*);
  va_end(more);
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const Clone real = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
  if (g_hold_new_process != 0) {
    g_held_entry = entry;
    entry = hold_then_run;
  }
  return real(entry, stack, flags, argument, parent_tid, tls, child_tid);
}

// While set, a new process that calls the C library's setsid makes a
// sanitizer report there, in the starting process's memory. A start whose
// steps make system calls of their own never gets here.
volatile sig_atomic_t g_report_in_setsid = 0;
char g_eight_bytes[8];
char* volatile g_lost_block = nullptr;

extern "C" pid_t setsid() noexcept {
  if (g_report_in_setsid != 0) {
    // Through a pointer: the address sanitizer's report, not the
    // undefined-behaviour sanitizer's bounds check, is the one wanted.
    char* volatile block = g_eight_bytes;
    block[8] = 1;
  }
  return static_cast<pid_t>(::syscall(SYS_setsid));
}

namespace zav_launcher_platform {
namespace {

ChildCommand shell(const std::string& script) {
  ChildCommand command;
  command.executable = "/bin/sh";
  command.arguments = {"-c", script};
  return command;
}

std::uint32_t run_to_end(const ChildCommand& command) {
  auto child = ChildProcess::spawn(command);
  EXPECT_TRUE(child);
  auto code = child->wait();
  EXPECT_TRUE(code);
  return code.value_or(0xFFFFFFFFu);
}

TEST(ChildProcessTest, ExitCodesAndTheSignalTable) {
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -SEGV $$", 0xC0000005u},
      {"kill -BUS $$", 0xC0000005u},
      {"kill -ILL $$", 0xC000001Du},
      {"kill -FPE $$", 0xC0000094u},
      {"kill -ABRT $$", 0xC0000409u},
      {"kill -TERM $$", 0xC000013Au},
      {"kill -KILL $$", 0xC000013Au},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_to_end(shell("ulimit -c 0; " + c.script)), c.code) << c.script;
  }
}

TEST(ChildProcessTest, WorkingFolderEnvironmentStreamsAndDescriptors) {
  zav_testkit::TempDir dir;
  // A descriptor someone forgot to mark close-on-exec must not reach the child.
  const int opened = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int leaked = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(leaked, 40);
  const zav_testkit::ScopedEnv keep("ZAV_CHILD_KEEP", "kept");
  const zav_testkit::ScopedEnv drop("ZAV_CHILD_DROP", "dropped");
  ChildCommand command = shell(
      "{ pwd; echo \"$ZAV_CHILD_KEEP|${ZAV_CHILD_DROP-unset}|$ZAV_CHILD_SET\"; "
      "ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; readlink /proc/$$/fd/0 /proc/$$/fd/1; "
      "cut -d' ' -f6 /proc/$$/stat; echo $$; } > out.txt");
  command.working_directory = dir.path();
  command.environment = {{"ZAV_CHILD_DROP", std::nullopt}, {"ZAV_CHILD_SET", "set"}};
  EXPECT_EQ(run_to_end(command), 0u);
  ::close(leaked);

  std::ifstream in(dir / "out.txt");
  std::string cwd, env, fds, fd0, fd1, sid, pid;
  std::getline(in, cwd);
  std::getline(in, env);
  std::getline(in, fds);
  std::getline(in, fd0);
  std::getline(in, fd1);
  std::getline(in, sid);
  std::getline(in, pid);
  EXPECT_EQ(cwd, dir.path().string());
  EXPECT_EQ(env, "kept|unset|set");
  // The shell's own redirection holds one more descriptor (and ls its listing).
  EXPECT_EQ((" " + fds).find(" " + std::to_string(leaked) + " "), std::string::npos) << fds;
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_NE(fd1.find("out.txt"), std::string::npos) << fd1;
  EXPECT_EQ(std::stoi(sid), std::stoi(pid)) << "the child leads its own session";
}

TEST(ChildProcessTest, DefaultSignalDispositionsAndAnEmptyMask) {
  zav_testkit::TempDir dir;
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // What the started program holds: the shell replaces itself with grep, which
  // reads its own status. The shell's status would show the mask it blocks
  // while it waits for a child it forked.
  ChildCommand command = shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > signals.txt");
  command.working_directory = dir.path();
  const auto code = run_to_end(command);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
  EXPECT_EQ(code, 0u);
  std::ifstream in(dir / "signals.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("SigBlk:\t0000000000000000"), std::string::npos) << text.str();
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  const auto ign = text.str().substr(text.str().find("SigIgn:\t") + 8, 16);
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << 12), 0u) << ign;
}

TEST(ChildProcessTest, PollKillAndWait) {
  auto child = ChildProcess::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child);
  EXPECT_GT(child->id(), 0u);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(child->wait().value(), 0xC000013Au);
  // The end stays known; a second kill is not an error.
  EXPECT_EQ(child->try_wait().value(), 0xC000013Au);
  EXPECT_TRUE(child->kill());
}

TEST(ChildProcessTest, AMissingProgramIsAnErrorOfTheStart) {
  ChildCommand command;
  command.executable = "/nonexistent/game.exe";
  auto child = ChildProcess::spawn(command);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

// The processes this one started that have not been reaped.
std::vector<std::string> own_children() {
  std::vector<std::string> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) children.push_back(pid);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// A start that never reaches its program ends within its limit as a failure
// that names that wait, and leaves no process behind.
TEST(ChildProcessTest, AStartThatNeverReachesItsProgramFailsNamingTheWait) {
  const auto before = own_children();
  ChildCommand command = shell("exit 0");
  command.start_limit = std::chrono::seconds(1);
  // Should the start wait for good, what it holds is ended here, and the
  // test fails instead of waiting with it.
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, zav_testkit::kEventDeadline, [&] { return returned; })) return;
    for (const std::string& pid : own_children()) {
      if (!std::ranges::binary_search(before, pid)) ::kill(std::stoi(pid), SIGKILL);
    }
  });
  g_hold_new_process = 1;
  auto child = ChildProcess::spawn(command);
  g_hold_new_process = 0;
  {
    const std::lock_guard lock(mutex);
    returned = true;
  }
  changed.notify_one();
  guard.join();
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), start_stalled(std::chrono::seconds(1)));
  EXPECT_EQ(zav_portable::system_error_text(child.error()),
            "the new process had not reached its program after 1 s and was ended");
  // Reaped once the kill has reached it.
  EXPECT_TRUE(zav_testkit::wait_for([&] { return own_children() == before; }));
  // The same start without the hold runs.
  EXPECT_EQ(run_to_end(command), 0u);
}

// A test's folder goes with every process still running from it or in it,
// such as a game client left running in a session of its own when the
// launcher that started it was killed.
TEST(ChildProcessTest, WhatATestLeavesRunningInItsFolderEndsWithTheFolder) {
  std::vector<pid_t> left;
  {
    zav_testkit::TempDir dir("zav-left");
    std::filesystem::copy_file("/bin/sleep", dir / "Cindergate.exe");
    ChildCommand from_folder;
    from_folder.executable = dir / "Cindergate.exe";
    from_folder.arguments = {"600"};
    ChildCommand in_folder = shell("exec sleep 600");
    in_folder.working_directory = dir.path();
    for (const ChildCommand& command : {from_folder, in_folder}) {
      auto child = ChildProcess::spawn(command);
      ASSERT_TRUE(child);
      left.push_back(static_cast<pid_t>(child->id()));
      child->detach();
    }
  }
  for (pid_t pid : left) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "still running: " << pid;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

// Started through a descriptor, the program is the file that was opened,
// whatever the name holds by the time of the start, and the child holds no
// descriptor of it.
TEST(ChildProcessTest, TheOpenedFileIsWhatStarts) {
  zav_testkit::TempDir dir;
  const std::filesystem::path program = dir / "program";
  std::filesystem::copy_file("/bin/sh", program);
  const int opened = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 50);
  ::close(opened);
  ASSERT_GE(fd, 50);
  std::filesystem::remove(program);
  std::filesystem::copy_file("/bin/false", program);

  ChildCommand command = shell("echo $(ls /proc/$$/fd) > fds.txt; exit 7");
  command.executable = program;
  command.executable_descriptor = fd;
  command.working_directory = dir.path();
  EXPECT_EQ(run_to_end(command), 7u);
  ::close(fd);
  std::string fds;
  std::getline(std::ifstream(dir / "fds.txt"), fds);
  EXPECT_EQ((" " + fds + " ").find(" " + std::to_string(fd) + " "), std::string::npos) << fds;

  // A script starts by its name: its interpreter finds its files by it.
  const std::filesystem::path script = dir / "script";
  std::ofstream(script) << "#!/bin/sh\necho \"$0\" > name.txt\n";
  ::chmod(script.c_str(), 0755);
  const int script_fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(script_fd, 0);
  ChildCommand run_script;
  run_script.executable = script;
  run_script.executable_descriptor = script_fd;
  run_script.working_directory = dir.path();
  EXPECT_EQ(run_to_end(run_script), 0u);
  ::close(script_fd);
  std::string name;
  std::getline(std::ifstream(dir / "name.txt"), name);
  EXPECT_EQ(name, script.string());
}

// The child starts in the folder that was opened, not in what its name holds
// by the start (a link to another folder swapped in meanwhile).
TEST(ChildProcessTest, TheOpenedFolderIsWhereItStarts) {
  zav_testkit::TempDir dir;
  std::filesystem::create_directories(dir / "opened");
  std::filesystem::create_directories(dir / "elsewhere");
  const int opened = ::open((dir / "opened").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 60);
  ::close(opened);
  ASSERT_GE(fd, 60);
  std::filesystem::rename(dir / "opened", dir / "moved");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "opened");

  ChildCommand command = shell("echo $(ls /proc/$$/fd) > fds.txt; pwd -P > cwd.txt");
  command.working_directory = dir / "opened";
  command.working_directory_descriptor = fd;
  EXPECT_EQ(run_to_end(command), 0u);
  ::close(fd);
  EXPECT_TRUE(std::filesystem::exists(dir / "moved/cwd.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/cwd.txt"));
  std::string cwd, fds;
  std::getline(std::ifstream(dir / "moved/cwd.txt"), cwd);
  std::getline(std::ifstream(dir / "moved/fds.txt"), fds);
  EXPECT_EQ(cwd, (dir / "moved").string());
  EXPECT_EQ((" " + fds + " ").find(" " + std::to_string(fd) + " "), std::string::npos) << fds;
}

// One table: a child that exits, one that is ready first, and one that does
// neither before the deadline, which is killed and reaped.
TEST(ChildProcessTest, AWaitWithADeadlineEndsOnExitReadinessOrTheDeadline) {
  using End = DeadlineWait::End;
  struct Case {
    std::string script;
    bool ready;
    std::chrono::seconds limit;
    End end;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"exit 3", false, std::chrono::seconds(300), End::kExited, 3},
      {"exec sleep 300", true, std::chrono::seconds(300), End::kReady, 0},
      {"exec sleep 300", false, std::chrono::seconds(0), End::kTimedOut, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child);
    auto waited =
        wait_with_deadline(*child, c.limit, std::chrono::milliseconds(5), [&] { return c.ready; });
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->end, c.end);
    EXPECT_EQ(waited->exit_code, c.code);
    if (c.end == End::kTimedOut) {
      // Killed and reaped: the process is gone.
      EXPECT_NE(::kill(static_cast<pid_t>(child->id()), 0), 0);
    }
    if (c.end == End::kReady) {
      EXPECT_FALSE(child->try_wait().value_or(std::nullopt));
      (void)child->kill();
      (void)child->wait();
    }
  }
}

// The caller's errno is its own: neither the new process's steps nor the
// start's own calls leave anything in it.
TEST(ChildProcessTest, AStartLeavesTheCallersErrnoAsItWas) {
  for (const int before : {0, ENOTTY}) {
    errno = before;
    auto child = ChildProcess::spawn(shell("exit 0"));
    const int after = errno;
    ASSERT_TRUE(child);
    EXPECT_EQ(after, before) << std::strerror(after);
    EXPECT_EQ(child->wait().value_or(1), 0u);
  }
}

// This thread's minor faults while it writes one byte to every page.
long faults_of_rewrite(unsigned char* memory, std::size_t size, unsigned char value) {
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  const long before = faults();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < size; at += page) memory[at] = value;
  return faults() - before;
}

// A start shares the starting process's memory instead of copying it: a copy
// would write-protect every page of it, and the next write to each would fault.
TEST(ChildProcessTest, AStartLeavesTheStartingProcessesMemoryWritable) {
  constexpr std::size_t kSize = std::size_t{128} << 20;
  void* mapped = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Small pages only: a huge page would be one fault for 512 of them.
  ASSERT_EQ(::madvise(mapped, kSize, MADV_NOHUGEPAGE), 0);
  auto* memory = static_cast<unsigned char*>(mapped);
  const long pages = static_cast<long>(kSize / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  (void)faults_of_rewrite(memory, kSize, 1);
  const long nothing_started = faults_of_rewrite(memory, kSize, 2);
  auto child = ChildProcess::spawn(shell("exit 0"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait().value_or(1), 0u);
  const long after_start = faults_of_rewrite(memory, kSize, 3);
  ::munmap(mapped, kSize);
  EXPECT_LT(after_start, nothing_started + pages / 4)
      << after_start << " faults after a start, " << nothing_started << " with none, over " << pages
      << " pages";
}

// The starting process, after a start whose new process made a sanitizer
// report had it called the C library: its own fault ("fault") or leak
// ("leak") is then reported whole, and the process ends.
ZAV_CHILD_ROLE(ChildProcessSanitizer, FaultAfterStart) {
  g_report_in_setsid = 1;
  auto child = ChildProcess::spawn(shell("exit 0"));
  g_report_in_setsid = 0;
  ASSERT_TRUE(child);
  (void)child->wait();
  if (zav_testkit::child_role() == "fault") {
    char* volatile freed = new char[16];
    delete[] freed;
    freed[0] = 1;
  } else {
    g_lost_block = new char[4321];
    g_lost_block = nullptr;
  }
}

TEST(ChildProcessTest, TheStartersOwnSanitizerReportComesOutWholeAfterAStart) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "reads the address sanitizer's reports";
#endif
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string asan_options =
      std::string(options != nullptr ? options : "") + ":detect_leaks=1:abort_on_error=0";
  struct Case {
    std::string role;
    std::string report;
  };
  const Case cases[] = {
      {"fault", "SUMMARY: AddressSanitizer: heap-use-after-free"},
      {"leak", "Direct leak of 4321 byte(s) in 1 object(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    zav_testkit::SelfExec run("ChildProcessSanitizer.FaultAfterStart", c.role,
                              {{"ASAN_OPTIONS", asan_options}});
    // On a start that leaves the sanitizer's state half-way, the report is
    // cut short or never ends.
    siginfo_t info{};
    const bool ended = zav_testkit::wait_for([&] {
      return ::waitid(P_PID, static_cast<id_t>(run.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                 0 &&
             info.si_pid == run.pid();
    });
    if (!ended) run.kill_now();
    ASSERT_TRUE(ended) << run.err();
    const int status = run.wait();
    const std::string err = run.err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    EXPECT_EQ(err.find("nested bug"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace zav_launcher_platform
