// A stand-in for the game client, shipped inside test releases. It does what
// the file "fake-client.script" beside its executable says, one command a
// line:
//   record <path>            write what it was started with to <path> (JSON)
//   trace <event> <value> <frames>
//                            append "<ms> <event> <value> frames=<frames>" to
//                            the file named by ZAV_S3_X64_TRACE
//   trace-raw <text>         append <text> as is (no line feed added; "\n" in
//                            the text stands for one)
//   sleep <ms>
//   run                      stay up until killed
//   hold <name>              stay while userdata/<name> exists in its root
//                            (a test or the demo removes it to let it go on)
//   exit <code>
//   signal <number>          die by that signal
//   error-file <name>        create userdata/Errors/<name> in its root
//   touch-release <name>     create <name> in its own release folder
// The root is two levels above the release folder it runs in
// (<root>/versions/<release>).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string env_json(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "null" : json_string(value);
}

std::string read_link(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n < 0) return "";
  return std::string(buffer, static_cast<std::size_t>(n));
}

void write_record(const std::string& path, int argc, char** argv) {
  std::ostringstream out;
  out << "{\"pid\":" << getpid() << ",\"ppid\":" << getppid() << ",\"sid\":" << getsid(0)
      << ",\"args\":[";
  for (int i = 1; i < argc; ++i) out << (i > 1 ? "," : "") << json_string(argv[i]);
  char cwd[4096];
  out << "],\"cwd\":" << json_string(getcwd(cwd, sizeof cwd) ? cwd : "");
  out << ",\"env\":{\"ZAV_LOGIN\":" << env_json("ZAV_LOGIN")
      << ",\"ZAV_S3_X64_TRACE\":" << env_json("ZAV_S3_X64_TRACE")
      << ",\"ZAV_FAULT\":" << env_json("ZAV_FAULT")
      << ",\"ZAV_TEST_INHERITED\":" << env_json("ZAV_TEST_INHERITED") << "}";
  // Open descriptors other than the one listing them, with what they point to.
  out << ",\"fds\":{";
  DIR* dir = opendir("/proc/self/fd");
  const int listing = dir != nullptr ? dirfd(dir) : -1;
  bool first = true;
  while (dir != nullptr) {
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == listing) continue;
    out << (first ? "" : ",") << json_string(entry->d_name) << ":"
        << json_string(read_link(std::string("/proc/self/fd/") + entry->d_name));
    first = false;
  }
  if (dir != nullptr) closedir(dir);
  out << "}";
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  // The size of the program that runs, which tells a planted one from the
  // release's own.
  struct stat self {};
  out << ",\"exe_size\":" << (stat("/proc/self/exe", &self) == 0 ? self.st_size : -1);
  out << ",\"sigpipe_default\":" << (action.sa_handler == SIG_DFL ? "true" : "false")
      << ",\"sigterm_blocked\":" << (sigismember(&mask, SIGTERM) ? "true" : "false");
  // The kernel's view of ignored signals, glibc's internal ones included
  // (sigaction refuses to tell about those).
  std::string ignored;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) ignored = line.substr(line.find_first_not_of(" \t", 7));
  }
  out << ",\"sig_ignored\":" << json_string(ignored) << "}\n";
  std::string temp = path + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
  }
  std::rename(temp.c_str(), path.c_str());
}

void append(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

std::string unescape_newlines(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = read_link("/proc/self/exe");
  const std::string release_folder = self.substr(0, self.rfind('/'));
  const std::string root = release_folder + "/../..";
  const char* trace_env = std::getenv("ZAV_S3_X64_TRACE");
  const std::string trace = trace_env != nullptr ? trace_env : "";
  const auto started = std::chrono::steady_clock::now();

  // Read whole and closed at once, so the descriptors it records are the
  // ones it was started with.
  std::stringstream script;
  script << std::ifstream(release_folder + "/fake-client.script").rdbuf();
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "record") {
      std::string path;
      words >> path;
      write_record(path, argc, argv);
    } else if (command == "trace") {
      std::string event, value, frames;
      words >> event >> value >> frames;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      append(trace, std::to_string(ms) + " " + event + " " + value + " frames=" + frames + "\n");
    } else if (command == "trace-raw") {
      std::string rest;
      std::getline(words >> std::ws, rest);
      append(trace, unescape_newlines(rest));
    } else if (command == "sleep") {
      long ms = 0;
      words >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (command == "run") {
      for (;;) pause();
    } else if (command == "hold") {
      std::string name;
      words >> name;
      const std::string held = root + "/userdata/" + name;
      struct stat file {};
      while (stat(held.c_str(), &file) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else if (command == "exit") {
      long code = 0;
      words >> code;
      return static_cast<int>(code);
    } else if (command == "signal") {
      int number = 0;
      words >> number;
      // No core file: it would land in the release folder.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(number, SIG_DFL);
      raise(number);
    } else if (command == "error-file") {
      std::string name;
      words >> name;
      mkdir((root + "/userdata/Errors").c_str(), 0755);
      append(root + "/userdata/Errors/" + name, "crash\n");
    } else if (command == "touch-release") {
      std::string name;
      words >> name;
      append(release_folder + "/" + name, "changed\n");
    }
  }
  return 0;
}
