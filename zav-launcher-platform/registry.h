#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace zav_launcher_platform {

// The current user's registry hive, kept as one JSON document in the user's
// configuration folder (${XDG_CONFIG_HOME:-$HOME/.config}/zav-platform/). Key
// paths are backslash-separated and relative to the hive; key and value names
// compare ASCII-case-insensitively and keep the spelling they were created
// with. Every change is a read-modify-write of the whole document under a lock
// file, replaced atomically, so concurrent writers never lose each other's keys.

enum class RegistryErrc {
  kBadDocument = 1,  // the hive's document is not a JSON object of keys
  kNoHome,           // neither XDG_CONFIG_HOME nor HOME is set
};
const std::error_category& registry_category();
std::error_code make_error_code(RegistryErrc e);

struct RegistryString {
  std::string name;
  std::string text;
};

// The document that holds the current user's hive.
std::expected<std::filesystem::path, std::error_code> current_user_hive_path();

// Creates the key when missing and sets the string values in the given order.
std::expected<void, std::error_code> registry_set_strings(std::string_view key_path,
                                                          std::span<const RegistryString> values);

// A string value, or none when the key or the value does not exist.
std::expected<std::optional<std::string>, std::error_code> registry_get_string(
    std::string_view key_path, std::string_view value_name);

// Deletes the key with all its subkeys and values; answers false when there
// was no such key.
std::expected<bool, std::error_code> registry_delete_tree(std::string_view key_path);

}  // namespace zav_launcher_platform

template <>
struct std::is_error_code_enum<zav_launcher_platform::RegistryErrc> : std::true_type {};
