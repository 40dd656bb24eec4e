/*
 * Drives the ingest client against a scripted local HTTPS server and checks the value returned,
 * the PassSummary filled and the requests the server recorded. The IngestTest fixture gives each
 * test its own server, temporary folder and client, and the client trusts the CA the server is
 * built with. A test scripts a path with answer, calls post_report or upload_dump, then reads the
 * requests back. The IngestReplyTest cases check header, reply and address parsing without a
 * server. The IngestSlowServiceTest cases build their own server and client, since they need a
 * chosen receive buffer and short time limits.
 */
#include "zav-launcher/report/ingest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/fault_server/fault_server.h"
#include "zav-launcher/fsx/file_hash.h"

namespace zav_launcher {
namespace {

using nlohmann::json;

// Built on first use and shared by the whole test program, so clients and servers agree on one CA.
// Function statics are destroyed in reverse order, so dir must be declared before ca to outlive
// it.
const zav_testkit::TestCa& test_ca() {
  static zav_testkit::TempDir dir("zav-ingest-ca");
  static zav_testkit::TestCa ca = zav_testkit::make_test_ca(dir / "ca");
  return ca;
}

class IngestTest : public ::testing::Test {
 protected:
  // Building the client can fail, so it lives in an optional filled here. The check is EXPECT
  // because ASSERT expands to a return that does not compile in a constructor.
  IngestTest() : server_(test_ca()), work_("zav-ingest") {
    auto built = build_http_client(test_ca().ca_pem().string());
    EXPECT_TRUE(built.has_value());
    client_.emplace(*built);
  }

  std::string ingest_url() const { return server_.url("/api/errors/v1/events"); }
  void answer(const std::string& path, const json& steps) { server_.set_script({{path, steps}}); }

  // The temporary stream closes at the end of its statement, so the byte is in the file before
  // truncate stretches it. The rest is a hole that reads as zeros and takes almost no disk, which
  // keeps the 32 MiB cases cheap.
  std::filesystem::path sparse_file(const std::string& name, std::uint64_t size) {
    auto path = work_ / name;
    std::ofstream(path).put('Z');
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }

  zav_testkit::FaultServer server_;
  zav_testkit::TempDir work_;
  std::optional<HttpClient> client_;
};

// Flattens the outcome to one line so that a table can hold the expected result as text. The "
// after N" suffix appears when a retry time was given, so its absence is checked too.
std::string describe(const IngestOutcome& outcome) {
  if (auto* a = std::get_if<IngestAccepted>(&outcome)) return "accepted " + a->body.dump();
  if (auto* r = std::get_if<IngestRefused>(&outcome)) return "refused " + r->message;
  const auto& f = std::get<IngestFailure>(outcome);
  return "failed " + f.message +
         (f.retry_after ? " after " + std::to_string(*f.retry_after) : std::string());
}

TEST_F(IngestTest, ReportRepliesAreClassifiedByStatus) {
  struct Case {
    json step;
    std::string expected;
  };
  // A missing or unparsable body on a 2xx becomes null and still counts as accepted. Only 413 and
  // 422 are refusals here; a 301 is not followed and fails like a 401. A body of 16384 bytes
  // passes and 16385 fails, and that size failure wins over the status: the oversized 503 loses
  // its Retry-After of 5.
  const Case cases[] = {
      {{{"status", 201}}, "accepted null"},
      {{{"status", 200}, {"body", R"({"id":"a1","want_dump":true})"}},
       R"(accepted {"id":"a1","want_dump":true})"},
      {{{"status", 202}, {"body", "not json"}}, "accepted null"},
      {{{"status", 413}}, "refused ingest refused the report: HTTP 413 Payload Too Large"},
      {{{"status", 422}}, "refused ingest refused the report: HTTP 422 Unprocessable Entity"},
      {{{"status", 401}}, "failed ingest returned HTTP 401 Unauthorized"},
      {{{"status", 507}}, "failed ingest returned HTTP 507 Insufficient Storage"},
      {{{"status", 429}, {"headers", {{"Retry-After", "+30"}}}},
       "failed ingest returned HTTP 429 Too Many Requests after 30"},
      {{{"status", 503}, {"headers", {{"Retry-After", "120"}}}},
       "failed ingest returned HTTP 503 Service Unavailable after 120"},
      {{{"status", 503}, {"headers", {{"Retry-After", "7200"}}}},
       "failed ingest returned HTTP 503 Service Unavailable after 3600"},
      {{{"status", 301}, {"headers", {{"Location", "https://elsewhere.example/"}}}},
       "failed ingest returned HTTP 301 Moved Permanently"},
      {{{"status", 599}}, "failed ingest returned HTTP 599 <unknown status code>"},
      {{{"status", 200}, {"body_repeat", {'x', 16384}}}, "accepted null"},
      {{{"status", 200}, {"body_repeat", {'x', 16385}}}, "failed ingest response exceeds 16 KiB"},
      {{{"status", 503}, {"body_repeat", {'x', 16385}}, {"headers", {{"Retry-After", "5"}}}},
       "failed ingest response exceeds 16 KiB"},
      {{{"status", 200}, {"truncate_after", 10}, {"body_repeat", {'x', 100}}}, ""},
  };
  // Each case gets a path of its own, so the scripted steps of one case cannot answer another.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/case" + std::to_string(n++);
    answer(path, json::array({c.step}));
    auto outcome = post_report(*client_, server_.url(path), R"({"event":1})");
    // An empty expectation marks the reply cut off after 10 of its 100 bytes. The text after the
    // prefix comes from the transport, so the prefix alone is compared.
    if (c.expected.empty()) {
      EXPECT_TRUE(describe(outcome).starts_with("failed ingest: ")) << describe(outcome);
    } else {
      EXPECT_EQ(describe(outcome), c.expected) << c.step.dump();
    }
  }
}

TEST_F(IngestTest, AReportIsOnePostOfTheEventBytes) {
  answer("/api/errors/v1/events", json::array({{{"status", 201}}}));
  const std::string event = R"({"level":"error","message":"caf\u00e9"})";
  post_report(*client_, ingest_url(), event);
  auto seen = server_.requests("/api/errors/v1/events");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].headers["user-agent"], "zav-launcher/3");
  // An Expect header would let the client hold the body back until an interim reply. Absence is
  // tested with count, since a subscript would add the key.
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_TRUE(seen[0].complete);
  EXPECT_EQ(seen[0].body, event);
}

TEST_F(IngestTest, NoServerIsAFailureToRetry) {
  // The connection is expected to fail on port 1 of the loopback address. With no response head
  // there is no Retry-After to read, hence the empty retry time.
  auto outcome = post_report(*client_, "https://127.0.0.1:1/api/errors/v1/events", "{}");
  EXPECT_TRUE(describe(outcome).starts_with("failed ingest: ")) << describe(outcome);
  EXPECT_FALSE(std::get<IngestFailure>(outcome).retry_after.has_value());
}

TEST(IngestReplyTest, RetryAfterValues) {
  // One leading plus and surrounding blanks are accepted; a minus, a fraction, a date or a
  // non-ASCII byte gives no value. Zero is a value of its own, distinct from none.
  // 18446744073709551615 still fits 64 bits and is then capped at 3600, while one more overflows
  // and gives none.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"120", 120},
      {"7200", 3600},
      {"+30", 30},
      {" \t45 ", 45},
      {"0", 0},
      {"+", {}},
      {"-", {}},
      {"-5", {}},
      {"1.5", {}},
      {"", {}},
      {"  ", {}},
      {"++3", {}},
      {"Wed, 21 Oct 2026 07:28:00 GMT", {}},
      {"18446744073709551615", 3600},
      {"18446744073709551616", {}},
      {"12\x01", {}},
      {"12\xc3\xa9", {}},
  };
  for (const auto& [value, expected] : cases) {
    HttpResponseHead head;
    // The first header decides: the 9 behind it is never the expected answer, not even where the
    // first value is unusable.
    head.headers = {{"Retry-After", value}, {"Retry-After", "9"}};
    EXPECT_EQ(retry_after_secs(head), expected) << '"' << value << '"';
  }
  EXPECT_EQ(retry_after_secs(HttpResponseHead{}), std::nullopt);
}

TEST(IngestReplyTest, ReadsTheThreeFieldsAndIgnoresTheRest) {
  struct Case {
    const char* body;
    std::optional<std::string> id;
    std::optional<std::string> token;
    bool want_dump;
  };
  // A numeric id is taken as its JSON text, so 1.5 becomes "1.5", while an array is no id. The
  // token must be a string, and want_dump must be the boolean true: "yes" and 1 both count as
  // false. A reply that is not an object yields the defaults and no error.
  const Case cases[] = {
      {R"({"id":"ev_1","upload_token":"t0k","want_dump":true,"extra":[1]})", "ev_1", "t0k", true},
      {R"({"id":12345})", "12345", {}, false},
      {R"({"id":1.5,"want_dump":"yes"})", "1.5", {}, false},
      {R"({"id":[1],"upload_token":7,"want_dump":1})", {}, {}, false},
      {R"([{"id":"x"}])", {}, {}, false},
      {"null", {}, {}, false},
  };
  for (const auto& c : cases) {
    auto reply = parse_ingest_reply(json::parse(c.body));
    EXPECT_EQ(reply.id, c.id) << c.body;
    EXPECT_EQ(reply.upload_token, c.token) << c.body;
    EXPECT_EQ(reply.want_dump, c.want_dump) << c.body;
  }
}

TEST(IngestReplyTest, DumpAddresses) {
  EXPECT_EQ(dump_url("https://example.com/api/errors/v1/events", "ev_1-A"),
            "https://example.com/api/errors/v1/events/ev_1-A/minidump");
  EXPECT_EQ(dump_url("https://example.com/site/api/errors/v1/events", "7").value(),
            "https://example.com/site/api/errors/v1/events/7/minidump");
  // A trailing slash on a longer path is kept, which doubles the slash; the bare root path below
  // gives a single one.
  EXPECT_EQ(dump_url("https://example.com/events/", "7").value(),
            "https://example.com/events//7/minidump");
  EXPECT_EQ(dump_url("https://example.com/", "7").value(), "https://example.com/7/minidump");
  // An id becomes one path segment, so an empty one, one of 65 characters and those with a slash
  // or a dot are turned down. The check after the loop shows that 64 is still allowed.
  for (std::string id : {std::string(65, 'a'), std::string(), std::string("a/b"),
                         std::string("a.b"), std::string("..")}) {
    EXPECT_EQ(dump_url("https://example.com/e", id).error(), "ingest returned an invalid event id")
        << id;
  }
  EXPECT_TRUE(dump_url("https://example.com/e", std::string(64, 'a')).has_value());
  // A mailto address has no hierarchical path to which the id and "minidump" could be appended.
  EXPECT_EQ(dump_url("mailto:ingest@example.com", "7").error(), "ingest URL cannot be a base");
}

TEST_F(IngestTest, ADumpIsStreamedWithTheTokenAndItsLengthUpFront) {
  const std::string path = "/api/errors/v1/events/ev9/minidump";
  answer(path, json::array({{{"status", 200}}}));
  auto dump = work_ / "crash.dmp";
  {
    std::ofstream out(dump, std::ios::binary);
    // Since 7 is odd, each run of 256 bytes takes every byte value once, zero and line ends
    // included, so a text-mode slip would change the hash.
    for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(i * 7));
  }
  PassSummary summary;
  auto sent = upload_dump(ingest_url(), *client_, summary, "ev9", "s3cret-token", dump);
  ASSERT_TRUE(sent.has_value());
  // The result has three states: true means uploaded, false means finished without an upload, and
  // an error means the dump may be tried again later.
  EXPECT_TRUE(*sent);
  EXPECT_EQ(summary.dumps_sent, 1u);
  auto seen = server_.requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer s3cret-token");
  EXPECT_EQ(seen[0].headers["content-type"], "application/octet-stream");
  // The length is announced before the body, so chunked transfer encoding must be absent.
  EXPECT_EQ(seen[0].headers["content-length"], "200000");
  EXPECT_EQ(seen[0].headers.count("expect"), 0u);
  EXPECT_EQ(seen[0].headers.count("transfer-encoding"), 0u);
  EXPECT_TRUE(seen[0].complete);
  EXPECT_EQ(seen[0].body_sha256, sha256_file_hex(dump).value().sha256);

  // The three headers go out in this order.
  std::ifstream log(server_.dir() / "requests.jsonl");
  // The order is read from the server's raw log, whose last line is the request just made.
  std::string line, last;
  while (std::getline(log, line)) last = line;
  // A header that is not found gives npos, the largest value, so a missing first or second one
  // fails the comparisons. The third was already checked above.
  auto auth = last.find("\"authorization\"");
  auto type = last.find("\"content-type\"");
  auto length = last.find("\"content-length\"");
  EXPECT_LT(auth, type);
  EXPECT_LT(type, length);
}

TEST_F(IngestTest, DumpOutcomesAndLimits) {
  const std::string path = "/api/errors/v1/events/ev1/minidump";
  struct Case {
    int status;
    std::string expected;  // "sent", "skipped", "refused: ...", "failed: ..."
  };
  // 401 and 507 are final for a dump, although post_report treats the same statuses as failures to
  // retry. 429 and 503 stay retryable for both.
  const Case cases[] = {
      {201, "sent"},
      {401, "refused: ingest refused the report: HTTP 401 Unauthorized"},
      {507, "refused: ingest refused the report: HTTP 507 Insufficient Storage"},
      {429, "failed: ingest returned HTTP 429 Too Many Requests"},
      {503, "failed: ingest returned HTTP 503 Service Unavailable"},
  };
  auto dump = sparse_file("small.dmp", 4096);
  for (const auto& c : cases) {
    answer(path, json::array({{{"status", c.status}}}));
    // A fresh summary for each case makes messages.back() belong to this upload. A refusal is not
    // an error: it comes back as false, with its reason in the summary.
    PassSummary summary;
    auto sent = upload_dump(ingest_url(), *client_, summary, "ev1", "tok", dump);
    std::string got;
    if (!sent) {
      got = "failed: " + sent.error().message;
    } else if (*sent) {
      got = "sent";
    } else {
      got = summary.messages.empty() ? "skipped" : "refused: " + summary.messages.back();
    }
    EXPECT_EQ(got, c.expected) << c.status;
  }

  // 32 MiB goes out whole; one byte more is skipped without a word or a request.
  answer(path, json::array({{{"status", 200}}}));
  // The table above has already sent requests to this path, so the checks that follow count from
  // here.
  auto before = server_.requests(path).size();
  PassSummary summary;
  // 33554432 is 32 × 1024 × 1024, the largest size still sent.
  auto at_cap =
      upload_dump(ingest_url(), *client_, summary, "ev1", "tok", sparse_file("cap.dmp", 33554432));
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_TRUE(*at_cap);
  auto seen = server_.requests(path);
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().headers["content-length"], "33554432");
  EXPECT_EQ(seen.back().body_length, 33554432u);
  auto over =
      upload_dump(ingest_url(), *client_, summary, "ev1", "tok", sparse_file("over.dmp", 33554433));
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(*over);
  EXPECT_EQ(server_.requests(path).size(), before + 1);
  EXPECT_TRUE(summary.messages.empty());

  // A bad id says so without opening anything; a missing file is skipped.
  auto bad = upload_dump(ingest_url(), *client_, summary, "../x", "tok", work_ / "absent.dmp");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(*bad);
  ASSERT_EQ(summary.messages.size(), 1u);
  EXPECT_EQ(summary.messages[0], "ingest returned an invalid event id");
  auto absent = upload_dump(ingest_url(), *client_, summary, "ev1", "tok", work_ / "absent.dmp");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(*absent);
  // A link or a folder at the dump's name is never read, nor taken for the
  // dump being gone: the upload may be tried again.
  std::filesystem::create_symlink(dump, work_ / "link.dmp");
  // The link points at the 4096-byte dump that uploaded fine above, so following it would have
  // succeeded. The error shows that the link itself is turned down.
  for (auto unreadable : {work_ / "link.dmp", work_.path()}) {
    auto result = upload_dump(ingest_url(), *client_, summary, "ev1", "tok", unreadable);
    ASSERT_FALSE(result.has_value()) << unreadable;
    EXPECT_TRUE(result.error().message.starts_with("read crash dump: ")) << result.error().message;
    EXPECT_FALSE(result.error().retry_after);
  }
  // The one message is still that of the bad id: neither the missing file nor the unreadable ones
  // added to it.
  EXPECT_EQ(summary.messages.size(), 1u);
  EXPECT_EQ(server_.requests(path).size(), before + 1);
}

TEST_F(IngestTest, TheTokenAppearsInNoFailureText) {
  const std::string path = "/api/errors/v1/events/ev2/minidump";
  // No answer until the client's own limit has ended the request.
  answer(path, json::array({{{"status", 200}, {"head_gate", (work_ / "never").string()}}}));
  PassSummary summary;
  const std::string token = "Zz-very-secret-upload-token";
  // The gate file is never created, so the server holds its reply back and the 1000 ms given here
  // ends the request.
  auto result = upload_dump(ingest_url(), *client_, summary, "ev2", token,
                            sparse_file("t.dmp", 1000), std::chrono::milliseconds(1000));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with("ingest: ")) << result.error().message;
  EXPECT_EQ(result.error().message.find(token), std::string::npos);
  for (const auto& message : summary.messages) EXPECT_EQ(message.find(token), std::string::npos);
}

// What this process's own side of an upload looks like: the descriptor that
// reads the dump and the connection to the ingest.
struct UploaderView {
  // The read offset of the descriptor open on `file`, if one is.
  static std::optional<std::uint64_t> file_offset(const std::filesystem::path& file) {
    // Threads share one descriptor table, so a file opened by the uploading thread shows up here
    // as a link to its path. The caller's path must match the kernel's spelling exactly.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor can close between the listing and this read. The error form then returns an
      // empty path, which matches nothing, where the other form would throw.
      std::error_code ec;
      if (std::filesystem::read_symlink(entry.path(), ec) != file) continue;
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      std::string key;
      std::uint64_t value = 0;
      // fdinfo holds lines of a name and a number, such as "pos: 4096", so reading pairs finds the
      // offset.
      while (info >> key >> value) {
        if (key == "pos:") return value;
      }
    }
    return std::nullopt;
  }

  // The connected socket whose peer is the loopback port.
  static int socket_to(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      // getpeername fails on a socket that is not connected, which skips listeners. A server's
      // accepted socket has the client's port as its peer, so it does not match either.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
        return fd;
      }
    }
    return -1;
  }

  // SIOCOUTQ counts the bytes in a TCP send queue that the peer has not acknowledged. On failure
  // this returns -1, which the caller's test for more than zero rejects.
  static int queued(int fd) {
    int bytes = -1;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
  }

  // A timeout of 0 makes poll report the present state without waiting. Writable means the send
  // buffer has room, so the uploader is not blocked in a write.
  static bool writable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
  }
};

// A service that holds a large receive buffer and reads the dump slowly: its
// system takes every byte at once, long before the service has read them,
// and only then answers. The wait for the reply is bounded by the dump's own
// limit, not by the read limit, so the upload goes through in one request; a
// service that never answers still ends the request within that limit.
TEST(IngestSlowServiceTest, ADumpThePeersBufferHoldsUploadsInOneRequest) {
  zav_testkit::TempDir work("zav-ingest-slow");
  // 4 << 20 asks for a 4 MiB receive buffer, far more than the 256 KiB dump.
  zav_testkit::FaultServer server(test_ca(), 4 << 20);
  const std::string path = "/api/errors/v1/events/ev6/minidump";
  const std::string mute = "/api/errors/v1/events/ev7/minidump";
  // 256 KiB read in eight pieces 250 ms apart: longer than the read limit.
  server.set_script({{path, json::array({{{"status", 201}, {"read_pace", {32768, 250}}}})},
                     {mute, json::array({{{"status", 201}, {"head_delay_ms", 30000}}})}});
  // Eight pieces at 250 ms take about 2000 ms, twice these limits. If either one governed the wait
  // for the reply, the first upload would fail.
  HttpLimits limits;
  limits.head = std::chrono::milliseconds(1000);
  limits.idle = std::chrono::milliseconds(1000);
  auto client = build_http_client(test_ca().ca_pem().string(), limits);
  ASSERT_TRUE(client.has_value());

  const auto dump = work / "20261214-101500-78.dmp";
  {
    std::ofstream out(dump, std::ios::binary);
    // Unsigned arithmetic wraps by definition. The product spreads the values so that they do not
    // repeat every 256 bytes, and a lost or swapped piece changes the hash.
    for (std::uint32_t i = 0; i < 256 * 1024; ++i)
      out.put(static_cast<char>((i * 2654435761u) >> 13));
  }
  PassSummary summary;
  auto sent =
      upload_dump(server.url("/api/errors/v1/events"), *client, summary, "ev6", "tok", dump);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_TRUE(*sent);
  auto seen = server.requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].complete);
  EXPECT_EQ(seen[0].body_sha256, sha256_file_hex(dump).value().sha256);

  // The server would answer after 30 s, so ending within 25 s shows that the client stopped the
  // request, with ample slack over its 2 s limit.
  const auto start = std::chrono::steady_clock::now();
  auto silent = upload_dump(server.url("/api/errors/v1/events"), *client, summary, "ev7", "tok",
                            dump, std::chrono::milliseconds(2000));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message, "ingest: no complete response within 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(summary.dumps_sent, 1u);
}

// A service on a slow link: it reads the dump long after this side has
// handed the last byte to its socket, and the bytes sit in this side's send
// queue meanwhile. The reply wait is the dump's own limit, so the upload
// goes through.
TEST(IngestSlowServiceTest, ADumpTheServiceTakesLongToReceiveStillUploads) {
  zav_testkit::TempDir work("zav-ingest-slow");
  // With a 4096-byte receive buffer, most of the 512 KiB dump cannot leave this side until the
  // service reads.
  zav_testkit::FaultServer server(test_ca(), 4096);
  const auto gate = work / "read-now";
  const std::string path = "/api/errors/v1/events/ev5/minidump";
  server.set_script(
      {{path, json::array(
                  {{{"status", 201}, {"body_gate", gate.string()}, {"read_pace", {65536, 20}}}})}});
  HttpLimits limits;
  limits.head = std::chrono::seconds(2);
  auto client = build_http_client(test_ca().ca_pem().string(), limits);
  ASSERT_TRUE(client.has_value());

  const auto dump = work / "20261214-101500-77.dmp";
  constexpr std::uint64_t kSize = 512 * 1024;
  {
    std::ofstream out(dump, std::ios::binary);
    for (std::uint64_t i = 0; i < kSize; ++i) out.put(static_cast<char>((i * 2654435761u) >> 13));
  }

  PassSummary summary;
  // Empty until the uploader stores its result. The main thread reads it after join, so the result
  // itself needs no lock.
  std::optional<std::expected<bool, IngestFailure>> sent;
  std::atomic<bool> finished{false};
  std::thread uploader([&] {
    sent = upload_dump(server.url("/api/errors/v1/events"), *client, summary, "ev5", "tok", dump);
    finished = true;
  });

  // The service reads nothing until this side has handed over the whole dump
  // and then had it sit, unacknowledged, in its send queue for longer than
  // the reply wait: the dump has been read to its end, the socket takes more
  // data, and for a whole wait nothing further was written. An uploader that
  // gives up meanwhile fails the test below.
  int socket = -1;
  // An upload that has already ended also stops the wait, so an early failure is not mistaken for
  // a slow start. Otherwise the read offset must equal the file size.
  const bool handed = zav_testkit::wait_for([&] {
    if (finished) return true;
    socket = UploaderView::socket_to(server.port());
    return socket >= 0 && UploaderView::file_offset(dump) == kSize;
  });
  bool sat = false;
  // Each round lasts 3 s, one more than the reply wait of 2 s, so thirty rounds bound the loop at
  // about 90 s. A queue that still moved in one round gets another.
  for (int round = 0; handed && !finished && !sat && round < 30; ++round) {
    const int before = UploaderView::queued(socket);
    std::this_thread::sleep_for(limits.head + std::chrono::seconds(1));
    sat = !finished && before > 0 && UploaderView::writable(socket) &&
          UploaderView::queued(socket) == before;
  }
  // Taken before the gate opens, because finishing after that is the normal course.
  const bool gave_up = finished;
  // The gate must open before join, or join would wait on a service that reads nothing. The
  // assertions come after join because returning with a joinable thread ends the process.
  std::ofstream(gate).put('1');
  uploader.join();
  ASSERT_TRUE(handed) << "the dump was never read to its end";
  // Giving up early passes here on purpose, so that the check on the result below fails with the
  // upload's own message.
  ASSERT_TRUE(sat || gave_up) << "the dump never sat in the send queue for a whole reply wait";

  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->has_value()) << sent->error().message;
  EXPECT_TRUE(**sent);
  EXPECT_EQ(summary.dumps_sent, 1u);
  auto seen = server.requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].complete);
  EXPECT_EQ(seen[0].body_sha256, sha256_file_hex(dump).value().sha256);
}

}  // namespace
}  // namespace zav_launcher
