#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

// Removes a file, a link (never its target) or a whole directory tree (links
// inside it are removed, not entered). A missing path is success.
IoResult<void> remove_path(const std::filesystem::path& path);

// Sets or clears the read-only mark of one file; no change when it already has
// the wanted value.
IoResult<void> set_readonly(const std::filesystem::path& path, bool read_only);

// Keeps the client's entry startable: an execute bit wherever the file has a
// read bit. A link or a non-regular file is left alone.
IoResult<void> make_executable(const std::filesystem::path& path);

// The sibling used for a temporary copy: "a.dll" -> "a.dll.zav-tmp~". No
// release path can end in "~", so a temporary never takes a release file's name.
std::filesystem::path temp_sibling(const std::filesystem::path& path);
inline constexpr std::string_view kTempSuffix = ".zav-tmp~";
// The suffix earlier launchers used; a release path may end in it.
inline constexpr std::string_view kLegacyTempSuffix = ".zav-tmp";
// Whether a file name is one of the layer's temporary copies.
bool is_temp_name(const std::filesystem::path& path);

// The file under `directory` that a manifest path ("data/maps/a.bin") names.
std::filesystem::path release_file_path(const std::filesystem::path& directory,
                                        std::string_view manifest_path);

// The names a folder holds, as text; none when it cannot be listed.
std::vector<std::string> listed_names(const zav_launcher_platform::Folder& folder);

// Flushes an existing file's contents to the device.
IoResult<void> sync_file(const std::filesystem::path& path);

}  // namespace zav_launcher
