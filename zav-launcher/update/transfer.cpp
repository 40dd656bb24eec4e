#include "zav-launcher/update/transfer.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/fault_point.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/flusher.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/rename_retry.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/fsx/verified_copy.h"
#include "zav-launcher/fsx/workers.h"
#include "zav-launcher/state/own_entry.h"
#include "zav-launcher/state/root_layout.h"
#include "zav-launcher/state/root_lock.h"
#include "zav-launcher/update/link_probe.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using zav_release::FileEntry;

namespace {

constexpr std::uint64_t kBytesPerDownloadTask = 131072;  // 128 KiB/s

// A scratch entry that stays in the way even after it was removed or made
// again (another owner, an immutable file): the player has to clear it.
CoreError scratch_error(const fs::path& path, IoError&& error) {
  CoreError failure = path_io_error(path, std::move(error));
  failure.message += "; remove it and run update again";
  return failure;
}

std::expected<void, CoreError> create_folder(const RootFs& in, const fs::path& folder) {
  if (auto made = in.create_dirs(folder); !made) {
    return std::unexpected(scratch_error(folder, std::move(made.error())));
  }
  return {};
}

// Flushes a freshly written file and gives it its final name. The flushed
// file is marked read-only at once, which tells the seal it is on the device.
std::expected<void, CoreError> commit_placed(const RootFs& in, const fs::path& temp,
                                             const fs::path& dest, bool needs_flush) {
  if (needs_flush) {
    if (auto synced = in.sync(temp); !synced) {
      return std::unexpected(path_io_error(temp, std::move(synced.error())));
    }
    if (auto marked = in.set_readonly(temp, true); !marked) {
      return std::unexpected(path_io_error(temp, std::move(marked.error())));
    }
  }
  if (auto made = create_folder(in, dest.parent_path()); !made) return made;
  if (auto renamed = rename_with_retry(in, temp, dest, kRenameBudgetMax); !renamed) {
    return std::unexpected(path_io_error(dest, std::move(renamed.error())));
  }
  return {};
}

std::uint64_t total_size(std::span<const CopyJob> jobs) {
  std::uint64_t sum = 0;
  for (const CopyJob& job : jobs) sum += job.size;
  return sum;
}

// What a staged file must hold. The texts are the manifest's, which outlives the
// map: no copy per file.
struct Expected {
  std::string_view sha256;
  std::uint64_t size = 0;
};
using ExpectedFiles = std::unordered_map<std::string_view, Expected>;  // by manifest path

ExpectedFiles expected_files(const ReleasePlan& plan) {
  ExpectedFiles expected;
  for (const FileEntry& file : plan.download) expected[file.path] = {file.sha256, file.size};
  for (const ReuseJob& job : plan.reuse) expected[job.path] = {job.sha256, job.size};
  for (const DuplicateJob& job : plan.duplicates) expected[job.path] = {job.sha256, job.size};
  return expected;
}

// A file of the right size found in staging, and the manifest path it would
// serve once its hash is the manifest's.
struct FoundFile {
  fs::path path;
  std::string manifest_path;
  bool temporary = false;  // a temporary copy beside its place
};

// Hashes the found files on the worker threads; true where the content is
// the manifest's.
std::vector<bool> verify_found(const RootFs& in, const std::vector<FoundFile>& found,
                               const ExpectedFiles& expected) {
  std::vector<char> good(found.size(), 0);
  for_each_index(file_worker_count(), found.size(), [&](std::size_t i) {
    auto file = in.open_read(found[i].path);
    if (!file) return;
    Sha256 hash;
    auto bytes = hash_reader(*file, hash);
    const Expected& want = expected.at(found[i].manifest_path);
    good[i] = bytes && *bytes == want.size && hash.finish_hex() == want.sha256;
  });
  return {good.begin(), good.end()};
}

// Whether what stands at a temporary copy's name in staging could be the
// launcher's (check_temporary_copy).
std::expected<void, CoreError> check_staging_temporary(const RootFs& in, const fs::path& path) {
  auto dir = in.open_dir(path.parent_path());
  if (!dir) return std::unexpected(scratch_error(path.parent_path(), std::move(dir.error())));
  return check_temporary_copy(*dir, path.filename(), path);
}

// Makes a resumed staging folder safe to continue and returns the manifest
// paths it already holds. A folder that holds a link or another special entry
// anywhere is damaged as a whole (whatever was put there may have gone
// through the link) and starts again empty. A file this run did not write
// counts only once its hash is the manifest's; one of the right size that is
// not is removed. A temporary copy that holds its file's content (a verified
// object killed before its last rename) is flushed and put in place; any
// other temporary is removed.
std::expected<std::set<std::string, std::less<>>, CoreError> settle_staging(
    const RootFs& in, const fs::path& staging, const ExpectedFiles& expected) {
  bool damaged = false;
  std::vector<FoundFile> found;
  std::vector<fs::path> stray;
  std::vector<fs::path> temporaries;
  fs::path failed_at;
  auto walked = in.walk(
      staging,
      [&](const fs::path& path, const EntryInfo& info) {
        if (path.native().ends_with(kTempSuffix)) temporaries.push_back(path);
        if (info.kind == EntryKind::kReparse) damaged = true;
        if (info.kind == EntryKind::kDirectory) {
          // A folder where a file or its temporary belongs would stop the file
          // being put in place: it goes, with whatever it holds.
          std::string_view rel = path.native();
          rel.remove_prefix(std::min(rel.size(), staging.native().size() + 1));
          if (rel.ends_with(kTempSuffix)) rel.remove_suffix(kTempSuffix.size());
          if (rel.ends_with(kLegacyTempSuffix)) rel.remove_suffix(kLegacyTempSuffix.size());
          if (expected.contains(rel)) stray.push_back(path);
          return;
        }
        if (info.kind != EntryKind::kFile) return;
        // Writable with a second name: not this launcher's (it links sealed files
        // only), and the seal would mark it outside too.
        if (info.links > 1 && (info.mode & 0222) != 0) {
          stray.push_back(path);
          return;
        }
        const std::string rel = path.lexically_relative(staging).generic_string();
        if (auto hit = expected.find(rel); hit != expected.end()) {
          if (info.size == hit->second.size) found.push_back({path, rel, false});
          return;
        }
        std::string_view base = rel;
        if (base.ends_with(kTempSuffix)) {
          base.remove_suffix(kTempSuffix.size());
        } else if (base.ends_with(kLegacyTempSuffix)) {
          base.remove_suffix(kLegacyTempSuffix.size());
        } else {
          return;  // an extra: the seal walk refuses it
        }
        auto hit = expected.find(base);
        if (hit != expected.end() && info.size == hit->second.size) {
          found.push_back({path, std::string(hit->first), true});
        } else {
          stray.push_back(path);
        }
      },
      RootFs::WalkOptions{.restore_owner_bits = true, .failed_at = &failed_at});
  // The entry in the way, and what clears it: every update would stop there.
  if (!walked) return std::unexpected(scratch_error(failed_at, std::move(walked.error())));
  // Before anything goes: what the launcher could not have made at a
  // temporary's name is named and stays.
  for (const fs::path& path : temporaries) {
    if (auto own = check_staging_temporary(in, path); !own) return std::unexpected(own.error());
  }
  if (damaged) {
    if (auto removed = in.remove(staging); !removed) {
      return std::unexpected(path_io_error(staging, std::move(removed.error())));
    }
    if (auto made = create_folder(in, staging); !made) return std::unexpected(made.error());
    return std::set<std::string, std::less<>>{};
  }

  const std::vector<bool> good = verify_found(in, found, expected);
  std::set<std::string, std::less<>> staged;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i].temporary && good[i]) staged.insert(found[i].manifest_path);
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const FoundFile& file = found[i];
    if (!good[i]) {
      stray.push_back(file.path);
    } else if (file.temporary) {
      if (staged.contains(file.manifest_path)) {
        stray.push_back(file.path);
        continue;
      }
      const fs::path dest = release_file_path(staging, file.manifest_path);
      if (auto placed = commit_placed(in, file.path, dest, true); !placed) {
        return std::unexpected(std::move(placed.error()));
      }
      staged.insert(file.manifest_path);
    }
  }
  for (const fs::path& path : stray) {
    if (auto removed = in.remove(path); !removed) {
      return std::unexpected(scratch_error(path, std::move(removed.error())));
    }
  }
  return staged;
}

}  // namespace

bool already_staged(const RootFs& in, const fs::path& dest, std::uint64_t size) {
  auto info = in.stat(dest);
  return info && info->kind == EntryKind::kFile && info->size == size;
}

unsigned download_concurrency(const RateLimiter* limiter) {
  if (limiter == nullptr) return kMaxParallelDownloads;
  const std::uint64_t tasks = limiter->bytes_per_second() / kBytesPerDownloadTask;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(tasks, 1, kMaxParallelDownloads));
}

StagingFolders::StagingFolders(const RootFs& in) : in_(in) {}

IoResult<std::shared_ptr<const Folder>> StagingFolders::open_folder(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  auto hit = open_.find(folder);
  if (hit == open_.end()) {
    // Plan order keeps the files of one folder together: a small set
    // suffices, and it bounds the descriptors held.
    if (open_.size() >= kMaxOpen) open_.clear();
    auto dir = in_.open_dir(folder, true);
    if (!dir) return std::unexpected(std::move(dir.error()));
    hit = open_.emplace(folder, std::make_shared<const Folder>(std::move(*dir))).first;
  }
  return hit->second;
}

std::expected<void, CoreError> download_task(StagingFolders& folders, Flusher& flusher,
                                             TransferContext& context, std::string_view sha256,
                                             const fs::path& dest, std::uint64_t size,
                                             RateLimiter* limiter, std::stop_token stop) {
  // The part is moved while the object is still held: a second job for the
  // same object then finds it in staging's place, not half taken.
  return place_verified_part(
      context, sha256, size, limiter, std::move(stop),
      [&](VerifiedPart part) -> std::expected<void, CoreError> {
        auto target = folders.open_folder(dest.parent_path());
        if (!target)
          return std::unexpected(path_io_error(dest.parent_path(), std::move(target.error())));
        if (auto moved = move_verified_part(part, (*target)->get(), dest); !moved) return moved;
        // Flushed beside the downloads; the phase waits for every flush before
        // it ends, so the seal finds them on the device and read-only.
        flusher.submit(std::move(part.file), dest);
        return {};
      });
}

std::expected<void, CoreError> run_downloads(const RootFs& in, TransferContext& context,
                                             const fs::path& staging,
                                             std::span<const DownloadJob> jobs,
                                             RateLimiter* limiter, unsigned concurrency) {
  StagingFolders folders(in);
  Flusher flusher(kMaxParallelDownloads);
  // The first failure ends every download: the running ones at their next wait.
  auto first_error = for_each_index<CoreError>(
      std::clamp(concurrency, 1u, kMaxParallelDownloads), jobs.size(),
      [&](std::size_t i, std::stop_token stop) -> std::optional<CoreError> {
        const DownloadJob& job = jobs[i];
        std::expected<void, CoreError> done;
        try {
          done = download_task(folders, flusher, context, job.sha256,
                               release_file_path(staging, job.path), job.size, limiter,
                               std::move(stop));
        } catch (const std::system_error& e) {
          // A thread the task needs (its background hash) could not start.
          done = std::unexpected(core_error(
              ErrorClass::kOther, "download task: " + zav_portable::system_error_text(e.code())));
        } catch (const std::exception& e) {
          done = std::unexpected(
              core_error(ErrorClass::kOther, std::string("download task: ") + e.what()));
        }
        if (!done) return std::move(done.error());
        context.progress->files_done.fetch_add(1);
        return std::nullopt;
      },
      AfterFailure::kAllStopFirstWins);
  auto flush_failure = flusher.finish();
  if (first_error) return std::unexpected(std::move(*first_error));
  context.part_folders.remove_orphan_sidecars();
  if (flush_failure) {
    return std::unexpected(path_io_error(flush_failure->first, std::move(flush_failure->second)));
  }
  return {};
}

std::expected<std::vector<FileEntry>, CoreError> parallel_copy(const RootFs& in, bool use_links,
                                                               std::span<const CopyJob> jobs,
                                                               std::atomic<std::uint64_t>& copied,
                                                               std::uint64_t total_files,
                                                               Progress& progress) {
  const std::uint64_t target = std::max<std::uint64_t>(total_files - total_files / 2, 1);
  // Copies and links move no folder: each folder is opened once for its files.
  const RootFs cached = in.with_folder_cache();
  std::mutex failures_mutex;
  std::vector<FileEntry> failures;
  // Any failure ends the transfer: no further copy starts.
  auto error = for_each_index<CoreError>(
      file_worker_count(), jobs.size(),
      [&](std::size_t i) -> std::optional<CoreError> {
        const CopyJob& job = jobs[i];
        const fs::path source(job.source);
        const fs::path dest(job.dest);
        // Placed under a temporary name first, so that the final name only ever
        // holds verified bytes that are on the device.
        const fs::path temp = temp_sibling(dest);
        auto outcome = use_links ? link_or_copy_verified(cached, source, temp, job.sha256, job.size)
                                 : copy_verified(cached, source, temp, job.sha256, job.size);
        if (!outcome) {
          // What stopped the copy at its temporary's name is named by the rule.
          if (auto own = check_staging_temporary(cached, temp_sibling(temp)); !own) {
            return std::move(own.error());
          }
          return std::move(outcome.error());
        }
        if (std::holds_alternative<Unusable>(*outcome)) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(FileEntry{std::string(job.path), job.size, std::string(job.sha256)});
          return std::nullopt;
        }
        // A link shares a file that was flushed when it was placed or sealed.
        const bool linked = std::holds_alternative<Linked>(*outcome);
        if (auto committed = commit_placed(cached, temp, dest, !linked); !committed) {
          return std::move(committed.error());
        }
        progress.add_bytes(job.size);
        progress.files_done.fetch_add(1);
        if (copied.fetch_add(1) + 1 == target) fault_point("copy-partial");
        return std::nullopt;
      },
      AfterFailure::kAllStop);
  if (error) return std::unexpected(std::move(*error));
  return failures;
}

std::expected<TransferResult, CoreError> transfer_release(
    const HttpClient& client, const RootFs& in, const std::string& base_url,
    const std::string& release_id, const ReleasePlan& plan, const TransferOptions& options) {
  const std::shared_ptr<RateLimiter> limiter = make_rate_limiter(options.max_kbps);
  // Staging and the download folder are reached from the root's handle,
  // never through a link swapped in at a name on the way.
  const fs::path& root = in.root();
  const fs::path staging = staging_dir(root, release_id);
  const fs::path downloads = root / "downloads";
  if (auto made = create_folder(in, staging); !made)
    return std::unexpected(std::move(made.error()));
  // Every part is reached from this one handle of the download folder.
  auto download_folder = in.open_dir(downloads, true);
  if (!download_folder) {
    return std::unexpected(scratch_error(downloads, std::move(download_folder.error())));
  }
  const bool use_links = hard_links_supported(*download_folder);
  auto settled = settle_staging(in, staging, expected_files(plan));
  if (!settled) return std::unexpected(std::move(settled.error()));
  const std::set<std::string, std::less<>>& staged = *settled;
  const std::uint64_t step = progress_step_bytes(options.progress_mb);

  // Download phase.
  std::vector<DownloadJob> downloads_left;
  std::uint64_t download_total = 0;
  for (const FileEntry& file : plan.download) {
    if (staged.contains(file.path)) continue;
    download_total += file.size;
    downloads_left.push_back(DownloadJob{file.path, file.sha256, file.size});
  }
  auto download_progress = make_progress("download", download_total, downloads_left.size(), step);
  TransferContext context(base_url, downloads, std::move(*download_folder), client,
                          download_progress, options.retry, true);
  context.keep_finished_sidecars = true;
  const unsigned concurrency = download_concurrency(limiter.get());
  if (auto done = run_downloads(in, context, staging, downloads_left, limiter.get(), concurrency);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  emit_progress(*download_progress);
  fault_point("download-done");

  // Copy phase.
  std::vector<CopyJob> reuse_jobs;
  for (const ReuseJob& reuse : plan.reuse) {
    if (staged.contains(reuse.path)) continue;
    reuse_jobs.push_back(CopyJob{reuse.source.native(),
                                 release_file_path(staging, reuse.path).native(), reuse.path,
                                 reuse.sha256, reuse.size});
  }
  std::vector<CopyJob> duplicate_jobs;
  for (const DuplicateJob& duplicate : plan.duplicates) {
    if (staged.contains(duplicate.path)) continue;
    duplicate_jobs.push_back(CopyJob{release_file_path(staging, duplicate.source_path).native(),
                                     release_file_path(staging, duplicate.path).native(),
                                     duplicate.path, duplicate.sha256, duplicate.size});
  }
  const std::uint64_t copy_files = reuse_jobs.size() + duplicate_jobs.size();
  auto copy_progress =
      make_progress("copy", total_size(reuse_jobs) + total_size(duplicate_jobs), copy_files, step);
  std::atomic<std::uint64_t> copied{0};

  auto reuse_failures =
      parallel_copy(in, use_links, reuse_jobs, copied, copy_files, *copy_progress);
  if (!reuse_failures) return std::unexpected(std::move(reuse_failures.error()));
  if (!reuse_failures->empty()) {
    append_log_line(in, std::to_string(reuse_failures->size()) +
                            " reuse sources failed verification; downloading them");
    std::vector<DownloadJob> refetch;
    for (const FileEntry& file : *reuse_failures) {
      refetch.push_back(DownloadJob{file.path, file.sha256, file.size});
    }
    if (auto done = run_downloads(in, context, staging, refetch, limiter.get(), concurrency);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  auto duplicate_failures =
      parallel_copy(in, use_links, duplicate_jobs, copied, copy_files, *copy_progress);
  if (!duplicate_failures) return std::unexpected(std::move(duplicate_failures.error()));
  if (!duplicate_failures->empty()) {
    // The staged first copy is damaged: remove it, so that the next run
    // fetches it again instead of failing the same way every time.
    std::set<std::string, std::less<>> failed_paths;
    for (const FileEntry& file : *duplicate_failures) failed_paths.insert(file.path);
    for (const CopyJob& job : duplicate_jobs) {
      if (failed_paths.contains(std::string(job.path))) (void)in.remove(fs::path(job.source));
    }
    return std::unexpected(
        core_error(ErrorClass::kVerification,
                   "staged copy of " + duplicate_failures->front().path + " failed verification"));
  }
  emit_progress(*copy_progress);
  return TransferResult{context.run_bytes.load(), copy_progress->bytes_done.load()};
}

}  // namespace zav_launcher
