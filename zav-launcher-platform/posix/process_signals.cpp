#include "zav-launcher-platform/process_signals.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "zav-portable/text.h"

namespace zav_launcher_platform {

void reset_relied_on_signals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGCHLD, &action, nullptr);
}

void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

void end_with_parent() {
  const char* value = std::getenv(kParentVariable);
  if (value == nullptr) return;
  const auto parent = zav_portable::parse_digits(value, std::numeric_limits<pid_t>::max());
  ::unsetenv(kParentVariable);
  if (!parent || *parent <= 1) return;
  // The same signal a pause sends: the core survives it at every step.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return;
  // A starter that ended before the line above left this process to another
  // parent, and no signal will come.
  if (static_cast<std::uint64_t>(::getppid()) != *parent) ::kill(::getpid(), SIGKILL);
}

}  // namespace zav_launcher_platform
