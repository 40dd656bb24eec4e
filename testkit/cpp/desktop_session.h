// Test-only: a desktop of the test's own, an Xvfb display on a free number
// and a private session bus, set into DISPLAY and DBUS_SESSION_BUS_ADDRESS
// for the test process and its children. Both servers die with the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/scoped_env.h"

namespace zav_testkit {

class DesktopServer {
 public:
  DesktopServer() = default;
  // Starts argv with fd 3 as the write end of a pipe and gives the first line
  // the server writes there (the display number, the bus address).
  std::string start(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string program = program_path(argv[0]);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 3);
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 1);
      dup2(null, 2);
      setsid();
      execve(program.c_str(), args.data(), environ);
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
    return line;
  }
  ~DesktopServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  DesktopServer(const DesktopServer&) = delete;
  DesktopServer& operator=(const DesktopServer&) = delete;

 private:
  pid_t pid_ = -1;
};

class DesktopSession {
 public:
  explicit DesktopSession(bool with_bus = true) {
    const std::string display = x_.start(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x860x24", "-nolisten", "tcp", "-noreset"});
    set("DISPLAY", ":" + display);
    if (with_bus) {
      set("DBUS_SESSION_BUS_ADDRESS",
          bus_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}));
    } else {
      set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zav-no-bus");
    }
    // Software rendering: Xvfb has no GPU.
    set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    set("LIBGL_ALWAYS_SOFTWARE", "1");
    set("GDK_BACKEND", "x11");
    display_ = ":" + display;
  }
  const std::string& display() const { return display_; }

 private:
  // Set for the session's life; the earlier values come back after it.
  void set(const char* name, const std::string& value) {
    environment_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  DesktopServer x_;
  DesktopServer bus_;
  std::string display_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
};

}  // namespace zav_testkit
