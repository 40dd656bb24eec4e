#include "zav-launcher-platform/posix/spawn_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"

extern char** environ;

namespace zav_launcher_platform::spawn {

namespace {

// The child runs in this process's memory until its exec, on a stack of its
// own. Everything it reads lives here, with that stack, until the child has
// either run its program or been reaped: a child killed at its limit may take
// a few more steps before the kill lands, and its memory must stay what it
// was.
struct Start {
  StartPlan plan;
  std::string exec_path;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int status_fd = -1;
  pid_t pid = -1;
  void* stack = MAP_FAILED;
  std::size_t stack_size = 0;

  Start() = default;
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;
  ~Start() {
    if (stack != MAP_FAILED) ::munmap(stack, stack_size);
  }
};

// Room for the child's few calls and the loader's first binding of each,
// above a guard page that ends an overflow instead of letting it write into
// this process's memory.
constexpr std::size_t kChildStack = 128 * 1024;

// The child shares this process's memory and its thread's errno, so it makes
// no call that writes anything else of it: no cancellation point (open, close
// and write go to the kernel directly), no allocation, no handler of its own.
// The sanitizers stay out of these few functions for the same reason.
#define ZAV_CHILD_STEP __attribute__((no_sanitize("address", "undefined")))

// What the child sends back on the status pipe when a step fails: the error
// number. The pipe closes itself at a successful exec, so an end without a
// report is the program running.
ZAV_CHILD_STEP [[noreturn]] void report_and_exit(int status_fd) {
  const int error = errno;
  (void)::syscall(SYS_write, status_fd, &error, sizeof error);
  ::_exit(127);
}

// Puts `from` at `fd`, keeping it across the exec.
ZAV_CHILD_STEP bool place(int from, int fd) {
  if (from == fd) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(from, fd) == fd;
}

ZAV_CHILD_STEP [[noreturn]] void run_child(const Start& start) {
  const StartPlan& plan = start.plan;
  const int status_fd = start.status_fd;
  // Every handler back to its default while every signal is still blocked, so
  // that none of this process's handlers runs on the child's stack.
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &default_action, nullptr);
  // glibc's sigaction refuses its two internal signals, and a process started
  // with them ignored would hand that on through the exec: the kernel's own
  // call sets them back (a default action needs no restorer).
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } kernel_default{SIG_DFL, 0, nullptr, 0};
  for (int signal = __SIGRTMIN; signal < SIGRTMIN; ++signal) {
    (void)::syscall(SYS_rt_sigaction, signal, &kernel_default, nullptr, sizeof kernel_default.mask);
  }
  if (plan.new_session && ::setsid() < 0) report_and_exit(status_fd);
  for (int fd = 0; fd < 3; ++fd) {
    const StartPlan::Stream& stream = plan.streams[fd];
    if (stream.from >= 0) {
      if (!place(stream.from, fd)) report_and_exit(status_fd);
    } else if (stream.null_device) {
      const int null_fd = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
      if (null_fd < 0) report_and_exit(status_fd);
      if (null_fd != fd) {
        if (::dup2(null_fd, fd) != fd) report_and_exit(status_fd);
        (void)::syscall(SYS_close, null_fd);
      }
    }
  }
  if (plan.kept_descriptor >= 0 && !place(plan.kept_descriptor, plan.kept_descriptor))
    report_and_exit(status_fd);
  if (plan.directory_descriptor >= 0 && ::fchdir(plan.directory_descriptor) != 0)
    report_and_exit(status_fd);
  // Every other descriptor closed, the status pipe aside (close-on-exec).
  const unsigned first = static_cast<unsigned>(plan.first_closed);
  const unsigned status = static_cast<unsigned>(status_fd);
  int closed = 0;
  if (status >= first) {
    if (status > first) closed = ::close_range(first, status - 1, 0);
    if (closed == 0) closed = ::close_range(status + 1, UINT_MAX, 0);
  } else {
    closed = ::close_range(first, UINT_MAX, 0);
  }
  if (closed != 0) report_and_exit(status_fd);
  if (!plan.directory.empty() && ::chdir(plan.directory.c_str()) != 0) report_and_exit(status_fd);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) report_and_exit(status_fd);
  ::execve(start.exec_path.c_str(), start.argv.data(), start.envp.data());
  report_and_exit(status_fd);
}

ZAV_CHILD_STEP int child_main(void* start) { run_child(*static_cast<const Start*>(start)); }

#undef ZAV_CHILD_STEP

// Waits for the child's report: none (the pipe's end) once it runs its
// program, an error number when a step failed, nothing at all until the limit.
// Every signal of this process's own stays blocked meanwhile, so that no
// handler here writes the errno the child reads its own failures from.
enum class Reached { kProgram, kFailed, kLimit };
Reached wait_for_report(int status_fd, std::chrono::steady_clock::duration limit, int& error) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Reached::kLimit;
    pollfd watched{status_fd, POLLIN, 0};
    const int ready =
        ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      error = errno;
      return Reached::kFailed;
    }
    if (ready <= 0) continue;
    int reported = 0;
    const ssize_t got =
        repeat_interrupted([&] { return ::read(status_fd, &reported, sizeof reported); });
    if (got == 0) return Reached::kProgram;
    error = got == static_cast<ssize_t>(sizeof reported) ? reported : (got < 0 ? errno : EIO);
    return Reached::kFailed;
  }
}

// Reaps a child that was killed at its limit, whenever it ends, and only then
// lets its memory go.
void* reap(void* raw) {
  const std::unique_ptr<Start> start(static_cast<Start*>(raw));
  (void)repeat_interrupted([&] { return ::waitpid(start->pid, nullptr, 0); });
  return nullptr;
}

// Hands a killed child to a thread of its own, so that the start can say at
// once that it failed; without one, waits here.
void reap_later(std::unique_ptr<Start> start) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) == 0) {
    pthread_t thread;
    const bool started = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         ::pthread_create(&thread, &attributes, reap, start.get()) == 0;
    ::pthread_attr_destroy(&attributes);
    if (started) {
      (void)start.release();
      return;
    }
  }
  reap(start.release());
}

}  // namespace

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** item = environ; item != nullptr && *item != nullptr; ++item) {
    const std::string_view entry(*item);
    const std::string name(entry.substr(0, entry.find('=')));
    if (changes.contains(name)) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::expected<pid_t, std::error_code> spawn_program(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& changes, const StartPlan& plan,
    const std::string& exec_name) {
  auto start = std::make_unique<Start>();
  start->plan = plan;
  const std::string path = program.string();
  start->exec_path = exec_name.empty() ? path : exec_name;
  std::vector<std::string>& strings = start->strings;
  strings.push_back(path);
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  const std::size_t argument_count = strings.size();
  std::vector<std::string> environment = child_environment(changes);
  strings.insert(strings.end(), std::make_move_iterator(environment.begin()),
                 std::make_move_iterator(environment.end()));
  for (std::size_t i = 0; i < strings.size(); ++i) {
    (i < argument_count ? start->argv : start->envp).push_back(strings[i].data());
  }
  start->argv.push_back(nullptr);
  start->envp.push_back(nullptr);

  const long page = ::sysconf(_SC_PAGESIZE);
  start->stack_size = kChildStack + static_cast<std::size_t>(page);
  start->stack = ::mmap(nullptr, start->stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (start->stack == MAP_FAILED) return std::unexpected(last_error());
  if (::mprotect(start->stack, static_cast<std::size_t>(page), PROT_NONE) != 0)
    return std::unexpected(last_error());

  // The status pipe, above the three streams whatever this process has open.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(last_error());
  for (int& end : ends) {
    if (end > 2) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (int other : ends)
        if (other >= 0) ::close(other);
      return std::unexpected(os_error(saved));
    }
  }
  const int read_end = ends[0];
  start->status_fd = ends[1];

  // Every signal blocked from before the child exists until it has left this
  // memory: no handler may run on its stack, and none here may write errno
  // while it reads it. The child gets its own copy of this thread's mask and
  // clears it just before the exec.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  char* const stack_top = static_cast<char*>(start->stack) + start->stack_size;
  // The three thread arguments it does not use are passed all the same: a
  // library standing in for clone may read all seven.
  start->pid =
      ::clone(child_main, stack_top, CLONE_VM | SIGCHLD, start.get(), nullptr, nullptr, nullptr);
  if (start->pid < 0) {
    const int clone_error = errno;
    ::close(start->status_fd);
    ::close(read_end);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return std::unexpected(os_error(clone_error));
  }
  ::close(start->status_fd);

  int error = 0;
  const Reached reached = wait_for_report(read_end, plan.limit, error);
  ::close(read_end);
  const pid_t pid = start->pid;
  if (reached == Reached::kLimit) {
    // The start says so now; the child goes when the kill reaches it.
    ::kill(pid, SIGKILL);
    reap_later(std::move(start));
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (reached == Reached::kProgram) return pid;
  if (reached == Reached::kLimit) return std::unexpected(start_stalled(plan.limit));
  // The child ends right after its report.
  ::kill(pid, SIGKILL);
  (void)repeat_interrupted([&] { return ::waitpid(pid, nullptr, 0); });
  return std::unexpected(os_error(error));
}

}  // namespace zav_launcher_platform::spawn
