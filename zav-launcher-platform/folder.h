#pragma once
// Folders: a handle that reaches entries by name (no link followed on the
// way), a lister that describes each entry by its own metadata, and the
// metadata of a single path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

// What an entry is and how big and old, from the entry's own metadata or,
// where asked, from what a link points to.
struct EntryStatus {
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

struct FolderEntry {
  std::string name;    // the raw bytes of the name
  EntryStatus status;  // the entry itself; a link is described, not followed
};

// An open folder, reached without following a link in its last name.
class Folder {
 public:
  Folder() = default;

  static SysResult<Folder> open(const std::filesystem::path& path);
  // The folder `name` inside this one, also without following a link.
  SysResult<Folder> open_folder(const std::filesystem::path& name) const;
  // The regular file `name` inside this one, for reading.
  SysResult<File> open_read(const std::filesystem::path& name) const;

  // The entries but "." and "..", in the order the system gives them, at most
  // `limit` read; an entry that vanishes while it is described is left out.
  // With `wanted`, other names are passed over without being counted.
  SysResult<std::vector<FolderEntry>> list(std::size_t limit = SIZE_MAX,
                                           bool (*wanted)(std::string_view) = nullptr) const;

  int native_handle() const { return fd_.get(); }

 private:
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

enum class LinkPolicy { kFollow, kDescribeLink };

// The metadata of `path`; a missing entry is an error like any other.
SysResult<EntryStatus> entry_status(const std::filesystem::path& path, LinkPolicy links);

// Whether an entry exists at `path` (a link counts, whatever it points to).
bool entry_exists(const std::filesystem::path& path);

// Whether the open descriptor and the entry at `path` (a link not followed)
// are one and the same file.
bool is_same_entry(int fd, const std::filesystem::path& path);

// Whether `path` is a regular file (a link followed) this process may run.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace zav_launcher_platform
