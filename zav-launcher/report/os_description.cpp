/*
 * Builds one line naming the operating system, from the machine registry or from the os-release
 * file and the kernel release. Whether the registry key opens alone decides the source: a key
 * without a build number gives no description and does not fall through to the other.
 * os_description keeps the first result for the process, even when it is none.
 */
#include "zav-launcher/report/os_description.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/machine_registry.h"
#include "zav-launcher-platform/system_version.h"

namespace zav_launcher {
namespace {

namespace platform = zav_launcher_platform;

constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::optional<std::string> string_value(const platform::MachineKey& key, std::string_view name) {
  auto value = key.value(name);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) {
    // A string value ends at its terminating NUL.
    return text->substr(0, text->find('\0'));
  }
  // A value of another type counts as missing.
  return std::nullopt;
}

// The suffix joins the build directly, so it brings its own dot: "Windows", "23H2", "22631" and
// ".3007" give "Windows 23H2 (build 22631.3007)".
std::string describe(std::string_view product, std::string_view display, std::string_view build,
                     std::string_view suffix) {
  std::string text(product);
  text.append(" ").append(display).append(" (build ").append(build).append(suffix).append(")");
  return text;
}

std::optional<std::string> from_registry(const platform::MachineKey& key) {
  const auto build = string_value(key, "CurrentBuild");
  // The build is the one required value; the others have defaults.
  if (!build) return std::nullopt;
  std::string suffix;
  if (auto ubr = key.value("UBR")) {
    if (const auto* number = std::get_if<std::uint32_t>(&*ubr))
      suffix = "." + std::to_string(*number);
  }
  return describe(string_value(key, "ProductName").value_or("Windows"),
                  string_value(key, "DisplayVersion").value_or(""), *build, suffix);
}

// One os-release value: the text after "KEY=", its quotes and escapes undone.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    // The '=' must follow the key at once, so NAME matches neither PRETTY_NAME= nor NAME_X=. The
    // size test keeps the index within the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    // Quotes go only as a matching pair; the size test keeps a lone quote from counting as both
    // ends.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      raw = raw.substr(1, raw.size() - 2);
    }
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The backslash is skipped and the next character taken literally; one at the very end
      // stays.
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> from_system(const std::filesystem::path& os_release) {
  const auto release = zav_launcher_platform::kernel_release();
  if (!release) return std::nullopt;
  // A system file, usually a link into /usr/lib: read through it, its first
  // 64 KiB at most.
  std::string text;
  // If any step fails, text stays empty and the defaults below apply; only a missing kernel
  // release gives no description.
  if (auto resolved = platform::resolved_path(os_release)) {
    if (auto file = platform::File::open_read(*resolved)) {
      if (auto read = file->read_up_to(65536)) text = std::move(*read);
    }
  }
  return describe(os_release_value(text, "NAME").value_or("Linux"),
                  os_release_value(text, "VERSION_ID").value_or(""), *release, "");
}

}  // namespace

std::optional<std::string> compute_os_description(const std::filesystem::path& os_release) {
  if (auto key = platform::open_machine_key(kCurrentVersionKey)) return from_registry(*key);
  return from_system(os_release);
}

const std::optional<std::string>& os_description() {
  static std::once_flag once;
  static std::optional<std::string> description;
  // Concurrent first callers wait here until the description is stored, so the returned reference
  // needs no lock.
  std::call_once(once, [] { description = compute_os_description(); });
  return description;
}

}  // namespace zav_launcher
