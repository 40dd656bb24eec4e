// Test-only: tinyproxy on loopback as an HTTPS (CONNECT) proxy; its log tells
// whether a request went through it.
//
//   zav_testkit::Tinyproxy proxy;
//   setenv("https_proxy", proxy.url().c_str(), 1);
//   proxy.connects();   // the CONNECT targets seen, e.g. "127.0.0.1:4431"
#pragma once

#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_testkit {

class Tinyproxy {
 public:
  Tinyproxy() : work_("zav-proxy") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      std::ostringstream conf;
      conf << "Port " << port_ << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 60\n"
           << "LogFile \"" << log_path() << "\"\n"
           << "LogLevel Connect\n"
           << "MaxClients 50\n"
           << "Allow 127.0.0.1\n";
      // tinyproxy drops root privileges; the log folder must stay writable.
      if (geteuid() == 0) conf << "User root\nGroup root\n";
      write_text((work_.path() / "tinyproxy.conf").string(), conf.str());
      write_text(log_path(), "");
      proxy_ = ChildProcess({"tinyproxy", "-d", "-c", (work_.path() / "tinyproxy.conf").string()},
                            (work_.path() / "stdout.log").string());
      if (wait_for([&] { return listens_on(proxy_.pid(), port_) || !proxy_.running(); }) &&
          proxy_.running())
        return;
      proxy_.stop();
    }
    throw std::runtime_error("tinyproxy did not start: " +
                             read_text((work_.path() / "stdout.log").string()));
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  // The host:port targets of the CONNECT requests logged so far.
  std::vector<std::string> connects() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(log_path()));
    std::string line;
    while (std::getline(in, line)) {
      auto at = line.find("): CONNECT ");
      if (at != std::string::npos) at += 3;
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + 8));
      std::string target;
      words >> target;
      out.push_back(target);
    }
    return out;
  }

 private:
  std::string log_path() const { return (work_.path() / "tinyproxy.log").string(); }

  TempDir work_;
  uint16_t port_ = 0;
  ChildProcess proxy_;
};

}  // namespace zav_testkit
