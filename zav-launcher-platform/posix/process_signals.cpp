#include "zav-launcher-platform/process_signals.h"

#include <signal.h>

#include <mutex>

namespace zav_launcher_platform {

void ignore_broken_pipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

}  // namespace zav_launcher_platform
