#include "zav-launcher-platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace zav_launcher_platform {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

EntryStatus status_of(const struct stat& info) {
  EntryStatus status;
  if (S_ISREG(info.st_mode)) {
    status.type = fs::file_type::regular;
  } else if (S_ISDIR(info.st_mode)) {
    status.type = fs::file_type::directory;
  } else if (S_ISLNK(info.st_mode)) {
    status.type = fs::file_type::symlink;
  } else if (S_ISFIFO(info.st_mode)) {
    status.type = fs::file_type::fifo;
  } else if (S_ISSOCK(info.st_mode)) {
    status.type = fs::file_type::socket;
  } else if (S_ISBLK(info.st_mode)) {
    status.type = fs::file_type::block;
  } else if (S_ISCHR(info.st_mode)) {
    status.type = fs::file_type::character;
  }
  status.size = static_cast<std::uint64_t>(info.st_size);
  using std::chrono::duration_cast;
  status.modified =
      std::chrono::system_clock::time_point(duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return status;
}

}  // namespace

SysResult<Folder> Folder::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(last_error());
  return Folder(UniqueFd(fd));
}

SysResult<Folder> Folder::open_folder(const fs::path& name) const {
  const int fd = ::openat(fd_.get(), name.c_str(), kFolderFlags);
  if (fd < 0) return std::unexpected(last_error());
  return Folder(UniqueFd(fd));
}

SysResult<File> Folder::open_read(const fs::path& name) const {
  return File::open_read_at(fd_.get(), name);
}

SysResult<std::vector<FolderEntry>> Folder::list(std::size_t limit,
                                                 bool (*wanted)(std::string_view)) const {
  // The stream gets a descriptor of its own, so this handle stays usable.
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    auto error = last_error();
    ::close(copy);
    return std::unexpected(error);
  }
  ::rewinddir(stream);
  std::vector<FolderEntry> entries;
  std::size_t read = 0;
  while (struct dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (wanted != nullptr && !wanted(name))) continue;
    if (++read > limit) break;
    struct stat info {};
    if (::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(FolderEntry{std::string(name), status_of(info)});
  }
  ::closedir(stream);
  return entries;
}

SysResult<EntryStatus> entry_status(const fs::path& path, LinkPolicy links) {
  struct stat info {};
  const int rc =
      links == LinkPolicy::kFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::unexpected(last_error());
  return status_of(info);
}

bool entry_exists(const fs::path& path) {
  return entry_status(path, LinkPolicy::kDescribeLink).has_value();
}

bool is_same_entry(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace zav_launcher_platform
