#pragma once

#include <cstdint>

namespace zav_launcher {

// This launcher's revision: named in the texts about documents of another
// format, compared with a release's min_launcher, printed by --self-check.
inline constexpr std::uint32_t LAUNCHER_REVISION = 3;

}  // namespace zav_launcher
