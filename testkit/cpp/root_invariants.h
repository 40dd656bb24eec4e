// Test-only: what must hold in an installation root after any run, finished
// or killed at any point.
//
//   auto broken = zav_testkit::root_violations(root, zav_testkit::RunEnd::kKilled);
//   EXPECT_TRUE(broken.empty()) << zav_testkit::joined(broken);
//
// - the state loads (or there is none and the root holds only what a fresh
//   install may leave);
// - every complete or good release's folder matches its cached manifest in
//   full, every file read-only;
// - active and fallback name entries (load_state refuses otherwise);
// - no temporary file outside staging/ (a killed run may leave the
//   state.json.tmp and meta/ leftovers that the next run sweeps away);
// - no entry outside the root's layout.
//
//   root_fingerprint(root): every entry but logs/ and launcher.lock with its
//   kind, size, content hash and read-only bit; equal fingerprints are equal
//   installations.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/cpp/open_root.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/state_store.h"

namespace zav_testkit {

enum class RunEnd { kFinished, kKilled };

inline std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + "\n";
  return out;
}

namespace root_invariants_detail {

namespace fs = std::filesystem;

inline bool is_temporary_name(const std::string& name) {
  return name.ends_with(".zav-tmp~") || name.ends_with(".zav-tmp") || name.ends_with(".tmp") ||
         name.starts_with(".tmp-") || name.starts_with(".zav-link-probe");
}

// A killed run may leave these; the next run's sweep removes them.
inline bool swept_leftover(const std::string& relative) {
  if (relative == "state.json.tmp") return true;
  if (!relative.starts_with("meta/")) return false;
  const std::string name = fs::path(relative).filename().string();
  return name.starts_with(".tmp-") || (name.starts_with("_") && name.ends_with(".tmp")) ||
         relative.find("/.tmp-") != std::string::npos;
}

inline void check_release(const fs::path& root, const zav_launcher::LoadedState& loaded,
                          const std::string& id, const zav_launcher::VersionEntry& entry,
                          std::vector<std::string>& out) {
  using zav_launcher::VersionStatus;
  if (entry.status != VersionStatus::kComplete && entry.status != VersionStatus::kGood) return;
  auto manifest = zav_launcher::load_cached_manifest(zav_testkit::open_root_or_fail(root),
                                                     loaded.key, id, entry.manifest_sha256);
  if (!manifest) {
    out.push_back("release " + id + ": cached manifest: " + manifest.error().message);
    return;
  }
  const fs::path folder = zav_launcher::version_dir(root, id);
  auto diff = zav_launcher::compare_tree(zav_testkit::open_root_or_fail(root), folder,
                                         manifest->manifest.files, true);
  if (!diff) {
    out.push_back("release " + id + ": compare: " + diff.error().display());
    return;
  }
  if (!diff->empty()) out.push_back("release " + id + ": " + zav_launcher::format_tree_diff(*diff));
  for (const auto& file : manifest->manifest.files) {
    struct stat info {};
    const fs::path path = folder / file.path;
    if (::lstat(path.c_str(), &info) == 0 && (info.st_mode & 0222) != 0) {
      out.push_back("release " + id + ": " + file.path + " is writable");
    }
  }
}

}  // namespace root_invariants_detail

inline std::vector<std::string> root_violations(const std::filesystem::path& root, RunEnd end) {
  namespace fs = std::filesystem;
  namespace d = root_invariants_detail;
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;

  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    const bool known =
        std::ranges::find(zav_launcher::kRootEntries, name) != std::end(zav_launcher::kRootEntries);
    if (!known && !(end == RunEnd::kKilled && name == "state.json.tmp")) {
      out.push_back("entry outside the layout: " + name);
    }
  }
  for (const char* folder : {"versions", "staging"}) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::directory_iterator(root / folder)) {
      if (!entry.is_directory() || entry.is_symlink()) {
        out.push_back(std::string(folder) + "/" + entry.path().filename().string() +
                      " is not a folder");
      }
    }
  }
  if (fs::is_directory(root / "downloads")) {
    // Partial downloads sit in a folder per first digit of their name.
    for (const auto& entry : fs::recursive_directory_iterator(root / "downloads")) {
      const std::string relative = fs::relative(entry.path(), root / "downloads").generic_string();
      const std::string name = entry.path().filename().string();
      const bool folder = entry.is_directory() && !entry.is_symlink() && relative.size() == 1;
      const bool part = entry.is_regular_file() && !entry.is_symlink() && relative.size() > 2 &&
                        relative[1] == '/' && relative.substr(0, 1) == name.substr(0, 1) &&
                        (name.ends_with(".part") || name.ends_with(".part.json"));
      if (!folder && !part) out.push_back("downloads/" + relative + " is not a partial download");
    }
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative.starts_with("staging/") || relative == "staging") {
      it.disable_recursion_pending();
      continue;
    }
    if (!d::is_temporary_name(it->path().filename().string())) continue;
    if (end == RunEnd::kKilled && d::swept_leftover(relative)) continue;
    out.push_back("temporary file outside staging/: " + relative);
  }

  if (!fs::exists(zav_launcher::state_json_path(root))) {
    auto foreign = zav_launcher::has_foreign_entries(zav_testkit::open_root_or_fail(root));
    if (!foreign || *foreign)
      out.push_back("no state.json in a root that holds more than a fresh install leaves");
    return out;
  }
  auto loaded = zav_launcher::load_state(zav_testkit::open_root_or_fail(root));
  if (!loaded) {
    out.push_back("state: " + loaded.error().message);
    return out;
  }
  for (const auto& [id, entry] : loaded->state.versions)
    d::check_release(root, *loaded, id, entry, out);
  return out;
}

// Relative path -> "kind size sha256 ro" for every entry but logs/ and the lock.
inline std::map<std::string, std::string> root_fingerprint(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative == "logs" || relative == "launcher.lock") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string text;
    if (S_ISDIR(info.st_mode)) {
      text = "dir";
    } else if (S_ISREG(info.st_mode)) {
      auto hash = zav_launcher::sha256_file_hex(it->path());
      text = "file " + std::to_string(info.st_size) + " " + (hash ? hash->sha256 : "?") +
             ((info.st_mode & 0222) == 0 ? " ro" : " rw");
    } else {
      text = "special";
    }
    out[relative] = text;
  }
  return out;
}

}  // namespace zav_testkit
