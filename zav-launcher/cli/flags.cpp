/*
 * Turns a command's arguments into named text values and switches, then reads typed options from
 * them. parse_flags checks only names, repeats and the presence of a value, so a bad number comes
 * to light when a reader asks for that flag. The readers supply the defaults for absent flags and
 * apply the rules that join several flags. Errors made here are of class usage, while those from
 * resolve_root pass through as they are.
 */
#include "zav-launcher/cli/flags.h"

#include <algorithm>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-portable/text.h"

namespace zav_launcher {
namespace {

CoreError usage(std::string message) { return CoreError{std::move(message), ErrorClass::kUsage}; }

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool ParsedFlags::has_switch(std::string_view name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end();
}

// The map's transparent comparison lets find take the view without building a string. The caller
// gets a copy of the value.
std::optional<std::string> ParsedFlags::optional_value(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<std::string, CoreError> ParsedFlags::required_value(std::string_view name) const {
  auto value = optional_value(name);
  if (!value) return std::unexpected(usage("--" + std::string(name) + " is required"));
  return std::move(*value);
}

// The fallback covers only an absent flag; a given value that does not parse is an error and never
// falls back silently.
std::expected<std::uint64_t, CoreError> ParsedFlags::number_value(std::string_view name,
                                                                  std::uint64_t fallback) const {
  const auto it = values.find(name);
  if (it == values.end()) return fallback;
  const auto number = zav_portable::parse_decimal(it->second);
  if (!number) return std::unexpected(usage("--" + std::string(name) + " must be a number"));
  return *number;
}

std::expected<std::filesystem::path, CoreError> ParsedFlags::existing_root() const {
  auto text = required_value("root");
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = resolve_root(*text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto status =
      zav_launcher_platform::entry_status(*root, zav_launcher_platform::LinkPolicy::kFollow);
  // A status that cannot be read and a path that is not a directory get the same message. Links
  // are followed, so a link to a directory passes.
  if (!status || status->type != std::filesystem::file_type::directory) {
    return std::unexpected(usage(path_display(*root) + " is not installed; run install"));
  }
  return root;
}

// Walks the arguments once, and the first problem ends the parse. The caller's two lists decide
// whether a name stands alone or takes the next argument.
std::expected<ParsedFlags, CoreError> parse_flags(std::span<const std::string> args,
                                                  std::span<const std::string_view> value_flags,
                                                  std::span<const std::string_view> switches) {
  ParsedFlags flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || !arg.starts_with("--")) {
      return std::unexpected(usage("unexpected argument " + arg + "; " + std::string(kUsageText)));
    }
    // The name is everything after the hyphens, so "--root=x" yields the name "root=x" and is
    // refused as unknown unless a list holds exactly that. A lone "--" yields an empty name.
    const std::string name = arg.substr(2);
    // Switches are looked up first, so a name in both lists would be read as a switch and take no
    // value.
    if (contains(switches, name)) {
      if (flags.has_switch(name)) return std::unexpected(usage("--" + name + " given twice"));
      flags.switches.push_back(name);
    } else if (contains(value_flags, name)) {
      // The last argument has nothing after it to take, and this test keeps the read of the next
      // one within range.
      if (i + 1 == args.size()) return std::unexpected(usage("--" + name + " needs a value"));
      if (flags.values.contains(name)) return std::unexpected(usage("--" + name + " given twice"));
      // Takes the next argument whatever it looks like and steps over it, so "--root --seconds"
      // stores "--seconds" as the root and does not read it as a flag.
      flags.values.emplace(name, args[++i]);
    } else {
      return std::unexpected(usage("unknown flag --" + name + "; " + std::string(kUsageText)));
    }
  }
  return flags;
}

// The default comes from a fresh RunOptions, so it is kept in one place. Zero seconds is refused
// only together with --launch-check.
std::expected<std::uint64_t, CoreError> read_seconds(const ParsedFlags& flags) {
  auto seconds = flags.number_value("seconds", RunOptions{}.seconds);
  if (!seconds) return seconds;
  if (*seconds == 0 && flags.has_switch("launch-check")) {
    return std::unexpected(
        usage("--seconds 0 gives the launch check no time; give --seconds of at least 1"));
  }
  return seconds;
}

// An absent flag and an explicit 0 give the same value, so callers cannot tell them apart.
std::expected<std::uint64_t, CoreError> read_max_kbps(const ParsedFlags& flags) {
  return flags.number_value("max-kbps", 0);
}

std::expected<RunOptions, CoreError> read_run_options(const ParsedFlags& flags) {
  RunOptions options;
  options.launch_check = flags.has_switch("launch-check");
  // The number is read before the rule on --launch-check is applied, so "--seconds abc" without
  // that switch is reported as not being a number.
  auto seconds = read_seconds(flags);
  // The test below asks whether --seconds was given, not what it holds, because the default would
  // look the same as an explicit equal value.
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  // Only the launch check reads it here (a plain play's watch reads it too).
  if (!options.launch_check && flags.optional_value("seconds")) {
    return std::unexpected(
        usage("--seconds is the launch check's time; give it with --launch-check or leave it out"));
  }
  options.seconds = *seconds;
  options.retry_bad = flags.has_switch("retry-bad");
  // The struct's own default serves as the fallback, so an absent flag leaves progress_mb
  // unchanged.
  auto progress_mb = flags.number_value("progress-mb", options.progress_mb);
  if (!progress_mb) return std::unexpected(std::move(progress_mb.error()));
  options.progress_mb = *progress_mb;
  auto max_kbps = read_max_kbps(flags);
  if (!max_kbps) return std::unexpected(std::move(max_kbps.error()));
  options.max_kbps = *max_kbps;
  return options;
}

}  // namespace zav_launcher
