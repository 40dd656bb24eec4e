#include "zav-launcher/releases/garbage_collection.h"

#include <array>
#include <string_view>
#include <system_error>

#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/workers.h"
#include "zav-launcher/state/root_lock.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  fs::path path;
  std::string relative;
};

bool is_kept_release(const State& state, const std::string& id) {
  return state.versions.contains(id) || state.active == id || state.fallback == id;
}

bool stays(std::string_view folder, const std::string& name, const State& state) {
  if (folder == "versions") return is_kept_release(state, name);
  if (folder == "staging") return version_status(state, name) == VersionStatus::kStaging;
  if (folder == "meta") {
    return is_kept_release(state, name) || name == "_channel.json" ||
           name == "_channel.json.minisig";
  }
  return false;  // downloads
}

void collect_candidates(const fs::path& root, std::string_view folder, const State& state,
                        std::vector<Candidate>& out) {
  const fs::path dir = root / folder;
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory || ec) return;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = name_text(it->path().filename());
    if (stays(folder, name, state)) continue;
    out.push_back(Candidate{it->path(), std::string(folder) + "/" + name});
  }
}

// Deletes one file of the candidate and ends the process there, leaving a
// partly removed folder for the next collection. Files stay read-only: a
// file may be shared with a kept release through a hard link.
void stop_part_way(const fs::path& candidate) {
  auto files = list_tree_files(candidate);
  if (!files || files->empty()) return;
  std::error_code ec;
  fs::remove(files->front(), ec);
  fault_point("gc-partial");
}

}  // namespace

GarbageReport collect_garbage(const fs::path& root, const State& state) {
  const bool armed = fault_armed("gc-partial");
  std::vector<Candidate> candidates;
  for (std::string_view folder : {"versions", "staging", "meta", "downloads"}) {
    collect_candidates(root, folder, state, candidates);
  }
  candidates.push_back(Candidate{root / "state.json.tmp", "state.json.tmp"});

  const RootFs in(root);
  GarbageReport report;
  for (const Candidate& candidate : candidates) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(candidate.path, ec);
    if (ec || status.type() == fs::file_type::not_found) continue;
    if (armed && status.type() == fs::file_type::directory) stop_part_way(candidate.path);
    if (auto removed = in.remove_tree_with_workers(candidate.path, file_worker_count()); removed) {
      report.removed.push_back(candidate.relative);
    } else {
      append_log_line(root, "gc left " + candidate.relative + ": " + removed.error().display());
      report.left.push_back(candidate.relative);
    }
  }
  return report;
}

}  // namespace zav_launcher
