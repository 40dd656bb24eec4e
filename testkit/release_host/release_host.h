// Test-only: a release host on loopback. nginx from the system serves a tree
// over HTTPS with a throw-away CA; the access log is parsed for assertions.
//
//   zav_testkit::ReleaseHost host(tree_dir);   // starts nginx, waits until it answers
//   host.base_url();                           // "https://127.0.0.1:<port>/"
//   host.ca_file();                            // the root to trust (PEM)
//   host.access_log();                         // one AccessEntry per finished request
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_testkit {

struct AccessEntry {
  std::string method;
  std::string path;
  int status = 0;
  uint64_t bytes = 0;
  std::string range;        // empty when the request had none
  std::string if_range;     // empty when the request had none
  std::string etag;         // the ETag sent back, empty when none
  uint64_t connection = 0;  // nginx's serial number of the connection
  std::string host;         // the Host header as the client sent it
};

class ReleaseHost {
 public:
  // Serves `tree`. With `ca_dir` the CA there is used (make_test_ca), else a
  // new one is made in the host's own temporary folder.
  // With `limit_rate` (nginx's, e.g. "256k") every response is paced, after
  // the first `limit_rate_after` bytes (e.g. "64k") when given: a rate of "1"
  // after some bytes is a stalled host.
  explicit ReleaseHost(const std::filesystem::path& tree,
                       const std::optional<std::filesystem::path>& ca_dir = std::nullopt,
                       const std::string& limit_rate = {}, const std::string& limit_rate_after = {})
      : work_("zav-nginx") {
    ca_dir_ = ca_dir ? *ca_dir : work_.path() / "ca";
    std::string script = std::string(ZAV_TESTKIT_DIR) + "/release_host/run_release_host.sh";
    // The port is picked free a moment before nginx binds it; retry on a lost race.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      std::vector<std::string> argv = {"bash", script, tree.string(), work_.path().string(),
                                       std::to_string(port_)};
      argv.push_back(ca_dir_.string());
      if (!limit_rate.empty()) argv.push_back(limit_rate);
      if (!limit_rate.empty() && !limit_rate_after.empty()) argv.push_back(limit_rate_after);
      nginx_ = ChildProcess(argv, (work_.path() / "stdout.log").string());
      if (wait_for([&] { return listens_on(nginx_.pid(), port_) || !nginx_.running(); }) &&
          nginx_.running())
        return;
      nginx_.stop();
    }
    throw std::runtime_error("nginx did not start: " +
                             read_text((work_.path() / "error.log").string()));
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return nginx_.pid(); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::filesystem::path ca_file() const { return ca_dir_ / "ca.pem"; }
  std::filesystem::path ca_dir() const { return ca_dir_; }
  std::filesystem::path access_log_path() const { return work_.path() / "access.log"; }

  std::vector<AccessEntry> access_log() const {
    std::vector<AccessEntry> out;
    std::istringstream in(read_text(access_log_path().string()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      out.push_back(AccessEntry{j.value("method", ""), j.value("path", ""), j.value("status", 0),
                                j.value("bytes", uint64_t{0}), j.value("range", ""),
                                j.value("if_range", ""), j.value("etag", ""),
                                j.value("connection", uint64_t{0}), j.value("host", "")});
    }
    return out;
  }

  // nginx writes a log line once a response is finished, which may be just
  // after the client has read its last byte.
  std::vector<AccessEntry> wait_for_log(size_t count,
                                        std::chrono::milliseconds timeout = kEventDeadline) const {
    std::vector<AccessEntry> entries;
    wait_for([&] { return (entries = access_log()).size() >= count; }, timeout);
    return entries;
  }

  // True once nginx has closed every connection a client opened to it: it
  // writes a request's line before it closes the connection, so a client that
  // has ended (killed in the middle of a response too) then has all its lines
  // in the log. What counts is nginx's own descriptors: a connection reset by
  // its client leaves the system's table at once, but stays open in nginx
  // until nginx has dealt with it.
  bool connections_closed() const {
    std::set<std::string> listening;
    for (const auto& [socket, address] : listening_sockets()) listening.insert(socket);
    for (const auto& held : socket_descriptors(nginx_.pid()))
      if (!listening.contains(held)) return false;
    return true;
  }

  // The log once every client that has ended has all its lines in it (see
  // connections_closed): what a killed run fetched is never counted into the
  // run after it.
  std::vector<AccessEntry> settled_access_log() const {
    if (!wait_for([&] { return connections_closed(); }))
      throw std::runtime_error("nginx kept a connection open for " +
                               std::to_string(kEventDeadline.count()) +
                               " s after its client ended");
    return access_log();
  }

  void clear_access_log() const { write_text(access_log_path().string(), ""); }

  void stop() { nginx_.stop(); }

 private:
  TempDir work_;
  std::filesystem::path ca_dir_;
  uint16_t port_ = 0;
  ChildProcess nginx_;
};

}  // namespace zav_testkit
