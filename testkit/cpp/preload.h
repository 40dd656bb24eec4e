// Test-only: the environment that preloads a library of testkit/preload/
// (built beside the test binaries) into a child process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zav_testkit {

// The libraries' own `settings`, LD_PRELOAD naming the libraries in order,
// and ASAN_OPTIONS (kept as they are, plus verify_asan_link_order=0) so that a
// sanitizer build accepts a library loaded before its runtime.
inline std::map<std::string, std::string> preload_settings(
    const std::vector<std::string>& libraries, std::map<std::string, std::string> settings = {}) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
  std::string preload;
  for (const auto& library : libraries) {
    const std::filesystem::path path = std::filesystem::path(ZAV_BIN_DIR) / library;
    // The loader passes over a missing library in silence, and the test
    // would run without what it preloads.
    if (!std::filesystem::exists(path)) {
      std::fprintf(stderr, "preload library %s is not built\n", path.c_str());
      std::abort();
    }
    preload += (preload.empty() ? "" : ":") + path.string();
  }
  settings["LD_PRELOAD"] = preload;
  settings["ASAN_OPTIONS"] = asan;
  return settings;
}

inline std::map<std::string, std::string> preload_settings(
    const std::string& library, std::map<std::string, std::string> settings = {}) {
  return preload_settings(std::vector<std::string>{library}, std::move(settings));
}

// The same as changes to a child's environment.
inline std::map<std::string, std::optional<std::string>> preload_environment(
    const std::vector<std::string>& libraries,
    const std::map<std::string, std::string>& settings = {}) {
  std::map<std::string, std::optional<std::string>> changes;
  for (const auto& [name, value] : preload_settings(libraries, settings)) changes[name] = value;
  return changes;
}

inline std::map<std::string, std::optional<std::string>> preload_environment(
    const std::string& library, const std::map<std::string, std::string>& settings = {}) {
  return preload_environment(std::vector<std::string>{library}, settings);
}

}  // namespace zav_testkit
