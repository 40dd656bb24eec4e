#pragma once

#include <optional>

namespace zav_launcher_platform {

// The number of processors this process may run on (its affinity mask), or
// none when it cannot be determined.
std::optional<unsigned> available_processors();

}  // namespace zav_launcher_platform
