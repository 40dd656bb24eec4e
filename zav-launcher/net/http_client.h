#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

inline constexpr std::string_view kUserAgent = "zav-launcher/3";

// The client's time limits. The defaults are the product's; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds connect{10000};  // TCP, TLS and proxy tunnel
  // From the start of the request to the first line of the reply. A request
  // with a body waits for its reply within its total alone (its bytes may sit
  // in a proxy or the peer's buffers long after they left); with no total,
  // from the last byte handed to the connection.
  std::chrono::milliseconds head{30000};
  // Between reads of a reply once it has begun; time spent in on_body not counted.
  std::chrono::milliseconds idle{30000};
  std::optional<std::chrono::milliseconds> total;  // whole exchange, when set
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // in arrival order, values without surrounding blanks

  // The first value of the header (name compared ignoring ASCII case), whatever its bytes.
  const std::string* find(std::string_view name) const;
  // The first value when it consists only of visible ASCII and tab.
  std::optional<std::string_view> text(std::string_view name) const;
  // The declared Content-Length, when present and a plain decimal number.
  std::optional<std::uint64_t> content_length() const;
};

enum class HttpFailureKind {
  kBuilder,    // the request could not be made (bad URL, not https, bad header value)
  kTransport,  // no response, or the body broke off (connect, TLS, proxy, time limit, lost
               // connection)
  kStopped,    // the caller's stop token was triggered
  kCaller,     // on_head or on_body asked to stop
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string text;
};

// A request body: its exact length up front, then pieces on demand. `read`
// fills the buffer and gives the count written (0 only once everything was
// given), or an error text that fails the request.
struct HttpBodySource {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<std::byte>)> read;
};

// A request other than the plain GET of release files.
struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<HttpHeader> headers;
  // Header names whose values must never be shown: a failure text that would
  // quote one is replaced by a fixed text.
  std::vector<std::string> sensitive;
  std::optional<std::string> body;            // a body held in memory
  std::optional<HttpBodySource> body_source;  // or streamed
  // Overall limit from the start of the request to the end of its answer,
  // in place of the client's default for this request.
  std::optional<std::chrono::milliseconds> total;
  bool direct = false;  // no proxy for this request
};

struct HttpHandlers {
  // Called once when the final response head is complete. Return false to end
  // the request without reading the body.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called with each piece of the body as it arrives. Return false to stop.
  std::function<bool(std::span<const std::byte>)> on_body;
};

// The shared handle of the core's HTTPS client. Copies are cheap and share the
// same connections; one client may serve several threads at once. Its settings
// are fixed when it is built: HTTPS only, HTTP/1.1 only (ALPN "http/1.1"),
// TLS 1.2 and 1.3, no redirects, no retries, no cookies, no content decoding,
// User-Agent zav-launcher/3, Accept */*.
class HttpClient {
 public:
  // Sends a GET with the client's headers and `extra`, and streams the answer
  // into the handlers. Blocks the calling thread until the exchange ends.
  std::expected<void, HttpFailure> get(std::string_view url, std::span<const HttpHeader> extra,
                                       const HttpHandlers& handlers,
                                       std::stop_token stop = {}) const;

  // Sends any request and streams the answer into the handlers. Blocks the
  // calling thread until the exchange ends.
  std::expected<void, HttpFailure> send(const HttpRequest& request, const HttpHandlers& handlers,
                                        std::stop_token stop = {}) const;

  const HttpLimits& limits() const;

  struct Shared;
  explicit HttpClient(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<const Shared> shared_;
};

// Builds the client. Without a certificate file the system's trust (OpenSSL's
// default locations, honouring SSL_CERT_FILE and SSL_CERT_DIR) and proxy
// settings (https_proxy, no_proxy) apply; with one, its certificates are the
// only trusted roots and no proxy is used. The file must be a regular file of
// at most 1 MiB holding PEM certificates.
std::expected<HttpClient, CoreError> build_http_client(const std::optional<std::string>& ca_cert,
                                                       const HttpLimits& limits = {});

}  // namespace zav_launcher
