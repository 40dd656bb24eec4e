#pragma once
// The operating system as crash events describe it: "{product} {display
// version} (build {build}[.{revision}])". From the machine registry's
// CurrentVersion key when it is there; else from /etc/os-release (NAME,
// VERSION_ID) and the kernel release.

#include <filesystem>
#include <optional>
#include <string>

namespace zav_launcher {

// Computed once per process, on first use.
const std::optional<std::string>& os_description();

// The same, computed now; `os_release` names the os-release file.
std::optional<std::string> compute_os_description(
    const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace zav_launcher
