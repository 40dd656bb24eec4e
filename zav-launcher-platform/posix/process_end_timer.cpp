#include "zav-launcher-platform/process_end_timer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

namespace zav_launcher_platform {

// SIGALRM at its default ends the process. Threads started later inherit the
// unblocked mask; the timer is not inherited by spawned children.
void end_process_after(std::chrono::milliseconds delay) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  (void)::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  const auto ms = delay.count() > 0 ? delay.count() : 1;
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

void lift_process_end() {
  itimerval none{};
  (void)::setitimer(ITIMER_REAL, &none, nullptr);
}

}  // namespace zav_launcher_platform
