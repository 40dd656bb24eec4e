// Test-only: runs one test of the current test binary in a child process, with
// changes to its environment, and collects its wait status and output. Used for
// behaviour that ends or must outlive the process (fault points, held locks).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/event_deadline.h"
#include "testkit/cpp/temp_dir.h"

extern char** environ;

namespace zav_testkit {

// The environment variable that tells a child test which role it plays.
inline constexpr const char* kChildRoleVariable = "ZAV_TEST_CHILD_ROLE";

// The role of this process when it was started by SelfExec, else empty.
inline std::string child_role() {
  const char* role = std::getenv(kChildRoleVariable);
  return role ? role : "";
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One child run of this test binary, limited to one test by a gtest filter.
// Standard output and error go to files the parent can read while it runs.
class SelfExec {
 public:
  // `env` sets (value) or removes (nullopt) variables of the parent's environment.
  SelfExec(const std::string& test_name, const std::string& role,
           const std::map<std::string, std::optional<std::string>>& env = {})
      : dir_("zav-child") {
    std::map<std::string, std::optional<std::string>> changes = env;
    changes[kChildRoleVariable] = role;
    // A child killed at a fault point never removes its own temporary folders:
    // they are made here and go with this one.
    std::filesystem::create_directory(dir_.path() / "tmp");
    changes.try_emplace("TMPDIR", (dir_.path() / "tmp").string());
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string key = entry.substr(0, entry.find('='));
      if (!changes.contains(key)) entries.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
      if (value) entries.push_back(key + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> argv = {self, "--gtest_filter=" + test_name};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, self.c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the test binary");
  }
  ~SelfExec() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  SelfExec(const SelfExec&) = delete;
  SelfExec& operator=(const SelfExec&) = delete;

  pid_t pid() const { return pid_; }
  std::filesystem::path out_path() const { return dir_.path() / "stdout"; }
  std::filesystem::path err_path() const { return dir_.path() / "stderr"; }
  std::string out() const { return slurp(out_path()); }
  std::string err() const { return slurp(err_path()); }

  // Waits until the child's standard output contains `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = kEventDeadline) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits for the end of the child; returns its raw wait status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  void kill_now() {
    kill(pid_, SIGKILL);
    wait();
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace zav_testkit
