#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// Flushes every regular file under `folder` to the device and marks it
// read-only, on up to eight threads, never through a link at any level of the
// root. Files already read-only (sealed before, or hard links into a sealed
// release) are skipped. A file that fails does not stop the others; the error
// returned is one of those met.
IoResult<void> seal_files(const RootFs& in, const std::filesystem::path& folder);

// The same for files and folders a walk has just found (the files to flush
// and mark, the folders whose entries to flush afterwards), without walking
// again. The files are opened without following links, as above.
IoResult<void> seal_listed_files(const RootFs& in, std::span<const std::string> files,
                                 std::span<const std::filesystem::path> folders);

// Marks every regular file under `folder` read-only, each flushed first (a
// read-only file counts as on the device), and flushes the folders.
IoResult<void> mark_tree_readonly(const RootFs& in, const std::filesystem::path& folder);

}  // namespace zav_launcher
