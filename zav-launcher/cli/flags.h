#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/update/run_options.h"

namespace zav_launcher {

inline constexpr std::string_view kUsageText =
    "usage: zav-launcher <install|update|repair|rollback|status|play> --root <dir> [flags] "
    "(design §7); install, update and repair accept --max-kbps <KiB/s> (0 = unlimited)";

// The flags of one command line, as given. Names are without the two hyphens.
struct ParsedFlags {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> switches;  // in the order given

  bool has_switch(std::string_view name) const;
  std::optional<std::string> optional_value(std::string_view name) const;
  // The value, or the usage error "--{} is required".
  std::expected<std::string, CoreError> required_value(std::string_view name) const;
  // `fallback` when absent; else an unsigned 64-bit decimal with an optional
  // leading "+", or the usage error "--{} must be a number".
  std::expected<std::uint64_t, CoreError> number_value(std::string_view name,
                                                       std::uint64_t fallback) const;
  // --root resolved to an absolute path that must be an existing directory
  // (links followed); else "{} is not installed; run install", class usage.
  std::expected<std::filesystem::path, CoreError> existing_root() const;
};

// Parses the arguments after the command name against the command's value
// flags and switches. Flags match exactly and stand alone ("--name value");
// every failure is class usage.
std::expected<ParsedFlags, CoreError> parse_flags(std::span<const std::string> args,
                                                  std::span<const std::string_view> value_flags,
                                                  std::span<const std::string_view> switches);

// --seconds (default 60). With --launch-check it must be at least 1: a watch
// with no time fails every release it checks and marks it bad.
std::expected<std::uint64_t, CoreError> read_seconds(const ParsedFlags& flags);

// --max-kbps in KiB/s, 0 (no limit) when it is not given.
std::expected<std::uint64_t, CoreError> read_max_kbps(const ParsedFlags& flags);

// Reads --launch-check, --seconds, --retry-bad, --progress-mb and --max-kbps,
// in that order; the first error is returned. --seconds without
// --launch-check, which update and install would ignore, is refused.
std::expected<RunOptions, CoreError> read_run_options(const ParsedFlags& flags);

}  // namespace zav_launcher
