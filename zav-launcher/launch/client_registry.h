#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

// The prefix every key the launcher may delete begins with.
inline constexpr std::string_view kRegistryVendorPrefix = "Software\\Brindlemoor\\";

// A folder as a registry string: valid Unicode only, trailing separators removed.
std::expected<std::string, CoreError> registry_path_text(const std::filesystem::path& path);

// Writes Folder, TestFolder, BGFolder (the version folder) and UserDataFolder
// under HKCU\<registry_key>, in that order, creating the key when missing.
std::expected<void, CoreError> write_client_registry(std::string_view registry_key,
                                                     const std::filesystem::path& version_folder,
                                                     const std::filesystem::path& userdata_folder);

// Whether a key lies strictly inside the vendor's own tree: the exact prefix,
// at least one non-empty segment after it, no empty segment and no "..".
bool registry_key_deletable(std::string_view registry_key);

// Deletes HKCU\<registry_key> with its subkeys; an absent key is a success. A
// key outside the vendor's tree is refused (class usage) and nothing changes.
std::expected<void, CoreError> delete_client_registry_key(std::string_view registry_key);

}  // namespace zav_launcher
