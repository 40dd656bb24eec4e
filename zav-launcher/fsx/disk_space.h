#pragma once

#include <cstdint>
#include <filesystem>

#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;  // what this user may use; the value callers compare
  std::uint64_t volume_bytes = 0;     // saturated at the largest 64-bit value
  std::uint64_t cluster_bytes = 0;
};

// The space of the volume that holds `path` (or would hold it: a path that does
// not exist yet is measured at its nearest existing ancestor).
IoResult<DiskSpace> disk_space(const std::filesystem::path& path);

// The available bytes that the low-disk check compares. With ZAV_FAULT set to
// "disk-full" it writes that fault line and reports no free space at all,
// without measuring; the process goes on.
IoResult<std::uint64_t> checked_available_bytes(const std::filesystem::path& path);

}  // namespace zav_launcher
