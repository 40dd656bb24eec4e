// Test-only: signed launcher builds. Certificates come from
// testkit/signing/make_signing_certs.sh (openssl CLI), signatures from the
// zav_sign_launcher tool beside the test programs (ZAV_BIN_DIR).
//
//   zav_testkit::TestSigning signing;
//   signing.sign(program, signed_copy);                       // pinned root, profile, timestamp
//   signing.sign(program, out, {.leaf = "noprofile", .timestamp = false});
//   signing.root_thumbprint();  signing.profile_oid();
//
// Timestamps come from a test timestamping authority under its own root; a
// test makes the machine trust that root by pointing SSL_CERT_DIR at
// trust_dir() (`ScopedTrust` below).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_testkit {

inline constexpr const char* kTestProfileOid =
    "1.3.6.1.4.1.311.97.111111111.222222222.333333333.444444444";

struct SignOptions {
  std::string leaf = "leaf";  // leaf, expired (valid only in 2020), noprofile, noeku or other-leaf
  std::string chain = "chain";  // chain or other-chain
  bool timestamp = true;
  std::string tsa = "tsa";             // tsa, or other-tsa under a root nobody trusts
  std::string timestamp_time{};        // the token's time, "20200601000000Z"; empty: now
  bool timestamp_other_bytes = false;  // the token covers other bytes than the signature
  std::string junk{};  // "timestamp" or "countersignature": a 5-byte attribute, no token
};

class TestSigning {
 public:
  TestSigning() : dir_("zav-signing") {
    const std::string script = std::string(ZAV_TESTKIT_DIR) + "/signing/make_signing_certs.sh";
    if (run_command({"bash", script, dir_.path().string(), kTestProfileOid}) != 0) {
      throw std::runtime_error("make_signing_certs.sh failed");
    }
  }

  std::filesystem::path dir() const { return dir_.path(); }
  std::string root_thumbprint() const {
    std::string text = read_text((dir_.path() / "root.sha1").string());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string profile_oid() const { return kTestProfileOid; }
  // A hashed folder holding the test timestamping root, for SSL_CERT_DIR.
  std::filesystem::path trust_dir() const { return dir_.path() / "tsa-trust"; }

  void sign(const std::filesystem::path& in, const std::filesystem::path& out,
            const SignOptions& o = {}) const {
    std::vector<std::string> argv = {
        (std::filesystem::path(ZAV_BIN_DIR) / "zav_sign_launcher").string(),
        "--in",
        in.string(),
        "--out",
        out.string(),
        "--cert",
        (dir_.path() / (o.leaf + ".pem")).string(),
        "--key",
        (dir_.path() / (o.leaf + ".key")).string(),
        "--chain",
        (dir_.path() / (o.chain + ".pem")).string()};
    if (o.timestamp) {
      argv.insert(argv.end(), {"--tsa", dir_.path().string(), "--tsa-name", o.tsa});
      if (!o.timestamp_time.empty()) argv.insert(argv.end(), {"--tsa-time", o.timestamp_time});
      if (o.timestamp_other_bytes) argv.insert(argv.end(), {"--tsa-over", "other"});
    }
    if (!o.junk.empty()) argv.insert(argv.end(), {"--junk", o.junk});
    if (run_command(argv) != 0) throw std::runtime_error("zav_sign_launcher failed");
  }

 private:
  TempDir dir_;
};

// Trusts the test timestamping root, as a machine trusts a real one, for the
// object's lifetime; the earlier SSL_CERT_DIR comes back afterwards.
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestSigning& signing)
      : cert_dir_("SSL_CERT_DIR", signing.trust_dir().string()) {}

 private:
  ScopedEnv cert_dir_;
};

}  // namespace zav_testkit
