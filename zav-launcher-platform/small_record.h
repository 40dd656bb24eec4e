#pragma once
// Small records (a marker, a pending upload, a spooled event, a settings or
// state document) written through a temporary beside the target and a rename,
// so a reader never sees half of one and a link planted at the target's name
// is replaced, never followed. The one writer of such files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace zav_launcher_platform {

struct SmallRecord {
  std::filesystem::path target;
  // The caller's temporary name in the target's folder, unique to this writer.
  std::filesystem::path temporary;
  // Durable: the temporary is flushed to the device before the rename and the
  // folder after it, so both the bytes and the new name survive a power loss.
  bool flush = false;
  // An existing target is kept and the write counts as done (the temporary
  // is removed); otherwise the target is replaced.
  bool keep_existing = false;
  // A failed rename leaves the complete temporary behind instead of removing it.
  bool keep_temporary = false;
  // Permission bits of the new file, set before any byte is written; the file
  // layer's default when none.
  std::optional<std::uint32_t> permissions{};
  // Runs once the temporary is complete, just before the rename.
  std::function<void()> before_rename{};
  // Replaces the plain rename over the target (for one that waits out a file
  // another process holds open).
  std::function<std::expected<void, std::error_code>(const std::filesystem::path& from,
                                                     const std::filesystem::path& to)>
      rename{};
};

// Where a record write failed: the temporary (create, write, flush, close),
// the target (the rename) or the folder (its flush, after the rename).
struct RecordError {
  std::filesystem::path path;
  std::error_code code;
};

// Writes the bytes to the temporary (created new when `keep_existing`,
// otherwise created afresh) and renames it to the target. A failure before the
// rename leaves the target untouched and removes the temporary.
std::expected<void, RecordError> write_small_record(const SmallRecord& record,
                                                    std::string_view bytes);

// This process's id, for temporary names no other process uses.
std::uint32_t own_process_id();

}  // namespace zav_launcher_platform
