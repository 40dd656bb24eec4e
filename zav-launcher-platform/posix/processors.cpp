/*
 * Counts the processors the calling thread may run on by its affinity mask, which can be fewer
 * than the machine has.
 */
#include "zav-launcher-platform/processors.h"

#include <sched.h>

namespace zav_launcher_platform {

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

}  // namespace zav_launcher_platform
