// Test-only: a child process started in a process group of its own and
// stopped (SIGTERM, then SIGKILL, to the whole group) and reaped when the
// object goes. The group matters for wrappers such as `flock ... sleep 60`:
// ending only the wrapper would leave its child holding the lock and the
// test's output open until it ends on its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/cpp/event_deadline.h"

extern char** environ;

namespace zav_testkit {

// `name` as a path: as it stands when it holds a '/', else the first
// executable file of that name in PATH (or the name itself when none is).
// Found before a fork, so that the child only execs.
inline std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* search = std::getenv("PATH");
  std::string dirs = search != nullptr ? search : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return name;
}

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (searched in PATH). Standard output and error go to the
  // given file when one is named, else stay the test's own.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_file = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string program = program_path(argv[0]);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
      // Async-signal-safe calls only until the exec: another thread of the
      // test may have held any lock at the fork.
      // The child goes with the test process, even when that one is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      setpgid(0, 0);
      if (!output_file.empty()) {
        int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
          if (fd > 2) close(fd);
        }
      }
      execve(program.c_str(), args.data(), environ);
      _exit(127);
    }
    setpgid(pid, pid);  // whichever of the two runs first
    pid_ = pid;
  }
  ~ChildProcess() { stop(); }
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = other.pid_;
      other.pid_ = -1;
    }
    return *this;
  }

  pid_t pid() const { return pid_; }

  // True while the child has not exited.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for the child to end on its own; returns its exit code or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t pid = pid_;
    pid_ = -1;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    kill(-group, SIGTERM);
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      kill(-group, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // What the child left behind in its group goes with it.
    kill(-group, SIGKILL);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until pred() holds or the timeout passes; returns pred()'s last value.
inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds timeout = kEventDeadline) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A loopback port that was free a moment ago (for peers that cannot report
// the port they bound themselves).
inline uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// The IPv4 sockets in the listening state, as a process's descriptor links
// name them ("socket:[inode]"), each with its local address as
// /proc/net/tcp writes it.
inline std::vector<std::pair<std::string, std::string>> listening_sockets() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::vector<std::pair<std::string, std::string>> sockets;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A") sockets.emplace_back("socket:[" + inode + "]", address);
  }
  return sockets;
}

// The sockets among `pid`'s open descriptors, by their link text.
inline std::vector<std::string> socket_descriptors(pid_t pid) {
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:")) sockets.push_back(target);
  }
  return sockets;
}

// True when `pid` holds a socket listening on 127.0.0.1:`port`. A peer told to
// bind a port picked a moment before may have lost it to another process (a
// second copy of the suite): that one answers too, so answering is not enough.
inline bool listens_on(pid_t pid, uint16_t port) {
  char local[32];
  // The table shows the address as its bytes in memory read as one number.
  std::snprintf(local, sizeof local, "%08X:%04X", static_cast<unsigned>(htonl(INADDR_LOOPBACK)),
                static_cast<unsigned>(port));
  std::vector<std::string> sockets;
  for (const auto& [socket, address] : listening_sockets())
    if (address == local) sockets.push_back(socket);
  if (sockets.empty()) return false;
  for (const auto& held : socket_descriptors(pid))
    if (std::ranges::find(sockets, held) != sockets.end()) return true;
  return false;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every entry under a folder by its path there: a file's bytes, "<dir>" or
// "<link>". None for a folder that is not there.
inline std::map<std::string, std::string> tree_bytes(const std::filesystem::path& folder) {
  std::map<std::string, std::string> tree;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder))) return tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      tree[name] = "<link>";
    } else if (entry.is_directory()) {
      tree[name] = "<dir>";
    } else {
      tree[name] = read_text(entry.path().string());
    }
  }
  return tree;
}

// Runs a command to its end; returns its exit status (or -1).
inline int run_command(const std::vector<std::string>& argv, const std::string& output_file = {}) {
  ChildProcess child(argv, output_file);
  return child.wait();
}

}  // namespace zav_testkit
