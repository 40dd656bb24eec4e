// Test-only: the Python interpreter the set-up script installs. A version
// manager's shim earlier in PATH can take seconds to start each time, and the
// tests start the publisher and the fault server often.
#pragma once

#include <filesystem>
#include <string>

namespace zav_testkit {

inline std::string system_python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace zav_testkit
