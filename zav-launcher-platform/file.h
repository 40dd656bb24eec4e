#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "zav-launcher-platform/sys_result.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

// An open regular file. Every open refuses to follow a link in the last
// component and refuses anything but a regular file, so a planted link or FIFO
// can neither redirect a write nor block a read. A write never reaches a file
// that has a second name: the creating opens replace whatever entry is at the
// name with a fresh file, and an existing file with more than one link is
// refused for writing (a hard link may lead out of any folder the caller owns).
// Descriptors are close-on-exec.
class File {
 public:
  File() = default;

  static SysResult<File> open_read(const std::filesystem::path& path);
  // A new empty file (mode 0644 before the umask) at the name: an entry that is
  // there already (a file, a link, a FIFO) is removed first, never opened, and
  // the new one is created exclusively.
  static SysResult<File> create_truncate(const std::filesystem::path& path);
  // Opens an existing file for writing, without creating or truncating it;
  // a file with more than one link gives kSharedFile.
  static SysResult<File> open_write_existing(const std::filesystem::path& path);
  // Creates a file that must not exist yet (mode 0644 before the umask).
  static SysResult<File> create_new(const std::filesystem::path& path);
  // Opens for appending, creating the file when missing. An entry that is not
  // a regular file with one link is removed and a fresh file takes its place.
  static SysResult<File> open_append(const std::filesystem::path& path);

  // The same opens of the entry `name` inside the open folder `dir`, for
  // callers that reach the folder without following links on the way.
  static SysResult<File> open_read_at(int dir, const std::filesystem::path& name);
  static SysResult<File> create_truncate_at(int dir, const std::filesystem::path& name);
  // A new file where nothing stands (std::errc::file_exists otherwise, and
  // what stands there is left as it is).
  static SysResult<File> create_new_at(int dir, const std::filesystem::path& name);
  static SysResult<File> open_write_existing_at(int dir, const std::filesystem::path& name);
  static SysResult<File> open_append_at(int dir, const std::filesystem::path& name);
  // A new file in the open folder `dir` that has no name there (mode 0600),
  // gone with its last descriptor: nothing of it outlives the process, a kill
  // included. std::errc::operation_not_supported where the system or the
  // folder's file system makes no such file.
  static SysResult<File> create_unnamed_at(int dir);

  // How many names the open file has.
  SysResult<std::uint64_t> link_count() const;
  int native_handle() const { return fd_.get(); }

  // One read; 0 at end of file. Interrupted reads are repeated.
  SysResult<std::size_t> read_some(std::span<std::byte> buffer);
  // The rest of the file, or its first `max` bytes when it is longer.
  SysResult<std::string> read_up_to(std::size_t max);
  // The rest of the file whole; std::errc::file_too_large when it holds more
  // than `limit` bytes (no more than limit + 1 are read).
  SysResult<std::string> read_whole(std::size_t limit);
  // One write; may accept fewer bytes than given. Interrupted writes are repeated.
  SysResult<std::size_t> write_some(std::span<const std::byte> bytes);
  // Writes every byte, one write after another; a write that accepts none is
  // FileErrc::kWriteZero.
  SysResult<void> write_all(std::span<const std::byte> bytes);
  // Flushes the file's data and metadata to the device.
  SysResult<void> sync();
  // Starts writing the given range to the device without waiting for it, so
  // that a later sync finds little left to do. A hint: where the system has no
  // such call it does nothing.
  void start_writeback(std::uint64_t offset, std::uint64_t length);
  SysResult<std::uint64_t> size() const;
  // Cuts the file back to its first `size` bytes.
  SysResult<void> shorten_to(std::uint64_t size) const;
  // The permission bits (rwx for owner, group, others and the three special bits).
  SysResult<std::uint32_t> permissions() const;
  SysResult<void> set_permissions(std::uint32_t bits) const;
  // Closes and reports the close error; the destructor closes silently.
  SysResult<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Flushes a directory's entries (after a rename that must survive power loss).
SysResult<void> sync_directory(const std::filesystem::path& directory);

// Sets the permission bits of the entry a path names (a link is followed).
SysResult<void> set_permissions(const std::filesystem::path& path, std::uint32_t bits);

// Removes a file or a link itself (never a folder).
SysResult<void> remove_file(const std::filesystem::path& path);

}  // namespace zav_launcher_platform
