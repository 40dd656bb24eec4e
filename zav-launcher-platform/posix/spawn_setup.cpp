#include "zav-launcher-platform/posix/spawn_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iterator>
#include <memory>
#include <string_view>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/child_process.h"
#include "zav-launcher-platform/posix/child_steps.h"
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
  ChildSteps steps;
  std::string exec_path;
  std::string directory;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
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

// Room for the child's few calls, above a guard page that ends an overflow
// instead of letting it write into this process's memory.
constexpr std::size_t kChildStack = 128 * 1024;

// Gives the caller back its errno on every way out.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

 private:
  int saved_;
};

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
  // The caller's errno is the caller's: a start that succeeds leaves it as it was.
  const ErrnoKept errno_kept;
  auto start = std::make_unique<Start>();
  const std::string path = program.string();
  start->exec_path = exec_name.empty() ? path : exec_name;
  start->directory = plan.directory;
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
  // What the child reads, as plain data: nothing of it calls back into here.
  ChildSteps& steps = start->steps;
  steps.program = start->exec_path.c_str();
  steps.argv = start->argv.data();
  steps.envp = start->envp.data();
  steps.new_session = plan.new_session;
  for (int fd = 0; fd < 3; ++fd) {
    steps.stream_from[fd] = plan.streams[fd].from;
    steps.stream_null[fd] = plan.streams[fd].null_device;
  }
  steps.kept_descriptor = plan.kept_descriptor;
  steps.directory_descriptor = plan.directory_descriptor;
  steps.directory = start->directory.empty() ? nullptr : start->directory.c_str();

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
  steps.status_fd = ends[1];

  // Every signal blocked from before the child exists until it has left this
  // memory: the child gets its own copy of this thread's mask, so that none of
  // this process's handlers runs on its stack, and clears it just before the
  // exec.
  sigset_t all, old_mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  char* const stack_top = static_cast<char*>(start->stack) + start->stack_size;
  // The three thread arguments it does not use are passed all the same: a
  // library standing in for clone may read all seven.
  start->pid =
      ::clone(run_child_steps, stack_top, CLONE_VM | SIGCHLD, &steps, nullptr, nullptr, nullptr);
  if (start->pid < 0) {
    const int clone_error = errno;
    ::close(steps.status_fd);
    ::close(read_end);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return std::unexpected(os_error(clone_error));
  }
  ::close(steps.status_fd);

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
