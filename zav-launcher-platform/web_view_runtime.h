#pragma once
// The version of the installed web-view runtime (WebKitGTK 4.1), asked of the
// library itself without a display: --self-check proves the runtime is there.

#include <expected>
#include <string>

namespace zav_launcher_platform {

// "major.minor.micro", or the loader's error text.
std::expected<std::string, std::string> web_view_runtime_version();

}  // namespace zav_launcher_platform
