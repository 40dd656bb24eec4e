#pragma once
// The core side of the uninstaller: deletes everything the launcher created in
// an installation root, and the game client's registry key.

#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

// The root entries removal deletes, in order; launcher.lock goes last.
inline constexpr std::string_view kRemovedRootEntries[] = {
    "versions", "staging", "meta",       "downloads",      "userdata",
    "logs",     "trust",   "state.json", "state.json.tmp",
};

// Removes the installation in `root` (already resolved) under the exclusive
// root lock, then the registry key, then the root folder when nothing else is
// left in it. Returns whether the root folder itself went. Files the launcher
// did not create stay. A held lock fails at once with class locked and
// removes nothing; after another failure what was removed stays removed.
// A registry key outside the vendor's tree is refused before anything is
// removed.
std::expected<bool, CoreError> remove_installation(const std::filesystem::path& root);

}  // namespace zav_launcher
