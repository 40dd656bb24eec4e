#include "zav-launcher-platform/posix/child_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>

#include <climits>

namespace zav_launcher_platform::spawn {

namespace {

// No sanitizer code in these functions: a report from here would be made in
// the starting process's memory and leave its sanitizer state half-way.
#define ZAV_CHILD_STEP __attribute__((no_sanitize("address", "undefined")))

// A system call made here: the result, or the negated error number. Not the
// C library's syscall(), which writes errno on a failure.
ZAV_CHILD_STEP long kernel(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "the child's system calls are written for x86_64 and aarch64"
#endif
}

ZAV_CHILD_STEP long pointer(const void* value) { return reinterpret_cast<long>(value); }

// Sends the failed step's error number up the status pipe, then ends.
[[noreturn]] ZAV_CHILD_STEP void fail(int status_fd, long result) {
  const int error = static_cast<int>(-result);
  (void)kernel(SYS_write, status_fd, pointer(&error), sizeof error);
  for (;;) (void)kernel(SYS_exit_group, 127);
}

// Puts `from` at `fd`, keeping it across the exec.
ZAV_CHILD_STEP long place(int from, int fd) {
  if (from == fd) return kernel(SYS_fcntl, fd, F_SETFD, 0);
  return kernel(SYS_dup3, from, fd, 0);
}

// Closes every descriptor from 3 up but the two given (either may be -1).
ZAV_CHILD_STEP long close_all_but(int one, int other) {
  if (one > other) {
    const int swap = one;
    one = other;
    other = swap;
  }
  const int kept_ones[2] = {one, other};
  unsigned next = 3;
  for (const int kept : kept_ones) {
    if (kept < 0 || static_cast<unsigned>(kept) < next) continue;
    if (static_cast<unsigned>(kept) > next) {
      const long closed = kernel(SYS_close_range, next, kept - 1, 0);
      if (closed != 0) return closed;
    }
    next = static_cast<unsigned>(kept) + 1;
  }
  return kernel(SYS_close_range, next, UINT_MAX, 0);
}

// The kernel's own struct sigaction (not the C library's): a default action
// needs no restorer.
struct KernelAction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

[[noreturn]] ZAV_CHILD_STEP void run(const ChildSteps& steps) {
  const int status_fd = steps.status_fd;
  // Every handler back to its default while every signal is still blocked,
  // so that none of this process's handlers runs on the child's stack; an
  // ignored signal would be handed on through the exec. SIGKILL and SIGSTOP
  // refuse, and have nothing to reset.
  const KernelAction default_action{0, 0, 0, 0};
  for (long number = 1; number < NSIG; ++number) {
    (void)kernel(SYS_rt_sigaction, number, pointer(&default_action), 0, sizeof default_action.mask);
  }
  long result = 0;
  if (steps.new_session && (result = kernel(SYS_setsid)) < 0) fail(status_fd, result);
  for (int fd = 0; fd < 3; ++fd) {
    if (steps.stream_from[fd] >= 0) {
      if ((result = place(steps.stream_from[fd], fd)) < 0) fail(status_fd, result);
    } else if (steps.stream_null[fd]) {
      const long null_fd =
          kernel(SYS_openat, AT_FDCWD, pointer("/dev/null"), fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0) fail(status_fd, null_fd);
      if (null_fd != fd) {
        if ((result = kernel(SYS_dup3, null_fd, fd, 0)) < 0) fail(status_fd, result);
        (void)kernel(SYS_close, null_fd);
      }
    }
  }
  if (steps.kept_descriptor >= 0 &&
      (result = place(steps.kept_descriptor, steps.kept_descriptor)) < 0)
    fail(status_fd, result);
  if (steps.directory_descriptor >= 0 &&
      (result = kernel(SYS_fchdir, steps.directory_descriptor)) < 0)
    fail(status_fd, result);
  // Every other descriptor closed, the status pipe aside (close-on-exec).
  if ((result = close_all_but(steps.kept_descriptor, status_fd)) < 0) fail(status_fd, result);
  if (steps.directory != nullptr && steps.directory[0] != '\0' &&
      (result = kernel(SYS_chdir, pointer(steps.directory))) < 0)
    fail(status_fd, result);
  const unsigned long none = 0;
  if ((result = kernel(SYS_rt_sigprocmask, SIG_SETMASK, pointer(&none), 0, sizeof none)) < 0)
    fail(status_fd, result);
  result = kernel(SYS_execve, pointer(steps.program), pointer(steps.argv), pointer(steps.envp));
  fail(status_fd, result);
}

}  // namespace

ZAV_CHILD_STEP int run_child_steps(void* steps) { run(*static_cast<const ChildSteps*>(steps)); }

#undef ZAV_CHILD_STEP

}  // namespace zav_launcher_platform::spawn
