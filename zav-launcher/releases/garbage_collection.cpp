#include "zav-launcher/releases/garbage_collection.h"

#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/workers.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_lock.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  fs::path path;
  std::string relative;
  // At a name of the launcher's leftovers: what it makes there, which alone
  // goes.
  std::optional<OwnMade> made;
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

void collect_candidates(const RootFs& in, std::string_view folder, const State& state,
                        std::vector<Candidate>& out) {
  const fs::path dir = in.root() / folder;
  auto opened = in.open_dir(dir);
  if (!opened) return;
  auto entries = zav_launcher_platform::list_at(opened->get());
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = name_text(fs::path(entry.name));
    if (stays(folder, name, state)) continue;
    const std::optional<OwnMade> made = own_leftover(folder, name);
    // The player's entry at a leftover's name is no garbage of the launcher's.
    if (made && !could_be_launchers(*opened, entry.name, *made)) continue;
    out.push_back(Candidate{dir / entry.name, std::string(folder) + "/" + name, made});
  }
}

// Deletes one file of the candidate and ends the process there, leaving a
// partly removed folder for the next collection. Files stay read-only: a
// file may be shared with a kept release through a hard link.
void stop_part_way(const RootFs& in, const fs::path& candidate) {
  std::optional<fs::path> first;
  (void)in.walk(candidate, [&](const fs::path& path, const EntryInfo& info) {
    if (!first && info.kind == EntryKind::kFile) first = path;
  });
  if (!first) return;
  (void)in.remove(*first);
  fault_point("gc-partial");
}

// Why a staging folder is not all the launcher's: what stands at the name of
// a temporary copy in it that the launcher could not have made; none when
// there is nothing of the sort.
std::optional<std::string> players_temporary_in(const RootFs& in, const fs::path& candidate) {
  std::vector<fs::path> temporaries;
  (void)in.walk(candidate, [&](const fs::path& path, const EntryInfo&) {
    if (path.native().ends_with(kTempSuffix)) temporaries.push_back(path);
  });
  for (const fs::path& path : temporaries) {
    auto dir = in.open_dir(path.parent_path());
    if (!dir) continue;
    if (auto own = check_temporary_copy(*dir, path.filename(), path); !own) {
      return own.error().message;
    }
  }
  return std::nullopt;
}

}  // namespace

GarbageReport collect_garbage(const RootFs& in, const State& state) {
  const bool armed = fault_armed("gc-partial");
  // Listed and removed from the root's one handle: a folder swapped for a
  // link meanwhile fails instead of leading out.
  const fs::path& root = in.root();
  std::vector<Candidate> candidates;
  for (std::string_view folder : {"versions", "staging", "meta", "downloads"}) {
    collect_candidates(in, folder, state, candidates);
  }
  // Only an unfinished save of the launcher's own; anything else of that
  // name is the player's (the commands refuse it before they write).
  if (auto top = in.open_dir(root);
      top && could_be_launchers(*top, "state.json.tmp", OwnMade::kFile)) {
    candidates.push_back(Candidate{root / "state.json.tmp", "state.json.tmp", OwnMade::kFile});
  }

  GarbageReport report;
  for (const Candidate& candidate : candidates) {
    if (candidate.made) {
      // Removed as it was judged; what came to the name since stays.
      auto parent = in.open_dir(candidate.path.parent_path());
      if (!parent) continue;
      remove_if_launchers(*parent, candidate.path.filename(), *candidate.made);
      if (!in.exists(candidate.path)) report.removed.push_back(candidate.relative);
      continue;
    }
    auto status = in.stat(candidate.path);
    if (!status) continue;
    // Only a staging folder holds temporary copies another run may resume.
    if (auto refused = candidate.relative.starts_with("staging/")
                           ? players_temporary_in(in, candidate.path)
                           : std::nullopt) {
      append_log_line(in, "gc left " + candidate.relative + ": " + *refused);
      report.left.push_back(candidate.relative);
      continue;
    }
    if (armed && status->kind == EntryKind::kDirectory) stop_part_way(in, candidate.path);
    if (auto removed = in.remove_tree_with_workers(candidate.path, file_worker_count()); removed) {
      report.removed.push_back(candidate.relative);
    } else {
      append_log_line(in, "gc left " + candidate.relative + ": " + removed.error().display());
      report.left.push_back(candidate.relative);
    }
  }
  return report;
}

}  // namespace zav_launcher
