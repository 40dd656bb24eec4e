#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

using zav_launcher_platform::Folder;

// An entry's own metadata (a link is described, never followed).
struct EntryInfo {
  EntryKind kind = EntryKind::kReparse;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 1;  // names the file has; above one, one may be outside the root
  std::uint32_t owner = 0;  // the user id
};

// The metadata of an open file, and its write bits cleared (no write bit for
// anyone), through the descriptor: no second lookup of its name.
IoResult<EntryInfo> stat_open_file(const zav_launcher_platform::File& file);
IoResult<void> make_open_file_readonly(const zav_launcher_platform::File& file);

// Removes the entry `name` of the open folder `dir`: a file, a link itself or
// a folder with everything under it (never entering a link). Absent is success.
IoResult<void> remove_entry_at(int dir, const std::filesystem::path& name);

// Opens the folder `name` of `dir`, making it when missing, as one of the
// launcher's scratch folders (downloads, staging, the meta cache): an entry
// of another kind at the name (a file, a pipe, a link) is removed, the link
// itself and never its target, and the folder made in its place; a folder
// whose owner lacks read, write or search permission gets them back.
IoResult<Folder> open_scratch_folder(const Folder& dir, const std::filesystem::path& name);

// File operations inside an installation root that no link can redirect.
// Every operation opens the folders from the root down one name at a time with
// O_NOFOLLOW | O_DIRECTORY and acts on the last name with an *at call, so a
// link at any level below the root makes it fail (ELOOP or ENOTDIR) instead of
// reaching outside, also when the link is planted after an earlier check.
// The root itself is opened without following a link in its last name; its
// ancestors are the player's business (resolve_root vets them).
//
// Paths are absolute paths under the root or paths relative to it; anything
// that leaves the root lexically ("..") is refused. Files outside any
// installation root (the launcher's own companions) go through the platform's
// file calls instead.
class RootFs {
 public:
  // The root as the open folder `dir`, whose path is `root`: every operation
  // starts from that handle, so swapping the folder at `root` for a link once
  // it is open redirects nothing. Every RootFs holds its root's handle.
  RootFs(std::filesystem::path root, Folder dir);

  // The root at `root`, opened once (not following a link in its last name).
  static IoResult<RootFs> open(const std::filesystem::path& root);
  // The folder `path` below this root as a root of its own, reached and held
  // as open_dir does it.
  IoResult<RootFs> open_sub(const std::filesystem::path& path, bool create = false) const;

  const std::filesystem::path& root() const { return root_; }

  // The same root, keeping the handles of the folders it opens (a bounded
  // set, shared by its copies) for the next operation in the same folder: a
  // file operation then opens one name instead of every folder from the root.
  // The handle, opened without following links, stays the check against
  // them. For a phase that does not move or remove folders under the root;
  // rename and remove through it forget the handles they touch.
  RootFs with_folder_cache() const;

  // The folder itself, optionally creating every missing folder on the way.
  // Created under downloads, staging or meta, the folders on the way are
  // opened as scratch folders (open_scratch_folder).
  IoResult<Folder> open_dir(const std::filesystem::path& path, bool create = false) const;
  IoResult<EntryInfo> stat(const std::filesystem::path& path) const;
  // Whether an entry (a link counts) may be at `path`: true unless the
  // lookup says it is absent.
  bool exists(const std::filesystem::path& path) const;

  IoResult<zav_launcher_platform::File> open_read(const std::filesystem::path& path) const;
  // Creates a regular file where nothing stands; missing folders above it are
  // created. Whatever stands at the name (a player's folder put there a moment
  // ago included) stays, and the error is file_exists.
  IoResult<zav_launcher_platform::File> create_new(const std::filesystem::path& path) const;
  IoResult<zav_launcher_platform::File> open_write_existing(
      const std::filesystem::path& path) const;

  IoResult<void> create_dirs(const std::filesystem::path& path) const;
  // Renames `from` over `to` (which is replaced); `to`'s folder must exist.
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // A new hard link `link_path` to the entry `existing` itself.
  IoResult<void> link(const std::filesystem::path& existing,
                      const std::filesystem::path& link_path) const;
  // Removes a file, a link itself or a whole folder tree (links inside are
  // removed, never entered); an absent path is success.
  IoResult<void> remove(const std::filesystem::path& path) const;
  // Removes a file or a link itself and never a folder: one put at the name
  // meanwhile stays (is_a_directory). An absent path is success.
  IoResult<void> remove_file(const std::filesystem::path& path) const;
  // The same as remove for a large tree: its files are unlinked on `workers` threads
  // first, then what is left goes as remove does it.
  IoResult<void> remove_tree_with_workers(const std::filesystem::path& path,
                                          unsigned workers) const;
  IoResult<void> set_readonly(const std::filesystem::path& path, bool read_only) const;
  // An execute bit wherever the file has a read bit; anything but a regular
  // file is left alone.
  IoResult<void> make_executable(const std::filesystem::path& path) const;
  IoResult<void> sync(const std::filesystem::path& path) const;
  // Flushes the entries of the folder `path` to the device.
  IoResult<void> sync_folder(const std::filesystem::path& path) const;

  // Visits every entry under `folder` depth first (a folder before what it
  // holds), with its full path and its own metadata. Links and other special
  // entries are visited but never entered. A listing error ends the walk.
  using Visitor = std::function<void(const std::filesystem::path&, const EntryInfo&)>;
  struct WalkOptions {
    // For the launcher's scratch trees: a folder whose owner lacks read,
    // write or search permission gets them back as the walk meets it, before
    // it is visited.
    bool restore_owner_bits = false;
    // Receives the entry the walk could not get past, when it fails.
    std::filesystem::path* failed_at = nullptr;
  };
  IoResult<void> walk(const std::filesystem::path& folder, const Visitor& visit,
                      WalkOptions options) const;
  IoResult<void> walk(const std::filesystem::path& folder, const Visitor& visit) const {
    return walk(folder, visit, WalkOptions{});
  }
  // The first entry under `folder` that is neither a regular file nor a
  // folder (a link, a device...), or none: the walk above without a stat for
  // the entries whose kind the listing tells.
  IoResult<std::optional<std::filesystem::path>> find_special(
      const std::filesystem::path& folder) const;

 private:
  struct FolderCache;
  struct Parent {
    std::shared_ptr<const Folder> dir;
    std::filesystem::path name;
  };
  IoResult<std::shared_ptr<const Folder>> open_folder(const std::filesystem::path& path,
                                                      bool create) const;
  IoResult<Parent> open_parent(const std::filesystem::path& path, bool create) const;
  void forget_folders(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::shared_ptr<const Folder> base_;  // the root's own handle
  std::shared_ptr<FolderCache> cache_;
};

// The highest entry on the way from the root to `path` (itself included)
// that belongs to another user, as a run under another account leaves it:
// what the player has to remove or give back. None when all are this user's.
std::optional<std::filesystem::path> another_users_entry(const RootFs& in,
                                                         const std::filesystem::path& path);

// Whether the error is a refused access or operation (EACCES, EPERM).
bool is_permission_error(const IoError& error);

// The highest folder of this user's on the way from the root to `path`
// (itself included), or else the first one in the tree at `path`, that lacks
// its owner's write permission: what keeps a removal from emptying it.
std::optional<std::filesystem::path> read_only_folder(const RootFs& in,
                                                      const std::filesystem::path& path);

// When `error`, met at `path`, is a refused permission and another_users_entry
// finds one: "{entry}: {error}; it belongs to another user: remove it or give
// it back, then run {command} again", class other; else when read_only_folder
// finds one: "{folder}: {error}; it is read-only: give it back its write
// permission or remove it, then run {command} again". Otherwise none: the
// caller keeps its own text.
std::optional<CoreError> another_users_entry_error(const RootFs& in,
                                                   const std::filesystem::path& path,
                                                   const IoError& error, std::string_view command);

// The same for a command's failure in the form "{path}: {error}" (a remedy
// of its own may follow), when the path lies in the root `in`: whichever step
// of the command met the entry, the player learns which one it is and what to
// do.
std::optional<CoreError> name_another_users_entry(const RootFs& in, const CoreError& failure,
                                                  std::string_view command);

}  // namespace zav_launcher
