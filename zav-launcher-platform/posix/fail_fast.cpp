#include "zav-launcher-platform/fail_fast.h"

#include <signal.h>
#include <unistd.h>

namespace zav_launcher_platform {

void fail_fast(std::string_view message) {
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  ::kill(::getpid(), SIGKILL);
  // SIGKILL cannot be caught; should delivery be delayed, never return.
  for (;;) ::pause();
}

void exit_at_once(int code) { ::_exit(code); }

void wait_for_exit() {
  for (;;) ::pause();
}

}  // namespace zav_launcher_platform
