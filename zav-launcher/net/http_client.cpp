#include "zav-launcher/net/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/process_signals.h"
#include "zav-launcher-platform/trust_locations.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/net/tls_roots.h"
#include "zav-launcher/net/url.h"
#include "zav-portable/text.h"

namespace zav_launcher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxCaCertBytes = 1048576;
constexpr long kReceiveBufferBytes = 131072;
constexpr std::size_t kIdleHandlesKept = 16;

bool visible_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

struct HttpClient::Shared {
  HttpLimits limits;
  bool own_roots = false;
  std::string ca_bundle;    // own roots (PEM)
  std::string system_file;  // system trust: OpenSSL's default file and folder
  std::string system_dir;

  mutable std::mutex pool_mutex;
  mutable std::vector<EasyHandle> idle;

  EasyHandle acquire() const {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.get());  // keeps live connections and TLS sessions
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void release(EasyHandle h) const {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kIdleHandlesKept) idle.push_back(std::move(h));
  }
};

const std::string* HttpResponseHead::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (zav_portable::ascii_equal_ignoring_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::string_view> HttpResponseHead::text(std::string_view name) const {
  const std::string* v = find(name);
  if (v == nullptr || !visible_or_tab(*v)) return std::nullopt;
  return std::string_view(*v);
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
  const std::string* v = find("Content-Length");
  if (v == nullptr || v->size() > 19) return std::nullopt;
  return zav_portable::parse_digits(*v);
}

const HttpLimits& HttpClient::limits() const { return shared_->limits; }

namespace {

// The state of one exchange, seen by libcurl's callbacks.
struct Exchange {
  const HttpHandlers* handlers = nullptr;
  const HttpLimits* limits = nullptr;
  std::stop_token stop;
  HttpResponseHead head;
  bool in_head = true;
  bool reply_begun = false;  // a status line has arrived
  bool head_done = false;
  bool caller_stopped = false;
  bool stop_requested = false;
  std::string time_limit_text;
  std::optional<std::chrono::milliseconds> total;
  const HttpBodySource* upload = nullptr;
  std::string upload_error;
  Clock::time_point started;
  Clock::time_point last_data;
  // A body handed to the socket is not yet the service's: a proxy, a TLS
  // terminator or the peer's own receive buffer may hold megabytes of it
  // while the service reads slowly, and nothing here can tell when it has
  // all. So the wait for the head of a request with a body and a total is
  // bounded by that total alone; without a total, the head limit counts from
  // the last byte handed to the socket.
  curl_off_t body_length = 0;
  bool head_limited = true;
  bool body_sent = false;
  Clock::time_point head_wait_from;
  // Body bytes received but not yet handed on: libcurl reads one TLS record
  // (at most 16 KiB) per call, and each hand-off costs the caller one pacing
  // reservation, so what one wake-up brings is handed on in one piece.
  std::vector<std::byte> pending;
};

constexpr std::size_t kCoalesceBytes = 262144;

// Lends the calling thread's receive buffer to one request and takes it back
// afterwards: a download thread runs thousands of requests, and the buffer
// keeps its capacity from one to the next.
class BorrowedReceiveBuffer {
 public:
  explicit BorrowedReceiveBuffer(std::vector<std::byte>& pending) : pending_(pending) {
    pending_.swap(spare());
    pending_.clear();
    pending_.reserve(kCoalesceBytes + static_cast<std::size_t>(kReceiveBufferBytes));
  }
  ~BorrowedReceiveBuffer() {
    pending_.clear();
    pending_.swap(spare());
  }
  BorrowedReceiveBuffer(const BorrowedReceiveBuffer&) = delete;
  BorrowedReceiveBuffer& operator=(const BorrowedReceiveBuffer&) = delete;

 private:
  static std::vector<std::byte>& spare() {
    thread_local std::vector<std::byte> buffer;
    return buffer;
  }
  std::vector<std::byte>& pending_;
};

// Hands the pending bytes to on_body. False when the caller wants to stop.
bool deliver(Exchange& x) {
  if (x.pending.empty()) return true;
  bool go_on = !x.handlers->on_body || x.handlers->on_body(std::span<const std::byte>(x.pending));
  x.pending.clear();
  // Time spent in on_body (the pacing wait) does not count against the read limit.
  x.last_data = Clock::now();
  if (!go_on) x.caller_stopped = true;
  return go_on;
}

std::uint16_t parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK"
  auto sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  return static_cast<std::uint16_t>(zav_portable::parse_digits(line.substr(sp + 1, 3)).value_or(0));
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // The reply has begun: from here on its reads are bounded by the idle limit.
  x->reply_begun = true;
  x->last_data = Clock::now();
  if (line.starts_with("HTTP/")) {
    x->head = HttpResponseHead{};
    x->head.status = parse_status(line);
    x->in_head = true;
    return n;
  }
  if (!x->in_head) return n;  // trailers of a chunked body
  if (line == "\r\n" || line == "\n") {
    if (x->head.status >= 100 && x->head.status < 200) {
      x->reply_begun = false;  // an interim answer: the reply is still to come
      return n;
    }
    x->in_head = false;
    x->head_done = true;
    x->last_data = Clock::now();
    if (x->handlers->on_head && !x->handlers->on_head(x->head)) {
      x->caller_stopped = true;
      return 0;
    }
    x->last_data = Clock::now();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  x->head.headers.push_back(
      HttpHeader{std::string(line.substr(0, colon)),
                 std::string(zav_portable::trim(line.substr(colon + 1), " \t\r\n"))});
  return n;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (n == 0) return 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  x->pending.insert(x->pending.end(), bytes, bytes + n);
  x->last_data = Clock::now();
  if (x->pending.size() >= kCoalesceBytes && !deliver(*x)) return 0;
  return n;
}

std::string millis_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* x = static_cast<Exchange*>(user);
  // Called after each round of reads: hand on what arrived.
  if (!deliver(*x)) return 1;
  if (x->stop.stop_requested()) {
    x->stop_requested = true;
    return 1;
  }
  const auto now = Clock::now();
  if (!x->body_sent && uploaded >= x->body_length) {
    x->body_sent = true;
    x->head_wait_from = now;
  }
  if (x->total && now - x->started > *x->total) {
    x->time_limit_text = "no complete response within " + millis_text(*x->total);
    return 1;
  }
  if (!x->reply_begun && x->head_limited && x->body_sent &&
      now - x->head_wait_from > x->limits->head) {
    x->time_limit_text = "no response head within " + millis_text(x->limits->head);
    return 1;
  }
  if (x->reply_begun && now - x->last_data > x->limits->idle) {
    x->time_limit_text = "no data received for " + millis_text(x->limits->idle);
    return 1;
  }
  return 0;
}

size_t on_upload_data(char* buffer, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  auto got =
      x->upload->read(std::span<std::byte>(reinterpret_cast<std::byte*>(buffer), size * count));
  if (!got) {
    x->upload_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

std::unexpected<HttpFailure> builder_failure(std::string text) {
  return std::unexpected(HttpFailure{HttpFailureKind::kBuilder, std::move(text)});
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace

std::expected<void, HttpFailure> HttpClient::get(std::string_view url,
                                                 std::span<const HttpHeader> extra,
                                                 const HttpHandlers& handlers,
                                                 std::stop_token stop) const {
  HttpRequest request;
  request.url = std::string(url);
  request.headers.assign(extra.begin(), extra.end());
  return send(request, handlers, stop);
}

namespace {

// What goes out is the URL as the launcher parsed it, never the caller's
// spelling: libcurl refuses spaces and international names and reads a
// backslash as part of the port or path, where the launcher reads a slash.
std::expected<std::string, HttpFailure> https_url(std::string_view url) {
  auto parsed_url = parse_url(url);
  if (!parsed_url) return builder_failure(parsed_url.error());
  std::string url_text = parsed_url->serialize();
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return builder_failure("out of memory");
  CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url_text.c_str(), 0);
  if (uc != CURLUE_OK) return builder_failure(curl_url_strerror(uc));
  char* scheme = nullptr;
  uc = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  const bool https = uc == CURLUE_OK && scheme != nullptr && std::string_view(scheme) == "https";
  curl_free(scheme);
  if (!https) return builder_failure("URL scheme is not https");
  return url_text;
}

std::expected<Slist, HttpFailure> request_headers(const HttpRequest& request) {
  Slist headers(curl_slist_append(nullptr, "Accept: */*"));
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !visible_or_tab(h.value))
      return builder_failure("invalid value for header " + h.name);
  }
  // libcurl would add "Expect: 100-continue" to a large upload; a server that
  // ignores it costs a second of waiting.
  if (request.body || request.body_source) {
    curl_slist* next = curl_slist_append(headers.get(), "Expect:");
    if (next == nullptr) return builder_failure("out of memory");
    headers.release();
    headers.reset(next);
  }
  for (const auto& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), (h.name + ": " + h.value).c_str());
    if (next == nullptr) return builder_failure("out of memory");
    headers.release();
    headers.reset(next);
  }
  return headers;
}

std::expected<void, HttpFailure> set_method(CURL* h, const HttpRequest& request, Exchange& x) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST" && request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    x.body_length = static_cast<curl_off_t>(request.body->size());
  } else if (request.method == "PUT" && request.body_source) {
    x.upload = &*request.body_source;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.body_source->length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload_data);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    x.body_length = static_cast<curl_off_t>(request.body_source->length);
  } else {
    return builder_failure("unsupported request " + request.method);
  }
  return {};
}

// The connection's rules, the exchange's callbacks and the trust it checks
// the peer against.
void set_transfer_options(CURL* h, const HttpClient::Shared& shared, const HttpRequest& request,
                          curl_slist* headers, char* error_text, Exchange& x) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(shared.limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (shared.own_roots) {
    curl_blob blob{const_cast<char*>(shared.ca_bundle.data()), shared.ca_bundle.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    zav_launcher_platform::set_trust_locations(h, {}, {});
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    zav_launcher_platform::set_trust_locations(h, shared.system_file, shared.system_dir);
    if (request.direct) curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
}

// How an exchange whose answer has been handed on ended.
std::expected<void, HttpFailure> exchange_outcome(CURLcode rc, const Exchange& x,
                                                  const char* error_text,
                                                  const HttpRequest& request) {
  if (rc == CURLE_OK) {
    if (!x.head_done)
      return std::unexpected(HttpFailure{HttpFailureKind::kTransport, "no response head"});
    return {};
  }
  if (x.caller_stopped)
    return std::unexpected(HttpFailure{HttpFailureKind::kCaller, "stopped by the caller"});
  if (x.stop_requested) return std::unexpected(HttpFailure{HttpFailureKind::kStopped, "cancelled"});
  if (!x.time_limit_text.empty())
    return std::unexpected(HttpFailure{HttpFailureKind::kTransport, x.time_limit_text});
  if (!x.upload_error.empty())
    return std::unexpected(HttpFailure{HttpFailureKind::kTransport, x.upload_error});
  std::string text =
      error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  for (const auto& name : request.sensitive) {
    for (const auto& header : request.headers) {
      if (zav_portable::ascii_equal_ignoring_case(header.name, name) && !header.value.empty() &&
          text.find(header.value) != std::string::npos) {
        text = curl_easy_strerror(rc);
      }
    }
  }
  // The URL and headers were checked before sending, so an unsupported
  // protocol now is the peer's answer (stray bytes on a kept connection read
  // as "HTTP/0.9"): a network failure like any other.
  if (rc == CURLE_URL_MALFORMAT) return builder_failure(std::move(text));
  return std::unexpected(HttpFailure{HttpFailureKind::kTransport, std::move(text)});
}

}  // namespace

std::expected<void, HttpFailure> HttpClient::send(const HttpRequest& request,
                                                  const HttpHandlers& handlers,
                                                  std::stop_token stop) const {
  auto url_text = https_url(request.url);
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  auto headers = request_headers(request);
  if (!headers) return std::unexpected(std::move(headers.error()));

  EasyHandle easy = shared_->acquire();
  if (!easy)
    return std::unexpected(HttpFailure{HttpFailureKind::kTransport, "cannot create a transfer"});
  CURL* h = easy.get();
  Exchange x;
  const BorrowedReceiveBuffer receive_buffer(x.pending);
  x.handlers = &handlers;
  x.limits = &shared_->limits;
  x.stop = stop;
  x.total = request.total ? request.total : shared_->limits.total;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url_text->c_str());
  if (auto method = set_method(h, request, x); !method) return method;
  x.head_limited = x.body_length == 0 || !x.total;
  set_transfer_options(h, *shared_, request, headers->get(), error_text, x);

  x.started = Clock::now();
  x.last_data = x.started;
  x.body_sent = x.body_length == 0;
  x.head_wait_from = x.started;
  CURLcode rc = curl_easy_perform(h);
  // Drop references to this call's buffers before the handle goes back.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  shared_->release(std::move(easy));

  // What arrived before the end, or before a failure, is still handed on.
  if (!x.caller_stopped && !deliver(x))
    return std::unexpected(HttpFailure{HttpFailureKind::kCaller, "stopped by the caller"});
  return exchange_outcome(rc, x, error_text, request);
}

std::expected<HttpClient, CoreError> build_http_client(const std::optional<std::string>& ca_cert,
                                                       const HttpLimits& limits) {
  static std::once_flag curl_ready;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(curl_ready, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  zav_launcher_platform::ignore_broken_pipe();

  auto shared = std::make_shared<HttpClient::Shared>();
  shared->limits = limits;
  if (ca_cert) {
    const std::string& given = *ca_cert;
    // A link to a certificate is fine (system folders are full of them); what
    // it ends at must be a regular file of bounded size.
    auto resolved = zav_launcher_platform::resolved_path(given);
    if (!resolved) {
      return std::unexpected(
          core_error(ErrorClass::kOther,
                     "--ca-cert " + given + ": " + IoError::from(resolved.error()).display()));
    }
    auto bytes = read_file_capped(*resolved, kMaxCaCertBytes);
    if (!bytes) {
      if (bytes.error().code) {
        return std::unexpected(
            core_error(ErrorClass::kOther, "--ca-cert " + given + ": " + bytes.error().display()));
      }
      return std::unexpected(core_error(
          ErrorClass::kUsage,
          "--ca-cert " + given + ": larger than " + std::to_string(kMaxCaCertBytes) + " bytes"));
    }
    auto count = count_pem_certificates(*bytes);
    if (!count)
      return std::unexpected(
          core_error(ErrorClass::kUsage, "--ca-cert " + given + ": " + count.error()));
    if (*count == 0)
      return std::unexpected(
          core_error(ErrorClass::kUsage, "--ca-cert " + given + ": no certificate"));
    shared->own_roots = true;
    shared->ca_bundle = std::move(*bytes);
  } else {
    shared->system_file = default_trust_file();
    shared->system_dir = default_trust_dir();
  }
  if (global_rc != CURLE_OK) {
    return std::unexpected(core_error(
        ErrorClass::kOther, std::string("HTTP client: ") + curl_easy_strerror(global_rc)));
  }
  return HttpClient(std::move(shared));
}

}  // namespace zav_launcher
