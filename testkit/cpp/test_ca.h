// Test-only: a throw-away CA and a server certificate for 127.0.0.1/localhost,
// made by testkit/test_ca/make_test_ca.sh with the openssl CLI.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "testkit/cpp/child_process.h"

namespace zav_testkit {

struct TestCa {
  std::filesystem::path dir;
  std::filesystem::path ca_pem() const { return dir / "ca.pem"; }
  std::filesystem::path server_pem() const { return dir / "server.pem"; }
  std::filesystem::path server_key() const { return dir / "server.key"; }
};

inline TestCa make_test_ca(const std::filesystem::path& dir,
                           const std::string& name = "zav test CA") {
  std::string script = std::string(ZAV_TESTKIT_DIR) + "/test_ca/make_test_ca.sh";
  if (run_command({"bash", script, dir.string(), name}) != 0)
    throw std::runtime_error("make_test_ca.sh failed");
  return TestCa{dir};
}

}  // namespace zav_testkit
