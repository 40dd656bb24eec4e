/*
 * Keeps the crash reporting choice and install id in a small JSON file beside the settings file,
 * and derives the paths of the other crash data there. load_or_create_consent goes through
 * load_consent, falls back to new_consent, and saves the result only when the file is missing.
 * set_reporting_enabled changes just the object in memory, so a caller must pass it to
 * save_consent for the switch to reach the disk. Loading and saving both check the id with
 * is_valid_install_id.
 */
#include "zav-launcher/report/consent.h"

#include <chrono>
#include <system_error>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/random.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/state/atomic_write.h"
#include "zav-portable/ascii.h"
#include "zav-release/json_record.h"
#include "zav-release/object_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using zav_release::JsonReader;
using zav_release::JsonType;

// A bare file name such as "settings.json" has no parent path and gives none, rather than a path
// relative to the working directory.
std::optional<fs::path> beside_settings(const fs::path& settings_file, std::string_view name) {
  if (!settings_file.has_parent_path()) return std::nullopt;
  return settings_file.parent_path() / name;
}

// These names serve the object form. The array branch of read_consent and consent_json name the
// fields by hand, so a new field has to be added there too.
inline constexpr zav_release::JsonField<Consent> kConsentFields[] = {
    zav_release::json_field<&Consent::enabled>("enabled"),
    zav_release::json_field<&Consent::install_id>("install_id"),
    zav_release::json_field<&Consent::enabled_at>("enabled_at", zav_release::Presence::Optional),
};

// The object form skips keys it does not know; the array form holds two or
// three values in field order.
bool read_consent(JsonReader& r, Consent& c) {
  if (r.peek() != JsonType::Array) {
    return zav_release::read_record(r, c, "struct Consent", kConsentFields,
                                    zav_release::UndeclaredKeys::Skip);
  }
  if (!r.begin_array()) return false;
  if (!r.next_element() || !r.read_bool(c.enabled)) return false;
  if (!r.next_element() || !r.read_string(c.install_id)) return false;
  // The third value may be absent: [true, "id"] leaves enabled_at empty. A fourth value makes the
  // record invalid.
  if (r.next_element()) {
    if (!zav_release::read_value(r, c.enabled_at)) return false;
    if (r.next_element()) return false;
  }
  // The loopless reading above treats a false from next_element as the end of the array; asking
  // the reader tells that apart from malformed input.
  return !r.failed();
}

}  // namespace

std::expected<InstallIdBytes, std::string> system_random_install_id() {
  InstallIdBytes bytes{};
  // The generator fills the array through a byte view of it. On failure the caller gets the error
  // text and no partly filled id.
  if (auto filled = zav_launcher_platform::system_random(std::as_writable_bytes(std::span(bytes)));
      !filled) {
    return std::unexpected(IoError::from(filled.error()).display());
  }
  return bytes;
}

// The 32 characters are 16 random bytes at two digits each. The empty id that
// load_or_create_consent returns when the generator fails does not pass, so save_consent refuses
// such a consent.
bool is_valid_install_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    // Lowercase hexadecimal only: the form the launcher writes.
    if (!zav_portable::is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::optional<fs::path> consent_path(const fs::path& settings_file) {
  return beside_settings(settings_file, "crash-reporting.json");
}

std::optional<fs::path> spool_dir_path(const fs::path& settings_file) {
  return beside_settings(settings_file, "crash-spool");
}

// The temporary file stays in the consent file's own folder, so the rename that finishes a save
// does not cross file systems.
fs::path consent_temp_path(const fs::path& consent_file) {
  fs::path temp = consent_file;
  temp.replace_extension("tmp");
  return temp;
}

fs::path sent_dir_path(const fs::path& consent_file) {
  fs::path sent = consent_file;
  sent.replace_filename("crash-sent");
  return sent;
}

std::optional<Consent> load_consent(const fs::path& consent_file) {
  auto bytes = read_file_capped(consent_file, kConsentFileLimit);
  if (!bytes) return std::nullopt;
  JsonReader r(*bytes);
  Consent consent;
  // finish comes after the record so that further text behind a valid record makes the file
  // unusable as well.
  if (!read_consent(r, consent) || !r.finish()) return std::nullopt;
  if (!is_valid_install_id(consent.install_id)) return std::nullopt;
  return consent;
}

// hex_lower produces the form that is_valid_install_id accepts, so a consent made here can be
// saved and loaded again.
std::expected<Consent, std::string> new_consent(const RandomSource& random) {
  auto bytes = random();
  if (!bytes) return std::unexpected("install id: " + bytes.error());
  return Consent{true, zav_release::hex_lower(std::span<const std::uint8_t>(*bytes)),
                 zav_launcher_platform::unix_now()};
}

Consent load_or_create_consent(const fs::path& consent_file, const RandomSource& random) {
  if (auto stored = load_consent(consent_file)) return *stored;
  // load_consent gives the same empty result for a missing file and a bad one, so the file's
  // status is asked here to tell them apart.
  const auto status =
      zav_launcher_platform::entry_status(consent_file, zav_launcher_platform::LinkPolicy::kFollow);
  // Just these two errors count as missing. Another one, such as denied access, is treated like an
  // existing file, and nothing is written over it.
  const bool not_found = !status && (status.error() == std::errc::no_such_file_or_directory ||
                                     status.error() == std::errc::not_a_directory);
  auto fresh = new_consent(random);
  if (!fresh) return Consent{false, "", std::nullopt};
  if (!not_found) {
    // An unusable file stays as it is until the player switches reporting.
    fresh->enabled = false;
    return *fresh;
  }
  (void)save_consent(*fresh, consent_file);
  // The new consent is returned even if the save failed. The file is then still missing, so a
  // later call makes a new id.
  return *fresh;
}

void set_reporting_enabled(Consent& consent, bool enabled, std::uint64_t now) {
  // Only the change from off to on sets the time. Enabled at 100, a second switch on at 200 keeps
  // 100; switched off and then on at 300 it becomes 300. The test must come before enabled is
  // overwritten.
  if (enabled && !consent.enabled) consent.enabled_at = now;
  consent.enabled = enabled;
}

std::string consent_json(const Consent& consent) {
  zav_release::CanonicalWriter w;
  w.begin_object();
  w.key("enabled");
  w.boolean(consent.enabled);
  w.key("install_id");
  w.value(std::string_view(consent.install_id));
  // An absent time is left out rather than written as null; read_consent accepts the record
  // without it.
  if (consent.enabled_at) {
    w.key("enabled_at");
    w.value(*consent.enabled_at);
  }
  w.end_object();
  return w.take();
}

std::expected<void, std::string> save_consent(const Consent& consent,
                                              const fs::path& consent_file) {
  // The checks come before the disk is touched, so a refused consent creates no folder and leaves
  // a stored file as it is.
  if (!is_valid_install_id(consent.install_id)) {
    return std::unexpected("crash reporting install id is invalid");
  }
  if (!consent_file.has_parent_path()) return std::unexpected("settings file has no directory");
  const fs::path folder = consent_file.parent_path();
  if (auto made = zav_launcher_platform::make_folders(folder); !made) {
    return std::unexpected(path_display(folder) + ": " + IoError::from(made.error()).display());
  }
  auto written = write_file_atomic(consent_temp_path(consent_file), consent_file,
                                   consent_json(consent), std::nullopt);
  if (!written) return std::unexpected(written.error().message);
  return {};
}

std::vector<fs::path> remove_crash_data(const fs::path& settings_file) {
  const auto consent = consent_path(settings_file);
  const auto spool = spool_dir_path(settings_file);
  // A settings file without a parent folder has no crash data beside it, so there is nothing to
  // remove and nothing to list as failed.
  if (!consent || !spool) return {};
  std::vector<fs::path> failed;
  for (const fs::path& path :
       {consent_temp_path(*consent), *consent, *spool, sent_dir_path(*consent)}) {
    // A path that cannot be removed is noted and the loop goes on, so one failure does not keep
    // the rest in place.
    if (!remove_path(path)) failed.push_back(path);
  }
  return failed;
}

}  // namespace zav_launcher
