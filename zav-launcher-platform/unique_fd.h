#pragma once

#include <utility>

namespace zav_launcher_platform {

// An owned descriptor (a pipe end, a folder, a lock file), closed when the
// object goes. The one descriptor wrapper of the launcher.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (silently) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes and answers the close's error number (0 when it succeeded).
  int close_reporting();

 private:
  int fd_ = -1;
};

}  // namespace zav_launcher_platform
