#include "zav-launcher-platform/posix/spawn_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"

extern char** environ;

namespace zav_launcher_platform::spawn {

namespace {

// What the child sends back on the status pipe when a step fails: the error
// number. The pipe closes itself at a successful exec, so an end without a
// report is the program running.
[[noreturn]] void report_and_exit(int status_fd) {
  const int error = errno;
  (void)!::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// Puts `from` at `fd`, keeping it across the exec.
bool place(int from, int fd) {
  if (from == fd) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(from, fd) == fd;
}

// Async-signal-safe calls only: the child is a copy of a process whose other
// threads may hold any lock (the allocator's among them) at the fork.
[[noreturn]] void run_child(const StartPlan& plan, int status_fd, const char* exec_path,
                            char* const* argv, char* const* envp) {
  // Every handler back to its default while every signal is still blocked, so
  // that none of this process's handlers runs in the copy.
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
      const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0) report_and_exit(status_fd);
      if (null_fd != fd) {
        if (::dup2(null_fd, fd) != fd) report_and_exit(status_fd);
        ::close(null_fd);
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
  ::execve(exec_path, argv, envp);
  report_and_exit(status_fd);
}

// Waits for the child's report: none (the pipe's end) once it runs its
// program, an error number when a step failed, nothing at all until the limit.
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
  const std::string path = program.string();
  const std::string exec_path = exec_name.empty() ? path : exec_name;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(changes);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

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
  const int write_end = ends[1];

  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  // No atfork handler runs: the child only makes the calls above and execs.
  const pid_t pid = ::_Fork();
  if (pid == 0) run_child(plan, write_end, exec_path.c_str(), argv.data(), envp.data());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(write_end);
  if (pid < 0) {
    ::close(read_end);
    return std::unexpected(os_error(fork_error));
  }

  int error = 0;
  const Reached reached = wait_for_report(read_end, plan.limit, error);
  ::close(read_end);
  if (reached == Reached::kProgram) return pid;
  ::kill(pid, SIGKILL);
  (void)repeat_interrupted([&] { return ::waitpid(pid, nullptr, 0); });
  if (reached == Reached::kFailed) return std::unexpected(os_error(error));
  return std::unexpected(start_stalled(plan.limit));
}

}  // namespace zav_launcher_platform::spawn
