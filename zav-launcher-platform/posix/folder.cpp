/*
 * Opens, lists, inspects, changes and removes folders and their entries. Much of it works relative
 * to an open folder descriptor, so a name is still looked up in the same folder after that folder
 * has been renamed. Folder handles come from open_dir_at, and listings run on a directory stream
 * that takes over its descriptor once fdopendir succeeds. Results of the stat family are converted
 * to NodeStatus or EntryStatus. To remove a tree, remove_entry opens the parent folder, and
 * remove_tree_at then descends by descriptor, emptying each folder before removing it.
 */
#include "zav-launcher-platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

// O_DIRECTORY makes the open fail on anything but a folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Wrap the system call directly, as the uses below do, so that nothing can change errno before it
// is read here.
SysResult<void> checked(int rc) {
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

// O_NOFOLLOW concerns the last part of the name only: links in earlier parts are followed even
// when follow is false.
SysResult<Folder> open_dir_at(int dir, const char* name, bool follow) {
  const int fd = repeat_interrupted(
      [&] { return ::openat(dir, name, kDirFlags | (follow ? 0 : O_NOFOLLOW)); });
  if (fd < 0) return std::unexpected(last_error());
  return Folder(UniqueFd(fd));
}

fs::file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  return fs::file_type::unknown;
}

// Some file systems do not fill in the type while listing. That gives nullopt, meaning the caller
// has to ask for the status, whereas unknown means a type was given but is none of these.
std::optional<fs::file_type> listed_type(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN:
      return std::nullopt;
    case DT_REG:
      return fs::file_type::regular;
    case DT_DIR:
      return fs::file_type::directory;
    case DT_LNK:
      return fs::file_type::symlink;
    case DT_FIFO:
      return fs::file_type::fifo;
    case DT_SOCK:
      return fs::file_type::socket;
    case DT_BLK:
      return fs::file_type::block;
    case DT_CHR:
      return fs::file_type::character;
    default:
      return fs::file_type::unknown;
  }
}

NodeStatus status_of(const struct stat& st) {
  NodeStatus status;
  status.type = type_of(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.mode = st.st_mode & 07777;
  status.device = st.st_dev;
  status.inode = st.st_ino;
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  status.owner = st.st_uid;
  // Both parts are added up before the cast, so a system clock coarser than nanoseconds loses only
  // what it cannot hold.
  status.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return status;
}

EntryStatus entry_status_of(const struct stat& info) {
  EntryStatus status;
  status.type = type_of(info.st_mode);
  status.size = static_cast<std::uint64_t>(info.st_size);
  using std::chrono::duration_cast;
  status.modified =
      std::chrono::system_clock::time_point(duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return status;
}

// Removes the folder `name` in `parent` and everything under it, entering no
// link.
SysResult<void> remove_tree_at(int parent, const char* name) {
  {
    // Not following links matters here: if the folder was swapped for a link, the open fails and
    // the link's target is not emptied.
    auto dir = open_dir_at(parent, name, false);
    if (!dir) return std::unexpected(dir.error());
    // The names are collected before the first removal, so deleting does not disturb a listing in
    // progress.
    auto entries = list_at(dir->get());
    if (!entries) return std::unexpected(entries.error());
    for (const ListedName& entry : *entries) {
      const int fd = dir->get();
      // Removal as a file is tried first, without looking at the type, which may be unknown or out
      // of date. This also removes links themselves. An entry that is already gone counts as
      // removed.
      if (::unlinkat(fd, entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // Linux answers EISDIR for a folder, POSIX names EPERM. Where EPERM had another cause, the
      // recursive call fails when it tries to open a non-folder.
      if (errno != EISDIR && errno != EPERM) return std::unexpected(last_error());
      // Each level keeps its folder open while the one below is emptied, so the depth of the tree
      // is bounded by the descriptor limit.
      if (auto removed = remove_tree_at(fd, entry.name.c_str()); !removed) return removed;
    }
  }
  // An entry added after the listing makes this fail, as only an empty folder can be removed.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace

SysResult<Folder> Folder::open(const fs::path& path, bool follow) {
  return open_dir_at(AT_FDCWD, path.c_str(), follow);
}

SysResult<Folder> Folder::open_folder(const fs::path& name, bool follow) const {
  return open_dir_at(fd_.get(), name.c_str(), follow);
}

// Both handles refer to the same open folder and share its read position, but each is closed on
// its own.
SysResult<Folder> Folder::duplicate() const {
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return Folder(UniqueFd(copy));
}

fs::path Folder::held_path() const {
  // The trailing "." keeps the descriptor's own link out of the last name,
  // so a lookup that refuses links in its last name still reaches the folder.
  return fs::path("/proc/self/fd/" + std::to_string(fd_.get())) / ".";
}

SysResult<File> Folder::open_read(const fs::path& name) const {
  return File::open_read_at(fd_.get(), name);
}

// The copied descriptor shares its read position with this handle, and an earlier listing leaves
// that at the end. Hence the rewind, without which a second call could come back empty.
SysResult<std::vector<FolderEntry>> Folder::list(std::size_t limit,
                                                 bool (*wanted)(std::string_view)) const {
  // The stream gets a descriptor of its own, so this handle stays usable.
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy.valid()) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return std::unexpected(last_error());
  copy.release();  // the stream owns it now
  ::rewinddir(stream);
  std::vector<FolderEntry> entries;
  std::size_t read = 0;
  while (struct dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (wanted != nullptr && !wanted(name))) continue;
    // Counts only names that pass the filter. With limit 2 and five wanted names, the third raises
    // the count to 3 and ends the loop: the result is cut short without an error.
    if (++read > limit) break;
    struct stat info {};
    // Describes a link itself, not its target. An entry whose status cannot be read, such as one
    // just removed, is left out but has already counted towards the limit.
    if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(FolderEntry{std::string(name), entry_status_of(info)});
  }
  ::closedir(stream);
  return entries;
}

SysResult<Folder> open_folder_at(int dir, const fs::path& name, bool follow) {
  return open_dir_at(dir, name.c_str(), follow);
}

// The source is left with a null stream, so that only one of the two destructors closes it.
FolderReader::FolderReader(FolderReader&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)) {}

FolderReader::~FolderReader() {
  if (stream_ != nullptr) ::closedir(static_cast<DIR*>(stream_));
}

SysResult<FolderReader> FolderReader::open(int parent, const fs::path& name) {
  UniqueFd fd(repeat_interrupted([&] {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) return std::unexpected(last_error());
  // Until this succeeds the descriptor belongs to UniqueFd, which closes it on failure. Releasing
  // it earlier would leak it, and not releasing it at all would close it twice.
  DIR* stream = ::fdopendir(fd.get());
  if (stream == nullptr) return std::unexpected(last_error());
  fd.release();  // the stream owns it now
  return FolderReader(stream);
}

// The descriptor stays the stream's: callers must not close it, nor use it after the reader is
// gone.
int FolderReader::folder() const { return ::dirfd(static_cast<DIR*>(stream_)); }

// Gives one name per call, nullopt at the end of the folder, and an error only if reading failed.
SysResult<std::optional<std::string>> FolderReader::next_name() {
  for (;;) {
    // readdir returns null both at the end and on failure, and sets errno only on failure. A value
    // left by an earlier call would look like an error.
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(stream_));
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return std::nullopt;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return std::string(entry->d_name);
  }
}

SysResult<NodeStatus> node_status_at(int dir, const fs::path& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(last_error());
  return status_of(st);
}

// Opening "." anew, instead of duplicating dir, gives the stream its own read position, so listing
// neither depends on nor moves that of the caller's descriptor.
SysResult<std::vector<ListedName>> list_at(int dir) {
  UniqueFd own(::openat(dir, ".", kDirFlags));
  if (!own.valid()) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(own.get());
  if (stream == nullptr) return std::unexpected(last_error());
  own.release();  // the stream owns it now
  std::vector<ListedName> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(ListedName{entry->d_name, listed_type(entry->d_type)});
  }
  // Saved first because closedir may overwrite errno. After a read error the names gathered so far
  // are discarded, so a partial list never passes for a whole one.
  const int listing_errno = errno;
  ::closedir(stream);
  if (listing_errno != 0)
    return std::unexpected(std::error_code(listing_errno, std::system_category()));
  return entries;
}

SysResult<void> remove_file_at(int dir, const fs::path& name) {
  return checked(::unlinkat(dir, name.c_str(), 0));
}

SysResult<void> remove_folder_at(int dir, const fs::path& name) {
  return checked(::unlinkat(dir, name.c_str(), AT_REMOVEDIR));
}

SysResult<void> make_folder_at(int dir, const fs::path& name) {
  return checked(::mkdirat(dir, name.c_str(), 0755));
}

// An existing file at the target name is replaced in one step, whereas link_at below fails if the
// name is taken.
SysResult<void> rename_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  return checked(::renameat(from_dir, from.c_str(), to_dir, to.c_str()));
}

SysResult<void> link_at(int from_dir, const fs::path& from, int to_dir, const fs::path& to) {
  return checked(::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0));
}

SysResult<void> set_mode_at(int dir, const fs::path& name, std::uint32_t bits) {
  // glibc refuses a link here (EOPNOTSUPP) instead of changing its target.
  return checked(::fchmodat(dir, name.c_str(), static_cast<mode_t>(bits), AT_SYMLINK_NOFOLLOW));
}

SysResult<void> set_modified_at(int dir, const fs::path& name,
                                std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  // Rounding down keeps the nanoseconds from going negative before 1970: -1.5 s becomes -2 s plus
  // 500000000 ns. Truncation would give -1 s and -500000000 ns, which utimensat rejects.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds.count());
  times[1].tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return checked(::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

SysResult<void> sync_folder(int dir) { return checked(::fsync(dir)); }

// A marker that the *at calls understand, not a real descriptor: fsync in sync_folder, for one,
// rejects it.
int current_folder() { return AT_FDCWD; }

SysResult<NodeStatus> node_status(const File& file) {
  struct stat st {};
  if (::fstat(file.native_handle(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

SysResult<NodeStatus> node_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return status_of(st);
}

SysResult<void> make_folder(const fs::path& path) { return checked(::mkdir(path.c_str(), 0755)); }

// Creates missing parents first. For a/b/c where only a exists, the call for a/b finds a, makes
// a/b, and then a/b/c is made. A link to a folder counts as a folder, since stat follows it.
SysResult<void> make_folders(const fs::path& path) {
  if (path.empty()) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  const fs::path parent = path.parent_path();
  if (parent != path && !parent.empty()) {
    if (auto made = make_folders(parent); !made) return made;
  }
  // EEXIST is accepted because another process may have made the folder meanwhile. It also arises
  // for "a/b/", whose parent path "a/b" has just been created by the recursion.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

SysResult<void> remove_entry(const fs::path& given) {
  // A trailing separator would make the look at the entry follow a link.
  fs::path path = given;
  // Turns "a/b/" into "a/b". The last condition stops at the root, which is its own parent.
  while (!path.has_filename() && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Nothing there is the wanted outcome already, so it is a success.
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  // Links on the way to the parent may be followed. Only the entry itself must not be, and
  // remove_tree_at sees to that.
  auto dir = open_dir_at(AT_FDCWD, parent.c_str(), true);
  if (!dir) return std::unexpected(dir.error());
  return remove_tree_at(dir->get(), path.filename().c_str());
}

// Only puts the current folder in front: ".." and links stay in the path, and it need not exist.
// resolved_path below resolves them and fails if a part is missing.
SysResult<fs::path> absolute_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::unexpected(last_error());
  return fs::path(cwd.get()) / path;
}

SysResult<fs::path> resolved_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(last_error());
  return fs::path(real.get());
}

SysResult<EntryStatus> entry_status(const fs::path& path, LinkPolicy links) {
  struct stat info {};
  const int rc =
      links == LinkPolicy::kFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::unexpected(last_error());
  return entry_status_of(info);
}

// A link with a missing target counts as existing. False can also mean that the status could not
// be read, for example for lack of permission.
bool entry_exists(const fs::path& path) {
  return entry_status(path, LinkPolicy::kDescribeLink).has_value();
}

// Inode numbers are unique only within one file system, so the device must match too. A link at
// the path is compared as itself and does not match its target.
bool is_same_entry(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool is_same_entry_at(int fd, int dir, const fs::path& name) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 &&
         ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The type check is needed because folders also carry execute permission. access judges by the
// real user, not the effective one.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::uint32_t effective_user() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace zav_launcher_platform
