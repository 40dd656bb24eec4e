// Test-only: a stand-in worker that writes scripted bytes to standard output.
// Each argument is one step, run in order:
//   fill:N:C        N bytes of the character C
//   text:S          the text S ("\n" in S is a line feed)
//   hex:HH..        raw bytes
//   sleep:MS        sleep
//   close-stdout    close standard output and keep running
//   grandchild:MS   start a grandchild that inherits standard output and sleeps MS
//   env             a line "env LOCK=<value|-> TRAY=<value|->"
//   fds             a line "fds 0,1,2" listing this process's open descriptors
//   exit:N          exit with N
//   signal:N        end by signal N
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::string out;
  for (std::size_t i = 0; i < fds.size(); ++i) out += (i ? "," : "") + std::to_string(fds[i]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const std::size_t colon = step.find(':');
    const std::string op = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (op == "fill") {
      const std::size_t sep = arg.find(':');
      write_all(std::string(std::stoul(arg.substr(0, sep)), arg[sep + 1]));
    } else if (op == "text") {
      write_all(unescape(arg));
    } else if (op == "hex") {
      write_all(from_hex(arg));
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (op == "close-stdout") {
      ::close(1);
    } else if (op == "grandchild") {
      std::string step_arg = "sleep:" + arg;
      char* args[] = {argv[0], step_arg.data(), nullptr};
      pid_t pid = -1;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, args, environ) != 0) return 90;
    } else if (op == "env") {
      const char* lock = std::getenv("ZAV_LAUNCHER_LOCK");
      const char* tray = std::getenv("ZAV_LAUNCHER_TRAY");
      write_all(std::string("env LOCK=") + (lock ? lock : "-") + " TRAY=" + (tray ? tray : "-") +
                "\n");
    } else if (op == "fds") {
      write_all("fds " + open_fds() + "\n");
    } else if (op == "exit") {
      return std::stoi(arg);
    } else if (op == "signal") {
      ::signal(std::stoi(arg), SIG_DFL);
      ::raise(std::stoi(arg));
    }
  }
  return 0;
}
