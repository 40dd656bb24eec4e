#pragma once
// Test-only: a control socket for the test build of the launcher shell. One
// command a line ("<verb> <argument>"), one answer a line. Everything runs on
// the UI thread's main context; the product executable has none of this.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zav_testkit {

// Answers one command through `reply` (at once or later, on the UI thread).
using ControlHandler = std::function<void(std::string_view verb, std::string_view argument,
                                          std::function<void(std::string)> reply)>;

class ControlServer {
 public:
  static std::expected<std::unique_ptr<ControlServer>, std::string> listen(
      const std::filesystem::path& socket_path, ControlHandler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zav_testkit
