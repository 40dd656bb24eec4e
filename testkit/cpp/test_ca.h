// Test-only: a throw-away CA and a server certificate for 127.0.0.1/localhost,
// made by testkit/test_ca/make_test_ca.sh with the openssl CLI.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"

namespace zav_testkit {

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_pem() const { return dir / "ca.pem"; }
  std::filesystem::path server_pem() const { return dir / "server.pem"; }
  std::filesystem::path server_key() const { return dir / "server.key"; }
};

// `dns_names` are further names the server certificate holds.
inline TestCa make_test_ca(const std::filesystem::path& dir,
                           const std::string& name = "zav test CA",
                           const std::vector<std::string>& dns_names = {}) {
  std::string script = std::string(ZAV_TESTKIT_DIR) + "/test_ca/make_test_ca.sh";
  std::vector<std::string> argv = {"bash", script, dir.string(), name};
  argv.insert(argv.end(), dns_names.begin(), dns_names.end());
  if (run_command(argv) != 0) throw std::runtime_error("make_test_ca.sh failed");
  return TestCa{dir};
}

}  // namespace zav_testkit
