/*
 * Speaks the ingest protocol: posts a report, reads the reply, and uploads a minidump for it. Both
 * requests go through one function that sends, collects a bounded reply and sorts it into
 * accepted, refused or failed; only the list of refusing statuses differs. An accepted report's
 * JSON yields the id and token that an upload needs, and the id becomes part of the upload URL.
 * Uploads stream from the open file and record sent dumps and messages in the pass summary, while
 * failures go back to the caller for another try.
 */
#include "zav-launcher/report/ingest.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher/net/http_status.h"
#include "zav-launcher/net/url.h"
#include "zav-portable/system_error_text.h"
#include "zav-portable/text.h"

namespace zav_launcher {
namespace {

constexpr std::array<std::uint16_t, 4> kReportRefusals{400, 413, 415, 422};
// Some statuses are final only for a dump: a 404 refuses the dump for good, while the same status
// for a report is a failure that may be retried.
constexpr std::array<std::uint16_t, 8> kDumpRefusals{400, 401, 404, 409, 413, 415, 422, 507};
constexpr std::size_t kDumpChunk = 65536;

// The ingest on this machine is reached directly, whatever the proxy settings.
bool is_loopback_host(std::string_view url) {
  auto parsed = parse_url(url);
  return parsed && (parsed->host == "localhost" || parsed->host == "127.0.0.1");
}

// The id comes from the server and is placed in a URL path. Allowing only ASCII letters, digits,
// '_' and '-' keeps it a single segment, since '/', '.', '?' and '%' cannot occur.
bool valid_event_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = zav_portable::is_ascii_alnum(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

IngestFailure unreadable_dump(const std::error_code& error) {
  return IngestFailure{"read crash dump: " + zav_portable::system_error_text(error), std::nullopt};
}

}  // namespace

std::span<const std::uint16_t> report_refusals() { return kReportRefusals; }
std::span<const std::uint16_t> dump_refusals() { return kDumpRefusals; }

std::optional<std::uint64_t> retry_after_secs(const HttpResponseHead& head) {
  const std::string* value = head.find("Retry-After");
  if (value == nullptr) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  // Surrounding blanks are dropped before parsing: " 120" gives 120, "7200" is capped to 3600, and
  // an HTTP date gives nothing.
  const auto seconds = zav_portable::parse_decimal(zav_portable::trim(*value, " \t"));
  if (!seconds) return std::nullopt;
  return std::min(*seconds, kRetryAfterCap);
}

IngestOutcome read_ingest_reply(const HttpClient& client, const HttpRequest& request,
                                std::span<const std::uint16_t> refusals) {
  HttpResponseHead head;
  std::string body;
  bool over_cap = false;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& h) {
    head = h;
    return true;
  };
  handlers.on_body = [&](std::span<const std::byte> chunk) {
    // The size is tested before appending, so the body never grows past the cap; a reply of
    // exactly 16384 bytes is still accepted. Returning false stops the transfer.
    if (body.size() + chunk.size() > kIngestReplyCap) {
      over_cap = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto sent = client.send(request, handlers);
  // This is tested before the send result so that a transfer stopped by the handler above is
  // reported as an oversized reply, not as a transport error. It applies whatever the status, even
  // to a 200.
  if (over_cap) return IngestFailure{"ingest response exceeds 16 KiB", std::nullopt};
  if (!sent) return IngestFailure{"ingest: " + sent.error().text, std::nullopt};

  auto retry_after = retry_after_secs(head);
  if (head.status >= 200 && head.status <= 299) {
    // Parsing runs without exceptions, and an empty or malformed body becomes null. The request
    // still counts as accepted, because the status alone decides that.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) value = nullptr;
    return IngestAccepted{std::move(value)};
  }
  // A status outside 2xx that is not in the list, such as 503, falls through to a failure carrying
  // the server's Retry-After, if it gave a usable one.
  for (auto refused : refusals) {
    if (refused == head.status) {
      return IngestRefused{"ingest refused the report: HTTP " + website_status_text(head.status)};
    }
  }
  return IngestFailure{"ingest returned HTTP " + website_status_text(head.status), retry_after};
}

IngestOutcome post_report(const HttpClient& client, std::string_view ingest_url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(ingest_url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.total = kReportRequestLimit;
  request.direct = is_loopback_host(ingest_url);
  return read_ingest_reply(client, request, report_refusals());
}

// Fields of an unexpected type are treated as missing, so a null body gives no id, no token and no
// wish for a dump.
IngestReply parse_ingest_reply(const nlohmann::json& value) {
  IngestReply reply;
  if (!value.is_object()) return reply;
  if (auto id = value.find("id"); id != value.end()) {
    if (id->is_string()) {
      reply.id = id->get<std::string>();
    } else if (id->is_number()) {
      // A numeric id is turned into its JSON text, so 42 becomes "42" and can be used in the dump
      // URL like a string id.
      reply.id = id->dump();
    }
  }
  if (auto token = value.find("upload_token"); token != value.end() && token->is_string()) {
    reply.upload_token = token->get<std::string>();
  }
  if (auto want = value.find("want_dump"); want != value.end() && want->is_boolean()) {
    reply.want_dump = want->get<bool>();
  }
  return reply;
}

std::expected<std::string, std::string> dump_url(std::string_view ingest_url, std::string_view id) {
  if (!valid_event_id(id)) return std::unexpected("ingest returned an invalid event id");
  auto url = parse_url(ingest_url);
  if (!url || url->host.empty() || !url->path.starts_with('/')) {
    return std::unexpected("ingest URL cannot be a base");
  }
  // The separator is added unless the path is the bare root: with id 42, "/ingest" becomes
  // "/ingest/42/minidump" and "/" becomes "/42/minidump".
  if (url->path != "/") url->path += '/';
  url->path += std::string(id) + "/minidump";
  return url->serialize();
}

std::expected<bool, IngestFailure> upload_dump(std::string_view ingest_url,
                                               const HttpClient& client, PassSummary& summary,
                                               std::string_view id, std::string_view token,
                                               const std::filesystem::path& dump_path,
                                               std::chrono::milliseconds limit) {
  auto target = dump_url(ingest_url, id);
  if (!target) {
    // An unusable id or URL would fail the same way next time, so it is noted in the summary and
    // the dump is given up rather than retried.
    summary.messages.push_back(target.error());
    return false;
  }
  // The crash folder is the player's: a planted link is not followed. The
  // scan found a regular file here, so anything else standing at the name now
  // may be gone by the next pass: the dump is tried again rather than dropped.
  auto file = zav_launcher_platform::File::open_read(dump_path);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(unreadable_dump(file.error()));
  }
  auto file_size = file->size();
  if (!file_size) return std::unexpected(unreadable_dump(file_size.error()));
  // The size is taken from the opened file and serves the cap, the Content-Length header and the
  // countdown below, so the three agree even if the file grows during the upload.
  const std::uint64_t size = *file_size;
  if (size > kDumpUploadCap) return false;

  // Only the bytes counted now are sent; a file cut short fails the request.
  std::uint64_t remaining = size;
  HttpRequest request;
  request.method = "PUT";
  request.url = *target;
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Content-Type", "application/octet-stream"},
                     {"Content-Length", std::to_string(size)}};
  request.sensitive = {"Authorization"};
  request.total = limit;
  request.direct = is_loopback_host(ingest_url);
  request.body_source = HttpBodySource{
      size, [&](std::span<std::byte> buffer) -> std::expected<std::size_t, std::string> {
        if (remaining == 0) return 0;
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({remaining, kDumpChunk, buffer.size()}));
        auto got = file->read_some(buffer.first(want));
        if (!got) return std::unexpected(zav_portable::system_error_text(got.error()));
        if (*got == 0) return std::unexpected(std::string("unexpected end of file"));
        remaining -= *got;
        return *got;
      }};

  IngestOutcome outcome = read_ingest_reply(client, request, dump_refusals());
  if (std::holds_alternative<IngestAccepted>(outcome)) {
    ++summary.dumps_sent;
    return true;
  }
  if (auto* refused = std::get_if<IngestRefused>(&outcome)) {
    summary.messages.push_back(refused->message);
    return false;
  }
  // Only a failure is left at this point, so the access cannot throw, and its retry delay reaches
  // the caller unchanged.
  return std::unexpected(std::get<IngestFailure>(outcome));
}

}  // namespace zav_launcher
