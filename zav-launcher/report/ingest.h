#pragma once
// The website's ingest endpoint as the launcher speaks it: one JSON event per
// POST, and the minidump of an event by PUT when the reply asks for it. Every
// answer is classified as accepted, refused for good, or failed for now.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zav-launcher/net/http_client.h"
#include "zav-launcher/report/pass_summary.h"

namespace zav_launcher {

inline constexpr std::size_t kIngestReplyCap = 16384;
inline constexpr std::uint64_t kDumpUploadCap = 33554432;  // 32 MiB
inline constexpr std::uint64_t kRetryAfterCap = 3600;

struct IngestFailure {
  std::string message;
  std::optional<std::uint64_t> retry_after;  // whole seconds, at most 3600
};

struct IngestAccepted {
  nlohmann::json body;  // null when the body is empty or not JSON
};
struct IngestRefused {
  std::string message;  // the request must not be repeated
};

using IngestOutcome = std::variant<IngestAccepted, IngestRefused, IngestFailure>;

struct IngestReply {
  std::optional<std::string> id;
  std::optional<std::string> upload_token;
  bool want_dump = false;
};

// Statuses that refuse a request for good; every other non-2xx may be retried.
std::span<const std::uint16_t> report_refusals();
std::span<const std::uint16_t> dump_refusals();

// Sends the request, reads at most 16 KiB of the reply whatever its status,
// and classifies it.
IngestOutcome read_ingest_reply(const HttpClient& client, const HttpRequest& request,
                                std::span<const std::uint16_t> refusals);

// POSTs one event (compact JSON bytes).
IngestOutcome post_report(const HttpClient& client, std::string_view ingest_url, std::string body);

// The Retry-After value in whole seconds, capped at 3600; none for a date,
// a sign, a fraction or an overflow.
std::optional<std::uint64_t> retry_after_secs(const HttpResponseHead& head);

IngestReply parse_ingest_reply(const nlohmann::json& value);

// "<ingest URL>/<id>/minidump", or the reason the id cannot be used.
std::expected<std::string, std::string> dump_url(std::string_view ingest_url, std::string_view id);

// Per-request limits of the ingest: 30 s for a report, 600 s for a dump.
inline constexpr std::chrono::seconds kReportRequestLimit{30};
inline constexpr std::chrono::seconds kDumpRequestLimit{600};

// PUTs one dump with the upload token. True when the server took it; false
// when it was skipped (gone, or above 32 MiB) or refused (with a message in
// the summary where one helps); a failure when it may be tried again, also
// when the file at the dump's name cannot be read whole. `limit` bounds the
// whole request, the wait for the reply included.
std::expected<bool, IngestFailure> upload_dump(std::string_view ingest_url,
                                               const HttpClient& client, PassSummary& summary,
                                               std::string_view id, std::string_view token,
                                               const std::filesystem::path& dump_path,
                                               std::chrono::milliseconds limit = kDumpRequestLimit);

}  // namespace zav_launcher
