/*
 * Builds the names of the files around the launcher executable and of its store by appending text,
 * and creates the marker that confirms a new build. The name functions touch no disk and check
 * nothing; writing the marker and removing a file do, and hand the platform's errors on as
 * IoError.
 */
#include "zav-launcher/selfupdate/update_paths.h"

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/process_end_timer.h"

namespace zav_launcher {

namespace fs = std::filesystem;

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  // Appending with += adds no separator, unlike /, so X.exe with .old gives X.exe.old in the same
  // folder.
  out += std::string(suffix);
  return out;
}

LauncherUpdatePaths launcher_update_paths(const fs::path& exe) {
  // The initialisers are positional and all six fields share one type, so a swapped pair would
  // still compile.
  return LauncherUpdatePaths{exe,
                             path_with_suffix(exe, ".new"),
                             path_with_suffix(exe, ".new.part"),
                             path_with_suffix(exe, ".old"),
                             path_with_suffix(exe, ".bad"),
                             path_with_suffix(exe, ".update.json")};
}

fs::path healthy_marker_path(const LauncherUpdatePaths& paths, std::uint64_t seq) {
  return path_with_suffix(paths.exe, ".healthy-" + std::to_string(seq));
}

IoResult<void> write_healthy_marker(const LauncherUpdatePaths& paths, std::uint64_t seq) {
  // Confirmed: the bound of an unconfirmed launcher ends here, before the
  // marker lets the predecessor go.
  zav_launcher_platform::lift_process_end();
  auto file = zav_launcher_platform::File::create_truncate(healthy_marker_path(paths, seq));
  if (!file) return std::unexpected(IoError::from(file.error()));
  // Success is reported only once the close has succeeded too.
  if (auto closed = file->close(); !closed) return std::unexpected(IoError::from(closed.error()));
  return {};
}

std::string launcher_channel_name(std::string_view channel) {
  return "launcher-" + std::string(channel);
}

fs::path launcher_store_path(const fs::path& data_folder, std::string_view name) {
  return data_folder / ("launcher-update-" + std::string(name) + ".json");
}

IoResult<void> remove_file_quietly(const fs::path& path) {
  if (auto removed = zav_launcher_platform::remove_file(path); !removed) {
    return std::unexpected(IoError::from(removed.error()));
  }
  return {};
}

}  // namespace zav_launcher
