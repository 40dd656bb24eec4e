// Test-only: runs the built zav-launcher executable (found in ZAV_BIN_DIR) to
// its end and collects its exit, standard output and standard error.
//
//   auto run = zav_testkit::run_launcher({"--worker", "status", "--root", dir});
//   run.exit_code; run.out; run.lines(); run.result_json();
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"

extern char** environ;

namespace zav_testkit {

inline std::filesystem::path launcher_path() {
  return std::filesystem::path(ZAV_BIN_DIR) / "zav-launcher";
}

// The built executable as another user may run it: a copy in a folder
// anyone may enter, made once per test process, since the build folder may lie
// in a checkout only its owner enters.
inline const std::filesystem::path& launcher_for_other_users() {
  static const TempDir folder("zav-launcher-copy");
  static const std::filesystem::path copy = [] {
    const std::filesystem::path to = folder.path() / "zav-launcher";
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    std::error_code ec;
    std::filesystem::create_hard_link(launcher_path(), to, ec);
    if (ec) std::filesystem::copy_file(launcher_path(), to);
    return to;
  }();
  return copy;
}

struct LauncherRun {
  int status = 0;      // raw wait status
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;

  // Standard output cut at "\n"; a last line without one is kept as it is.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      if (end == std::string::npos) {
        result.push_back(out.substr(start));
        break;
      }
      result.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return result;
  }

  // The JSON object of the last line when it is a result line, else null.
  nlohmann::json result_json() const {
    const auto all = lines();
    const std::string prefix = "zav-launcher: result ";
    if (all.empty() || all.back().rfind(prefix, 0) != 0) return nullptr;
    return nlohmann::json::parse(all.back().substr(prefix.size()), nullptr, false);
  }
};

enum class StdoutMode {
  kFile,        // collected into LauncherRun::out
  kClosed,      // descriptor 1 closed
  kBrokenPipe,  // a pipe whose reading end is already closed
  kFullDevice,  // /dev/full: every write fails with "No space left on device"
};

struct LaunchOptions {
  std::map<std::string, std::optional<std::string>> env = {};  // set (value) or remove (nullopt)
  std::optional<std::filesystem::path> cwd = {};
  StdoutMode stdout_mode = StdoutMode::kFile;
  std::optional<std::filesystem::path> executable = {};  // another copy of the launcher
  // Run as this user and group without privileges (setpriv), where a test
  // needs the system's own permission checks, which root bypasses.
  std::optional<unsigned> as_user = {};
  // Signals the program starts with ignored ("CHLD"), as a parent that
  // ignores them hands that on through the exec.
  std::vector<std::string> ignored_signals = {};
};

inline LauncherRun run_launcher(const std::vector<std::string>& args,
                                const LaunchOptions& options = {}) {
  TempDir dir("zav-run");
  const std::string out_path = (dir.path() / "stdout").string();
  const std::string err_path = (dir.path() / "stderr").string();

  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!options.env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    if (value) entries.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text = {
      options.executable.value_or(options.as_user ? launcher_for_other_users() : launcher_path())
          .string()};
  if (options.as_user) {
    const std::string id = std::to_string(*options.as_user);
    argv_text.insert(argv_text.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                         "--clear-groups", "--"});
  }
  if (!options.ignored_signals.empty()) {
    std::string names;
    for (const std::string& name : options.ignored_signals)
      names += (names.empty() ? "" : ",") + name;
    argv_text.insert(argv_text.begin(), {"/usr/bin/env", "--ignore-signal=" + names, "--"});
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  switch (options.stdout_mode) {
    case StdoutMode::kFile:
      posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      break;
    case StdoutMode::kClosed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
    case StdoutMode::kBrokenPipe:
      if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
      close(pipe_fds[0]);  // nobody will ever read
      break;
    case StdoutMode::kFullDevice:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);

  LauncherRun run;
  waitpid(pid, &run.status, 0);
  run.exit_code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

}  // namespace zav_testkit
