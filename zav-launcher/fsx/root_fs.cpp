#include "zav-launcher/fsx/root_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zav-launcher/fsx/workers.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using zav_launcher_platform::File;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

IoError last_error() { return IoError::system(errno); }

IoError outside_root(const fs::path& path) {
  return IoError::own(path_display(path) + " is not inside the installation root");
}

// The names from the root down to `path`, or nothing when `path` leaves it.
std::optional<std::vector<fs::path>> names_below(const fs::path& root, const fs::path& path) {
  fs::path relative = path;
  if (path.is_absolute()) {
    relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty()) return std::nullopt;
  }
  std::vector<fs::path> names;
  for (const fs::path& name : relative.lexically_normal()) {
    if (name == "..") return std::nullopt;
    if (name.empty() || name == ".") continue;
    names.push_back(name);
  }
  return names;
}

int open_dir_at(int dir, const char* name, bool follow) {
  int fd;
  do {
    fd = ::openat(dir, name, kDirFlags | (follow ? 0 : O_NOFOLLOW));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kDirectory;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

IoResult<EntryInfo> stat_at(int dir, const fs::path& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  return info_of(st);
}

// A folder's entry as the listing gives it: its name and, where the file
// system tells, its kind (DT_DIR, DT_REG, DT_LNK...; DT_UNKNOWN otherwise).
struct Listed {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The entries of a folder, "." and ".." left out.
IoResult<std::vector<Listed>> list_entries(int dir) {
  const int own = ::openat(dir, ".", kDirFlags);
  if (own < 0) return std::unexpected(last_error());
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    const IoError error = last_error();
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<Listed> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entries.push_back(Listed{entry->d_name, entry->d_type});
  }
  const int listing_errno = errno;
  ::closedir(stream);
  if (listing_errno != 0) return std::unexpected(IoError::system(listing_errno));
  return entries;
}

IoResult<std::vector<std::string>> list_names(int dir) {
  auto entries = list_entries(dir);
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (Listed& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

// Whether a listed entry is a folder to enter; a listing that does not tell
// is asked with one stat. Entering opens without following links, so a name
// swapped for a link after the listing fails there instead.
IoResult<bool> is_folder(int dir, const Listed& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  auto info = stat_at(dir, entry.name);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->kind == EntryKind::kDirectory;
}

// Removes the folder `name` in `parent` with everything under it; never
// enters a link.
IoResult<void> remove_tree_at(int parent, const std::string& name) {
  {
    DirFd dir(open_dir_at(parent, name.c_str(), false));
    if (dir.get() < 0) return std::unexpected(last_error());
    auto entries = list_entries(dir.get());
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const Listed& child : *entries) {
      auto folder = is_folder(dir.get(), child);
      if (!folder) {
        if (folder.error().is_not_found()) continue;
        return std::unexpected(std::move(folder.error()));
      }
      if (!*folder && ::unlinkat(dir.get(), child.name.c_str(), 0) == 0) continue;
      if (!*folder && errno == ENOENT) continue;
      if (!*folder && errno != EISDIR) return std::unexpected(last_error());
      if (auto removed = remove_tree_at(dir.get(), child.name); !removed) return removed;
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  return {};
}

// Unlinks every entry but folders under the folder `top` on `workers`
// threads, each folder listed once by one of them. Best effort: whatever it
// leaves (folders, anything it could not remove) the serial removal after it
// meets and reports.
void unlink_files_in_parallel(int top, unsigned workers) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<fs::path> queue{fs::path()};
  unsigned busy = 0;
  run_workers(workers, [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) return;
      const fs::path relative = std::move(queue.back());
      queue.pop_back();
      ++busy;
      lock.unlock();
      std::vector<fs::path> found;
      DirFd dir(open_dir_at(top, ".", false));
      for (const fs::path& name : relative) {
        if (dir.get() < 0) break;
        dir = DirFd(open_dir_at(dir.get(), name.c_str(), false));
      }
      auto entries = dir.get() >= 0 ? list_entries(dir.get()) : std::unexpected(IoError::system(EBADF));
      if (entries) {
        for (const Listed& child : *entries) {
          auto folder = is_folder(dir.get(), child);
          if (!folder) continue;
          if (*folder) {
            found.push_back(relative / child.name);
          } else {
            (void)::unlinkat(dir.get(), child.name.c_str(), 0);
          }
        }
      }
      lock.lock();
      --busy;
      for (fs::path& path : found) queue.push_back(std::move(path));
      changed.notify_all();
    }
  });
}

IoResult<void> chmod_open_file(const File& file, mode_t wanted_from(mode_t)) {
  struct stat st {};
  if (::fstat(file.native_handle(), &st) != 0) return std::unexpected(last_error());
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = wanted_from(mode);
  if (wanted == mode) return {};
  // The mode is the file's, not the name's: with a second name, which may be
  // outside the root, the change would reach that one too.
  if (st.st_nlink > 1) {
    return std::unexpected(
        IoError::from(make_error_code(zav_launcher_platform::FileErrc::kSharedFile)));
  }
  if (::fchmod(file.native_handle(), wanted) != 0) return std::unexpected(last_error());
  return {};
}

mode_t read_only_mode(mode_t mode) { return mode & ~mode_t{0222}; }
mode_t writable_mode(mode_t mode) { return (mode & 0222) == 0 ? mode | 0200 : mode; }
mode_t executable_mode(mode_t mode) { return mode | ((mode & 0444) >> 2); }

}  // namespace

IoResult<EntryInfo> stat_open_file(const File& file) {
  struct stat st {};
  if (::fstat(file.native_handle(), &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

IoResult<void> make_open_file_readonly(const File& file) { return chmod_open_file(file, read_only_mode); }

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<DirFd> RootFs::open_dir(const fs::path& path, bool create) const {
  if (!rooted()) {
    if (create) {
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) return std::unexpected(IoError::from(ec));
    }
    DirFd dir(open_dir_at(AT_FDCWD, path.empty() ? "." : path.c_str(), true));
    if (dir.get() < 0) return std::unexpected(last_error());
    return dir;
  }
  const auto names = names_below(root_, path);
  if (!names) return std::unexpected(outside_root(path));
  DirFd dir(open_dir_at(AT_FDCWD, root_.c_str(), false));
  if (dir.get() < 0) return std::unexpected(last_error());
  for (const fs::path& name : *names) {
    int next = open_dir_at(dir.get(), name.c_str(), false);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(last_error());
      }
      next = open_dir_at(dir.get(), name.c_str(), false);
    }
    if (next < 0) return std::unexpected(last_error());
    dir = DirFd(next);
  }
  return dir;
}

// Plan order keeps the files of one folder together: a small set suffices,
// and it bounds the descriptors held.
struct RootFs::FolderCache {
  static constexpr std::size_t kMaxOpen = 64;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const DirFd>> folders;
};

RootFs RootFs::with_folder_cache() const {
  RootFs cached(root_);
  cached.cache_ = std::make_shared<FolderCache>();
  return cached;
}

IoResult<std::shared_ptr<const DirFd>> RootFs::open_folder(const fs::path& path, bool create) const {
  std::string key;
  if (cache_ && rooted()) {
    const auto names = names_below(root_, path);
    if (!names) return std::unexpected(outside_root(path));
    for (const fs::path& name : *names) key += name.native() + "/";
    std::lock_guard lock(cache_->mutex);
    if (auto hit = cache_->folders.find(key); hit != cache_->folders.end()) return hit->second;
  }
  auto dir = open_dir(path, create);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto shared = std::make_shared<const DirFd>(std::move(*dir));
  if (!key.empty()) {
    std::lock_guard lock(cache_->mutex);
    if (cache_->folders.size() >= FolderCache::kMaxOpen) cache_->folders.clear();
    cache_->folders.emplace(std::move(key), shared);
  }
  return shared;
}

void RootFs::forget_folders(const fs::path& path) const {
  if (!cache_ || !rooted()) return;
  const auto names = names_below(root_, path);
  if (!names) return;
  std::string prefix;
  for (const fs::path& name : *names) prefix += name.native() + "/";
  std::lock_guard lock(cache_->mutex);
  std::erase_if(cache_->folders, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

IoResult<RootFs::Parent> RootFs::open_parent(const fs::path& path, bool create) const {
  fs::path name = path.filename();
  fs::path parent = path.parent_path();
  // A trailing separator names the folder before it.
  if (name.empty() && parent.has_relative_path()) {
    name = parent.filename();
    parent = parent.parent_path();
  }
  if (name.empty() || name == "." || name == "..") return std::unexpected(outside_root(path));
  if (rooted()) {
    const auto names = names_below(root_, path);
    if (!names || names->empty()) return std::unexpected(outside_root(path));
  }
  auto dir = open_folder(parent, create);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Parent{std::move(*dir), std::move(name)};
}

IoResult<EntryInfo> RootFs::stat(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return stat_at(parent->dir->get(), parent->name);
}

IoResult<File> RootFs::open_read(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = File::open_read_at(parent->dir->get(), parent->name);
  if (!file) return std::unexpected(IoError::from(file.error()));
  return std::move(*file);
}

IoResult<File> RootFs::create_truncate(const fs::path& path) const {
  auto parent = open_parent(path, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = File::create_truncate_at(parent->dir->get(), parent->name);
  if (!file) return std::unexpected(IoError::from(file.error()));
  return std::move(*file);
}

IoResult<File> RootFs::open_write_existing(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = File::open_write_existing_at(parent->dir->get(), parent->name);
  if (!file) return std::unexpected(IoError::from(file.error()));
  return std::move(*file);
}

IoResult<void> RootFs::create_dirs(const fs::path& path) const {
  auto dir = open_folder(path, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return {};
}

IoResult<void> RootFs::rename(const fs::path& from, const fs::path& to) const {
  auto source = open_parent(from, false);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = open_parent(to, false);
  if (!target) return std::unexpected(std::move(target.error()));
  forget_folders(from);
  forget_folders(to);
  if (::renameat(source->dir->get(), source->name.c_str(), target->dir->get(),
                 target->name.c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> RootFs::link(const fs::path& existing, const fs::path& link_path) const {
  auto source = open_parent(existing, false);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = open_parent(link_path, true);
  if (!target) return std::unexpected(std::move(target.error()));
  if (::linkat(source->dir->get(), source->name.c_str(), target->dir->get(),
               target->name.c_str(), 0) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> RootFs::remove(const fs::path& path) const {
  forget_folders(path);
  auto parent = open_parent(path, false);
  if (!parent) {
    if (parent.error().is_not_found()) return {};
    return std::unexpected(std::move(parent.error()));
  }
  auto info = stat_at(parent->dir->get(), parent->name);
  if (!info) {
    if (info.error().is_not_found()) return {};
    return std::unexpected(std::move(info.error()));
  }
  if (info->kind == EntryKind::kDirectory) {
    return remove_tree_at(parent->dir->get(), parent->name.native());
  }
  if (::unlinkat(parent->dir->get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  return {};
}

IoResult<void> RootFs::remove_tree_with_workers(const fs::path& path, unsigned workers) const {
  if (workers > 1) {
    // Not a folder (or not there): remove decides, as always.
    auto top = open_dir(path, false);
    if (top) unlink_files_in_parallel(top->get(), workers);
  }
  return remove(path);
}

IoResult<void> RootFs::set_readonly(const fs::path& path, bool read_only) const {
  auto file = open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return chmod_open_file(*file, read_only ? read_only_mode : writable_mode);
}

IoResult<void> RootFs::make_executable(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto info = stat_at(parent->dir->get(), parent->name);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->kind != EntryKind::kFile) return {};
  auto file = File::open_read_at(parent->dir->get(), parent->name);
  if (!file) return std::unexpected(IoError::from(file.error()));
  return chmod_open_file(*file, executable_mode);
}

IoResult<void> RootFs::sync(const fs::path& path) const {
  auto file = open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto synced = file->sync(); !synced) return std::unexpected(IoError::from(synced.error()));
  return {};
}

IoResult<void> RootFs::walk(const fs::path& folder, const Visitor& visit) const {
  auto top = open_dir(folder, false);
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<std::pair<DirFd, fs::path>> stack;
  stack.emplace_back(std::move(*top), folder);
  while (!stack.empty()) {
    auto [dir, path] = std::move(stack.back());
    stack.pop_back();
    auto names = list_names(dir.get());
    if (!names) return std::unexpected(std::move(names.error()));
    for (const std::string& name : *names) {
      auto info = stat_at(dir.get(), name);
      if (!info) return std::unexpected(std::move(info.error()));
      const fs::path child = path / name;
      visit(child, *info);
      if (info->kind != EntryKind::kDirectory) continue;
      DirFd sub(open_dir_at(dir.get(), name.c_str(), false));
      if (sub.get() < 0) return std::unexpected(last_error());
      stack.emplace_back(std::move(sub), child);
    }
  }
  return {};
}

}  // namespace zav_launcher
