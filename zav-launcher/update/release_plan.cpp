#include "zav-launcher/update/release_plan.h"

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_document.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using zav_release::FileEntry;

namespace {

// Only sealed releases serve as sources; a bad one holds sound files too.
bool can_serve(VersionStatus status) {
  return status == VersionStatus::kComplete || status == VersionStatus::kGood ||
         status == VersionStatus::kBad;
}

// Why a retained folder cannot serve as a source: it holds a link or another
// special entry at some level (whatever lies behind it is not the release's),
// or it cannot be walked.
std::optional<std::string> holds_link(const RootFs& in, const fs::path& folder) {
  auto special = in.find_special(folder);
  if (!special) return path_display(folder) + ": " + special.error().display();
  if (*special) return path_display(**special) + " is a link";
  return std::nullopt;
}

}  // namespace

ReleasePlan plan_release(const RootFs& in, const State& state,
                         const zav_release::TrustedKey& trusted_key,
                         const zav_release::Manifest& manifest) {
  const fs::path& root = in.root();
  // Content hash -> the first retained file that holds it (active before
  // fallback). Keys and paths are views into the retained manifests, kept
  // here until the plan is made; only the sources used become paths.
  struct Source {
    std::size_t folder = 0;
    std::string_view path;
  };
  std::vector<zav_release::VerifiedManifest> retained_manifests;
  std::vector<fs::path> folders;
  retained_manifests.reserve(2);
  for (const std::optional<std::string>& candidate : {state.active, state.fallback}) {
    if (!candidate || *candidate == manifest.release_id) continue;
    auto entry = state.versions.find(*candidate);
    if (entry == state.versions.end() || !can_serve(entry->second.status)) continue;
    auto retained =
        load_cached_manifest(in, trusted_key, *candidate, entry->second.manifest_sha256);
    if (!retained) {
      append_log_line(in, "reuse from " + *candidate + " skipped: " + retained.error().message);
      continue;
    }
    const fs::path folder = version_dir(root, *candidate);
    if (auto linked = holds_link(in, folder); linked) {
      append_log_line(in, "reuse from " + *candidate + " skipped: " + *linked);
      continue;
    }
    retained_manifests.push_back(std::move(*retained));
    folders.push_back(folder);
  }
  std::size_t retained_files = 0;
  for (const auto& retained : retained_manifests) retained_files += retained.manifest.files.size();
  std::unordered_map<std::string_view, Source> reuse_sources;
  reuse_sources.reserve(retained_files);
  for (std::size_t i = 0; i < retained_manifests.size(); ++i) {
    for (const FileEntry& file : retained_manifests[i].manifest.files) {
      reuse_sources.try_emplace(file.sha256, Source{i, file.path});
    }
  }

  ReleasePlan plan;
  std::unordered_map<std::string_view, std::string_view> first_paths;
  first_paths.reserve(manifest.files.size());
  for (const FileEntry& file : manifest.files) {
    auto [first, inserted] = first_paths.try_emplace(file.sha256, file.path);
    if (!inserted) {
      plan.duplicates.push_back(DuplicateJob{first->second, file.path, file.sha256, file.size});
      plan.reuse_files += 1;
      plan.reuse_bytes += file.size;
    } else if (auto source = reuse_sources.find(file.sha256); source != reuse_sources.end()) {
      plan.reuse.push_back(
          ReuseJob{release_file_path(folders[source->second.folder], source->second.path),
                   file.path, file.sha256, file.size});
      plan.reuse_files += 1;
      plan.reuse_bytes += file.size;
    } else {
      plan.download.push_back(file);
      plan.download_bytes += file.size;
    }
  }
  return plan;
}

std::string plan_line(const std::string& release_id, const ReleasePlan& plan) {
  return "phase=plan release=" + release_id + " reuse_files=" + std::to_string(plan.reuse_files) +
         " reuse_bytes=" + std::to_string(plan.reuse_bytes) +
         " download_files=" + std::to_string(plan.download.size()) +
         " download_bytes=" + std::to_string(plan.download_bytes);
}

}  // namespace zav_launcher
