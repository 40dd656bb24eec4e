#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// Reads a whole regular file, never more than limit + 1 bytes. A file larger
// than `limit` fails with "{path} is larger than {limit} bytes"; an open failure
// (not found included) is returned unchanged.
IoResult<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t limit);
// The same for a file inside a root, reached without following links.
IoResult<std::string> read_file_capped(const RootFs& in, const std::filesystem::path& path,
                                       std::uint64_t limit);
// The same for the entry `name` of the open folder `dir`, whose path `shown`
// names it in errors.
IoResult<std::string> read_file_capped_at(int dir, const std::filesystem::path& name,
                                          const std::filesystem::path& shown, std::uint64_t limit);

}  // namespace zav_launcher
