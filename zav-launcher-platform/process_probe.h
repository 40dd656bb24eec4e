#pragma once
// Which processes run from a folder (the game watch asks about the root's
// versions folder), and the path form both sides are compared in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zav-launcher-platform/folder.h"

namespace zav_launcher_platform {

// The canonical path (links followed, "." and ".." resolved) as text; none
// when it cannot be resolved (a missing path). Case is kept: this file system
// tells letters apart.
std::optional<std::string> normalize_path_for_compare(const std::filesystem::path& path);

// Whether any process's executable (/proc/<pid>/exe) lies below `folder`. The
// cheap test first: the executable's path must contain "/<folder name>/".
// Processes that cannot be inspected are skipped; a missing folder is false.
bool process_running_under(const std::filesystem::path& folder);
// The same for a folder held open: its place is taken from the handle, never
// by resolving a path again.
bool process_running_under(const Folder& folder);

// Whether a process of this id exists (whoever owns it).
bool process_exists(std::uint32_t pid);

}  // namespace zav_launcher_platform
