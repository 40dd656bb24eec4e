// Test-only: the scripted fault server (fault_server.py) as a fixture.
//
//   zav_testkit::FaultServer server(ca);          // ca: a TestCa (make_test_ca)
//   server.set_script({{"/obj", {{{"status", 503}}, {{"status", 200}, {"body", "x"}}}}});
//   server.url("/obj");                          // "https://127.0.0.1:<port>/obj"
//   server.requests("/obj");                     // what the server saw, in order
//
// The script maps a path to a list of steps (see fault_server.py for the
// fields); it may be replaced between requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/system_python.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"

namespace zav_testkit {

struct SeenRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  int index = 0;                               // the how-many-th request for this path, from 0
  double time = 0;                             // server's monotonic clock, seconds
  std::map<std::string, std::string> headers;  // lower-case names
  // POST and PUT only: what the server read of the body.
  std::uint64_t body_length = 0;
  std::string body_sha256;
  bool complete = false;
  std::string body;  // first 64 KiB, one char per byte
};

class FaultServer {
 public:
  // `receive_buffer`: the receive buffer of every connection, in bytes.
  explicit FaultServer(const TestCa& ca, std::optional<int> receive_buffer = std::nullopt)
      : work_("zav-fault") {
    write_text(script_path(), "{}");
    write_text(log_path(), "");
    std::string script = std::string(ZAV_TESTKIT_DIR) + "/fault_server/fault_server.py";
    std::string out = (work_.path() / "stdout.log").string();
    const std::string python = system_python();
    std::vector<std::string> command = {python,     script,
                                        "--script", script_path(),
                                        "--cert",   ca.server_pem().string(),
                                        "--key",    ca.server_key().string(),
                                        "--log",    log_path()};
    if (receive_buffer) {
      command.push_back("--rcvbuf");
      command.push_back(std::to_string(*receive_buffer));
    }
    server_ = ChildProcess(command, out);
    bool up = wait_for([&] {
      std::string text = read_text(out);
      if (text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(text.substr(5)));
        return true;
      }
      return !server_.running();
    });
    if (!up || port_ == 0)
      throw std::runtime_error("fault server did not start: " + read_text(out));
  }

  uint16_t port() const { return port_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // path -> list of steps. Replaces the whole script and forgets nothing of
  // the request counts (a step index keeps counting per path).
  void set_script(const nlohmann::json& script) {
    std::string tmp = script_path() + ".tmp";
    write_text(tmp, script.dump());
    std::filesystem::rename(tmp, script_path());
  }

  std::vector<SeenRequest> requests(const std::optional<std::string>& path = std::nullopt) const {
    std::vector<SeenRequest> out;
    std::istringstream in(read_text(log_path()));
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      SeenRequest r;
      r.method = j.value("method", "");
      r.path = j.value("path", "");
      if (j.contains("range") && j["range"].is_string()) r.range = j["range"].get<std::string>();
      if (j.contains("if_range") && j["if_range"].is_string())
        r.if_range = j["if_range"].get<std::string>();
      r.index = j.value("index", 0);
      r.time = j.value("time", 0.0);
      if (j.contains("headers") && j["headers"].is_object()) {
        for (auto& [k, v] : j["headers"].items()) {
          if (v.is_string()) r.headers[k] = v.get<std::string>();
        }
      }
      r.body_length = j.value("body_length", std::uint64_t{0});
      r.body_sha256 = j.value("body_sha256", "");
      r.complete = j.value("complete", false);
      if (j.contains("body") && j["body"].is_string()) {
        // latin-1 in the log: back to one byte per character.
        std::string text = j["body"].get<std::string>();
        for (std::size_t i = 0; i < text.size(); ++i) {
          unsigned char c = static_cast<unsigned char>(text[i]);
          if (c < 0x80) {
            r.body += static_cast<char>(c);
          } else if (i + 1 < text.size()) {
            r.body += static_cast<char>(((c & 0x1F) << 6) |
                                        (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            ++i;
          }
        }
      }
      if (!path || r.path == *path) out.push_back(r);
    }
    return out;
  }

  std::filesystem::path dir() const { return work_.path(); }

 private:
  std::string script_path() const { return (work_.path() / "script.json").string(); }
  std::string log_path() const { return (work_.path() / "requests.jsonl").string(); }

  TempDir work_;
  uint16_t port_ = 0;
  ChildProcess server_;
};

}  // namespace zav_testkit
