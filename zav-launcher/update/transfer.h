#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/flusher.h"
#include "zav-launcher/fsx/root_fs.h"
#include "zav-launcher/net/download.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/net/rate_limiter.h"
#include "zav-launcher/progress/progress.h"
#include "zav-launcher/update/release_plan.h"
#include "zav-release/records.h"

namespace zav_launcher {

// One object to fetch into its place under staging/<id>.
// One object to download to its place under the staging folder. The texts are
// the plan's (or a list's that outlives the run), so a job holds no copy.
struct DownloadJob {
  std::string_view path;  // manifest path
  std::string_view sha256;
  std::uint64_t size = 0;
};

// One file to place from a verified source (a retained release, or the first
// staged copy of the same content).
// Paths as plain texts and the plan's own texts: tens of thousands of jobs
// are held at once.
struct CopyJob {
  std::string source;
  std::string dest;
  std::string_view path;  // manifest path of dest
  std::string_view sha256;
  std::uint64_t size = 0;
};

struct TransferResult {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t copied_bytes = 0;
};

// What a transfer is given besides the plan. `progress_mb` and `max_kbps` are
// the --progress-mb and --max-kbps values.
struct TransferOptions {
  std::uint64_t progress_mb = 0;
  std::uint64_t max_kbps = 0;
  RetryPolicy retry{};  // the waits between download attempts
};

// Fills staging/<release_id> with every file of the plan: downloads first (at
// most eight at once), then reused files, then in-release duplicates, each
// verified against the manifest's hash and flushed before it takes its name.
// Files an interrupted run left in staging are kept once their hash is the
// manifest's, so a transfer resumes without trusting what it did not write. Prints the "download"
// and "copy" progress.
std::expected<TransferResult, CoreError> transfer_release(
    const HttpClient& client, const RootFs& in, const std::string& base_url,
    const std::string& release_id, const ReleasePlan& plan, const TransferOptions& options);

// Download tasks for a limiter: one per 128 KiB/s, from one to eight; eight
// without a limit.
unsigned download_concurrency(const RateLimiter* limiter);

// Runs the jobs, each into its place under `staging`, on at most `concurrency`
// tasks sharing the context and the limiter, in job order. The first failure
// stops the others and is returned.
std::expected<void, CoreError> run_downloads(const RootFs& in, TransferContext& context,
                                             const std::filesystem::path& staging,
                                             std::span<const DownloadJob> jobs,
                                             RateLimiter* limiter, unsigned concurrency);

// The staging folders the downloads move their files into, each opened (and
// created) once without following links, shared by the download tasks.
class StagingFolders {
 public:
  explicit StagingFolders(const RootFs& in);
  // The open folder, shared: it stays open while the caller holds it, also
  // when the set forgets it.
  IoResult<std::shared_ptr<const Folder>> open_folder(const std::filesystem::path& folder);

 private:
  static constexpr std::size_t kMaxOpen = 64;
  const RootFs& in_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<const Folder>> open_;
};

// Downloads one object into its verified part file, which stays resumable
// until it is in place, moves it to `dest` and hands it to `flusher`, which
// flushes it and marks it read-only while this task takes the next object.
// A file under staging is trusted only within the run that placed it (a
// resumed run hashes what it finds), and the seal waits for every flush.
std::expected<void, CoreError> download_task(StagingFolders& folders, Flusher& flusher,
                                             TransferContext& context, std::string_view sha256,
                                             const std::filesystem::path& dest, std::uint64_t size,
                                             RateLimiter* limiter, std::stop_token stop);

// Places the jobs on the copy workers (hard links when `use_links`). Counts
// each placed file into `progress` and `copied`; fires "copy-partial" once
// `copied` reaches half of `total_files` (rounded up). Returns the jobs whose
// source did not verify, or the first placement error.
std::expected<std::vector<zav_release::FileEntry>, CoreError> parallel_copy(
    const RootFs& in, bool use_links, std::span<const CopyJob> jobs,
    std::atomic<std::uint64_t>& copied, std::uint64_t total_files, Progress& progress);

// A staged file counts as placed when it is a plain file of the manifest size.
bool already_staged(const RootFs& in, const std::filesystem::path& dest, std::uint64_t size);

}  // namespace zav_launcher
