/*
 * Loads and saves the chosen installation folder as a one-field JSON record. Both directions share
 * one field table and both run validate_install_folder. That rule looks at the disk, so a folder
 * accepted when it was saved can still be refused at a later load.
 */
#include "zav-launcher-ui/config/settings_file.h"

#include "zav-launcher-ui/config/install_folder.h"
#include "zav-launcher-ui/config/ui_file.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-release/json_record.h"

namespace zav_launcher_ui {

namespace {

struct Settings {
  std::optional<std::string> root;
};

inline constexpr zav_release::JsonField<Settings> kSettingsFields[] = {
    zav_release::json_field<&Settings::root>("root", zav_release::Presence::Optional),
};

// Reading is strict: an unknown key or a record written as an array fails the whole load instead
// of being skipped.
bool read_value(zav_release::JsonReader& r, Settings& v) {
  return zav_release::read_record(r, v, "struct Settings", kSettingsFields,
                                  zav_release::UndeclaredKeys::Refuse,
                                  zav_release::ArrayForm::Refuse);
}

void write_value(zav_release::CanonicalWriter& w, const Settings& v) {
  zav_release::write_record(w, v, kSettingsFields);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> load_settings(
    const std::filesystem::path& path) {
  auto bytes = zav_launcher::read_file_capped(path, kSettingsMaxBytes);
  if (!bytes) {
    // No file is the normal state before the first save, so it is no error; other read failures
    // are reported.
    if (bytes.error().is_not_found()) return std::nullopt;
    return std::unexpected("settings: " + bytes.error().display());
  }
  auto settings = zav_release::read_strict<Settings>(*bytes);
  if (!settings) return std::unexpected("settings: " + settings.error().text());
  if (!settings->root) return std::nullopt;
  if (auto valid = validate_install_folder(*settings->root); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The move is spelled out because a member of a local object is not moved from implicitly on
  // return.
  return std::move(settings->root);
}

std::expected<void, std::string> save_settings(const std::filesystem::path& path,
                                               const std::optional<std::string>& root) {
  // No folder skips both checks and is written as a null root, which load_settings reads back as
  // none.
  if (root) {
    if (auto valid = validate_install_folder(*root); !valid) return valid;
    // The writer below takes only text; a folder name that is not text cannot be saved.
    if (!zav_launcher::is_valid_utf8(*root)) {
      return std::unexpected(std::string("settings: the installation folder is not valid Unicode"));
    }
  }
  // Reached after the checks have passed, so a refused folder leaves the earlier file as it was.
  return write_ui_file_atomic(path, zav_release::canonical_json(Settings{root}));
}

}  // namespace zav_launcher_ui
