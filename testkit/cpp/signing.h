// Test-only: signed launcher builds. Certificates come from
// testkit/signing/make_signing_certs.sh (openssl CLI), signatures from the
// zav_sign_launcher tool beside the test programs (ZAV_BIN_DIR).
//
//   zav_testkit::TestSigning signing;
//   signing.sign(program, signed_copy);                       // pinned root, profile, timestamp
//   signing.sign(program, out, {.leaf = "noprofile", .timestamp = false});
//   signing.root_thumbprint();  signing.profile_oid();
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_testkit {

inline constexpr const char* kTestProfileOid = "1.3.6.1.4.1.311.97.111111111.222222222.333333333.444444444";

struct SignOptions {
  std::string leaf = "leaf";    // leaf, noprofile, noeku or other-leaf
  std::string chain = "chain";  // chain or other-chain
  bool timestamp = true;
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

  void sign(const std::filesystem::path& in, const std::filesystem::path& out, const SignOptions& o = {}) const {
    std::vector<std::string> argv = {(std::filesystem::path(ZAV_BIN_DIR) / "zav_sign_launcher").string(),
                                     "--in", in.string(), "--out", out.string(),
                                     "--cert", (dir_.path() / (o.leaf + ".pem")).string(),
                                     "--key", (dir_.path() / (o.leaf + ".key")).string(),
                                     "--chain", (dir_.path() / (o.chain + ".pem")).string()};
    if (o.timestamp) {
      argv.push_back("--tsa");
      argv.push_back(dir_.path().string());
    }
    if (run_command(argv) != 0) throw std::runtime_error("zav_sign_launcher failed");
    std::filesystem::permissions(out, std::filesystem::perms(0755));
  }

 private:
  TempDir dir_;
};

}  // namespace zav_testkit
