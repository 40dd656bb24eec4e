/*
 * Fetches a small document whole into memory under a byte limit, retrying failures that may pass.
 * fetch_bounded runs the loop: each turn calls fetch_once for a single GET, and a failure comes
 * back with a flag saying whether another try makes sense. In fetch_once the head and body
 * callbacks judge the reply as it arrives and cut it off by returning false. The backoff and
 * Content-Encoding helpers are also callable on their own.
 */
#include "zav-launcher/net/fetch.h"

#include <optional>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher/core/stoppable_wait.h"
#include "zav-launcher/net/http_status.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_launcher {

namespace {

// Counts the first try too, so there are at most three waits: 1 + 2 + 4 = 7 s with the default
// policy.
constexpr std::uint32_t kMaxAttempts = 4;

// Makes a header value fit for an error message. Bytes outside tab and printable ASCII become hex
// without padding, so a newline (10) shows as \xa.
std::string quoted_header_value(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c <= 0x7e)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      if (c >= 16) out += zav_portable::lower_hex_digit(c >> 4);
      out += zav_portable::lower_hex_digit(c);
    }
  }
  out += '"';
  return out;
}

// How one attempt ended, when it did not deliver the body.
struct AttemptFailure {
  CoreError error;
  bool retry;
};

std::string bound_text(std::string_view url, std::uint64_t bound) {
  return std::string(url) + ": body is larger than its bound of " + std::to_string(bound) +
         " bytes";
}

std::expected<std::string, AttemptFailure> fetch_once(const HttpClient& client,
                                                      std::string_view url, std::uint64_t bound,
                                                      std::stop_token stop) {
  std::string body;
  // The client reports a callback's false only as a stop by the caller, so the callbacks leave the
  // real reason here.
  std::optional<AttemptFailure> refused;
  HttpHandlers handlers;
  handlers.on_head = [&](const HttpResponseHead& head) {
    if (head.status != 200) {
      const bool server_fault = head.status >= 500 && head.status <= 599;
      refused = AttemptFailure{
          core_error(ErrorClass::kNetwork, std::string(url) + ": HTTP " + status_text(head.status)),
          server_fault};
      return false;
    }
    if (auto ok = reject_content_encoding(head, url); !ok) {
      refused = AttemptFailure{ok.error(), false};
      return false;
    }
    // An oversized reply is refused before its body is read. A length equal to the bound passes,
    // and a missing or unreadable one leaves the limit to on_body.
    if (auto length = head.content_length(); length && *length > bound) {
      refused =
          AttemptFailure{core_error(ErrorClass::kVerification, bound_text(url, bound)), false};
      return false;
    }
    return true;
  };
  handlers.on_body = [&](std::span<const std::byte> piece) {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    if (body.size() > bound) {
      refused =
          AttemptFailure{core_error(ErrorClass::kVerification, bound_text(url, bound)), false};
      return false;
    }
    return true;
  };
  auto sent = client.get(url, {}, handlers, stop);
  if (sent) return body;
  // Must come before the switch, whose default would turn a refusal into a retryable network
  // error.
  if (refused) return std::unexpected(std::move(*refused));
  const HttpFailure& f = sent.error();
  switch (f.kind) {
    case HttpFailureKind::kBuilder:
      return std::unexpected(AttemptFailure{
          core_error(ErrorClass::kOther, std::string(url) + ": request not sent: " + f.text),
          false});
    case HttpFailureKind::kStopped:
      return std::unexpected(AttemptFailure{
          core_error(ErrorClass::kNetwork, std::string(url) + ": " + f.text), false});
    default:
      return std::unexpected(
          AttemptFailure{core_error(ErrorClass::kNetwork, std::string(url) + ": " + f.text), true});
  }
}

}  // namespace

std::chrono::milliseconds retry_delay(std::uint32_t n, const RetryPolicy& policy) {
  // Failure 1 takes entry 0, failure 2 entry 1, and failure 3 or later entry 2; 0 is treated like
  // 1, which keeps n - 1 from wrapping.
  const std::uint32_t index = n == 0 ? 0 : std::min<std::uint32_t>(n - 1, 2);
  return policy.backoff[index];
}

bool retry_backoff(std::uint32_t n, const RetryPolicy& policy, std::stop_token stop) {
  return wait_unless_stopped(retry_delay(n, policy), std::move(stop));
}

std::expected<void, CoreError> reject_content_encoding(const HttpResponseHead& head,
                                                       std::string_view subject) {
  const std::string* value = head.find("Content-Encoding");
  if (value == nullptr) return {};
  bool printable = true;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) printable = false;
  }
  // Spaces and tabs around the word and its case don't matter, but an empty value is refused,
  // since only a missing header counts as no encoding.
  if (printable &&
      zav_portable::ascii_equal_ignoring_case(zav_portable::trim(*value, " \t"), "identity"))
    return {};
  return std::unexpected(
      core_error(ErrorClass::kVerification, std::string(subject) + ": Content-Encoding " +
                                                quoted_header_value(*value) +
                                                " rejected; no decompression exists"));
}

std::expected<std::string, CoreError> fetch_bounded(const HttpClient& client, std::string_view url,
                                                    std::uint64_t bound, const RetryPolicy& policy,
                                                    std::stop_token stop) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto got = fetch_once(client, url, bound, stop);
    if (got) return std::move(*got);
    // The fourth failure (attempt 3) returns its own error at once, without a further wait.
    if (!got.error().retry || attempt + 1 >= kMaxAttempts)
      return std::unexpected(std::move(got.error().error));
    if (!retry_backoff(attempt + 1, policy, stop))
      return std::unexpected(core_error(ErrorClass::kNetwork, std::string(url) + ": cancelled"));
  }
}

}  // namespace zav_launcher
