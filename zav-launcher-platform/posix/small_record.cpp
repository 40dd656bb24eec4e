/*
 * Writes a small file so that its name shows either the old content or all of the new. The bytes
 * go to a temporary file, which is flushed if asked, closed and then moved to the target; a last
 * flush of the folder makes the move itself durable. With keep_existing a target already there
 * stays, and that counts as success.
 */
#include "zav-launcher-platform/small_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/rename.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

// Moves `from` to `to` unless `to` exists; an existing `to` counts as done.
std::error_code move_unless_present(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since the calls below change errno. After a successful link both names lead to
  // one file, so the unlink takes away only `from`.
  int error = errno;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without the no-replace rename: a hard link never replaces.
    error = ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(from.c_str());
  if (error == 0 || error == EEXIST) return {};
  return {error, std::system_category()};
}

}  // namespace

std::expected<void, RecordError> write_small_record(const SmallRecord& record,
                                                    std::string_view bytes) {
  auto fail = [&](const fs::path& path, std::error_code code) {
    ::unlink(record.temporary.c_str());
    return std::unexpected(RecordError{path, code});
  };
  auto file = record.keep_existing ? File::create_new(record.temporary)
                                   : File::create_truncate(record.temporary);
  // Nothing is removed here: this call has not created the temporary file, and one in the way may
  // be somebody else's.
  if (!file) return std::unexpected(RecordError{record.temporary, file.error()});
  // Set while the file is still empty, so the content is never there under wider permissions.
  if (record.permissions) {
    if (auto set = file->set_permissions(*record.permissions); !set) {
      return fail(record.temporary, set.error());
    }
  }
  if (auto written = file->write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
      !written) {
    return fail(record.temporary, written.error());
  }
  // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
  // bytes never reached the disk.
  if (record.flush) {
    if (auto synced = file->sync(); !synced) return fail(record.temporary, synced.error());
  }
  // Checked, because a file system may report a failed write only at close.
  if (auto closed = file->close(); !closed) return fail(record.temporary, closed.error());
  if (record.before_rename) record.before_rename();
  if (record.keep_existing) {
    if (auto error = move_unless_present(record.temporary, record.target)) {
      return std::unexpected(RecordError{record.target, error});
    }
  } else {
    auto renamed = record.rename ? record.rename(record.temporary, record.target)
                                 : rename_replace(record.temporary, record.target);
    if (!renamed) {
      if (record.keep_temporary)
        return std::unexpected(RecordError{record.target, renamed.error()});
      return fail(record.target, renamed.error());
    }
  }
  if (record.flush) {
    // The rename is durable only once the folder holding both names is flushed.
    fs::path folder = record.target.parent_path();
    // A bare name such as `a.json` has an empty parent path and lies in the current folder.
    if (folder.empty()) folder = ".";
    // A failure here is reported although the target already has its new content.
    if (auto synced = sync_directory(folder); !synced) {
      return std::unexpected(RecordError{folder, synced.error()});
    }
  }
  return {};
}

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace zav_launcher_platform
