#pragma once
// The player's consent to crash reporting and the random install id that ties
// one installation's reports together, kept in crash-reporting.json in the
// launcher data folder. Every user reads the file afresh when it acts, so a
// switch on the page reaches other processes without a signal.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/basics.h"

namespace zav_launcher {

inline constexpr std::uint64_t kConsentFileLimit = 4096;

struct Consent {
  bool enabled = false;
  std::string install_id;                   // 32 lowercase hexadecimal digits
  std::optional<std::uint64_t> enabled_at;  // Unix seconds of the last switch on

  friend bool operator==(const Consent&, const Consent&) = default;
};

using InstallIdBytes = std::array<std::uint8_t, 16>;
// The system random generator as a seam; the error is the generator's text.
using RandomSource = std::function<std::expected<InstallIdBytes, std::string>()>;

// 16 bytes from getrandom(2).
std::expected<InstallIdBytes, std::string> system_random_install_id();

bool is_valid_install_id(std::string_view id);

// Paths in the settings file's folder; none when it has no parent folder.
std::optional<std::filesystem::path> consent_path(const std::filesystem::path& settings_file);
std::optional<std::filesystem::path> spool_dir_path(const std::filesystem::path& settings_file);
// crash-reporting.tmp and crash-sent beside the consent file.
std::filesystem::path consent_temp_path(const std::filesystem::path& consent_file);
std::filesystem::path sent_dir_path(const std::filesystem::path& consent_file);

// The stored consent; none when the file is missing, unreadable, over 4096
// bytes, not a valid record or carries a bad install id. Never writes.
std::optional<Consent> load_consent(const std::filesystem::path& consent_file);

// Enabled, enabled_at now, a fresh id; "install id: {error}" when the
// generator fails.
std::expected<Consent, std::string> new_consent(
    const RandomSource& random = system_random_install_id);

// The stored consent; else, when the file is missing, a new enabled one that
// is saved (a failed save ignored); when the file exists but is unusable, a
// new disabled one that is not saved; when the generator fails, a disabled
// one with an empty id.
Consent load_or_create_consent(const std::filesystem::path& consent_file,
                               const RandomSource& random = system_random_install_id);

// Switching on from off stamps enabled_at with `now`; otherwise it is kept.
void set_reporting_enabled(Consent& consent, bool enabled,
                           std::uint64_t now = zav_launcher_platform::unix_now());

// The compact file form: enabled, install_id, enabled_at (left out when none).
std::string consent_json(const Consent& consent);

// Writes the file through crash-reporting.tmp and a rename.
std::expected<void, std::string> save_consent(const Consent& consent,
                                              const std::filesystem::path& consent_file);

// Removes crash-reporting.tmp, crash-reporting.json, crash-spool and
// crash-sent beside the settings file; gives those that could not be removed.
std::vector<std::filesystem::path> remove_crash_data(const std::filesystem::path& settings_file);

}  // namespace zav_launcher
