#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// Creates `path` inside the root, writes all of `bytes` and flushes them to
// the device, so a folder renamed into place afterwards never holds a short file.
IoResult<void> write_flushed(const RootFs& in, const std::filesystem::path& path,
                             std::string_view bytes);

// Writes `bytes` to `temp_path` (a sibling of `target` chosen by the caller),
// flushes it, runs the fault point when one is named, renames it over `target`
// (retried for up to 30 s) and flushes the folder so the new name survives a
// power loss. The target is untouched by any failure before the rename; a
// failed rename leaves the complete temporary file behind.
// Errors: "{path}: {error}", class other.
std::expected<void, CoreError> write_file_atomic(const std::filesystem::path& temp_path,
                                                 const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 std::optional<std::string_view> fault_point_name);
// The same, for a record whose rename is what counts: a failed flush of the
// folder after the rename is no failure, since every process already reads
// the new document. Errors only when the target was not replaced.
std::expected<void, CoreError> write_file_renamed(const std::filesystem::path& temp_path,
                                                  const std::filesystem::path& target,
                                                  std::string_view bytes);
// The same inside a root: both names and their folder reached without
// following links (paths relative to the root or absolute below it).
std::expected<void, CoreError> write_file_atomic(const RootFs& in,
                                                 const std::filesystem::path& temp_path,
                                                 const std::filesystem::path& target,
                                                 std::string_view bytes,
                                                 std::optional<std::string_view> fault_point_name);

}  // namespace zav_launcher
