/*
 * Fetches the website's launcher/feed.json over HTTPS with libcurl and returns it validated.
 * fetch_feed checks the URL and the optional CA file before it sets up a transfer, and one
 * Exchange carries the state between it and the two callbacks. on_header refuses a bad status
 * before any body is read, and on_body stops a body that grows too large. Both stop the transfer
 * by returning 0, so the reasons they stored are looked at before libcurl's own error code.
 */
#include "zav-launcher-ui/feed/fetch_feed.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/process_signals.h"
#include "zav-launcher-platform/trust_locations.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/net/http_status.h"
#include "zav-launcher/net/tls_roots.h"

namespace zav_launcher_ui {

namespace {

// Limits the whole transfer, connecting included, so a stalled server holds the calling thread for
// five seconds at most.
constexpr long kTotalTimeoutMs = 5000;
constexpr std::uint64_t kMaxCaFileBytes = 1048576;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Filled by the callbacks during the transfer and read after it. It must outlive the handle, which
// keeps a raw pointer to it.
struct Exchange {
  CURL* easy = nullptr;
  std::string body;
  long refused_status = 0;  // a final answer outside 2xx
  bool too_large = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // libcurl passes one header line per call, and a blank line ends a head. Until then the status
  // is not judged.
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
  // An interim head such as 103 has its own blank line, so it is passed over and the final head is
  // judged when its blank line arrives.
  if (status >= 100 && status < 200) return n;  // an interim answer
  if (status < 200 || status > 299) {
    // Decided by the head alone: the body of a refused answer is not read.
    x->refused_status = status;
    // A count other than n makes libcurl abort the transfer with a write error.
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Tested before the append, so the buffer never grows past the limit even when the server
  // announced no length.
  if (x->body.size() + n > kMaxFeedBytes) {
    x->too_large = true;
    return 0;
  }
  x->body.append(data, n);
  return n;
}

}  // namespace

std::expected<NewsFeed, std::string> fetch_feed(
    std::string_view website_url, const std::optional<std::filesystem::path>& ca_file) {
  auto website = zav_launcher::parse_url(website_url);
  if (!website) return std::unexpected("configured website URL is invalid");
  auto feed_url = zav_launcher::join_url(*website, "launcher/feed.json");
  if (!feed_url) return std::unexpected("configured website URL is invalid");
  const std::string url = feed_url->serialize();

  // Global set-up runs once per process even when several threads fetch at the same time. Its
  // result is kept in a static, so later calls see an early failure too.
  static std::once_flag curl_ready;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(curl_ready, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  // With CURLOPT_NOSIGNAL set below, libcurl does not shield the process from SIGPIPE itself, so
  // that is done here before any connection is made.
  zav_launcher_platform::ignore_broken_pipe();

  std::string ca_pem;
  if (ca_file) {
    auto bytes = zav_launcher::read_file_capped(*ca_file, kMaxCaFileBytes);
    if (!bytes) return std::unexpected("website CA: " + bytes.error().display());
    auto count = zav_launcher::count_pem_certificates(*bytes);
    if (!count) return std::unexpected("website CA: " + count.error());
    // A readable file without a certificate is reported by name here instead of surfacing later as
    // an unclear TLS failure.
    if (*count == 0) return std::unexpected("website CA contains no certificates");
    ca_pem = std::move(*bytes);
  }

  if (global_rc != CURLE_OK)
    return std::unexpected(std::string("website client: ") + curl_easy_strerror(global_rc));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected("website client: cannot create a transfer");
  // No header of our own beyond the user agent: drop libcurl's default Accept.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));
  if (!headers) return std::unexpected("website client: out of memory");

  CURL* h = easy.get();
  Exchange x;
  x.easy = h;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string system_file = zav_launcher::default_trust_file();
  const std::string system_dir = zav_launcher::default_trust_dir();
  // NOCOPY means libcurl reads ca_pem in place, so the string must stay alive and unchanged until
  // the transfer is over.
  curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 302 counts as an answer outside 2xx and is refused by
  // on_header.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Sets the lowest accepted version; TLS 1.3 can still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  // The temporary string is fine here, because libcurl copies string options.
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kFeedUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // The body is left as it was sent, so the size limit counts received bytes and no compressed
  // answer can expand past it.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS,
                   1L);  // a proxy's answer is not the feed's head
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // A given CA file is used in place of the default trust file and directory, which are passed on
  // only in the other branch.
  if (ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    zav_launcher_platform::set_trust_locations(h, {}, {});
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    zav_launcher_platform::set_trust_locations(h, system_file, system_dir);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status has been read, so the handle can go now, while the header list, error buffer and
  // Exchange it points to still exist.
  easy.reset();

  // Checked before rc, since stopping in on_header makes rc a write error as well. For a 404 the
  // caller thus reads the HTTP status and not a failed write.
  if (x.refused_status != 0 || (rc == CURLE_OK && (status < 200 || status > 299))) {
    const long code = x.refused_status != 0 ? x.refused_status : status;
    return std::unexpected("website feed returned HTTP " +
                           zav_launcher::status_text(static_cast<std::uint16_t>(code)));
  }
  if (x.too_large) return std::unexpected("website feed exceeds 64 KiB");
  if (rc != CURLE_OK) {
    // libcurl's detailed text is preferred; the buffer starts zeroed, so an empty one means that
    // the general text for the code must do.
    return std::unexpected("website feed: " + (error_text[0] != '\0'
                                                   ? std::string(error_text)
                                                   : std::string(curl_easy_strerror(rc))));
  }
  return validate_feed(x.body, website_url, zav_launcher_platform::unix_now());
}

}  // namespace zav_launcher_ui
