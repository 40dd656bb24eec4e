// Test-only: how long a test waits for something that is bound to happen.
#pragma once

#include <chrono>

namespace zav_testkit {

// Room for a machine busy with other work and a sanitizer build, which run a
// child's start or a peer's log line many times slower than a quiet one: only
// a hang reaches it, and a passing test never waits it out.
inline constexpr std::chrono::seconds kEventDeadline{300};

}  // namespace zav_testkit
