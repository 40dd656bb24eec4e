#include "zav-launcher/fsx/seal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher/fsx/workers.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

bool read_only_now(const RootFs& in, const fs::path& path) {
  auto info = in.stat(path);
  return info && info->kind == EntryKind::kFile && (info->mode & 0222) == 0;
}

bool is_permission_denied(const IoError& error) {
  return error.code && error.code.default_error_condition() == std::errc::permission_denied;
}

bool read_only_file(const IoResult<EntryInfo>& info) {
  return info && info->kind == EntryKind::kFile && (info->mode & 0222) == 0;
}

// One open of the file for the whole seal: its flush, then its write bits.
IoResult<void> seal_one(const RootFs& in, const fs::path& path) {
  auto file = in.open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (read_only_file(stat_open_file(*file))) return {};
  if (auto synced = file->sync(); !synced) return std::unexpected(IoError::from(synced.error()));
  if (read_only_file(stat_open_file(*file))) return {};
  return make_open_file_readonly(*file);
}

// The regular files under `folder`; links and special entries are skipped.
// `folders`, when given, receives the folders below `folder`, and files that
// the walk found read-only already are left out.
// Kept as plain texts: a path object also holds a list of its parts, several
// times the text's size, and a release may have tens of thousands of files.
IoResult<std::vector<std::string>> regular_files(const RootFs& in, const fs::path& folder,
                                                 std::vector<fs::path>* folders = nullptr) {
  std::vector<std::string> files;
  auto walked = in.walk(folder, [&](const fs::path& path, const EntryInfo& info) {
    if (info.kind == EntryKind::kDirectory && folders != nullptr) folders->push_back(path);
    if (info.kind != EntryKind::kFile) return;
    // Sealed already, that is flushed and marked: not flushed again.
    if (folders != nullptr && (info.mode & 0222) == 0) return;
    files.push_back(path.native());
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return files;
}

// Flushes a folder's entries: the names that renames and links put there.
IoResult<void> sync_folder(const RootFs& in, const fs::path& folder) {
  auto dir = in.open_dir(folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (auto synced = zav_launcher_platform::sync_folder(dir->get()); !synced) {
    return std::unexpected(IoError::from(synced.error()));
  }
  return {};
}

}  // namespace

IoResult<void> seal_files(const RootFs& in, const fs::path& folder) {
  std::vector<fs::path> folders{folder};
  auto files = regular_files(in, folder, &folders);
  if (!files) return std::unexpected(std::move(files.error()));
  return seal_listed_files(in, *files, folders);
}

IoResult<void> seal_listed_files(const RootFs& root_fs, std::span<const std::string> files,
                                 std::span<const fs::path> folders) {
  // The seal moves no folder: each is opened once for its files.
  const RootFs in = root_fs.with_folder_cache();
  auto error = for_each_index<IoError>(
      file_worker_count(), files.size(), [&](std::size_t index) -> std::optional<IoError> {
        const fs::path path(files[index]);
        auto sealed = seal_one(in, path);
        if (sealed) return std::nullopt;
        // Another process sealing the file at the same time is no failure.
        if (is_permission_denied(sealed.error()) && read_only_now(in, path)) return std::nullopt;
        return std::move(sealed.error());
      });
  if (error) return std::unexpected(std::move(*error));
  // Once per folder, after its files: the names the files were placed under
  // must survive a power loss as much as their bytes.
  error = for_each_index<IoError>(
      static_cast<unsigned>(std::min<std::size_t>(file_worker_count(), folders.size())),
      folders.size(), [&](std::size_t index) -> std::optional<IoError> {
        auto synced = sync_folder(in, folders[index]);
        if (synced) return std::nullopt;
        return std::move(synced.error());
      });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

IoResult<void> mark_tree_readonly(const RootFs& in, const fs::path& folder) {
  // Read-only tells every later reader the file is on the device: it is
  // flushed before it is marked.
  return seal_files(in, folder);
}

}  // namespace zav_launcher
