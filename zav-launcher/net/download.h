#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"
#include "zav-launcher/net/rate_limiter.h"
#include "zav-launcher/progress/progress.h"

namespace zav_launcher {

// The shared state of one command's downloads, built once per command.
struct TransferContext {
  TransferContext(std::string base_url, std::filesystem::path download_dir, HttpClient client,
                  std::shared_ptr<Progress> progress, RetryPolicy retry = {})
      : base_url(std::move(base_url)),
        download_dir(std::move(download_dir)),
        client(std::move(client)),
        progress(std::move(progress)),
        retry(retry) {}
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  const std::string base_url;                // ends with "/"
  const std::filesystem::path download_dir;  // holds "<sha256>.part" and "<sha256>.part.json"
  const HttpClient client;
  const std::shared_ptr<Progress> progress;
  std::atomic<std::uint64_t> run_bytes{0};  // bytes written by all downloads of the command
  const RetryPolicy retry;

  // Objects being downloaded right now: a second download of the same object
  // waits for the first, as both would write the same part file.
  std::mutex busy_mutex;
  std::condition_variable_any busy_changed;
  std::set<std::string> busy;
};

// True for 64 lowercase hexadecimal digits, the only form an object name takes.
bool is_hash_text(std::string_view text);

// Downloads the object `sha256` of `size` bytes to `dest`, resuming what an
// earlier run left in the download folder, verifying its SHA-256 before it is
// moved into place. Blocks the calling thread; `stop` abandons it at its next
// wait and leaves the partial files for a later resume.
std::expected<void, CoreError> download_object(TransferContext& ctx, std::string_view sha256,
                                               const std::filesystem::path& dest, std::uint64_t size,
                                               RateLimiter* limiter, std::stop_token stop = {});

// download_object without the final move: on success the verified object is
// the part file "<sha256>.part" in the download folder, whose path is returned.
// It stays there until the caller moves it, and a later download of the same
// object verifies it by its hash without a request, so verified bytes are
// never fetched twice however a run ends.
std::expected<std::filesystem::path, CoreError> download_verified_part(
    TransferContext& ctx, std::string_view sha256, std::uint64_t size, RateLimiter* limiter,
    std::stop_token stop = {});

// download_object without a rate limit.
std::expected<void, CoreError> fetch_object(TransferContext& ctx, std::string_view sha256,
                                            const std::filesystem::path& dest, std::uint64_t size,
                                            std::stop_token stop = {});

struct DownloadRequest {
  std::string sha256;
  std::filesystem::path dest;
  std::uint64_t size = 0;
};

inline constexpr unsigned kMaxParallelDownloads = 8;

// Runs the downloads on up to `parallel` threads (at most eight) sharing the
// context and the limiter, and returns one result per request, in order. After
// the first failure no further download is started and the running ones are
// stopped at their next wait; those not run report the first failure.
std::vector<std::expected<void, CoreError>> download_objects(TransferContext& ctx,
                                                             std::span<const DownloadRequest> requests,
                                                             RateLimiter* limiter,
                                                             unsigned parallel = kMaxParallelDownloads,
                                                             std::stop_token stop = {});

}  // namespace zav_launcher
