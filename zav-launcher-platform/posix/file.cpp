/*
 * Opens, reads, writes and syncs regular files, reporting failures as error codes. The named opens
 * go through open_regular, which refuses links and anything that is not a regular file, and
 * refuses to write to a file with several names. Calls that replace a file go through
 * create_fresh, so the old file is unlinked and never truncated in place. Methods without a folder
 * argument pass AT_FDCWD, and the _at forms take a folder descriptor. Reads and writes are handed
 * to the free functions on the held descriptor.
 */
#include "zav-launcher-platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"

namespace zav_launcher_platform {
namespace {

// Opens without following a link and without blocking on a FIFO, then keeps the
// descriptor only when it is a regular file.
SysResult<int> open_regular(int dir, const std::filesystem::path& path, int flags,
                            mode_t mode = 0) {
  UniqueFd fd(repeat_interrupted([&] {
    return ::openat(dir, path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  }));
  if (!fd.valid()) {
    // With O_NONBLOCK, opening a FIFO for writing while nobody reads it fails with ENXIO, as does
    // opening a socket. Neither gets as far as fstat, so the error is translated here to match the
    // check below.
    if (errno == ENXIO) return std::unexpected(make_error_code(FileErrc::kNotRegularFile));
    return std::unexpected(last_error());
  }
  // A file this call created is a new regular file with one name: nothing to check.
  if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fd.release();
  struct stat st;
  // The check is made on the open descriptor, not on the name, so the entry cannot be swapped
  // between check and use. A refused file is closed by UniqueFd on return.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileErrc::kNotRegularFile));
  // Writing to a file with a second hard link would also change what its other name shows. Reading
  // does no such harm, so read-only opens skip this.
  if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
    return std::unexpected(make_error_code(FileErrc::kSharedFile));
  }
  // O_NONBLOCK stays: it has no effect on a regular file.
  return fd.release();
}

// Removes whatever entry is at the name (a folder excepted) and creates a new
// file there exclusively: nothing that was there is ever opened.
SysResult<int> create_fresh(int dir, const std::filesystem::path& path, int flags) {
  // The name is usually free: trying the exclusive create first spares a
  // removal, which holds the folder's lock as a create does.
  auto created = open_regular(dir, path, flags | O_CREAT | O_EXCL, 0644);
  if (created || created.error() != std::errc::file_exists) return created;
  // ENOENT means that someone else removed the entry first, which serves as well. A folder makes
  // unlinkat fail, and that error goes to the caller.
  if (::unlinkat(dir, path.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(last_error());
  // Still exclusive: if the name is taken again after the removal, this fails with file_exists
  // instead of opening the newcomer.
  return open_regular(dir, path, flags | O_CREAT | O_EXCL, 0644);
}

}  // namespace

SysResult<File> File::open_read(const std::filesystem::path& path) {
  auto fd = open_regular(AT_FDCWD, path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

// The result is a new file under the old name. Whoever still has the previous file open keeps its
// old content, and the previous permissions are not carried over.
SysResult<File> File::create_truncate(const std::filesystem::path& path) {
  auto fd = create_fresh(AT_FDCWD, path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

// Keeps the present content: without O_TRUNC or O_APPEND, writing starts at offset 0 and
// overwrites in place. A missing file is an error.
SysResult<File> File::open_write_existing(const std::filesystem::path& path) {
  auto fd = open_regular(AT_FDCWD, path, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::create_new(const std::filesystem::path& path) {
  auto fd = open_regular(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::open_append(const std::filesystem::path& path) {
  return open_append_at(AT_FDCWD, path);
}

// An ordinary file is appended to as it is, and a missing one is created. O_APPEND is passed in
// all three opens, so each write lands at the current end of the file.
SysResult<File> File::open_append_at(int dir, const std::filesystem::path& name) {
  auto fd = open_regular(dir, name, O_WRONLY | O_APPEND);
  if (!fd && fd.error() == std::errc::no_such_file_or_directory) {
    fd = open_regular(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0644);
  } else if (!fd &&
             (fd.error() == FileErrc::kNotRegularFile || fd.error() == FileErrc::kSharedFile ||
              fd.error() == std::errc::too_many_symbolic_link_levels)) {
    // The name holds a link, a FIFO or similar, or a file with other names: it is replaced by an
    // empty file, and a link's target stays untouched. A folder fails with EISDIR, which is not
    // among these cases, and is returned as an error.
    fd = create_fresh(dir, name, O_WRONLY | O_APPEND);
  }
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::open_read_at(int dir, const std::filesystem::path& name) {
  auto fd = open_regular(dir, name, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::create_truncate_at(int dir, const std::filesystem::path& name) {
  auto fd = create_fresh(dir, name, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<File> File::create_new_at(int dir, const std::filesystem::path& name) {
  auto fd = open_regular(dir, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

// The file has no name in the folder and vanishes when its last descriptor closes, unless it is
// linked in first. Mode 0600 keeps it to its owner until then.
SysResult<File> File::create_unnamed_at(int dir) {
  UniqueFd fd(repeat_interrupted(
      [&] { return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
  if (!fd.valid()) {
    // A kernel without O_TMPFILE reads it as a folder open (EISDIR); a file
    // system without unnamed files refuses it (EOPNOTSUPP, or EINVAL on
    // older kernels).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    }
    return std::unexpected(last_error());
  }
  return File(fd.release());
}

SysResult<File> File::open_write_existing_at(int dir, const std::filesystem::path& name) {
  auto fd = open_regular(dir, name, O_WRONLY);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd);
}

SysResult<std::size_t> File::read_some(std::span<std::byte> buffer) {
  return zav_launcher_platform::read_some(fd_.get(), buffer);
}

SysResult<std::string> File::read_up_to(std::size_t max) {
  return zav_launcher_platform::read_up_to(fd_.get(), max);
}

// Asking for one byte over the limit tells a full file from one that is too long: with limit 10 it
// reads up to 11 bytes, accepts 10 and refuses 11. For SIZE_MAX the addition would wrap to 0 and
// read nothing, so it is passed unchanged.
SysResult<std::string> File::read_whole(std::size_t limit) {
  auto bytes = read_up_to(limit == SIZE_MAX ? limit : limit + 1);
  if (bytes && bytes->size() > limit) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return bytes;
}

SysResult<std::size_t> File::write_some(std::span<const std::byte> bytes) {
  return zav_launcher_platform::write_some(fd_.get(), bytes);
}

SysResult<void> File::write_all(std::span<const std::byte> bytes) {
  return zav_launcher_platform::write_all(
      fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

SysResult<void> File::sync() {
  if (::fsync(fd_.get()) != 0) return std::unexpected(last_error());
  return {};
}

// Only a hint to begin writing the range out early: it does not wait for completion, and failures
// are dropped. It makes nothing durable, so sync is still needed. On Linux a length of 0 means up
// to the end of the file.
void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

SysResult<std::uint64_t> File::link_count() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_nlink);
}

SysResult<std::uint64_t> File::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// ftruncate also grows a file, filling it with zeros, so a caller that only wants to shorten must
// pass a size no greater than the current one.
SysResult<void> File::shorten_to(std::uint64_t size) const {
  if (repeat_interrupted([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

// The mask drops the file type and keeps the permission bits along with setuid, setgid and sticky.
SysResult<std::uint32_t> File::permissions() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

SysResult<void> File::set_permissions(std::uint32_t bits) const {
  if (::fchmod(fd_.get(), static_cast<mode_t>(bits)) != 0) return std::unexpected(last_error());
  return {};
}

// A file system may report a failed delayed write only at close, so a writer that cares must call
// this and check it.
SysResult<void> File::close() {
  if (const int error = fd_.close_reporting()) return std::unexpected(os_error(error));
  return {};
}

// Syncing a file does not secure its name: after a create, rename or removal, the folder holding
// the entry needs its own fsync.
SysResult<void> sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

// Unlike the opens above, chmod follows a link and changes its target.
SysResult<void> set_permissions(const std::filesystem::path& path, std::uint32_t bits) {
  if (::chmod(path.c_str(), static_cast<mode_t>(bits)) != 0) return std::unexpected(last_error());
  return {};
}

SysResult<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace zav_launcher_platform
