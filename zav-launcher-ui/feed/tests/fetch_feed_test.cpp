/*
 * Runs fetch_feed against local servers and checks the request it sends, the body bound, the
 * status handling, the time limit and the choice of trusted roots. Most tests script an answer
 * with serve, call fetch and then look at the requests the server recorded. The server and the
 * test CA are shared by the whole binary, so the fixture keeps tests apart by path. One test uses
 * a bare listening socket instead, and the last one goes through a proxy.
 */
#include "zav-launcher-ui/feed/fetch_feed.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/fault_server/fault_server.h"
#include "testkit/proxy/tinyproxy.h"

namespace zav_launcher_ui {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Created on first use and kept until exit, because the server and the clients must use the same
// CA. The directory is declared first, so it exists before the CA is written and outlives the CA
// object.
const zav_testkit::TestCa& test_ca() {
  static zav_testkit::TempDir dir("zav-feed-ca");
  static zav_testkit::TestCa ca = zav_testkit::make_test_ca(dir / "main");
  return ca;
}

using zav_testkit::ScopedEnv;

// Pads with trailing spaces, which JSON allows, so the document stays valid at exactly pad_to
// bytes. A pad_to below the natural length changes nothing.
std::string valid_feed(std::size_t pad_to = 0) {
  json doc = {{"format", 1},
              {"cards", json::array({{{"id", "patch-1"},
                                      {"kind", "update"},
                                      {"title", "Patch 1"},
                                      {"summary", "Fixes."},
                                      {"href", "/news/patch-1"}}})},
              {"status", {{"available", true}, {"up", true}, {"players_online", 7}}}};
  std::string text = doc.dump();
  if (text.size() < pad_to) text += std::string(pad_to - text.size(), ' ');
  return text;
}

// One fault server for the binary; each test serves its feed under a website
// path of its own, so the request counts of one test never meet another's.
class FetchFeed : public ::testing::Test {
 protected:
  static zav_testkit::FaultServer& server() {
    static zav_testkit::FaultServer s(test_ca());
    return s;
  }
  void SetUp() override {
    // For the 204 test this gives "/A204ReachesTheDocumentCheck/", and feed_path appends
    // launcher/feed.json to it.
    site_ =
        "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
  }
  std::string website() const { return server().url(site_); }
  std::string feed_path() const { return site_ + "launcher/feed.json"; }
  void serve(json steps) { server().set_script({{feed_path(), std::move(steps)}}); }
  // Passing the test CA makes it the only trusted root and also leaves out any proxy set in the
  // environment.
  std::expected<NewsFeed, std::string> fetch() { return fetch_feed(website(), test_ca().ca_pem()); }

  std::string site_;
};

TEST_F(FetchFeed, ReadsTheFeedWithItsOwnUserAgentAndNoOtherHeader) {
  serve({{{"status", 200}, {"body", valid_feed()}}});
  auto feed = fetch();
  ASSERT_TRUE(feed.has_value()) << feed.error();
  ASSERT_EQ(feed->cards.size(), 1u);
  // The card's href starts with a slash, so it resolves from the root of the server and the test's
  // own site path is not part of it.
  EXPECT_EQ(feed->cards[0].href, server().url("/news/patch-1"));
  EXPECT_EQ(feed->status.players_online, 7u);

  auto seen = server().requests(feed_path());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["user-agent"], "zav-launcher-ui/1");
  // Some HTTP clients add an Accept header by default; this pins that none is sent.
  EXPECT_EQ(seen[0].headers.count("accept"), 0u);
}

TEST_F(FetchFeed, BodyBoundHoldsWhereverTheExcessArrives) {
  struct Case {
    const char* name;
    json step;
    bool accepted;
  };
  // The largest accepted body; one more space makes it 65537 bytes while the JSON stays valid, so
  // only the size can cause the refusal.
  const std::string exact = valid_feed(kMaxFeedBytes);
  // The excess arrives at once, in a last chunk, or in a body that never ends, so a check of a
  // declared length alone would not be enough.
  const Case cases[] = {
      {"65536 bytes", {{"body", exact}}, true},
      {"65536 bytes in pieces", {{"body", exact}, {"chunked", true}, {"drip", {16384, 20}}}, true},
      {"65537 bytes at once", {{"body", exact + " "}}, false},
      {"65537 bytes, the excess in a last chunk",
       {{"body", exact + " "}, {"chunked", true}, {"drip", {65536, 200}}},
       false},
      {"a body without end", {{"body", exact}, {"endless", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve({c.step});
    auto feed = fetch();
    if (c.accepted) {
      EXPECT_TRUE(feed.has_value()) << feed.error();
    } else {
      ASSERT_FALSE(feed.has_value());
      // The same text as the size refusal in validate_feed, so a caller sees one message for both.
      EXPECT_EQ(feed.error(), "website feed exceeds 64 KiB");
    }
  }
}

TEST_F(FetchFeed, AnswersOutside2xxAreNotFollowedAndCarryTheirReasonPhrase) {
  struct Case {
    int status;
    const char* text;
  };
  // Status 599 has no standard reason phrase, hence the placeholder in the expected text.
  const Case cases[] = {
      {301, "website feed returned HTTP 301 Moved Permanently"},
      {302, "website feed returned HTTP 302 Found"},
      {307, "website feed returned HTTP 307 Temporary Redirect"},
      {308, "website feed returned HTTP 308 Permanent Redirect"},
      {404, "website feed returned HTTP 404 Not Found"},
      {503, "website feed returned HTTP 503 Service Unavailable"},
      {599, "website feed returned HTTP 599 <unknown status code>"},
  };
  // The target serves a valid feed, so a followed redirect would succeed and fail the test.
  const std::string target = site_ + "moved.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server().set_script(
        {{feed_path(),
          {{{"status", c.status}, {"headers", {{"Location", target}}}, {"body", "x"}}}},
         {target, {{{"status", 200}, {"body", valid_feed()}}}}});
    auto feed = fetch();
    ASSERT_FALSE(feed.has_value());
    EXPECT_EQ(feed.error(), c.text);
  }
  EXPECT_TRUE(server().requests(target).empty());
  // The counts add up over the loop: seven statuses, seven requests.
  EXPECT_EQ(server().requests(feed_path()).size(), std::size(cases));  // no retry
}

TEST_F(FetchFeed, A204ReachesTheDocumentCheck) {
  // 204 lies within 2xx, so the status check lets it through; the empty body then fails as JSON.
  serve({{{"status", 204}, {"content_length", "none"}}});
  auto feed = fetch();
  ASSERT_FALSE(feed.has_value());
  EXPECT_TRUE(feed.error().starts_with("website feed JSON: ")) << feed.error();
}

TEST_F(FetchFeed, AHeadThenAStalledBodyEndsAtFiveSeconds) {
  // The 30 s stall is longer than the 20 s upper bound below, so a client that waits for the
  // server to finish fails the test.
  serve({{{"body", valid_feed()}, {"stall_after", 10}, {"stall_ms", 30000}}});
  const auto start = Clock::now();
  auto feed = fetch();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(feed.has_value());
  EXPECT_TRUE(feed.error().starts_with("website feed: ")) << feed.error();
  // The lower bound leaves 100 ms of slack under the five seconds, and the upper one allows for a
  // slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(FetchFeedPeer, AServerThatAcceptsAndSaysNothingEndsAtFiveSeconds) {
  // The kernel completes the connection from the backlog; nobody ever answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname can read it back only
  // after the bind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string site = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  const auto start = Clock::now();
  // The peer never answers the TLS handshake, so the limit has to cover the time before any HTTP
  // is exchanged, not just the body.
  auto feed = fetch_feed(site, test_ca().ca_pem());
  const auto took = Clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(feed.has_value());
  EXPECT_TRUE(feed.error().starts_with("website feed: ")) << feed.error();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(FetchFeed, PlainHttpIsRefusedBeforeAnyRequest) {
  serve({{{"body", valid_feed()}}});
  // Host, port and path lead to the scripted feed; the scheme is what must cause the refusal.
  auto feed =
      fetch_feed("http://127.0.0.1:" + std::to_string(server().port()) + site_, test_ca().ca_pem());
  ASSERT_FALSE(feed.has_value());
  EXPECT_TRUE(feed.error().starts_with("website feed: ")) << feed.error();
  EXPECT_TRUE(server().requests(feed_path()).empty());
}

TEST_F(FetchFeed, WebsiteAndCertificateFileFailures) {
  serve({{{"body", valid_feed()}}});
  zav_testkit::TempDir dir("zav-feed-cafile");
  // This file can be read but holds no certificate, which sets it apart from the missing file
  // below.
  zav_testkit::write_text((dir / "empty.pem").string(), "no certificate here\n");
  // A valid CA that did not issue the server's certificate, so loading it works and the connection
  // has to fail.
  zav_testkit::TestCa other = zav_testkit::make_test_ca(dir / "other", "zav other CA");

  auto bad_site = fetch_feed("not a url", test_ca().ca_pem());
  ASSERT_FALSE(bad_site.has_value());
  EXPECT_EQ(bad_site.error(), "configured website URL is invalid");

  auto missing = fetch_feed(website(), dir / "missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "website CA: No such file or directory (os error 2)");

  auto empty = fetch_feed(website(), dir / "empty.pem");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "website CA contains no certificates");

  auto untrusted = fetch_feed(website(), other.ca_pem());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().starts_with("website feed: ")) << untrusted.error();
  // None of the four calls got as far as a request for the feed.
  EXPECT_TRUE(server().requests(feed_path()).empty());
}

TEST_F(FetchFeed, TwoCallsOpenTwoConnectionsThroughTheSystemProxyAndTrust) {
  serve({{{"body", valid_feed()}}});
  zav_testkit::Tinyproxy proxy;
  // No ca_file is passed in the loop, so trust in the test server has to come from this variable.
  ScopedEnv trust("SSL_CERT_FILE", test_ca().ca_pem().string());
  ScopedEnv via("https_proxy", proxy.url());
  // The remaining proxy variables are neutralised, since a value from the outer environment could
  // choose another proxy or exempt the local address.
  ScopedEnv upper("HTTPS_PROXY", std::nullopt);
  ScopedEnv all("all_proxy", std::nullopt);
  ScopedEnv none("no_proxy", std::nullopt);
  ScopedEnv none_upper("NO_PROXY", std::nullopt);

  for (int i = 0; i < 2; ++i) {
    auto feed = fetch_feed(website());
    ASSERT_TRUE(feed.has_value()) << feed.error();
  }
  // Two CONNECT requests show that the second call did not reuse the first one's connection.
  EXPECT_EQ(proxy.connects().size(), 2u);

  // Own roots: the proxy is left out.
  ASSERT_TRUE(fetch_feed(website(), test_ca().ca_pem()).has_value());
  EXPECT_EQ(proxy.connects().size(), 2u);
  // Two requests came through the proxy and one directly.
  EXPECT_EQ(server().requests(feed_path()).size(), 3u);
}

}  // namespace
}  // namespace zav_launcher_ui
