#pragma once
// The one loop that repeats a system call a signal interrupted (EINTR), for
// every call of this layer that fails by answering a negative number.

#include <cerrno>

namespace zav_launcher_platform {

// Makes `call` until it succeeds or fails for another reason than EINTR, and
// answers what it last returned; errno tells why when that is negative.
template <class Call>
auto repeat_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace zav_launcher_platform
