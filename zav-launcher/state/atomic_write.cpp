/*
 * Replaces a document by writing the new bytes under a temporary name, flushing them and renaming
 * that file over the target. The path versions hand the whole sequence to write_small_record and
 * differ in how they judge its error. The RootFs version runs each step itself, so that every name
 * is reached through the root, and clears the temporary's name first because create_new refuses
 * one in use.
 */
#include "zav-launcher/state/atomic_write.h"

#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/state/own_entry.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

// Stops at the first failure and leaves the short file where it is; removing it is up to the
// caller. The sync has to come before the close, while the file is still open.
IoResult<void> write_and_flush(zav_launcher_platform::File* file, std::string_view bytes) {
  if (auto written = file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
      !written) {
    return std::unexpected(IoError::from(written.error()));
  }
  if (auto synced = file->sync(); !synced) return std::unexpected(IoError::from(synced.error()));
  if (auto closed = file->close(); !closed) return std::unexpected(IoError::from(closed.error()));
  return {};
}

}  // namespace

IoResult<void> write_flushed(const RootFs& in, const fs::path& path, std::string_view bytes) {
  auto file = in.create_new(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return write_and_flush(&*file, bytes);
}

namespace {

std::expected<void, zav_launcher_platform::RecordError> write_record(
    const fs::path& temp_path, const fs::path& target, std::string_view bytes,
    std::optional<std::string_view> fault_point_name) {
  const zav_launcher_platform::SmallRecord record{
      .target = target,
      .temporary = temp_path,
      .flush = true,
      .keep_temporary = true,
      .before_rename =
          [&] {
            if (fault_point_name) fault_point(*fault_point_name);
          },
      .rename = [](const fs::path& from,
                   const fs::path& to) -> std::expected<void, std::error_code> {
        // The record's callback can only pass on an error code, so the IoError is cut down to its
        // code here; record_error builds an IoError from it again.
        if (auto renamed = rename_with_retry(from, to, kRenameBudgetMax); !renamed) {
          return std::unexpected(renamed.error().code);
        }
        return {};
      }};
  return zav_launcher_platform::write_small_record(record, bytes);
}

CoreError record_error(const zav_launcher_platform::RecordError& error) {
  return path_io_error(error.path, IoError::from(error.code));
}

}  // namespace

std::expected<void, CoreError> write_file_atomic(const fs::path& temp_path, const fs::path& target,
                                                 std::string_view bytes,
                                                 std::optional<std::string_view> fault_point_name) {
  if (auto written = write_record(temp_path, target, bytes, fault_point_name); !written) {
    return std::unexpected(record_error(written.error()));
  }
  return {};
}

std::expected<void, CoreError> write_file_renamed(const fs::path& temp_path, const fs::path& target,
                                                  std::string_view bytes) {
  // The error's path tells which step failed. With a temporary meta/a.tmp and target meta/a, an
  // error naming meta can only come after the rename and counts as success. Paths compare by their
  // text, so this relies on the record giving both back as they were passed in.
  auto written = write_record(temp_path, target, bytes, std::nullopt);
  // Only the folder's flush comes after the rename.
  if (!written && written.error().path != temp_path && written.error().path != target) return {};
  if (!written) return std::unexpected(record_error(written.error()));
  return {};
}

std::expected<void, CoreError> write_file_atomic(const RootFs& in, const fs::path& temp_path,
                                                 const fs::path& target, std::string_view bytes,
                                                 std::optional<std::string_view> fault_point_name) {
  // What stands at the temporary's name goes only when it is a file this
  // launcher could have left there; a player's folder or a second name of a
  // file elsewhere stays, and the write is refused.
  {
    // The inner scope drops the folder's handle before the file is created. A refusal here comes
    // before anything is written, so the target keeps its old content.
    auto dir = in.open_dir(temp_path.parent_path(), true);
    if (!dir) return std::unexpected(path_io_error(temp_path, std::move(dir.error())));
    if (auto cleared =
            clear_own_name(*dir, temp_path.filename(), temp_path, OwnMade::kFile, "temporary file");
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
  }
  if (auto written = write_flushed(in, temp_path, bytes); !written) {
    // Something came to the cleared name before the file: it is judged
    // again, and stays.
    if (written.error().code == std::errc::file_exists) {
      // This return must stay ahead of the removal below, which would otherwise delete an entry
      // that this call did not create.
      return std::unexpected(name_taken_error(in, temp_path, OwnMade::kFile, "temporary file",
                                              std::move(written.error())));
    }
    // A temporary that never became whole is of no use to anyone.
    (void)in.remove_file(temp_path);
    // The write's error is the one reported, whether or not the removal worked.
    return std::unexpected(path_io_error(temp_path, std::move(written.error())));
  }
  // At this point the old target and the complete, flushed temporary both exist.
  if (fault_point_name) fault_point(*fault_point_name);
  if (auto renamed = rename_with_retry(in, temp_path, target, kRenameBudgetMax); !renamed) {
    return std::unexpected(path_io_error(target, std::move(renamed.error())));
  }
  // An error from here on leaves the new bytes already at the target; only the lasting of the
  // rename is in doubt.
  if (auto synced = in.sync_folder(target.parent_path()); !synced) {
    return std::unexpected(path_io_error(target.parent_path(), std::move(synced.error())));
  }
  return {};
}

}  // namespace zav_launcher
