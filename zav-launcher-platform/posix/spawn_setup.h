#pragma once
// What every process the launcher starts has in common: every signal at its
// default and none blocked, every descriptor from 3 up closed but the one kept,
// the environment with the caller's changes, and a start that is waited for
// within a bound. The child shares this process's memory until its exec
// (nothing is copied) and makes only system calls of its own (child_steps.h):
// everything it needs (the argument and environment arrays, the paths) is
// built before it starts.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zav_launcher_platform::spawn {

// What the child does before it runs its program, in this order.
struct StartPlan {
  bool new_session = false;
  // For each of the three standard streams: a descriptor of this process to
  // put there, or the null device, or (neither) the stream as it is.
  struct Stream {
    int from = -1;
    bool null_device = false;
  };
  Stream streams[3];
  // A descriptor the child keeps under the same number (close-on-exec cleared
  // in the child only).
  int kept_descriptor = -1;
  // The folder to start in, by descriptor (before the descriptors close: it is
  // one of them) or by path (after).
  int directory_descriptor = -1;
  std::string directory;
  // How long the child may take to reach its program.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(60);
};

// This process's environment without the names in `changes`, then those of
// them that have a value.
std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes);

// Starts `program` with `arguments` (after its name) and the environment; with
// `exec_name` given, that name is executed and `program` is only the name the
// child sees. Returns once the child runs its program: a failed step before it
// is that step's error, and a child that has not got there within the plan's
// limit is killed and named as such at once (start_stalled), to be reaped
// whenever the kill reaches it.
std::expected<pid_t, std::error_code> spawn_program(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::optional<std::string>>& changes, const StartPlan& plan,
    const std::string& exec_name = {});

}  // namespace zav_launcher_platform::spawn
