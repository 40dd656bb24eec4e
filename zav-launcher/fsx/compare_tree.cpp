#include "zav-launcher/fsx/compare_tree.h"

#include <algorithm>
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
#include "zav-launcher/fsx/root_fs.h"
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
// content differs, or the last error a worker met. Each file is opened from
// the root's handle one folder at a time, so a folder swapped for a link
// since the scan fails instead of leading to another tree's bytes.
IoResult<std::vector<std::string>> hash_jobs(const RootFs& root_fs,
                                             const std::vector<HashJob>& jobs,
                                             std::span<const zav_release::FileEntry> files) {
  // Jobs come folder by folder: each folder is opened once.
  const RootFs in = root_fs.with_folder_cache();
  std::mutex mismatch_mutex;
  std::vector<std::string> mismatches;
  auto error = for_each_index<IoError>(
      file_worker_count(), jobs.size(), [&](std::size_t job) -> std::optional<IoError> {
        auto file = in.open_read(jobs[job].path);
        if (!file) return std::move(file.error());
        Sha256 state;
        if (auto hashed = hash_reader(*file, state); !hashed) return std::move(hashed.error());
        const zav_release::FileEntry& entry = files[jobs[job].index];
        if (state.finish_hex() != entry.sha256) {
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

fs::file_type own_file_type(fs::file_type type) {
  if (type == fs::file_type::regular || type == fs::file_type::directory ||
      type == fs::file_type::symlink) {
    return type;
  }
  return fs::file_type::unknown;
}

constexpr std::size_t kNoFolder = static_cast<std::size_t>(-1);

// An entry as the scan found it: its own kind, size and mode, and for a
// folder of the release, the scanned folder it leads to.
struct ScannedEntry {
  std::string name;
  fs::file_type type = fs::file_type::unknown;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::size_t child = kNoFolder;
};

// One folder: its entries in listing order up to the first error met in it.
struct ScannedFolder {
  fs::path path;
  std::string rel;
  std::vector<ScannedEntry> entries;
  std::optional<IoError> error;
};

// Lists every folder of the release under `top` and looks at each entry,
// the folders of one depth on several threads: most of a walk is one stat per
// entry. Each folder is opened once, without following a link, from the
// folder that holds it; with `expected_dirs` only the folders the release has
// are entered, without it every folder. A folder of the next depth keeps its
// parent open until it is entered. Index 0 is `top`.
std::vector<std::unique_ptr<ScannedFolder>> scan_folders(
    const platform::Folder& top_parent, const fs::path& top,
    const std::unordered_set<std::string_view>* expected_dirs) {
  struct Pending {
    std::shared_ptr<FolderEntries> parent;
    std::string name;
    ScannedFolder* out = nullptr;
  };
  std::mutex mutex;  // guards `folders` while a depth is listed
  std::vector<std::unique_ptr<ScannedFolder>> folders;
  folders.push_back(std::make_unique<ScannedFolder>(ScannedFolder{top, std::string(), {}, {}}));

  // Lists one folder; returns the folders below it that are to be entered.
  auto scan_one = [&](Pending& pending) {
    std::vector<Pending> below;
    ScannedFolder& out = *pending.out;
    auto opened = pending.parent ? FolderEntries::open_in(pending.parent->fd(), pending.name)
                                 : FolderEntries::open_in(top_parent.get(), top.filename());
    pending.parent.reset();
    if (!opened) {
      out.error = std::move(opened.error());
      return below;
    }
    const auto dir = std::make_shared<FolderEntries>(std::move(*opened));
    for (;;) {
      auto next = dir->next_name();
      if (!next) {
        out.error = std::move(next.error());
        return below;
      }
      if (!*next) return below;
      ScannedEntry listed{std::move(**next)};
      // One look at the entry gives its kind and its size.
      auto st = platform::node_status_at(dir->fd(), listed.name);
      if (!st) {
        out.error = IoError::from(st.error());
        return below;
      }
      listed.type = own_file_type(st->type);
      listed.size = st->size;
      listed.mode = st->mode;
      if (entry_kind(listed.type) == EntryKind::kDirectory) {
        std::string rel = out.rel.empty() ? listed.name : out.rel + "/" + listed.name;
        if (expected_dirs == nullptr || expected_dirs->contains(rel)) {
          auto child = std::make_unique<ScannedFolder>(
              ScannedFolder{out.path / listed.name, std::move(rel), {}, {}});
          below.push_back(Pending{dir, listed.name, child.get()});
          std::lock_guard lock(mutex);
          listed.child = folders.size();
          folders.push_back(std::move(child));
        }
      }
      out.entries.push_back(std::move(listed));
    }
  };

  for_each_depth(file_worker_count(),
                 std::vector<Pending>{{nullptr, std::string(), folders.front().get()}}, scan_one);
  return folders;
}

}  // namespace

struct TreeScan {
  RootFs in;
  fs::path folder;
  std::optional<IoError> status_error;
  fs::file_type type = fs::file_type::none;
  std::vector<std::unique_ptr<ScannedFolder>> folders;  // when `folder` is a directory
};

void TreeScanDeleter::operator()(TreeScan* scan) const { delete scan; }

namespace {

TreeScanPtr scan_tree(const RootFs& in, const fs::path& folder,
                      const std::unordered_set<std::string_view>* expected_dirs) {
  TreeScanPtr scan(new TreeScan{in, folder, {}, fs::file_type::none, {}});
  // The folder's own entry, looked at and opened from the folder that holds
  // it, itself reached from the root's handle without following links.
  auto parent = in.open_dir(folder.parent_path());
  if (!parent) {
    scan->status_error = std::move(parent.error());
  } else if (auto st = platform::node_status_at(parent->get(), folder.filename()); !st) {
    scan->status_error = IoError::from(st.error());
  } else {
    scan->type = st->type;
  }
  if (!scan->status_error && entry_kind(scan->type) == EntryKind::kDirectory) {
    scan->folders = scan_folders(*parent, folder, expected_dirs);
  }
  return scan;
}

// Views into the manifest's own paths: no copy of every path per walk.
struct Expected {
  std::unordered_map<std::string_view, std::size_t> files;
  std::unordered_set<std::string_view> dirs;
};

Expected expected_of(std::span<const zav_release::FileEntry> files) {
  Expected expected;
  expected.files.reserve(files.size());
  std::string_view previous_dir;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view key = files[i].path;
    // A file in the folder of the one before it adds no folder (most files
    // of a sorted manifest).
    const std::size_t last = key.rfind('/');
    const std::string_view dir =
        last == std::string_view::npos ? std::string_view() : key.substr(0, last);
    if (dir != previous_dir) {
      for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
           slash = key.find('/', slash + 1)) {
        expected.dirs.insert(key.substr(0, slash));
      }
      previous_dir = dir;
    }
    expected.files.insert_or_assign(key, i);
  }
  return expected;
}

IoResult<TreeDiff> judge_scan(TreeScan& scan, const Expected& expected,
                              std::span<const zav_release::FileEntry> files, bool full,
                              std::string_view entry, UnsealedFiles* unsealed) {
  if (scan.status_error) return std::unexpected(std::move(*scan.status_error));

  TreeDiff diff;
  if (entry_kind(scan.type) != EntryKind::kDirectory) {
    for (const auto& entry : files) diff.missing.push_back(entry.path);
    diff.reparse.push_back(".");
    return diff;
  }
  const auto& expected_files = expected.files;
  auto& scanned = scan.folders;
  std::vector<bool> seen(files.size(), false);
  std::vector<HashJob> jobs;
  // The folders in the order one walk from the top would meet them, each
  // entry judged as that walk would: the first error it would meet ends it.
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    ScannedFolder& scanned_dir = *scanned[stack.back()];
    stack.pop_back();
    const fs::path& dir_path = scanned_dir.path;
    const std::string& dir_rel = scanned_dir.rel;
    // One buffer for the entries' relative paths: a copy only for what is reported.
    std::string rel = dir_rel;
    if (!rel.empty()) rel += '/';
    const std::size_t prefix = rel.size();
    for (ScannedEntry& listed : scanned_dir.entries) {
      const std::string& name = listed.name;
      rel.resize(prefix);
      rel += name;
      const std::string& key = rel;
      const EntryKind kind = entry_kind(listed.type);

      if (kind == EntryKind::kReparse) {
        diff.reparse.push_back(rel);
        if (auto found = expected_files.find(key); found != expected_files.end()) {
          seen[found->second] = true;
          diff.changed.push_back(files[found->second].path);
        }
        diff.extra.push_back(TreeEntry{rel, dir_path / name, 0, false, true});
        continue;
      }
      if (kind == EntryKind::kDirectory) {
        if (listed.child != kNoFolder && expected.dirs.contains(key)) {
          stack.push_back(listed.child);
          if (unsealed != nullptr) unsealed->folders.push_back(dir_path / name);
        } else {
          diff.extra.push_back(TreeEntry{rel, dir_path / name, 0, true, false});
        }
        continue;
      }
      const std::uint64_t size = listed.size;
      const auto found = expected_files.find(key);
      if (found == expected_files.end() || seen[found->second]) {
        diff.extra.push_back(TreeEntry{rel, dir_path / name, size, false, false});
        continue;
      }
      seen[found->second] = true;
      if (unsealed != nullptr && (listed.mode & 0222) != 0) {
        unsealed->files.push_back((dir_path / name).native());
      }
      const bool is_entry = !entry.empty() && files[found->second].path == entry;
      // A file its owner may not read cannot serve the client, whoever runs
      // the check (root reads it all the same).
      if (size != files[found->second].size || (listed.mode & 0400) == 0 ||
          (is_entry && !is_executable_mode(listed.mode))) {
        diff.changed.push_back(files[found->second].path);
      } else if (full || is_entry) {
        jobs.push_back(HashJob{found->second, dir_path / name});
      }
    }
    if (scanned_dir.error) return std::unexpected(std::move(*scanned_dir.error));
    scanned_dir.entries = {};
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!seen[i]) diff.missing.push_back(files[i].path);
  }
  if (!jobs.empty()) {
    auto mismatches = hash_jobs(scan.in, jobs, files);
    if (!mismatches) return std::unexpected(std::move(mismatches.error()));
    diff.changed.insert(diff.changed.end(), mismatches->begin(), mismatches->end());
  }
  std::stable_sort(diff.changed.begin(), diff.changed.end());
  std::stable_sort(diff.missing.begin(), diff.missing.end());
  return diff;
}

}  // namespace

IoResult<TreeDiff> compare_tree(const RootFs& in, const fs::path& folder,
                                std::span<const zav_release::FileEntry> files, bool full,
                                std::string_view entry, UnsealedFiles* unsealed) {
  const Expected expected = expected_of(files);
  TreeScanPtr scan = scan_tree(in, folder, &expected.dirs);
  return judge_scan(*scan, expected, files, full, entry, unsealed);
}

TreeScanPtr scan_tree(const RootFs& in, const fs::path& folder) {
  return scan_tree(in, folder, nullptr);
}

IoResult<TreeDiff> compare_scanned_tree(TreeScan& scan,
                                        std::span<const zav_release::FileEntry> files, bool full,
                                        std::string_view entry) {
  return judge_scan(scan, expected_of(files), files, full, entry, nullptr);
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
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    // Only the top may be reached through a link, as its caller names it.
    auto folder = zav_launcher_platform::Folder::open(dir, dir == directory);
    if (!folder) return std::unexpected(IoError::from(folder.error()));
    auto entries = folder->list();
    if (!entries) return std::unexpected(IoError::from(entries.error()));
    for (const auto& entry : *entries) {
      switch (entry_kind(entry.status.type)) {
        case EntryKind::kReparse:
          break;
        case EntryKind::kDirectory:
          stack.push_back(dir / entry.name);
          break;
        case EntryKind::kFile:
          result.push_back(dir / entry.name);
          break;
      }
    }
  }
  return result;
}

}  // namespace zav_launcher
