#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// The managed entries of an installation root, in the order they are checked.
inline constexpr std::string_view kRootEntries[] = {
    "launcher.lock", "state.json", "trust",    "meta", "versions",
    "staging",       "downloads",  "userdata", "logs",
};

// The --root value as an absolute path ("." and ".." resolved without following
// links). The root need not exist; a root that is a link is refused.
std::expected<std::filesystem::path, CoreError> resolve_root(std::string_view root_text);

// Refuses a root that is itself a link (or FIFO, socket, device), as its
// path names it now: for a root that could not be opened, and for one held
// open whose name was swapped since.
std::expected<void, CoreError> check_root_itself(const std::filesystem::path& root);

// The refusal of a link, FIFO, socket or device node at `path` inside the
// root (class verification): the launcher never follows or opens one.
CoreError special_entry_error(const std::filesystem::path& path, std::filesystem::file_type type);

// Refuses the first link (or FIFO, socket, device) met among the root itself,
// its nine entries, trust/minisign.pub and the direct children of versions,
// staging, meta and downloads.
std::expected<void, CoreError> check_root_links(const RootFs& in);

// True when the root cannot be listed or holds nothing but "state.json.tmp" and
// "launcher.lock".
bool root_is_empty(const RootFs& in);

// "{root} holds other files and no installation; choose an empty or new
// folder", class usage.
CoreError other_files_error(const std::filesystem::path& root);

std::filesystem::path state_json_path(const std::filesystem::path& root);

// In a root that holds its state document, userdata and logs given their
// owner's read, write and search bits back: whichever command runs, the
// client and the log find them usable. A failure, or a folder that is
// missing, is left to the step that needs the folder.
void restore_player_folders(const RootFs& in);
// Refuses a file at userdata or logs, where the client needs a folder: the
// player's, perhaps, so it is named, never removed.
std::expected<void, CoreError> check_player_folders(const RootFs& in);
std::filesystem::path trust_key_path(const std::filesystem::path& root);
std::filesystem::path version_dir(const std::filesystem::path& root, std::string_view release_id);
std::filesystem::path staging_dir(const std::filesystem::path& root, std::string_view release_id);
std::filesystem::path launcher_log_path(const std::filesystem::path& root);
std::filesystem::path trace_log_path(const std::filesystem::path& root,
                                     std::string_view release_id);

// ".write-check-{pid}": the name of the file a start makes in userdata and
// logs to learn whether the client can write there, where the system makes
// no unnamed file; a kill can leave it behind.
std::string write_probe_name(std::uint32_t process_id);
// Whether `name` is such a probe's, of whichever process.
bool is_write_probe_name(std::string_view name);

}  // namespace zav_launcher
