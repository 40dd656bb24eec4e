#include "zav-launcher/fsx/root_fs.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zav-launcher/fsx/workers.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using zav_launcher_platform::File;
namespace platform = zav_launcher_platform;

namespace {

IoError outside_root(const fs::path& path) {
  return IoError::own(path_display(path) + " is not inside the installation root");
}

// Whether `text` is names joined by single '/' with no "." or "..": a path
// that lexical normalisation leaves as it is.
bool plain_names(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view name = text.substr(start, slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The common case without the lexical passes: `path` spelt as the root, a
// separator and plain names (or plain names alone), the root spelt plainly.
std::optional<std::vector<fs::path>> plain_names_below(const std::string& root,
                                                       const std::string& path) {
  std::string_view relative = path;
  if (!relative.empty() && relative.front() == '/') {
    if (root.size() < 2 || root.front() != '/' || !plain_names(std::string_view(root).substr(1))) {
      return std::nullopt;
    }
    if (!relative.starts_with(root) || relative.size() <= root.size() + 1 ||
        relative[root.size()] != '/') {
      return std::nullopt;
    }
    relative.remove_prefix(root.size() + 1);
  }
  if (!plain_names(relative)) return std::nullopt;
  std::vector<fs::path> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    names.emplace_back(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

// The names from the root down to `path`, or nothing when `path` leaves it.
std::optional<std::vector<fs::path>> names_below(const fs::path& root, const fs::path& path) {
  if (auto plain = plain_names_below(root.native(), path.native())) return plain;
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

bool is_errno(const std::error_code& code, std::errc wanted) { return code == wanted; }

EntryInfo info_of(const platform::NodeStatus& st) {
  EntryInfo info;
  if (st.type == fs::file_type::regular) {
    info.kind = EntryKind::kFile;
  } else if (st.type == fs::file_type::directory) {
    info.kind = EntryKind::kDirectory;
  }
  info.size = st.size;
  info.mode = st.mode;
  info.device = st.device;
  info.inode = st.inode;
  info.links = st.links;
  info.owner = st.owner;
  return info;
}

IoResult<EntryInfo> stat_at(int dir, const fs::path& name) {
  auto st = platform::node_status_at(dir, name);
  if (!st) return std::unexpected(IoError::from(st.error()));
  return info_of(*st);
}

// A folder's entry as the listing gives it: its name and, where the file
// system tells, its kind.
using Listed = platform::ListedName;

// The entries of a folder, "." and ".." left out.
IoResult<std::vector<Listed>> list_entries(int dir) {
  auto entries = platform::list_at(dir);
  if (!entries) return std::unexpected(IoError::from(entries.error()));
  return std::move(*entries);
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
  if (entry.type) return *entry.type == fs::file_type::directory;
  auto info = stat_at(dir, entry.name);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->kind == EntryKind::kDirectory;
}

// Removes the folder `name` in `parent` with everything under it; never
// enters a link.
IoResult<void> remove_tree_at(int parent, const std::string& name) {
  {
    auto opened = platform::open_folder_at(parent, name);
    if (!opened && is_errno(opened.error(), std::errc::permission_denied)) {
      // A folder of the root's own that its owner may not list: the owner
      // takes the bits back, as for any folder it owns.
      if (platform::set_mode_at(parent, name, 0700))
        opened = platform::open_folder_at(parent, name);
    }
    if (!opened) return std::unexpected(IoError::from(opened.error()));
    const Folder dir = std::move(*opened);
    auto entries = list_entries(dir.get());
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const Listed& child : *entries) {
      auto folder = is_folder(dir.get(), child);
      if (!folder) {
        if (folder.error().is_not_found()) continue;
        return std::unexpected(std::move(folder.error()));
      }
      if (!*folder) {
        auto unlinked = platform::remove_file_at(dir.get(), child.name);
        if (unlinked) continue;
        if (is_errno(unlinked.error(), std::errc::no_such_file_or_directory)) continue;
        if (!is_errno(unlinked.error(), std::errc::is_a_directory)) {
          return std::unexpected(IoError::from(unlinked.error()));
        }
      }
      if (auto removed = remove_tree_at(dir.get(), child.name); !removed) return removed;
    }
  }
  if (auto removed = platform::remove_folder_at(parent, name);
      !removed && !is_errno(removed.error(), std::errc::no_such_file_or_directory)) {
    return std::unexpected(IoError::from(removed.error()));
  }
  return {};
}

// Unlinks every entry but folders in the folder `relative` below `top`, and
// returns its folders.
std::vector<fs::path> unlink_files_in(int top, const fs::path& relative) {
  std::vector<fs::path> found;
  Folder dir = platform::open_folder_at(top, ".").value_or(Folder());
  for (const fs::path& name : relative) {
    if (!dir.valid()) break;
    dir = dir.open_folder(name).value_or(Folder());
  }
  if (!dir.valid()) return found;
  auto entries = list_entries(dir.get());
  if (!entries) return found;
  for (const Listed& child : *entries) {
    auto folder = is_folder(dir.get(), child);
    if (!folder) continue;
    if (*folder) {
      found.push_back(relative / child.name);
    } else {
      (void)platform::remove_file_at(dir.get(), child.name);
    }
  }
  return found;
}

// Unlinks every entry but folders under the folder `top` on `workers`
// threads, one depth at a time, each folder listed once by one of them. Best
// effort: whatever it leaves (folders, anything it could not remove) the
// serial removal after it meets and reports.
void unlink_files_in_parallel(int top, unsigned workers) {
  for_each_depth(workers, std::vector<fs::path>{fs::path()},
                 [&](const fs::path& folder) { return unlink_files_in(top, folder); });
}

IoResult<void> chmod_open_file(const File& file, std::uint32_t wanted_from(std::uint32_t)) {
  auto st = platform::node_status(file);
  if (!st) return std::unexpected(IoError::from(st.error()));
  const std::uint32_t mode = st->mode;
  const std::uint32_t wanted = wanted_from(mode);
  if (wanted == mode) return {};
  // The mode is the file's, not the name's: with a second name, which may be
  // outside the root, the change would reach that one too.
  if (st->links > 1) {
    return std::unexpected(
        IoError::from(make_error_code(zav_launcher_platform::FileErrc::kSharedFile)));
  }
  if (auto changed = file.set_permissions(wanted); !changed) {
    return std::unexpected(IoError::from(changed.error()));
  }
  return {};
}

std::uint32_t read_only_mode(std::uint32_t mode) { return mode & ~std::uint32_t{0222}; }
std::uint32_t writable_mode(std::uint32_t mode) { return (mode & 0222) == 0 ? mode | 0200 : mode; }
std::uint32_t executable_mode(std::uint32_t mode) { return mode | ((mode & 0444) >> 2); }

}  // namespace

IoResult<EntryInfo> stat_open_file(const File& file) {
  auto st = platform::node_status(file);
  if (!st) return std::unexpected(IoError::from(st.error()));
  return info_of(*st);
}

IoResult<void> make_open_file_readonly(const File& file) {
  return chmod_open_file(file, read_only_mode);
}

RootFs::RootFs(fs::path root, Folder dir)
    : root_(std::move(root)), base_(std::make_shared<const Folder>(std::move(dir))) {}

IoResult<RootFs> RootFs::open(const fs::path& root) {
  auto dir = Folder::open(root, false);
  if (!dir) return std::unexpected(IoError::from(dir.error()));
  return RootFs(root, std::move(*dir));
}

IoResult<RootFs> RootFs::open_sub(const fs::path& path, bool create) const {
  auto dir = open_dir(path, create);
  if (!dir) return std::unexpected(std::move(dir.error()));
  fs::path full = path;
  if (!path.is_absolute()) full = root_ / path;
  return RootFs(std::move(full), std::move(*dir));
}

IoResult<void> remove_entry_at(int dir, const fs::path& name) {
  auto info = stat_at(dir, name);
  if (!info) {
    if (info.error().is_not_found()) return {};
    return std::unexpected(std::move(info.error()));
  }
  if (info->kind == EntryKind::kDirectory) return remove_tree_at(dir, name.native());
  if (auto removed = platform::remove_file_at(dir, name);
      !removed && !is_errno(removed.error(), std::errc::no_such_file_or_directory)) {
    return std::unexpected(IoError::from(removed.error()));
  }
  return {};
}

namespace {

// The launcher's folder `name` of `dir`, made when missing, its owner's bits
// given back; with `clear_wrong_kind`, an entry of another kind at the name
// goes first.
IoResult<Folder> open_own_folder(const Folder& dir, const fs::path& name, bool clear_wrong_kind) {
  std::error_code last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto opened = dir.open_folder(name);
    if (opened) {
      // Owner read, write and search: what every use of the folder needs.
      auto st = platform::node_status_at(dir.get(), name);
      if (st && st->type == fs::file_type::directory && (st->mode & 0700) != 0700) {
        if (auto fixed = platform::set_mode_at(dir.get(), name, (st->mode & 07777) | 0700);
            !fixed) {
          return std::unexpected(IoError::from(fixed.error()));
        }
      }
      return std::move(*opened);
    }
    last = opened.error();
    if (is_errno(last, std::errc::no_such_file_or_directory)) {
      if (auto made = platform::make_folder_at(dir.get(), name);
          !made && !is_errno(made.error(), std::errc::file_exists)) {
        return std::unexpected(IoError::from(made.error()));
      }
    } else if (is_errno(last, std::errc::permission_denied)) {
      if (auto fixed = platform::set_mode_at(dir.get(), name, 0755); !fixed) {
        return std::unexpected(IoError::from(last));
      }
    } else if (clear_wrong_kind && (is_errno(last, std::errc::not_a_directory) ||
                                    is_errno(last, std::errc::too_many_symbolic_link_levels))) {
      // A file, a pipe or a link where the folder belongs: the entry itself
      // goes (a link's target is never touched).
      auto info = stat_at(dir.get(), name);
      if (info && info->kind == EntryKind::kDirectory) break;
      if (auto removed = platform::remove_file_at(dir.get(), name);
          !removed && !is_errno(removed.error(), std::errc::no_such_file_or_directory)) {
        return std::unexpected(IoError::from(removed.error()));
      }
    } else {
      break;
    }
  }
  return std::unexpected(IoError::from(last));
}

}  // namespace

IoResult<Folder> open_scratch_folder(const Folder& dir, const fs::path& name) {
  return open_own_folder(dir, name, true);
}

namespace {

// The launcher's own scratch trees: what is in them is its own work, never
// the player's, so an entry of the wrong kind there is removed and made anew.
bool is_scratch(const std::vector<fs::path>& names) {
  if (names.empty()) return false;
  const std::string& top = names.front().native();
  return top == "downloads" || top == "staging" || top == "meta";
}

// The root's folders that the launcher makes for its log and for the client:
// what they hold is not the launcher's to clear, but the folders themselves
// must stay usable, so their owner gets the bits back.
bool is_own_top_folder(const std::vector<fs::path>& names) {
  if (names.empty()) return false;
  const std::string& top = names.front().native();
  return top == "logs" || top == "userdata";
}

}  // namespace

IoResult<Folder> RootFs::open_dir(const fs::path& path, bool create) const {
  const auto names = names_below(root_, path);
  if (!names) return std::unexpected(outside_root(path));
  auto opened = base_->duplicate();
  if (!opened) return std::unexpected(IoError::from(opened.error()));
  Folder dir = std::move(*opened);
  const bool scratch = create && is_scratch(*names);
  const bool own_top = create && is_own_top_folder(*names);
  for (const fs::path& name : *names) {
    if (own_top && &name == &names->front()) {
      auto next = open_own_folder(dir, name, false);
      if (!next) return std::unexpected(std::move(next.error()));
      dir = std::move(*next);
      continue;
    }
    if (scratch) {
      auto next = open_scratch_folder(dir, name);
      if (!next) return std::unexpected(std::move(next.error()));
      dir = std::move(*next);
      continue;
    }
    auto next = dir.open_folder(name);
    if (!next && is_errno(next.error(), std::errc::no_such_file_or_directory) && create) {
      if (auto made = platform::make_folder_at(dir.get(), name);
          !made && !is_errno(made.error(), std::errc::file_exists)) {
        return std::unexpected(IoError::from(made.error()));
      }
      next = dir.open_folder(name);
    }
    if (!next && is_errno(next.error(), std::errc::not_a_directory)) {
      // A plain file on the way means nothing can be below it; a link there
      // is refused, so no caller mistakes "behind a link" for "absent".
      if (auto info = stat_at(dir.get(), name); info && info->kind == EntryKind::kReparse) {
        return std::unexpected(IoError::system(ELOOP));
      }
    }
    if (!next) return std::unexpected(IoError::from(next.error()));
    dir = std::move(*next);
  }
  return dir;
}

// Plan order keeps the files of one folder together: a small set suffices,
// and it bounds the descriptors held.
struct RootFs::FolderCache {
  static constexpr std::size_t kMaxOpen = 64;
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const Folder>> folders;
};

RootFs RootFs::with_folder_cache() const {
  RootFs cached = *this;
  cached.cache_ = std::make_shared<FolderCache>();
  return cached;
}

IoResult<std::shared_ptr<const Folder>> RootFs::open_folder(const fs::path& path,
                                                            bool create) const {
  if (!cache_) {
    auto dir = open_dir(path, create);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return std::make_shared<const Folder>(std::move(*dir));
  }
  const auto names = names_below(root_, path);
  if (!names) return std::unexpected(outside_root(path));
  std::string key;
  for (const fs::path& name : *names) key.append(name.native()).push_back('/');
  // Held through the open: workers asking for one folder at once share the
  // one handle, so a folder swapped for a link after that open is never
  // opened a second time.
  std::lock_guard lock(cache_->mutex);
  if (auto hit = cache_->folders.find(key); hit != cache_->folders.end()) return hit->second;
  auto dir = open_dir(path, create);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto shared = std::make_shared<const Folder>(std::move(*dir));
  if (!key.empty()) {
    if (cache_->folders.size() >= FolderCache::kMaxOpen) cache_->folders.clear();
    cache_->folders.emplace(std::move(key), shared);
  }
  return shared;
}

void RootFs::forget_folders(const fs::path& path) const {
  if (!cache_) return;
  const auto names = names_below(root_, path);
  if (!names) return;
  std::string prefix;
  for (const fs::path& name : *names) prefix.append(name.native()).push_back('/');
  std::lock_guard lock(cache_->mutex);
  std::erase_if(cache_->folders,
                [&](const auto& entry) { return entry.first.starts_with(prefix); });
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
  const auto names = names_below(root_, path);
  if (!names || names->empty()) return std::unexpected(outside_root(path));
  auto dir = open_folder(parent, create);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Parent{std::move(*dir), std::move(name)};
}

IoResult<EntryInfo> RootFs::stat(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return stat_at(parent->dir->get(), parent->name);
}

bool RootFs::exists(const fs::path& path) const {
  auto info = this->stat(path);
  return info.has_value() || !info.error().is_not_found();
}

IoResult<File> RootFs::open_read(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = File::open_read_at(parent->dir->get(), parent->name);
  if (!file) return std::unexpected(IoError::from(file.error()));
  return std::move(*file);
}

IoResult<File> RootFs::create_new(const fs::path& path) const {
  auto parent = open_parent(path, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto file = File::create_new_at(parent->dir->get(), parent->name);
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
  if (auto renamed =
          platform::rename_at(source->dir->get(), source->name, target->dir->get(), target->name);
      !renamed) {
    return std::unexpected(IoError::from(renamed.error()));
  }
  return {};
}

IoResult<void> RootFs::link(const fs::path& existing, const fs::path& link_path) const {
  auto source = open_parent(existing, false);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = open_parent(link_path, true);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto linked =
          platform::link_at(source->dir->get(), source->name, target->dir->get(), target->name);
      !linked) {
    return std::unexpected(IoError::from(linked.error()));
  }
  return {};
}

IoResult<void> RootFs::remove_file(const fs::path& path) const {
  auto parent = open_parent(path, false);
  if (!parent) {
    if (parent.error().is_not_found()) return {};
    return std::unexpected(std::move(parent.error()));
  }
  if (auto removed = platform::remove_file_at(parent->dir->get(), parent->name);
      !removed && !is_errno(removed.error(), std::errc::no_such_file_or_directory)) {
    return std::unexpected(IoError::from(removed.error()));
  }
  return {};
}

IoResult<void> RootFs::remove(const fs::path& path) const {
  forget_folders(path);
  auto parent = open_parent(path, false);
  if (!parent) {
    // A file where a folder on the way should be: nothing can be below it.
    if (parent.error().is_not_found() || parent.error().code == std::errc::not_a_directory) {
      return {};
    }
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
  if (auto removed = platform::remove_file_at(parent->dir->get(), parent->name);
      !removed && !is_errno(removed.error(), std::errc::no_such_file_or_directory)) {
    return std::unexpected(IoError::from(removed.error()));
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

IoResult<void> RootFs::sync_folder(const fs::path& path) const {
  auto dir = open_dir(path, false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto synced = platform::sync_folder(dir->get()); !synced) {
    return std::unexpected(IoError::from(synced.error()));
  }
  return {};
}

IoResult<void> RootFs::walk(const fs::path& folder, const Visitor& visit,
                            WalkOptions options) const {
  auto failed = [&](const fs::path& at, IoError error) -> IoResult<void> {
    if (options.failed_at != nullptr) *options.failed_at = at;
    return std::unexpected(std::move(error));
  };
  auto top = open_dir(folder, false);
  if (!top) return failed(folder, std::move(top.error()));
  std::vector<std::pair<Folder, fs::path>> stack;
  stack.emplace_back(std::move(*top), folder);
  while (!stack.empty()) {
    auto [dir, path] = std::move(stack.back());
    stack.pop_back();
    auto names = list_names(dir.get());
    if (!names) return failed(path, std::move(names.error()));
    for (const std::string& name : *names) {
      const fs::path child = path / name;
      auto info = stat_at(dir.get(), name);
      if (!info) return failed(child, std::move(info.error()));
      if (info->kind == EntryKind::kDirectory && options.restore_owner_bits &&
          (info->mode & 0700) != 0700) {
        // The folder is the launcher's own work: its owner takes the bits
        // back, as for the scratch folders themselves.
        info->mode = (info->mode & 07777) | 0700;
        if (auto fixed = platform::set_mode_at(dir.get(), name, info->mode); !fixed) {
          return failed(child, IoError::from(fixed.error()));
        }
      }
      visit(child, *info);
      if (info->kind != EntryKind::kDirectory) continue;
      auto sub = dir.open_folder(name);
      if (!sub) return failed(child, IoError::from(sub.error()));
      stack.emplace_back(std::move(*sub), child);
    }
  }
  return {};
}

IoResult<std::optional<fs::path>> RootFs::find_special(const fs::path& folder) const {
  auto top = open_dir(folder, false);
  if (!top) return std::unexpected(std::move(top.error()));
  std::vector<std::pair<platform::Folder, fs::path>> stack;
  stack.emplace_back(std::move(*top), folder);
  while (!stack.empty()) {
    auto [dir, path] = std::move(stack.back());
    stack.pop_back();
    auto entries = list_entries(dir.get());
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const Listed& entry : *entries) {
      EntryKind kind = EntryKind::kReparse;
      if (entry.type == fs::file_type::regular) {
        kind = EntryKind::kFile;
      } else if (entry.type == fs::file_type::directory) {
        kind = EntryKind::kDirectory;
      } else if (!entry.type) {
        auto info = stat_at(dir.get(), entry.name);
        if (!info) return std::unexpected(std::move(info.error()));
        kind = info->kind;
      }
      if (kind == EntryKind::kReparse) return path / entry.name;
      if (kind != EntryKind::kDirectory) continue;
      // Opened without following links: a name swapped for one since the
      // listing fails here.
      auto sub = dir.open_folder(entry.name);
      if (!sub) return std::unexpected(IoError::from(sub.error()));
      stack.emplace_back(std::move(*sub), path / entry.name);
    }
  }
  return std::nullopt;
}

namespace {

// From the root's own entries down to `path`, the first entry `matches`
// takes; else, for a whole tree the step worked on (a removal), the first in
// it.
template <class Matches>
std::optional<fs::path> first_entry_on_the_way(const RootFs& in, const fs::path& path,
                                               const Matches& matches) {
  const fs::path full = path.is_absolute() ? path : in.root() / path;
  const auto names = names_below(in.root(), full);
  if (!names) return std::nullopt;
  fs::path entry = in.root();
  for (const fs::path& name : *names) {
    entry /= name;
    if (auto info = in.stat(entry); info && matches(*info)) return entry;
  }
  std::optional<fs::path> below;
  (void)in.walk(full, [&](const fs::path& found, const EntryInfo& info) {
    if (!below && matches(info)) below = found;
  });
  return below;
}

}  // namespace

std::optional<fs::path> another_users_entry(const RootFs& in, const fs::path& path) {
  // What to remove or give back, with all it holds.
  const std::uint32_t self = platform::effective_user();
  return first_entry_on_the_way(in, path,
                                [&](const EntryInfo& info) { return info.owner != self; });
}

bool is_permission_error(const IoError& error) {
  return is_errno(error.code, std::errc::permission_denied) ||
         is_errno(error.code, std::errc::operation_not_permitted);
}

std::optional<fs::path> read_only_folder(const RootFs& in, const fs::path& path) {
  const std::uint32_t self = platform::effective_user();
  return first_entry_on_the_way(in, path, [&](const EntryInfo& info) {
    return info.kind == EntryKind::kDirectory && info.owner == self && (info.mode & 0200) == 0;
  });
}

std::optional<CoreError> another_users_entry_error(const RootFs& in, const fs::path& path,
                                                   const IoError& error, std::string_view command) {
  if (!is_permission_error(error)) return std::nullopt;
  const std::string again = ", then run " + std::string(command) + " again";
  if (auto entry = another_users_entry(in, path)) {
    return core_error(ErrorClass::kOther,
                      path_display(*entry) + ": " + error.display() +
                          "; it belongs to another user: remove it or give it back" + again);
  }
  // The player's own folder made read-only keeps what it holds from going,
  // and the folder above it is not what to look at.
  if (auto folder = read_only_folder(in, path)) {
    return core_error(ErrorClass::kOther,
                      path_display(*folder) + ": " + error.display() +
                          "; it is read-only: give it back its write permission or remove it" +
                          again);
  }
  return std::nullopt;
}

std::optional<CoreError> name_another_users_entry(const RootFs& in, const CoreError& failure,
                                                  std::string_view command) {
  if (failure.error_class != ErrorClass::kOther) return std::nullopt;
  for (int code : {EACCES, EPERM}) {
    const IoError error = IoError::system(code);
    const std::string shown = ": " + error.display();
    const std::size_t at = failure.message.find(shown);
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(failure.message).substr(at + shown.size());
    if (!rest.empty() && !rest.starts_with("; ")) continue;
    const fs::path path = failure.message.substr(0, at);
    if (!path.is_absolute()) continue;
    return another_users_entry_error(in, path, error, command);
  }
  return std::nullopt;
}

}  // namespace zav_launcher
