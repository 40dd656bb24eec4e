#pragma once
// Folders: a handle that reaches the entries it holds by name (the *at
// operations act on the last name only, so a link above it cannot redirect
// them once the folder is open, and no link is followed unless asked), a
// lister that describes each entry by its own metadata, and the metadata of a
// single path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// An entry's own metadata (a link is described, never followed).
struct NodeStatus {
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 1;
  std::uint32_t owner = 0;
  std::chrono::system_clock::time_point modified{};  // the contents' last change
};

// A listed entry: its name and, where the listing tells without asking the
// entry, its type (none when it does not).
struct ListedName {
  std::string name;
  std::optional<std::filesystem::file_type> type;
};

// An open folder (close-on-exec), closed when dropped.
class Folder {
 public:
  Folder() = default;
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}

  // The folder at `path`; `follow` lets a link in its last name be followed.
  static SysResult<Folder> open(const std::filesystem::path& path, bool follow = false);
  // The folder `name` inside this one.
  SysResult<Folder> open_folder(const std::filesystem::path& name, bool follow = false) const;
  // The regular file `name` inside this one, for reading.
  SysResult<File> open_read(const std::filesystem::path& name) const;
  // A second handle on the same open folder.
  SysResult<Folder> duplicate() const;
  // A path that reaches this open folder itself, whatever its names lead to
  // now, for helpers that take paths: a name joined to it is looked up in
  // this folder. Valid while the folder stays open.
  std::filesystem::path held_path() const;

  // The entries but "." and "..", in the order the system gives them, at most
  // `limit` read; an entry that vanishes while it is described is left out.
  // With `wanted`, other names are passed over without being counted.
  SysResult<std::vector<FolderEntry>> list(std::size_t limit = SIZE_MAX,
                                           bool (*wanted)(std::string_view) = nullptr) const;

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// A folder opened without following a link in its last name, read entry by
// entry ("." and ".." left out).
class FolderReader {
 public:
  FolderReader(FolderReader&& other) noexcept;
  FolderReader& operator=(FolderReader&&) = delete;
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;
  ~FolderReader();

  // The folder `name` in the open folder `parent`.
  static SysResult<FolderReader> open(int parent, const std::filesystem::path& name);
  // The open folder, for the *at operations on its entries.
  int folder() const;
  // The next name, nothing at the end.
  SysResult<std::optional<std::string>> next_name();

 private:
  explicit FolderReader(void* stream) : stream_(stream) {}
  void* stream_ = nullptr;
};

// The operations on the entry `name` in the open folder `dir`.
SysResult<Folder> open_folder_at(int dir, const std::filesystem::path& name, bool follow = false);
SysResult<NodeStatus> node_status_at(int dir, const std::filesystem::path& name);
// The entries but "." and "..", read through a handle of the listing's own.
SysResult<std::vector<ListedName>> list_at(int dir);
SysResult<void> remove_file_at(int dir, const std::filesystem::path& name);
SysResult<void> remove_folder_at(int dir, const std::filesystem::path& name);
// A new folder (mode 0755 before the umask); one already there is an error.
SysResult<void> make_folder_at(int dir, const std::filesystem::path& name);
SysResult<void> rename_at(int from_dir, const std::filesystem::path& from, int to_dir,
                          const std::filesystem::path& to);
// A new name `to` for the entry `from` itself (a link is not followed).
SysResult<void> link_at(int from_dir, const std::filesystem::path& from, int to_dir,
                        const std::filesystem::path& to);
// Sets the permission bits of the entry itself; a link is refused, never
// followed. For an entry that cannot be opened as it stands (no read bit).
SysResult<void> set_mode_at(int dir, const std::filesystem::path& name, std::uint32_t bits);
// Sets the time of the entry's last change (a link is not followed), for an
// entry given back as it was found; its access time stays.
SysResult<void> set_modified_at(int dir, const std::filesystem::path& name,
                                std::chrono::system_clock::time_point when);
// Flushes the folder's entries to the device.
SysResult<void> sync_folder(int dir);
// The folder a relative path is taken from.
int current_folder();

// The metadata of an open file, and of the entry at `path` itself.
SysResult<NodeStatus> node_status(const File& file);
SysResult<NodeStatus> node_status(const std::filesystem::path& path);

// The user the process acts as, in the form NodeStatus::owner has.
std::uint32_t effective_user();

// A new folder at `path` (mode 0755 before the umask); one already there is an error.
SysResult<void> make_folder(const std::filesystem::path& path);

// Every missing folder of `path`, from the top down (mode 0755 before the
// umask); a folder already there, or a link to one, is fine.
SysResult<void> make_folders(const std::filesystem::path& path);

// Removes the entry at `path`: a file, a link itself (never what it points
// to) or a whole folder tree, whose links are removed, never entered. An
// absent entry is success.
SysResult<void> remove_entry(const std::filesystem::path& path);

// `path` made absolute against the current folder, spelt as given otherwise.
SysResult<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// The path of the entry `path` leads to with every link followed; the entry
// must exist.
SysResult<std::filesystem::path> resolved_path(const std::filesystem::path& path);

enum class LinkPolicy { kFollow, kDescribeLink };

// The metadata of `path`; a missing entry is an error like any other.
SysResult<EntryStatus> entry_status(const std::filesystem::path& path, LinkPolicy links);

// Whether an entry exists at `path` (a link counts, whatever it points to).
bool entry_exists(const std::filesystem::path& path);

// Whether the open descriptor and the entry at `path` (a link not followed)
// are one and the same file.
bool is_same_entry(int fd, const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir`.
bool is_same_entry_at(int fd, int dir, const std::filesystem::path& name);

// Whether `path` is a regular file (a link followed) this process may run.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace zav_launcher_platform
