#include "zav-launcher/fsx/compare_tree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/workers.h"
#include "zav-release/path.h"

namespace zav_launcher {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

namespace {

struct HashJob {
  std::size_t index;
  fs::path path;
};

// Hashes every job on the worker threads; returns the manifest paths whose
// content differs, or the last error a worker met.
IoResult<std::vector<std::string>> hash_jobs(const std::vector<HashJob>& jobs,
                                             std::span<const zav_release::FileEntry> files) {
  std::mutex mismatch_mutex;
  std::vector<std::string> mismatches;
  auto error = for_each_index<IoError>(
      file_worker_count(), jobs.size(), [&](std::size_t job) -> std::optional<IoError> {
        auto digest = sha256_file_hex(jobs[job].path);
        if (!digest) return std::move(digest.error());
        const zav_release::FileEntry& entry = files[jobs[job].index];
        if (digest->sha256 != entry.sha256) {
          std::lock_guard lock(mismatch_mutex);
          mismatches.push_back(entry.path);
        }
        return std::nullopt;
      });

  if (error) return std::unexpected(std::move(*error));
  return mismatches;
}

// A folder opened without following a link in its last name, read entry by
// entry ("." and ".." left out).
class FolderEntries {
 public:
  static IoResult<FolderEntries> open_in(int parent, const fs::path& name) {
    auto reader = platform::FolderReader::open(parent, name);
    if (!reader) return std::unexpected(IoError::from(reader.error()));
    return FolderEntries(std::move(*reader));
  }

  int fd() const { return reader_.folder(); }

  // The next name, nothing at the end.
  IoResult<std::optional<std::string>> next_name() {
    auto name = reader_.next_name();
    if (!name) return std::unexpected(IoError::from(name.error()));
    return std::move(*name);
  }

 private:
  explicit FolderEntries(platform::FolderReader reader) : reader_(std::move(reader)) {}
  platform::FolderReader reader_;
};

// An execute bit wherever there is a read bit, as sealing leaves the entry.
bool is_executable(std::uint32_t mode) {
  mode &= 07777;
  return (mode | ((mode & 0444) >> 2)) == mode;
}

fs::file_type own_file_type(fs::file_type type) {
  if (type == fs::file_type::regular || type == fs::file_type::directory ||
      type == fs::file_type::symlink) {
    return type;
  }
  return fs::file_type::unknown;
}

}  // namespace

IoResult<TreeDiff> compare_tree(const fs::path& folder,
                                std::span<const zav_release::FileEntry> files, bool full,
                                std::string_view entry) {
  std::error_code ec;
  const fs::file_status folder_status = fs::symlink_status(folder, ec);
  if (ec) return std::unexpected(IoError::from(ec));
  if (folder_status.type() == fs::file_type::not_found) {
    return std::unexpected(IoError::system(ENOENT));
  }

  TreeDiff diff;
  if (entry_kind(folder_status.type()) != EntryKind::kDirectory) {
    for (const auto& entry : files) diff.missing.push_back(entry.path);
    diff.reparse.push_back(".");
    return diff;
  }

  // Views into the manifest's own paths: no copy of every path per walk.
  std::unordered_map<std::string_view, std::size_t> expected_files;
  expected_files.reserve(files.size());
  std::unordered_set<std::string_view> expected_dirs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view key = files[i].path;
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      expected_dirs.insert(key.substr(0, slash));
    }
    expected_files.insert_or_assign(key, i);
  }

  std::vector<bool> seen(files.size(), false);
  std::vector<HashJob> jobs;
  // Each folder is opened once, without following a link, from the folder
  // that holds it; its entries are looked at through that handle. A pending
  // folder keeps its parent open until it is entered, so the handles held
  // stay near the depth of the tree.
  struct Pending {
    std::shared_ptr<FolderEntries> parent;
    std::string name;
    fs::path path;
    std::string rel;
  };
  std::vector<Pending> stack{{nullptr, std::string(), folder, std::string()}};
  while (!stack.empty()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    auto opened = pending.parent ? FolderEntries::open_in(pending.parent->fd(), pending.name)
                                 : FolderEntries::open_in(platform::current_folder(), folder);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto dir = std::make_shared<FolderEntries>(std::move(*opened));
    const fs::path& dir_path = pending.path;
    const std::string& dir_rel = pending.rel;
    for (;;) {
      auto next = dir->next_name();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      const std::string name = **next;
      // One look at the entry gives its kind and its size.
      auto st = platform::node_status_at(dir->fd(), name);
      if (!st) return std::unexpected(IoError::from(st.error()));
      const fs::file_status status(own_file_type(st->type));
      std::string rel = dir_rel.empty() ? name : dir_rel + "/" + name;
      const std::string& key = rel;
      const EntryKind kind = entry_kind(status.type());

      if (kind == EntryKind::kReparse) {
        diff.reparse.push_back(rel);
        if (auto found = expected_files.find(key); found != expected_files.end()) {
          seen[found->second] = true;
          diff.changed.push_back(files[found->second].path);
        }
        diff.extra.push_back(TreeEntry{std::move(rel), dir_path / name, 0, false, true});
        continue;
      }
      if (kind == EntryKind::kDirectory) {
        if (expected_dirs.contains(key)) {
          stack.push_back(Pending{dir, name, dir_path / name, std::move(rel)});
        } else {
          diff.extra.push_back(TreeEntry{std::move(rel), dir_path / name, 0, true, false});
        }
        continue;
      }
      const std::uint64_t size = st->size;
      const auto found = expected_files.find(key);
      if (found == expected_files.end() || seen[found->second]) {
        diff.extra.push_back(TreeEntry{std::move(rel), dir_path / name, size, false, false});
        continue;
      }
      seen[found->second] = true;
      if (size != files[found->second].size ||
          (!entry.empty() && files[found->second].path == entry && !is_executable(st->mode))) {
        diff.changed.push_back(files[found->second].path);
      } else if (full) {
        jobs.push_back(HashJob{found->second, dir_path / name});
      }
    }
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!seen[i]) diff.missing.push_back(files[i].path);
  }
  if (full) {
    auto mismatches = hash_jobs(jobs, files);
    if (!mismatches) return std::unexpected(std::move(mismatches.error()));
    diff.changed.insert(diff.changed.end(), mismatches->begin(), mismatches->end());
  }
  std::stable_sort(diff.changed.begin(), diff.changed.end());
  std::stable_sort(diff.missing.begin(), diff.missing.end());
  return diff;
}

std::string format_tree_diff(const TreeDiff& diff) {
  return "missing=" + std::to_string(diff.missing.size()) +
         " changed=" + std::to_string(diff.changed.size()) +
         " extra=" + std::to_string(diff.extra.size()) +
         " reparse=" + std::to_string(diff.reparse.size());
}

IoResult<std::vector<fs::path>> list_tree_files(const fs::path& directory) {
  std::vector<fs::path> result;
  std::vector<fs::path> stack{directory};
  std::error_code ec;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::file_status status = fs::symlink_status(it->path(), ec);
      if (ec) return std::unexpected(IoError::from(ec));
      if (status.type() == fs::file_type::not_found) {
        return std::unexpected(IoError::system(ENOENT));
      }
      switch (entry_kind(status.type())) {
        case EntryKind::kReparse:
          break;
        case EntryKind::kDirectory:
          stack.push_back(it->path());
          break;
        case EntryKind::kFile:
          result.push_back(it->path());
          break;
      }
    }
    if (ec) return std::unexpected(IoError::from(ec));
  }
  return result;
}

}  // namespace zav_launcher
