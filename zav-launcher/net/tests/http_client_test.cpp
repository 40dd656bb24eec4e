/*
 * Runs the HTTP client against local servers, namely a scripted fault server, nginx and tinyproxy,
 * and checks the requests they see, the time limits, the trusted roots and the use of a proxy.
 * Most requests go through get(), which gathers head, body and result into one Answer, so a test
 * can also look at what arrived before a failure. The fixture clears the proxy variables and
 * offers a directory for nginx to serve. Tests that need trust or proxy variables set them before
 * they build their client.
 */
#include "zav-launcher/net/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "testkit/fault_server/fault_server.h"
#include "testkit/proxy/tinyproxy.h"
#include "testkit/release_host/release_host.h"
#include "zav-launcher/net/tests/net_fixture.h"

namespace zav_launcher::net_test {
namespace {

using zav_testkit::TempDir;

// head stays empty if the request fails before a response head arrives. body keeps the pieces
// received so far even when result is an error.
struct Answer {
  std::optional<HttpResponseHead> head;
  std::string body;
  std::expected<void, HttpFailure> result;
};

// The handlers write into the local Answer by reference, so they are valid only during this call.
Answer get(const HttpClient& client, const std::string& url, std::vector<HttpHeader> headers = {}) {
  Answer a;
  HttpHandlers h;
  h.on_head = [&](const HttpResponseHead& head) {
    a.head = head;
    return true;
  };
  h.on_body = [&](std::span<const std::byte> b) {
    a.body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  };
  a.result = client.get(url, headers, h);
  return a;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A test that wants a proxy sets its own ScopedEnv on top. Being a local of the test body, that
  // one is undone before this one.
  NoProxyEnv no_proxy_;
  TempDir tree_{"zav-tree"};
};

// The test hosts are told a port picked free a moment before; a second copy of
// the suite may take it first. The host is up only once its own process
// listens there: another listener answering on the port is not it.
TEST(TestHosts, AnotherProcessListeningOnThePortIsNotTheHost) {
  // Close-on-exec matters: without it the child started below would keep the listening socket
  // after its exec and would count as listening on the port itself.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The port was left at zero in bind, so the kernel chose a free one; this reads it back.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);
  // A live process that listens on nothing, standing in for a host that has not come up.
  zav_testkit::ChildProcess host({"sleep", "60"});
  // Until its exec the child holds copies of this process's descriptors.
  ASSERT_TRUE(zav_testkit::wait_for([&] {
    // The kernel changes comm at exec, so this text shows that the close-on-exec descriptors are
    // gone.
    return zav_testkit::read_text("/proc/" + std::to_string(host.pid()) + "/comm") == "sleep\n";
  }));
  EXPECT_FALSE(zav_testkit::listens_on(host.pid(), port));
  // The counterpart to the check above: the port does have a listener, and the lookup finds it
  // under the right process.
  EXPECT_TRUE(zav_testkit::listens_on(::getpid(), port));
  ::close(listener);
  EXPECT_FALSE(zav_testkit::listens_on(::getpid(), port));

  TempDir tree("zav-tree");
  zav_testkit::ReleaseHost nginx(tree.path());
  EXPECT_TRUE(zav_testkit::listens_on(nginx.pid(), nginx.port()));
}

TEST_F(HttpClientTest, SendsUserAgentAndAcceptAndNoEncodingAndReadsBody) {
  zav_testkit::FaultServer server(test_ca());
  server.set_script({{"/echo", {{{"body", "hello"}, {"headers", {{"ETag", "\"e1\""}}}}}}});
  Answer a = get(client_with_ca(), server.url("/echo"));
  ASSERT_TRUE(a.result) << a.result.error().text;
  EXPECT_EQ(a.head->status, 200);
  EXPECT_EQ(a.body, "hello");
  // Scripted as "ETag" and asked for as "etag": the case of a header name must not matter.
  EXPECT_EQ(a.head->text("etag").value_or(""), "\"e1\"");
  auto seen = server.requests("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].headers["user-agent"], "zav-launcher/3");
  EXPECT_EQ(seen[0].headers["accept"], "*/*");
  // Asking for compressed data would be at odds with fetch_bounded, which rejects a gzip body.
  EXPECT_FALSE(seen[0].headers.contains("accept-encoding"));
  EXPECT_FALSE(seen[0].headers.contains("cookie"));
}

TEST_F(HttpClientTest, RequestHeadersAsNginxSeesThem) {
  write_file(tree_ / "a.bin", "0123456789");
  zav_testkit::ReleaseHost host(tree_.path(), test_ca().dir);
  Answer a = get(client_with_ca(), host.base_url() + "a.bin",
                 {{"Range", "bytes=4-"}, {"If-Range", "\"x\""}});
  ASSERT_TRUE(a.result) << a.result.error().text;
  // A mismatching If-Range makes nginx send the whole object.
  EXPECT_EQ(a.head->status, 200);
  // nginx logs a request once it has finished it, so the entry may appear a little after the
  // client has its answer.
  auto log = host.wait_for_log(1);
  ASSERT_EQ(log.size(), 1u);
  // The range had no effect on the answer, so the log is the proof that both headers went out
  // unchanged.
  EXPECT_EQ(log[0].range, "bytes=4-");
  EXPECT_EQ(log[0].if_range, "\"x\"");
}

TEST_F(HttpClientTest, RefusesAnythingButHttpsBeforeSending) {
  auto client = client_with_ca();
  for (std::string url :
       {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    Answer a = get(client, url);
    ASSERT_FALSE(a.result) << url;
    // A builder failure, not a transport one: the request is turned down while it is put together,
    // so it does not matter that nothing useful listens at these addresses.
    EXPECT_EQ(a.result.error().kind, HttpFailureKind::kBuilder) << url;
  }
  // The line break in the value would start a second header, "X: y". The URL is https, so the
  // scheme cannot be the reason for the refusal.
  Answer bad_header = get(client, "https://127.0.0.1:1/x", {{"If-Range", "\"a\"\r\nX: y"}});
  ASSERT_FALSE(bad_header.result);
  EXPECT_EQ(bad_header.result.error().kind, HttpFailureKind::kBuilder);
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  zav_testkit::FaultServer server(test_ca());
  // /target has a real answer, so a followed redirect would show both in the status and in the
  // server's log.
  server.set_script({{"/moved",
                      {{{"status", 301},
                        {"reason", "Moved Permanently"},
                        {"headers", {{"Location", "/target"}}}}}},
                     {"/target", {{{"body", "there"}}}}});
  Answer a = get(client_with_ca(), server.url("/moved"));
  // A 301 is a success at this level; turning a status into an error is left to callers such as
  // fetch_bounded.
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.head->status, 301);
  EXPECT_TRUE(server.requests("/target").empty());
}

TEST_F(HttpClientTest, HeadTimeLimit) {
  zav_testkit::FaultServer server(test_ca());
  // Silent far longer than the 2 s head limit: only the limit ends the wait.
  server.set_script({{"/silent", {{{"head_delay_ms", 60000}, {"body", "late"}}}}});
  const auto start = std::chrono::steady_clock::now();
  Answer a = get(client_with_ca(short_limits()), server.url("/silent"));
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().kind, HttpFailureKind::kTransport);
  EXPECT_NE(a.result.error().text.find("no response head"), std::string::npos)
      << a.result.error().text;
  // Lies between the 2 s limit and the 60 s delay, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A slow uplink: the body takes longer than the head limit to go out. The
// limit counts only once the body is sent, so the upload finishes; a server
// silent after the body still hits it.
TEST_F(HttpClientTest, HeadLimitCountsFromTheEndOfTheUpload) {
  zav_testkit::FaultServer server(test_ca());
  server.set_script({{"/put", {{{"status", 201}, {"body", "ok"}}}},
                     {"/mute", {{{"head_delay_ms", 30000}, {"body", "late"}}}}});
  HttpLimits limits = test_limits();
  // Only the head limit is lowered, to 1 s; the connect and idle limits stay at 10 s and cannot be
  // what ends a request early.
  limits.head = 1000ms;
  auto client = client_with_ca(limits);

  auto slow_put = [&](const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    int pieces = 0;
    HttpRequest request;
    request.method = "PUT";
    request.url = server.url(path);
    // Announces four bytes and hands out one per call. The fourth is held back until 2 s after the
    // start, twice the head limit, so a limit counted from the start of the request would break
    // the upload.
    request.body_source = HttpBodySource{
        4, [&](std::span<std::byte> buffer) -> std::expected<std::size_t, std::string> {
          // Zero bytes mark the end of the body.
          if (pieces == 4) return 0;
          // The last piece goes out only after the head limit has passed.
          if (pieces == 3) std::this_thread::sleep_until(start + 2 * limits.head);
          buffer[0] = std::byte{'a'};
          ++pieces;
          return 1;
        }};
    std::string body;
    HttpHandlers h;
    h.on_body = [&](std::span<const std::byte> b) {
      body.append(reinterpret_cast<const char*>(b.data()), b.size());
      return true;
    };
    auto result = client.send(request, h);
    return std::pair{std::move(result), body};
  };

  auto [sent, body] = slow_put("/put");
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(body, "ok");
  auto seen = server.requests("/put");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "aaaa");

  auto [mute, none] = slow_put("/mute");
  ASSERT_FALSE(mute);
  // The upload to /mute takes its 2 s as well, and the error still names 1 s: the wait was
  // measured from the end of the body.
  EXPECT_NE(mute.error().text.find("no response head within 1 s"), std::string::npos)
      << mute.error().text;
}

// A body that a CONNECT proxy takes at once while the service behind it
// reads it slowly: nothing on this side tells when the service has it all, so
// a request with a total waits for its reply within that total, not within
// the head limit after its last byte left.
TEST_F(HttpClientTest, ABodyHeldByAProxyWaitsForItsReplyWithinTheRequestsTotal) {
  zav_testkit::FaultServer server(test_ca(), 4 << 20);
  // 256 KiB read in eight pieces 250 ms apart: longer than the head limit.
  server.set_script({{"/put", {{{"status", 201}, {"body", "ok"}, {"read_pace", {32768, 250}}}}}});
  zav_testkit::Tinyproxy proxy;
  ScopedEnv use_proxy("https_proxy", proxy.url());
  ScopedEnv trust("SSL_CERT_FILE", test_ca().ca_pem().string());
  HttpLimits limits = test_limits();
  limits.head = 1000ms;
  // Lowered along with the head limit, so that about 2 s of silence while the server reads would
  // exceed either of them.
  limits.idle = 1000ms;
  // Without a certificate file the client follows the system settings, the proxy variable among
  // them. A client with its own roots would go past the proxy, and this case would not arise.
  auto client = build_http_client(std::nullopt, limits);
  ASSERT_TRUE(client);

  const std::string bytes = object_bytes(256 * 1024);
  std::size_t offset = 0;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/put");
  // The limit that is meant to govern the wait for the reply, far above the 2 s or so that the
  // server needs to read the body.
  request.total = 60s;
  request.body_source = HttpBodySource{
      bytes.size(), [&](std::span<std::byte> buffer) -> std::expected<std::size_t, std::string> {
        // Copies no more than fits or is left. Once offset reaches the end, n is 0, which tells
        // the client that the body is complete.
        const std::size_t n = std::min(buffer.size(), bytes.size() - offset);
        std::memcpy(buffer.data(), bytes.data() + offset, n);
        offset += n;
        return n;
      }};
  std::string body;
  HttpHandlers h;
  h.on_body = [&](std::span<const std::byte> b) {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  };
  auto sent = client->send(request, h);
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(body, "ok");
  ASSERT_TRUE(zav_testkit::wait_for([&] { return !proxy.connects().empty(); }));
  // Proves that the upload went through the proxy; a direct connection would not test the
  // buffering.
  EXPECT_EQ(proxy.connects(),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  auto seen = server.requests("/put");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].complete);
  EXPECT_EQ(seen[0].body_length, bytes.size());
}

TEST_F(HttpClientTest, BodyReadLimitRestartsWithEachPiece) {
  zav_testkit::FaultServer server(test_ca());
  // Pieces every 300 ms for about 3 s: longer than the 2 s limit in all, never 2 s apart.
  server.set_script(
      {{"/drip", {{{"body_repeat", {120, 10}}, {"drip", {1, 300}}}}},
       {"/stall", {{{"body_repeat", {120, 100}}, {"stall_after", 10}, {"stall_ms", 8000}}}}});
  auto client = client_with_ca(short_limits());
  Answer drip = get(client, server.url("/drip"));
  ASSERT_TRUE(drip.result) << drip.result.error().text;
  EXPECT_EQ(drip.body, std::string(10, 'x'));

  Answer stall = get(client, server.url("/stall"));
  ASSERT_FALSE(stall.result);
  EXPECT_EQ(stall.result.error().kind, HttpFailureKind::kTransport);
  // This wording differs from the "no response head" of the head limit, so it shows which of the
  // two limits ended the request.
  EXPECT_NE(stall.result.error().text.find("no data received"), std::string::npos)
      << stall.result.error().text;
  // The bytes sent before the stall had already reached the handler.
  EXPECT_EQ(stall.body.size(), 10u);
}

TEST_F(HttpClientTest, TimeSpentInTheBodyHandlerIsNotCountedAsSilence) {
  zav_testkit::FaultServer server(test_ca());
  // The second byte follows about 10 ms after the first, while the handler is still in its 3 s
  // sleep. If the 2 s read limit ran on during the sleep, the request would fail although the
  // server was never silent for long.
  server.set_script({{"/two", {{{"body_repeat", {120, 2}}, {"drip", {1, 10}}}}}});
  auto client = client_with_ca(short_limits());
  std::string body;
  HttpHandlers h;
  h.on_body = [&](std::span<const std::byte> b) {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    std::this_thread::sleep_for(3000ms);  // a pacing wait longer than the read limit
    return true;
  };
  auto r = client.get(server.url("/two"), {}, h);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(body, "xx");
}

TEST_F(HttpClientTest, OwnRootsAreTheOnlyTrust) {
  write_file(tree_ / "a.bin", "abc");
  zav_testkit::ReleaseHost host(tree_.path(), test_ca().dir);
  // The system trusts the server's CA, the given file does not: refused.
  ScopedEnv system_trust("SSL_CERT_FILE", test_ca().ca_pem().string());
  auto other = build_http_client(other_ca().ca_pem().string(), test_limits());
  ASSERT_TRUE(other);
  Answer refused = get(*other, host.base_url() + "a.bin");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().kind, HttpFailureKind::kTransport);

  // A bundle holding the server's root among others is accepted.
  TempDir dir("zav-bundle");
  // The server's root comes second, so a reader that stops after the first certificate in the file
  // would fail here.
  write_file(dir / "bundle.pem", read_file(other_ca().ca_pem()) + read_file(test_ca().ca_pem()));
  auto both = build_http_client((dir / "bundle.pem").string(), test_limits());
  ASSERT_TRUE(both);
  Answer ok = get(*both, host.base_url() + "a.bin");
  ASSERT_TRUE(ok.result) << ok.result.error().text;
  EXPECT_EQ(ok.body, "abc");
}

TEST_F(HttpClientTest, SystemTrustHonoursSslCertFile) {
  write_file(tree_ / "a.bin", "abc");
  zav_testkit::ReleaseHost host(tree_.path(), test_ca().dir);
  {
    // A valid root, but not the one that signed the server's certificate. Both variables return to
    // their former values at the end of this block.
    ScopedEnv none("SSL_CERT_FILE", other_ca().ca_pem().string());
    // Points the certificate directory at a folder without certificates, so the machine's own
    // directory cannot add roots.
    ScopedEnv no_dir("SSL_CERT_DIR", tree_.path().string());
    auto client = build_http_client(std::nullopt, test_limits());
    ASSERT_TRUE(client);
    Answer a = get(*client, host.base_url() + "a.bin");
    EXPECT_FALSE(a.result);
  }
  ScopedEnv trust("SSL_CERT_FILE", test_ca().ca_pem().string());
  auto client = build_http_client(std::nullopt, test_limits());
  ASSERT_TRUE(client);
  Answer a = get(*client, host.base_url() + "a.bin");
  ASSERT_TRUE(a.result) << a.result.error().text;
  EXPECT_EQ(a.body, "abc");
}

TEST_F(HttpClientTest, ProxyUsedWithSystemSettingsAndBypassedWithOwnRoots) {
  write_file(tree_ / "a.bin", "abc");
  zav_testkit::ReleaseHost host(tree_.path(), test_ca().dir);
  zav_testkit::Tinyproxy proxy;
  ScopedEnv use_proxy("https_proxy", proxy.url());
  ScopedEnv trust("SSL_CERT_FILE", test_ca().ca_pem().string());
  const std::string target = "127.0.0.1:" + std::to_string(host.port());

  auto system = build_http_client(std::nullopt, test_limits());
  ASSERT_TRUE(system);
  Answer via = get(*system, host.base_url() + "a.bin");
  ASSERT_TRUE(via.result) << via.result.error().text;
  EXPECT_EQ(via.body, "abc");
  // The proxy's record may lag behind the finished request, so wait for it before comparing.
  ASSERT_TRUE(zav_testkit::wait_for([&] { return !proxy.connects().empty(); }));
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{target});

  // https_proxy is still set here; the certificate file given to the client is what makes it
  // connect directly.
  Answer direct = get(client_with_ca(), host.base_url() + "a.bin");
  ASSERT_TRUE(direct.result) << direct.result.error().text;
  EXPECT_EQ(proxy.connects().size(), 1u);
  // nginx saw both requests, so the second one did reach it without a further CONNECT at the
  // proxy.
  EXPECT_EQ(host.wait_for_log(2).size(), 2u);
}

TEST_F(HttpClientTest, CertificateFileFailures) {
  TempDir dir("zav-certs");
  write_file(dir / "empty.pem", "");
  write_file(dir / "text.pem", "just some text\n");
  write_file(dir / "broken.pem",
             "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  // One byte over the limit of 1048576, the smallest size that must be refused.
  write_file(dir / "huge.pem", std::string(1048577, 'a'));
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(test_ca().ca_pem(), dir / "link.pem");

  struct Case {
    std::string name;
    // No value means that the client must be built, as for the symbolic link, which is followed. A
    // path that cannot be read as a file gives kOther; a file that can be read but not used gives
    // kUsage.
    std::optional<ErrorClass> error_class;
    std::string text_end;
  } cases[] = {
      {"missing.pem", ErrorClass::kOther, "No such file or directory (os error 2)"},
      {"folder", ErrorClass::kOther, ""},
      {"empty.pem", ErrorClass::kUsage, ": no certificate"},
      {"text.pem", ErrorClass::kUsage, ": no certificate"},
      {"broken.pem", ErrorClass::kUsage, ""},
      {"huge.pem", ErrorClass::kUsage, ": larger than 1048576 bytes"},
      {"link.pem", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const std::string path = (dir / c.name).string();
    auto client = build_http_client(path);
    if (!c.error_class) {
      EXPECT_TRUE(client) << c.name << ": " << client.error().message;
      continue;
    }
    ASSERT_FALSE(client) << c.name;
    EXPECT_EQ(client.error().error_class, *c.error_class)
        << c.name << ": " << client.error().message;
    // The message names the option and the path, so that a user can tell which setting to correct.
    EXPECT_TRUE(client.error().message.starts_with("--ca-cert " + path + ": "))
        << client.error().message;
    EXPECT_TRUE(client.error().message.ends_with(c.text_end)) << client.error().message;
  }
}

}  // namespace
}  // namespace zav_launcher::net_test
