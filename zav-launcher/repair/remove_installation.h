#pragma once
// The core side of the uninstaller: deletes everything the launcher created in
// an installation root, and the game client's registry key.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

// The root entries removal deletes first, in order; of logs and trust only
// the files the launcher writes there, and the folder once empty. The
// registry key, state.json and last launcher.lock follow: state.json is what
// marks the root as an installation to remove, so it goes only once nothing
// else is left, and the lock file guards the root until then.
inline constexpr std::string_view kRemovedRootEntries[] = {
    "versions", "staging", "meta", "downloads", "userdata", "logs", "trust", "state.json.tmp",
};

// Removes the installation in `root` (already resolved) under the exclusive
// root lock, the registry key with it, then the root folder when nothing else
// is left in it. Returns whether the root folder itself went. Files the
// launcher did not create stay. A held lock fails at once with class locked
// and removes nothing, as does a game running from the root (play's text);
// after another failure what was removed stays removed.
// An entry of another user that cannot be removed is named with "it belongs
// to another user: remove it or give it back, then run the uninstaller
// again". Links are removed themselves at any depth, never followed.
// A registry key outside the vendor's tree is refused before anything is
// removed. A removal cut short at any point is finished by the next one, or
// once state.json is gone by remove_emptied_root.
std::expected<bool, CoreError> remove_installation(const std::filesystem::path& root);

// What a removal cut short after state.json leaves in `root` (already
// resolved): its launcher.lock, removed under the exclusive lock, and a logs/
// holding only a killed start's write probes, then the root folder when
// nothing else is in it. A root holding any other entry of
// the launcher's, or whose lock is held, stays as it is. Returns whether the
// root folder went.
bool remove_emptied_root(const std::filesystem::path& root);

// What the uninstaller says when the root stays: "Other files in {root_text}
// were kept: {names}." with the first few of what is left, the files in logs/
// and trust/ by their path there, sorted as the reset's refusal names them
// (a name holding a line break or another control character in its quoted
// form, so the text stays one line); without the names when the root cannot
// be listed.
std::string kept_files_text(std::string_view root_text, const std::filesystem::path& root);

}  // namespace zav_launcher
