#pragma once
// The files beside the launcher executable that carry a self-update from one
// launcher process to the next, and the store's place in the data folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

// Every companion is the executable's whole file name with a suffix: beside
// X.exe the staged launcher is X.exe.new, never X.new.
struct LauncherUpdatePaths {
  std::filesystem::path exe;
  std::filesystem::path new_;
  std::filesystem::path new_part;
  std::filesystem::path old;
  std::filesystem::path bad;
  std::filesystem::path update_json;
};

// The path's text with `suffix` appended, nothing in between.
std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

LauncherUpdatePaths launcher_update_paths(const std::filesystem::path& exe);

// exe + ".healthy-" + seq: the empty file a new launcher writes once its page is ready.
std::filesystem::path healthy_marker_path(const LauncherUpdatePaths& paths, std::uint64_t seq);

// Creates the marker of build `seq`, empty (an existing one is truncated),
// after lifting the bound that apply_pending_launcher_update set on an
// unconfirmed launcher.
IoResult<void> write_healthy_marker(const LauncherUpdatePaths& paths, std::uint64_t seq);

// "launcher-" + the distribution's channel.
std::string launcher_channel_name(std::string_view channel);

// <data folder>/launcher-update-<name>.json
std::filesystem::path launcher_store_path(const std::filesystem::path& data_folder,
                                          std::string_view name);

// Removes one file; every caller ignores the result.
IoResult<void> remove_file_quietly(const std::filesystem::path& path);

}  // namespace zav_launcher
