// Shared pieces of the transfer tests: a test CA made once per binary, short
// limits and back-off, and helpers for object bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "zav-launcher/net/download.h"
#include "zav-launcher/net/fetch.h"
#include "zav-launcher/net/http_client.h"
#include "zav-release/object_store.h"

namespace zav_launcher::net_test {

using namespace std::chrono_literals;

// One CA for the whole binary (and a second one that the servers do not use).
inline const zav_testkit::TestCa& test_ca() {
  static zav_testkit::TempDir dir("zav-ca");
  static zav_testkit::TestCa ca = zav_testkit::make_test_ca(dir / "main");
  return ca;
}
inline const zav_testkit::TestCa& other_ca() {
  static zav_testkit::TempDir dir("zav-ca2");
  static zav_testkit::TestCa ca = zav_testkit::make_test_ca(dir / "other", "zav other CA");
  return ca;
}

// For the tests of the time limits themselves.
inline HttpLimits short_limits() {
  HttpLimits l;
  l.connect = 5000ms;
  l.head = 2000ms;
  l.idle = 2000ms;
  return l;
}

// Everywhere else: short enough that a hang fails a test, long enough for a
// loaded CI machine.
inline HttpLimits test_limits() {
  HttpLimits l;
  l.connect = 10000ms;
  l.head = 10000ms;
  l.idle = 10000ms;
  return l;
}

inline RetryPolicy short_retry() {
  RetryPolicy p;
  p.backoff = {20ms, 40ms, 80ms};
  return p;
}

inline HttpClient client_with_ca(const HttpLimits& limits = test_limits()) {
  auto c = build_http_client(test_ca().ca_pem().string(), limits);
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

// Deterministic bytes of a given length, varied by seed.
inline std::string object_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return s;
}

using zav_testkit::ScopedEnv;

// Proxy variables of the machine must not leak into tests that do not set them.
class NoProxyEnv {
 public:
  NoProxyEnv()
      : a_("https_proxy", std::nullopt),
        b_("HTTPS_PROXY", std::nullopt),
        c_("all_proxy", std::nullopt),
        d_("ALL_PROXY", std::nullopt),
        e_("no_proxy", std::nullopt),
        f_("NO_PROXY", std::nullopt) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_;
};

inline std::string read_file(const std::filesystem::path& p) {
  return zav_testkit::read_text(p.string());
}
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  zav_testkit::write_text(p.string(), bytes);
}

}  // namespace zav_launcher::net_test
