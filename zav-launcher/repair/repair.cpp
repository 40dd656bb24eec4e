#include "zav-launcher/repair/repair.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/rename.h"
#include "zav-launcher/core/runtime.h"
#include "zav-launcher/core/worker_lines.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/seal.h"
#include "zav-launcher/fsx/verified_copy.h"
#include "zav-launcher/meta/meta_cache.h"
#include "zav-launcher/net/download.h"
#include "zav-launcher/net/rate_limiter.h"
#include "zav-launcher/progress/progress.h"
#include "zav-launcher/state/housekeeping.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/state/state_store.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<void, CoreError>;

// A sharing violation or a denied access: on Windows what a file held open by
// the running game gives.
bool is_in_use_error(const IoError& error) {
  if (!error.code) return false;
  const auto& category = error.code.category();
  if (category != std::system_category() && category != std::generic_category()) return false;
  const std::error_code system_code(error.code.value(), std::system_category());
  return zav_launcher_platform::classify_rename_error(system_code) !=
         zav_launcher_platform::RenameFailure::kOther;
}

CoreError in_use_error(std::string_view name, const IoError& error) {
  return core_error(ErrorClass::kLocked, std::string(name) + " is in use (" + error.display() +
                                             "); close the game and run repair again");
}

// A release folder that its owner may not open (taken by a chmod by hand)
// is still the launcher's own work: the owner gets read, write and search
// back on it, and with `below` on every folder in it. False when that cannot
// be done (another user's folder), so the first failure stands.
bool give_owner_bits_back(const RootFs& in, const fs::path& folder, bool below) {
  auto parent = in.open_dir(folder.parent_path());
  if (!parent) return false;
  auto found = zav_launcher_platform::node_status_at(parent->get(), folder.filename());
  if (!found || found->type != fs::file_type::directory ||
      found->owner != zav_launcher_platform::effective_user()) {
    return false;
  }
  if ((found->mode & 0700) != 0700 &&
      !zav_launcher_platform::set_mode_at(parent->get(), folder.filename(),
                                          (found->mode & 07777) | 0700)) {
    return false;
  }
  if (!below) return true;
  return in.walk(folder, [](const fs::path&, const EntryInfo&) {}, {.restore_owner_bits = true})
      .has_value();
}

nlohmann::json path_list(const std::vector<std::string>& paths) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& path : paths) list.push_back(path);
  return list;
}

// One repair run: what it was given, what it learnt, and what it changed.
class RepairRun {
 public:
  RepairRun(const RootFs& in, const RepairArgs& args, ResultObject& result,
            const RepairTuning& tuning)
      : root_(in.root()), in_(in), args_(args), result_(result), tuning_(tuning) {}

  Outcome run();

 private:
  Outcome choose_target();
  Outcome scan(bool full);
  Outcome finish_clean();
  void build_copy_sources();
  Outcome save_status(VersionStatus status);
  Outcome move_extras();
  Outcome recovery_folder();
  Outcome restore_files();
  Outcome restore_file(const zav_release::FileEntry& entry);
  std::expected<bool, CoreError> copy_from_sources(const zav_release::FileEntry& entry,
                                                   const fs::path& temporary);
  // Whether `path` is a file of one name with exactly the entry's content.
  bool holds_content(const fs::path& path, const zav_release::FileEntry& entry) const;
  // Gives a file that lost its read bit its sealed mode back; true when it
  // then holds the entry's content and needs nothing more.
  std::expected<bool, CoreError> restore_mode(const zav_release::FileEntry& entry,
                                              const fs::path& destination);
  Outcome download(const zav_release::FileEntry& entry, const fs::path& temporary);
  Outcome transfer_context();
  // The release's manifest from the host, for a dry run: no copy kept.
  std::expected<zav_release::VerifiedManifest, CoreError> fetch_manifest_only(
      std::string_view manifest_sha256);
  Outcome check_after();
  // The in-use rule for a failed move, removal or rename of `path`.
  CoreError fail_change(std::string_view name, const fs::path& path, IoError&& error,
                        bool may_be_in_use);
  void first_change_made();

  const fs::path& root_;
  const RootFs in_;  // every change inside the root goes through it: no link is followed
  const RepairArgs& args_;
  ResultObject& result_;
  const RepairTuning& tuning_;
  const std::uint64_t started_unix_ = zav_launcher_platform::unix_now();

  std::optional<LoadedState> loaded_;
  std::string release_;
  VersionStatus prior_ = VersionStatus::kComplete;
  std::optional<zav_release::Manifest> manifest_;
  fs::path folder_;
  TreeDiff diff_;
  std::string first_summary_;
  std::map<std::string, fs::path, std::less<>> copy_sources_;  // SHA-256 -> file
  std::optional<fs::path> recovered_dir_;
  bool changed_ = false;         // something in the release folder was moved, removed or placed
  bool folder_missing_ = false;  // a dry run found no release folder, and made none

  std::shared_ptr<RateLimiter> limiter_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<TransferContext> context_;
};

Outcome RepairRun::run() {
  // A dry run changes no name and no byte in the root: not even a leftover goes.
  if (!args_.dry_run) sweep_leftovers(in_);
  if (args_.max_kbps != 0) {
    result_.put("max_kbps", effective_kbps(args_.max_kbps));
    limiter_ = make_rate_limiter(args_.max_kbps);
  }
  auto loaded = load_state(in_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto names = check_launcher_names(in_); !names) return names;
  loaded_ = std::move(*loaded);
  if (auto chosen = choose_target(); !chosen) return chosen;

  const bool full = args_.full || prior_ == VersionStatus::kRepairing;
  result_.put("release", release_);
  result_.put("mode", full ? "full" : "quick");

  const VersionEntry& entry = loaded_->state.versions.at(release_);
  auto manifest = load_cached_manifest(in_, loaded_->key, release_, entry.manifest_sha256);
  if (!manifest) {
    // The cached copy is only a copy: the release host has the document,
    // which must be the one recorded in state. A dry run reads it from the
    // host and keeps no copy, nor a downloads folder.
    if (args_.dry_run) {
      manifest = fetch_manifest_only(entry.manifest_sha256);
    } else {
      if (auto made = transfer_context(); !made) return made;
      manifest = recover_cached_manifest(*runtime_, context_->client, in_, loaded_->state.base_url,
                                         loaded_->key, release_, entry.manifest_sha256);
    }
    if (!manifest) return std::unexpected(std::move(manifest.error()));
  }
  manifest_ = std::move(manifest->manifest);

  folder_ = version_dir(root_, release_);
  // A file where the release's folder belongs is no part of the release: it
  // may be the player's, and stays.
  if (auto info = in_.stat(folder_); info && info->kind == EntryKind::kFile) {
    return std::unexpected(core_error(ErrorClass::kVerification,
                                      path_display(folder_) +
                                          " is a file where the release's folder belongs; move it "
                                          "out of " +
                                          path_display(root_ / "versions") +
                                          ", then run repair again"));
  }
  // A dry run makes no folder: a missing one lacks every file.
  if (args_.dry_run ? in_.exists(folder_) : true) {
    if (!args_.dry_run) (void)give_owner_bits_back(in_, folder_, /*below=*/false);
    if (auto made = in_.create_dirs(folder_); !made) {
      return std::unexpected(path_io_error(folder_, std::move(made.error())));
    }
  } else {
    folder_missing_ = true;
  }

  if (auto scanned = scan(full); !scanned) return scanned;
  if (args_.dry_run) {
    result_.put("outcome", diff_.empty() ? "clean" : "issues");
    return {};
  }
  if (diff_.empty()) return finish_clean();

  build_copy_sources();
  if (auto saved = save_status(VersionStatus::kRepairing); !saved) return saved;
  if (auto moved = move_extras(); !moved) return moved;
  if (auto restored = restore_files(); !restored) return restored;
  if (auto checked = check_after(); !checked) return checked;

  if (auto sealed = mark_tree_readonly(in_, folder_); !sealed) {
    return std::unexpected(path_io_error(folder_, std::move(sealed.error())));
  }
  // A release that was left repairing has not been watched since: complete,
  // not good, so its next start is watched again.
  const VersionStatus after =
      prior_ == VersionStatus::kRepairing ? VersionStatus::kComplete : prior_;
  if (auto saved = save_status(after); !saved) return saved;
  append_log_line(in_, "repair " + release_ + ": " + first_summary_);
  result_.put("outcome", "repaired");
  result_.put("status", std::string(version_status_name(after)));
  return {};
}

Outcome RepairRun::choose_target() {
  const State& state = loaded_->state;
  if (args_.version) {
    release_ = *args_.version;
  } else if (state.active) {
    release_ = *state.active;
  } else {
    return std::unexpected(core_error(ErrorClass::kUsage, "no active version to repair"));
  }
  auto found = state.versions.find(release_);
  if (found == state.versions.end()) {
    return std::unexpected(core_error(ErrorClass::kUsage, release_ + " is not a retained version"));
  }
  if (found->second.status == VersionStatus::kStaging) {
    return std::unexpected(
        core_error(ErrorClass::kUsage, release_ + " is not sealed yet; run update"));
  }
  prior_ = found->second.status;
  return {};
}

Outcome RepairRun::scan(bool full) {
  IoResult<TreeDiff> diff = TreeDiff{};
  if (folder_missing_) {
    for (const auto& file : manifest_->files) diff->missing.push_back(file.path);
    std::ranges::sort(diff->missing);
  } else {
    diff = compare_tree(in_, folder_, manifest_->files, full, manifest_->entry);
    if (!diff && is_permission_error(diff.error()) && !args_.dry_run &&
        give_owner_bits_back(in_, folder_, /*below=*/true)) {
      diff = compare_tree(in_, folder_, manifest_->files, full, manifest_->entry);
    }
  }
  if (!diff) {
    if (is_in_use_error(diff.error())) {
      return std::unexpected(in_use_error(path_display(folder_), diff.error()));
    }
    return std::unexpected(path_io_error(folder_, std::move(diff.error())));
  }
  diff_ = std::move(*diff);
  // A writable file with a second name cannot be marked read-only without
  // changing that name too, which may be outside the root: it is restored as
  // a file of its own.
  std::set<std::string> listed;
  for (const auto& file : manifest_->files) listed.insert(file.path);
  for (const std::string& path : diff_.changed) listed.erase(path);
  for (const std::string& path : diff_.missing) listed.erase(path);
  auto walked =
      folder_missing_
          ? IoResult<void>()
          : in_.walk(folder_, [&](const fs::path& path, const EntryInfo& info) {
              if (info.kind != EntryKind::kFile || info.links < 2 || (info.mode & 0222) == 0)
                return;
              const std::string rel = path.lexically_relative(folder_).generic_string();
              if (listed.contains(rel)) diff_.changed.push_back(rel);
            });
  if (!walked) return std::unexpected(path_io_error(folder_, std::move(walked.error())));
  std::sort(diff_.changed.begin(), diff_.changed.end());
  first_summary_ = format_tree_diff(diff_);
  const std::size_t issues = diff_.missing.size() + diff_.changed.size() + diff_.extra.size();
  emit_line("phase=repair-scan release=" + release_ + " issues=" + std::to_string(issues) + " " +
            first_summary_);
  result_.put("issues", static_cast<std::uint64_t>(issues));
  result_.put("missing", path_list(diff_.missing));
  result_.put("changed", path_list(diff_.changed));
  nlohmann::json extra = nlohmann::json::array();
  for (const TreeEntry& entry : diff_.extra) extra.push_back(entry.rel_path);
  result_.put("extra", std::move(extra));
  return {};
}

Outcome RepairRun::finish_clean() {
  if (auto sealed = mark_tree_readonly(in_, folder_); !sealed) {
    return std::unexpected(path_io_error(folder_, std::move(sealed.error())));
  }
  if (prior_ == VersionStatus::kRepairing) {
    if (auto saved = save_status(VersionStatus::kComplete); !saved) return saved;
  }
  result_.put("outcome", "clean");
  return {};
}

void RepairRun::build_copy_sources() {
  const State& state = loaded_->state;
  for (const auto& source : {state.fallback, state.active}) {
    if (!source || *source == release_) continue;
    auto entry = state.versions.find(*source);
    if (entry == state.versions.end()) continue;
    // A release whose manifest cannot be read serves no copies; the download
    // stands in for it.
    auto manifest = load_cached_manifest(in_, loaded_->key, *source, entry->second.manifest_sha256);
    if (!manifest) continue;
    const fs::path source_folder = version_dir(root_, *source);
    for (const auto& file : manifest->manifest.files) {
      copy_sources_.try_emplace(file.sha256, release_file_path(source_folder, file.path));
    }
  }
}

Outcome RepairRun::save_status(VersionStatus status) {
  set_version_status(loaded_->state, release_, status);
  return save_state(in_, loaded_->state, std::nullopt);
}

void RepairRun::first_change_made() {
  if (changed_) return;
  changed_ = true;
  fault_point("repair-partial");
}

CoreError RepairRun::fail_change(std::string_view name, const fs::path& path, IoError&& error,
                                 bool may_be_in_use) {
  if (may_be_in_use && is_in_use_error(error)) {
    // Nothing in the folder has changed yet: the release is as it was.
    if (auto saved = save_status(prior_); !saved) return std::move(saved.error());
    return in_use_error(name, error);
  }
  return path_io_error(path, std::move(error));
}

// An entry of another kind where a folder was to be: a file, or a link, which
// is never followed.
bool is_not_a_folder(const IoError& error) {
  return error.code == std::errc::not_a_directory ||
         error.code == std::errc::too_many_symbolic_link_levels ||
         error.code == std::errc::file_exists;
}

Outcome RepairRun::recovery_folder() {
  if (recovered_dir_) return {};
  // userdata/recovered is the place; when the game or the player keeps a file
  // or a link under that name (or the release's name in it), it is left alone
  // and the next free name, recovered-2 and on, takes its place.
  fs::path parent;
  std::optional<Folder> parent_dir;
  for (unsigned place = 1; !parent_dir; ++place) {
    const std::string name = place == 1 ? "recovered" : "recovered-" + std::to_string(place);
    parent = root_ / "userdata" / name / release_;
    auto opened = in_.open_dir(parent, true);
    if (opened) {
      parent_dir = std::move(*opened);
    } else if (!is_not_a_folder(opened.error()) || place >= 100) {
      return std::unexpected(path_io_error(parent, std::move(opened.error())));
    }
  }
  // Each run gets a folder of its own, created exclusively, so nothing it
  // moves can land on what an earlier run in the same second recovered.
  const std::string seconds = std::to_string(started_unix_);
  for (unsigned attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? seconds : seconds + "-" + std::to_string(attempt);
    const fs::path candidate = parent / name;
    auto made = zav_launcher_platform::make_folder_at(parent_dir->get(), name);
    if (made) {
      recovered_dir_ = candidate;
      return {};
    }
    if (made.error() != std::errc::file_exists || attempt >= 1000) {
      return std::unexpected(path_io_error(candidate, IoError::from(made.error())));
    }
  }
}

Outcome RepairRun::move_extras() {
  // The temporary of a file about to be restored is this launcher's own,
  // left by a run that stopped before its last rename: restore_file uses it
  // when it holds the file's content and removes it otherwise.
  std::set<std::string, std::less<>> restoring(diff_.missing.begin(), diff_.missing.end());
  restoring.insert(diff_.changed.begin(), diff_.changed.end());
  for (const TreeEntry& extra : diff_.extra) {
    std::string_view rel = extra.rel_path;
    if (rel.ends_with(kTempSuffix) &&
        restoring.contains(rel.substr(0, rel.size() - kTempSuffix.size()))) {
      continue;
    }
    if (auto made = recovery_folder(); !made) return made;
    // Built from the names on disk: the text form turns names that are not
    // UTF-8 into one replacement character, and two of them would collide.
    const fs::path destination = *recovered_dir_ / extra.path.lexically_relative(folder_);
    if (auto made = in_.create_dirs(destination.parent_path()); !made) {
      return std::unexpected(path_io_error(destination.parent_path(), std::move(made.error())));
    }
    // The run's folder starts empty and every extra has its own path, so this
    // only guards against a rename replacing something recovered before.
    if (in_.exists(destination)) {
      return std::unexpected(path_io_error(destination, IoError::system(EEXIST)));
    }
    if (auto moved = rename_with_retry(in_, extra.path, destination, tuning_.rename_budget);
        !moved) {
      return std::unexpected(
          fail_change(extra.rel_path, extra.path, std::move(moved.error()), !changed_));
    }
    first_change_made();
  }
  if (recovered_dir_) result_.put("recovered_dir", path_display(*recovered_dir_));
  return {};
}

Outcome RepairRun::restore_files() {
  std::vector<std::string> paths = diff_.missing;
  paths.insert(paths.end(), diff_.changed.begin(), diff_.changed.end());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.empty()) return {};

  std::map<std::string_view, const zav_release::FileEntry*> entries;
  for (const auto& file : manifest_->files) entries.emplace(file.path, &file);
  for (const std::string& path : paths) {
    auto found = entries.find(path);
    if (found == entries.end()) continue;  // the scan names manifest paths only
    if (auto restored = restore_file(*found->second); !restored) return restored;
  }
  return {};
}

Outcome RepairRun::restore_file(const zav_release::FileEntry& entry) {
  const fs::path destination = release_file_path(folder_, entry.path);
  const fs::path temporary = temp_sibling(destination);
  if (auto restored = restore_mode(entry, destination); !restored || *restored) {
    if (!restored) return std::unexpected(std::move(restored.error()));
    first_change_made();
    return {};
  }
  // A run stopped between removing the file and renaming its replacement
  // leaves the complete replacement: it is used as it is. Any other
  // temporary (a link into another release, a part) is replaced, never
  // written through; what the launcher could not have left there stays and
  // is named.
  const bool kept = holds_content(temporary, entry);
  for (const fs::path& stale : {temporary, temp_sibling(temporary)}) {
    if (kept && stale == temporary) continue;
    if (auto cleared = clear_temporary_copy(in_, stale); !cleared) return cleared;
  }
  if (auto made = in_.create_dirs(destination.parent_path()); !made) {
    return std::unexpected(path_io_error(destination.parent_path(), std::move(made.error())));
  }

  if (!kept) {
    auto copied = copy_from_sources(entry, temporary);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (!*copied) {
      if (auto downloaded = download(entry, temporary); !downloaded) return downloaded;
    }
  }
  if (auto synced = in_.sync(temporary); !synced) {
    return std::unexpected(path_io_error(temporary, std::move(synced.error())));
  }
  if (entry.path == manifest_->entry) {
    if (auto made = in_.make_executable(temporary); !made) {
      return std::unexpected(path_io_error(temporary, std::move(made.error())));
    }
  }

  const bool existed = in_.exists(destination);
  if (existed) {
    // The file may be shared with another release through a hard link: its
    // name goes, its content stays where the other release needs it.
    if (auto removed = in_.remove(destination); !removed) {
      (void)in_.remove_file(temporary);
      return std::unexpected(
          fail_change(entry.path, destination, std::move(removed.error()), !changed_));
    }
  }
  if (auto renamed = rename_with_retry(in_, temporary, destination, tuning_.rename_budget);
      !renamed) {
    (void)in_.remove_file(temporary);
    return std::unexpected(
        fail_change(entry.path, destination, std::move(renamed.error()), !changed_ && !existed));
  }
  if (auto sealed = in_.set_readonly(destination, true); !sealed) {
    return std::unexpected(path_io_error(destination, std::move(sealed.error())));
  }
  first_change_made();
  return {};
}

bool RepairRun::holds_content(const fs::path& path, const zav_release::FileEntry& entry) const {
  auto info = in_.stat(path);
  // One name only: the file is renamed into the release and marked there.
  if (!info || info->kind != EntryKind::kFile || info->links != 1 || info->size != entry.size ||
      (info->mode & 0400) == 0) {
    return false;
  }
  auto file = in_.open_read(path);
  if (!file) return false;
  Sha256 hash;
  auto bytes = hash_reader(*file, hash);
  return bytes && *bytes == entry.size && hash.finish_hex() == entry.sha256;
}

std::expected<bool, CoreError> RepairRun::restore_mode(const zav_release::FileEntry& entry,
                                                       const fs::path& destination) {
  // The launcher's own file with its owner's read bit taken away: once the
  // bit is back, the content decides whether anything has to be replaced.
  auto info = in_.stat(destination);
  if (!info || info->kind != EntryKind::kFile || info->links != 1 || (info->mode & 0400) != 0 ||
      info->size != entry.size) {
    return false;
  }
  const bool is_entry = entry.path == manifest_->entry;
  auto parent = in_.open_dir(destination.parent_path());
  if (!parent) return false;
  if (auto set = zav_launcher_platform::set_mode_at(parent->get(), destination.filename(),
                                                    is_entry ? 0555 : 0444);
      !set) {
    return std::unexpected(core_error(
        ErrorClass::kOther, path_display(destination) + " cannot be read and its mode cannot be " +
                                "restored (" + IoError::from(set.error()).display() +
                                "); give its owner the read permission and run repair again"));
  }
  return holds_content(destination, entry);
}

std::expected<bool, CoreError> RepairRun::copy_from_sources(const zav_release::FileEntry& entry,
                                                            const fs::path& temporary) {
  auto source = copy_sources_.find(entry.sha256);
  if (source == copy_sources_.end()) return false;
  auto copied = copy_verified(in_, source->second, temporary, entry.sha256, entry.size);
  if (!copied) {
    // What stopped the copy at its own temporary's name is named by the rule.
    if (auto own = check_temporary_copy(in_, temp_sibling(temporary)); !own) {
      return std::unexpected(std::move(own.error()));
    }
    return std::unexpected(std::move(copied.error()));
  }
  // A source that cannot be read or no longer holds the content is passed
  // over; the file is downloaded instead.
  return !std::holds_alternative<Unusable>(*copied);
}

std::expected<zav_release::VerifiedManifest, CoreError> RepairRun::fetch_manifest_only(
    std::string_view manifest_sha256) {
  auto client = build_http_client(loaded_->state.ca_cert, tuning_.http_limits);
  if (!client) return std::unexpected(std::move(client.error()));
  auto runtime = build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return recover_cached_manifest(**runtime, *client, in_, loaded_->state.base_url, loaded_->key,
                                 release_, manifest_sha256, false);
}

Outcome RepairRun::transfer_context() {
  if (context_) return {};
  auto client = build_http_client(loaded_->state.ca_cert, tuning_.http_limits);
  if (!client) return std::unexpected(std::move(client.error()));
  const fs::path downloads = root_ / "downloads";
  // Every part is reached from this one handle of the download folder.
  auto download_folder = in_.open_dir(downloads, true);
  if (!download_folder) {
    return std::unexpected(path_io_error(downloads, std::move(download_folder.error())));
  }
  auto runtime = build_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  runtime_ = std::move(*runtime);
  context_ = std::make_unique<TransferContext>(
      loaded_->state.base_url, downloads, std::move(*download_folder), std::move(*client),
      make_progress("download", 0, 0, kRepairProgressStep), tuning_.retry, true);
  return {};
}

Outcome RepairRun::download(const zav_release::FileEntry& entry, const fs::path& temporary) {
  if (auto made = transfer_context(); !made) return made;
  TransferContext& context = *context_;
  RateLimiter* limiter = limiter_.get();
  // One download at a time: each is awaited before the next file.
  return runtime_
      ->spawn([&] {
        return place_verified_part(context, entry.sha256, entry.size, limiter, {},
                                   [&](VerifiedPart part) -> std::expected<void, CoreError> {
                                     // From the part's open folder to the file's: no name on the
                                     // way is looked up again.
                                     auto target = in_.open_dir(temporary.parent_path());
                                     if (!target) {
                                       return std::unexpected(path_io_error(
                                           temporary.parent_path(), std::move(target.error())));
                                     }
                                     return move_verified_part(part, target->get(), temporary);
                                   });
      })
      .get();
}

Outcome RepairRun::check_after() {
  auto diff = compare_tree(in_, folder_, manifest_->files, false, manifest_->entry);
  if (!diff) return std::unexpected(path_io_error(folder_, std::move(diff.error())));
  if (!diff->empty()) {
    return std::unexpected(core_error(
        ErrorClass::kVerification,
        release_ + " still fails the quick check after repair (" + format_tree_diff(*diff) + ")"));
  }
  return {};
}

}  // namespace

std::expected<void, CoreError> repair_with(const RootFs& in, const RepairArgs& args,
                                           ResultObject& result, const RepairTuning& tuning) {
  return RepairRun(in, args, result, tuning).run();
}

std::expected<void, CoreError> repair(const RootFs& in, const RepairArgs& args,
                                      ResultObject& result) {
  return repair_with(in, args, result, RepairTuning{});
}

}  // namespace zav_launcher
