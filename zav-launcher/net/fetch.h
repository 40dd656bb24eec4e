#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/net/http_client.h"

namespace zav_launcher {

// The waits between attempts: after the first, second and every later failure.
// The defaults are the product's; tests shorten them.
struct RetryPolicy {
  std::array<std::chrono::milliseconds, 3> backoff{std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4)};
};

// The wait after the failed attempt number n (counted from 1): 1 s, 2 s, then 4 s.
std::chrono::milliseconds retry_delay(std::uint32_t n, const RetryPolicy& policy = {});

// Waits retry_delay(n). Returns false when `stop` was triggered first.
bool retry_backoff(std::uint32_t n, const RetryPolicy& policy = {}, std::stop_token stop = {});

// Refuses a body with a Content-Encoding other than identity (no decompression
// exists): class verification, "{subject}: Content-Encoding "..." rejected; ...".
std::expected<void, CoreError> reject_content_encoding(const HttpResponseHead& head,
                                                       std::string_view subject);

// GETs a small document whole into memory: at most `bound` bytes, at most four
// attempts for transient failures (waits from `policy`).
std::expected<std::string, CoreError> fetch_bounded(const HttpClient& client, std::string_view url,
                                                    std::uint64_t bound,
                                                    const RetryPolicy& policy = {},
                                                    std::stop_token stop = {});

}  // namespace zav_launcher
