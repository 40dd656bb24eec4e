// Bench-only: starts a program (searched in PATH) with the environment given,
// its output sent to files, and times it to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zav_bench {

struct TimedRun {
  double seconds = 0;  // from the start to the child's end
  int status = 0;      // as waitpid gives it
  rusage usage{};      // the child's own
};

// `stdout_path` and `stderr_path` are opened for writing, created and emptied;
// an empty path leaves that stream the bench's own. A program that cannot be
// started ends the bench.
inline TimedRun run_timed(const std::vector<std::string>& argv,
                          std::vector<std::string> environment, const std::string& stdout_path,
                          const std::string& stderr_path = {}) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [fd, path] :
       {std::pair{STDOUT_FILENO, &stdout_path}, std::pair{STDERR_FILENO, &stderr_path}}) {
    if (!path->empty()) {
      posix_spawn_file_actions_addopen(&actions, fd, path->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
  }
  TimedRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  wait4(pid, &run.status, 0, &run.usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

}  // namespace zav_bench
