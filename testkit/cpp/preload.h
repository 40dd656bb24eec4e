// Test-only: the environment that preloads a library of testkit/preload/
// (built beside the test binaries) into a child process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zav_testkit {

// LD_PRELOAD naming the library, and ASAN_OPTIONS (kept as they are, plus
// verify_asan_link_order=0) so that a sanitizer build accepts a library
// loaded before its runtime.
inline std::map<std::string, std::optional<std::string>> preload_environment(
    const std::string& library) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  return {{"LD_PRELOAD", (std::filesystem::path(ZAV_BIN_DIR) / library).string()},
          {"ASAN_OPTIONS", asan}};
}

}  // namespace zav_testkit
