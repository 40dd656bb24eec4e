#pragma once
// Small records (a marker, a pending upload, a spooled event) written through a
// temporary beside the target and a rename, so a reader never sees half of
// one and a link planted at the target's name is replaced, never followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zav_launcher_platform {

struct SmallRecord {
  std::filesystem::path target;
  // The caller's temporary name in the target's folder, unique to this writer.
  std::filesystem::path temporary;
  // Flushed to the device before the rename.
  bool flush = false;
  // An existing target is kept and the write counts as done (the temporary
  // is removed); otherwise the target is replaced.
  bool keep_existing = false;
};

// Where a record write failed: the temporary (create, write, flush, close) or
// the target (the rename).
struct RecordError {
  std::filesystem::path path;
  std::error_code code;
};

// Writes the bytes to the temporary (created new when `keep_existing`,
// otherwise created or truncated) and renames it to the target. On failure the
// temporary is removed.
std::expected<void, RecordError> write_small_record(const SmallRecord& record,
                                                    std::string_view bytes);

// This process's id, for temporary names no other process uses.
std::uint32_t own_process_id();

}  // namespace zav_launcher_platform
