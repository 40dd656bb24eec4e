#pragma once
// The core side of the uninstaller: deletes everything the launcher created in
// an installation root, and the game client's registry key.

#include <expected>
#include <filesystem>
#include <string_view>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

// The root entries removal deletes first, in order; of logs and trust only
// the files the launcher writes there, and the folder once empty. The
// registry key, launcher.lock and last state.json follow: state.json is what
// marks the root as an installation to remove, so it goes only once nothing
// else is left.
inline constexpr std::string_view kRemovedRootEntries[] = {
    "versions", "staging", "meta", "downloads", "userdata", "logs", "trust", "state.json.tmp",
};

// Removes the installation in `root` (already resolved) under the exclusive
// root lock, the registry key with it, then the root folder when nothing else
// is left in it. Returns whether the root folder itself went. Files the
// launcher did not create stay. A held lock fails at once with class locked
// and removes nothing; after another failure what was removed stays removed.
// A registry key outside the vendor's tree is refused before anything is
// removed. A removal cut short at any point is finished by the next one.
std::expected<bool, CoreError> remove_installation(const std::filesystem::path& root);

}  // namespace zav_launcher
