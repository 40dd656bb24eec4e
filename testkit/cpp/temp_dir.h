// Test-only: an RAII temporary folder, removed with everything in it, and
// with every process that still runs from it or in it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "testkit/cpp/event_deadline.h"

namespace zav_testkit {

// The processes (other than this one) whose program file or working folder
// lies in `folder`, also after the folder was removed.
inline std::vector<pid_t> processes_in(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (pid == ::getpid()) continue;
    for (const char* link : {"exe", "cwd"}) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(entry.path() / link, link_ec);
      if (!link_ec && (target + "/").starts_with(prefix)) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Ends what a test left running from `folder` (a game client whose launcher
// was killed runs on in a session of its own) and waits until it is gone.
inline void end_processes_in(const std::filesystem::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
  for (;;) {
    const std::vector<pid_t> left = processes_in(folder);
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "zav") {
    std::string pattern = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    end_processes_in(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zav_testkit
