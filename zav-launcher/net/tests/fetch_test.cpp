/*
 * Gives a local fault server scripted answers and checks what fetch_bounded makes of them: the
 * body or error it returns, and how many requests that took. The fixture's fetch() ties a script
 * to a path and remembers that path, so attempts() and url() speak of the latest fetch. One server
 * lives for the whole suite, while the client is made anew for each test. The back-off table at
 * the end needs no server.
 */
#include "zav-launcher/net/fetch.h"

#include <gtest/gtest.h>

#include "testkit/fault_server/fault_server.h"
#include "zav-launcher/net/tests/net_fixture.h"

namespace zav_launcher::net_test {
namespace {

using json = nlohmann::json;

class FetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<zav_testkit::FaultServer>(test_ca()); }
  static void TearDownTestSuite() { server_.reset(); }

  // Gives `steps` to a path of this test's own and fetches it.
  std::expected<std::string, CoreError> fetch(const std::string& name, const json& steps,
                                              std::uint64_t bound) {
    // Row "ok" of StatusRows gets /StatusRows/ok. The server outlives the single test, so a name
    // used twice in one test would put both fetches under one path in attempts().
    path_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "/" + name;
    server_->set_script({{path_, steps}});
    return fetch_bounded(client_, server_->url(path_), bound, short_retry());
  }
  std::size_t attempts() const { return server_->requests(path_).size(); }
  std::string url() const { return server_->url(path_); }

  static std::unique_ptr<zav_testkit::FaultServer> server_;
  NoProxyEnv no_proxy_;
  // Declared after no_proxy_: members are initialised in that order, so the proxy variables are
  // already cleared when the client is built.
  HttpClient client_ = client_with_ca();
  std::string path_;
};
std::unique_ptr<zav_testkit::FaultServer> FetchTest::server_;

TEST_F(FetchTest, StatusRows) {
  // A row with a body expects success, and its error fields are then not looked at. One attempt
  // means the answer was final, two that the second step cured the first, and four that the first
  // try and all three waits of short_retry() were used up. A script with a single step keeps
  // giving it: "unavailable" is answered with 503 four times.
  struct Row {
    const char* name;
    json steps;
    std::optional<std::string> body;  // success
    ErrorClass error_class;
    // Compared as a prefix, so "always-broken" leaves the transport's own wording open. In
    // "odd-bytes" the scripted bytes c3 a9 are expected as the one escape \xe9, and the quote gets
    // a backslash.
    std::string text_after_url;
    std::size_t attempts;
  } rows[] = {
      {"ok", json::array({{{"body", "doc"}}}), "doc", {}, "", 1},
      {"empty", json::array({{{"body", ""}}}), "", {}, "", 1},
      {"not-found", json::array({{{"status", 404}}}), std::nullopt, ErrorClass::kNetwork,
       ": HTTP 404 Not Found", 1},
      {"moved", json::array({{{"status", 301}, {"headers", {{"Location", "/x"}}}}}), std::nullopt,
       ErrorClass::kNetwork, ": HTTP 301 Moved Permanently", 1},
      {"found", json::array({{{"status", 302}}}), std::nullopt, ErrorClass::kNetwork,
       ": HTTP 302 Found", 1},
      {"partial", json::array({{{"status", 206}, {"body", "d"}}}), std::nullopt,
       ErrorClass::kNetwork, ": HTTP 206 Partial Content", 1},
      {"no-content", json::array({{{"status", 204}}}), std::nullopt, ErrorClass::kNetwork,
       ": HTTP 204 No Content", 1},
      {"odd-code", json::array({{{"status", 299}}}), std::nullopt, ErrorClass::kNetwork,
       ": HTTP 299 <unknown status code>", 1},
      {"unavailable", json::array({{{"status", 503}}}), std::nullopt, ErrorClass::kNetwork,
       ": HTTP 503 Service Unavailable", 4},
      {"server-error-then-ok",
       json::array({{{"status", 500}}, {{"body", "doc"}}}),
       "doc",
       {},
       "",
       2},
      {"gzip", json::array({{{"body", "x"}, {"headers", {{"Content-Encoding", "gzip"}}}}}),
       std::nullopt, ErrorClass::kVerification,
       ": Content-Encoding \"gzip\" rejected; no decompression exists", 1},
      {"identity",
       json::array({{{"body", "x"}, {"headers", {{"Content-Encoding", " IDENTITY "}}}}}),
       "x",
       {},
       "",
       1},
      {"odd-bytes",
       json::array({{{"body", "x"}, {"headers", {{"Content-Encoding", "g\xc3\xa9\"z"}}}}}),
       std::nullopt, ErrorClass::kVerification,
       ": Content-Encoding \"g\\xe9\\\"z\" rejected; no decompression exists", 1},
      {"broken-body",
       json::array({{{"body", "0123456789"}, {"truncate_after", 4}}, {{"body", "0123456789"}}}),
       "0123456789",
       {},
       "",
       2},
      {"always-broken", json::array({{{"body", "0123456789"}, {"truncate_after", 4}}}),
       std::nullopt, ErrorClass::kNetwork, ": ", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The bound of 100 is above the longest body here, 10 bytes, so it never decides a row.
    auto got = fetch(row.name, row.steps, 100);
    if (row.body) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *row.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().error_class, row.error_class);
      EXPECT_TRUE(got.error().message.starts_with(url() + row.text_after_url))
          << got.error().message;
      // The message describes the last failure only; it does not mention retries even after four
      // requests.
      EXPECT_EQ(got.error().message.find("attempt"), std::string::npos) << got.error().message;
    }
    EXPECT_EQ(attempts(), row.attempts);
  }
}

TEST_F(FetchTest, BackOffWaitsGrowBetweenAttempts) {
  auto got = fetch("waits", json::array({{{"status", 503}}}), 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, url() + ": HTTP 503 Service Unavailable");
  auto seen = server_->requests(path_);
  ASSERT_EQ(seen.size(), 4u);
  // The waits of short_retry() in seconds. They are lower bounds only, as a loaded machine can
  // stretch a gap but not shorten it.
  const double waits[] = {0.020, 0.040, 0.080};
  for (int i = 0; i < 3; ++i) EXPECT_GE(seen[i + 1].time - seen[i].time, waits[i]) << i;
}

TEST_F(FetchTest, BoundIsEnforcedOnDeclaredAndStreamedLengths) {
  // Declared length equal to the bound passes; one more is refused before the body is read.
  EXPECT_EQ(fetch("equal", json::array({{{"body_repeat", {97, 64}}}}), 64).value_or("-"),
            std::string(64, 'a'));
  // 65 bytes of value 97 ('a') against a bound of 64. Unlike a 503, this is a verification
  // failure, and it is not retried.
  auto over = fetch("declared", json::array({{{"body_repeat", {97, 65}}}}), 64);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().error_class, ErrorClass::kVerification);
  EXPECT_EQ(over.error().message, url() + ": body is larger than its bound of 64 bytes");
  EXPECT_EQ(attempts(), 1u);

  // No declared length: refused at the piece that crosses the bound, even when the body never ends.
  for (const char* name : {"chunked", "endless"}) {
    // The body goes out 10 bytes at a time, so the total passes 64 with the seventh piece, at 70.
    json step = {{"body_repeat", {98, 1000}}, {"drip", {10, 1}}};
    step[name] = true;
    auto got = fetch(name, json::array({step}), 64);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message, url() + ": body is larger than its bound of 64 bytes");
    EXPECT_EQ(attempts(), 1u);
  }
  // A lying, short Content-Length does not let more bytes through either.
  auto lying =
      fetch("lying", json::array({{{"body_repeat", {99, 200}}, {"content_length", "none"}}}), 64);
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().error_class, ErrorClass::kVerification);
}

TEST_F(FetchTest, RequestsThatCannotBeMadeAreNotSentOrRetried) {
  RetryPolicy slow;
  slow.backoff = {30s, 30s, 30s};  // a retry would show as a long wait
  const auto start = std::chrono::steady_clock::now();
  // Called directly because the fixture's fetch() would use the server's own URL and the short
  // back-off.
  auto got = fetch_bounded(client_, "http://127.0.0.1:1/doc", 100, slow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error_class, ErrorClass::kOther);
  EXPECT_TRUE(got.error().message.starts_with("http://127.0.0.1:1/doc: request not sent: "))
      << got.error().message;
  // Half of one back-off wait: a single retry would take at least 30 s and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(FetchTest, ReadLimitFiresAndIsRetried) {
  // Lowers the read limit to 2 s, well under the 8 s stall of the first answer.
  client_ = client_with_ca(short_limits());
  auto got =
      fetch("stall",
            json::array({{{"body_repeat", {97, 50}}, {"stall_after", 10}, {"stall_ms", 8000}},
                         {{"body_repeat", {97, 50}}}}),
            100);
  ASSERT_TRUE(got) << got.error().message;
  // Exactly 50 bytes: the 10 received before the stall must not be left in front of the second
  // answer.
  EXPECT_EQ(*got, std::string(50, 'a'));
  EXPECT_EQ(attempts(), 2u);
}

TEST(RetryDelayTest, Table) {
  // With the default policy, retries 1 to 3 take the three waits in turn; 0 counts as the first,
  // and numbers past the end keep the last wait.
  RetryPolicy p;
  EXPECT_EQ(retry_delay(0, p), 1000ms);
  EXPECT_EQ(retry_delay(1, p), 1000ms);
  EXPECT_EQ(retry_delay(2, p), 2000ms);
  EXPECT_EQ(retry_delay(3, p), 4000ms);
  EXPECT_EQ(retry_delay(99, p), 4000ms);
}

}  // namespace
}  // namespace zav_launcher::net_test
