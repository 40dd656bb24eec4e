#pragma once
// The fixed facts of crash reporting: the release name every launcher event
// carries, the website's ingest endpoint, and the reporter record the window
// keeps (the crash-report thread works on a clone that shares its pass state).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher {

struct IngestTarget {
  std::string url;  // absolute
  std::optional<std::filesystem::path> website_ca;
  friend bool operator==(const IngestTarget&, const IngestTarget&) = default;
};

// What the window tells the crash-report thread; guarded by `mutex`.
struct ReportContext {
  std::mutex mutex;
  std::optional<std::filesystem::path> root;
  std::optional<std::string> active_release;
  bool operation_running = false;
};

// The result of reading last-crash.txt, kept with the time and size it had.
struct LastCrashCache {
  std::chrono::system_clock::time_point modified;
  std::uint64_t size = 0;
  std::optional<std::optional<std::uint32_t>>
      result;  // none: unreadable; else the text's process id
};

// The report thread's memory between passes; in memory only, so a new
// launcher starts without back-off.
struct ReportPassState {
  std::optional<std::uint64_t> evidence_fingerprint;
  std::optional<LastCrashCache> last_crash_cache;
  std::optional<std::chrono::system_clock::time_point> backoff_until;
  std::optional<std::chrono::system_clock::time_point> last_prune;
  std::uint32_t failures = 0;
};

struct SharedPassState {
  std::mutex mutex;
  ReportPassState state;
};

struct CrashReporter {
  std::filesystem::path consent_path;
  std::filesystem::path spool_dir;
  std::filesystem::path sent_dir;
  IngestTarget ingest;
  std::string release;
  std::optional<std::string> channel;
  std::shared_ptr<SharedPassState> pass_state;
  std::shared_ptr<ReportContext> context;
};

// "zav-launcher@{version}.{first 12 of commit}", control characters dropped,
// at most 64 characters.
// The executable gives its own version and commit (the ones --self-check
// prints); the core has no build identity of its own.
std::string release_name(std::string_view version, std::string_view commit);

// The ingest endpoint "api/errors/v1/events" resolved against the website URL.
// Errors: "website_url is not a URL", "crash reports go only to an HTTPS
// website", "ingest URL: {reason}".
std::expected<IngestTarget, std::string> ingest_url(
    std::string_view website_url, const std::optional<std::filesystem::path>& website_ca);

CrashReporter new_crash_reporter(const std::filesystem::path& consent_path,
                                 const std::filesystem::path& spool_dir, IngestTarget ingest,
                                 std::optional<std::string> channel, std::string release);

}  // namespace zav_launcher
