// Test-only: the core's command line run inside the test process, for runs
// the production worker refuses (--ca-cert, --registry-key, an installation
// the packaged distribution does not trust). Standard output is collected as
// a worker run's would be; environment changes hold for the run only. No
// fault point may be named: it would end the test process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"
#include "zav-launcher/cli/run_cli.h"

namespace zav_testkit {

// `held_root` is handed to the command as the worker hands it the root its
// check opened.
inline LauncherRun run_cli_in_process(
    std::vector<std::string> args,
    const std::map<std::string, std::optional<std::string>>& env = {},
    std::optional<zav_launcher::RootFs> held_root = std::nullopt) {
  if (!args.empty() && args.front() == "--worker") args.erase(args.begin());
  // Put back when the run ends, however it ends.
  std::deque<ScopedEnv> scoped;
  for (const auto& [name, value] : env) scoped.emplace_back(name.c_str(), value);
  TempDir dir("zav-cli");
  const std::string out_path = (dir.path() / "stdout").string();
  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  dup2(out, STDOUT_FILENO);
  close(out);
  LauncherRun run;
  run.exit_code = zav_launcher::run_cli(args, std::move(held_root));
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  run.out = slurp(out_path);
  return run;
}

}  // namespace zav_testkit
