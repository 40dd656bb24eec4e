#pragma once
// The running system's kernel release (the build number on Windows).

#include <optional>
#include <string>

namespace zav_launcher_platform {

std::optional<std::string> kernel_release();

}  // namespace zav_launcher_platform
