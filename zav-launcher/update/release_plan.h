#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/fsx/root_fs.h"
#include "zav-release/minisign.h"
#include "zav-release/records.h"

namespace zav_launcher {

struct State;

// A file whose content a retained release already holds.
struct ReuseJob {
  std::filesystem::path source;  // the file inside versions/<id> of that release
  std::string_view path;         // the new manifest's path
  std::string_view sha256;
  std::uint64_t size = 0;

  friend bool operator==(const ReuseJob&, const ReuseJob&) = default;
};

// A file whose content appears earlier in the same manifest.
struct DuplicateJob {
  std::string_view source_path;  // manifest path of the first file with this content
  std::string_view path;
  std::string_view sha256;
  std::uint64_t size = 0;

  friend bool operator==(const DuplicateJob&, const DuplicateJob&) = default;
};

// What an update downloads, reuses and copies, each list in manifest order.
// Every distinct content is fetched or reused once, at its first path. The
// plan refers to the new manifest's entries and texts instead of copying them
// (a fresh install's plan names every file): the manifest must outlive it.
struct ReleasePlan {
  std::vector<std::reference_wrapper<const zav_release::FileEntry>> download;
  std::vector<ReuseJob> reuse;
  std::vector<DuplicateJob> duplicates;
  std::uint64_t reuse_files = 0;  // reuse plus duplicates
  std::uint64_t reuse_bytes = 0;
  std::uint64_t download_bytes = 0;
};

// Plans the new release against what the state's active and fallback releases
// hold, as their cached manifests say (files themselves are verified only when
// copied). Never fails: a release that cannot serve is logged and skipped.
ReleasePlan plan_release(const RootFs& in, const State& state,
                         const zav_release::TrustedKey& trusted_key,
                         const zav_release::Manifest& manifest);

// "phase=plan release={} reuse_files={} reuse_bytes={} download_files={} download_bytes={}".
std::string plan_line(const std::string& release_id, const ReleasePlan& plan);

}  // namespace zav_launcher
