// Test-only: the environment that preloads a library of testkit/preload/
// (built beside the test binaries) into a child process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zav_testkit {

// The library's own `settings`, LD_PRELOAD naming the library, and
// ASAN_OPTIONS (kept as they are, plus verify_asan_link_order=0) so that a
// sanitizer build accepts a library loaded before its runtime.
inline std::map<std::string, std::string> preload_settings(
    const std::string& library, std::map<std::string, std::string> settings = {}) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  settings["LD_PRELOAD"] = (std::filesystem::path(ZAV_BIN_DIR) / library).string();
  settings["ASAN_OPTIONS"] = asan;
  return settings;
}

// The same as changes to a child's environment.
inline std::map<std::string, std::optional<std::string>> preload_environment(
    const std::string& library, const std::map<std::string, std::string>& settings = {}) {
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& [name, value] : preload_settings(library, settings)) changes[name] = value;
  return changes;
}

}  // namespace zav_testkit
