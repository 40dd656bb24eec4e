// Test-only: drives the test build of the launcher window through its control
// socket: one command a line, one answer a line.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "testkit/cpp/event_deadline.h"

namespace zav_testkit {

class LauncherWindowDriver {
 public:
  // Connects once the launcher listens, or throws after the time limit.
  explicit LauncherWindowDriver(const std::filesystem::path& socket_path,
                                std::chrono::milliseconds limit = kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
      close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the launcher's control socket did not open");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LauncherWindowDriver() {
    if (fd_ >= 0) close(fd_);
  }
  LauncherWindowDriver(const LauncherWindowDriver&) = delete;
  LauncherWindowDriver& operator=(const LauncherWindowDriver&) = delete;

  // Sends one command and gives its answer; empty when the launcher went away.
  std::string command(const std::string& line) {
    const std::string request = line + "\n";
    if (write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return {};
    }
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return answer;
      }
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  nlohmann::json json(const std::string& line) {
    const std::string answer = command(line);
    return nlohmann::json::parse(answer, nullptr, false);
  }

  // The page events so far.
  nlohmann::json events() { return json("events"); }

  // Polls until an event matches or the time runs out; gives the match or null.
  nlohmann::json wait_event(const std::function<bool(const nlohmann::json&)>& match,
                            std::chrono::milliseconds limit = kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const nlohmann::json all = events();
      if (all.is_array()) {
        for (const auto& event : all) {
          if (match(event)) return event;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace zav_testkit
