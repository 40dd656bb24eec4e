#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zav_launcher_platform {

// How to start a program that runs on its own: standard streams on the null
// device, a session of its own, default signal dispositions, and no descriptor
// of the starting process beyond the three streams.
struct ChildCommand {
  std::filesystem::path executable;
  // When set, the program started is the file open under this descriptor (the
  // one the caller checked), whatever `executable` names by then; `executable`
  // is still the program name the child sees. A script ("#!") starts by its
  // name: its interpreter opens it and finds its files by that name.
  int executable_descriptor = -1;
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_directory;
  // When set, the child starts in the folder open under this descriptor (the
  // one the caller reached without following links), whatever
  // `working_directory` names by then.
  int working_directory_descriptor = -1;
  // Variables to set (a value) or remove (none); every other variable of the
  // starting process is inherited.
  std::map<std::string, std::optional<std::string>> environment;
  // A descriptor that becomes the child's standard output in place of the
  // null device (the read end stays with the caller).
  int stdout_descriptor = -1;
  // A descriptor the child keeps under the same number: the instance lock
  // handed to a successor through this one spawn, never by clearing its
  // close-on-exec flag in this process.
  int inherited_descriptor = -1;
  // A session of its own, so no terminal signal of the launcher's group
  // reaches it; a worker stays in the launcher's session.
  bool own_session = true;
  // The three standard streams of the starting process instead of the null
  // device (a restarted launcher writes where its predecessor did).
  bool inherit_streams = false;
  // The child learns which process started it (ZAV_LAUNCHER_PARENT), so that
  // end_with_parent() there ties its life to the thread that started it.
  bool end_with_parent = false;
  // How long the new process may take to reach its program; past it the
  // start is killed and fails with start_stalled.
  std::chrono::steady_clock::duration start_limit = std::chrono::seconds(60);
};

// The error of a start whose process had not reached its program within
// `limit` (it was killed); its text names that wait and the limit.
std::error_code start_stalled(std::chrono::steady_clock::duration limit);
const std::error_category& process_start_category();

// The exit code of a process that ended: its own code, or for a death by
// signal the code the game's platform reports for that fault (SIGSEGV and
// SIGBUS 0xC0000005, SIGILL 0xC000001D, SIGFPE 0xC0000094, SIGABRT 0xC0000409,
// any other 0xC000013A).
std::uint32_t exit_code_from_wait_status(int wait_status);

// A started child. Dropping the object lets go of the process without ending
// it; its exit is then never collected by this process.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  static std::expected<ChildProcess, std::error_code> spawn(const ChildCommand& command);

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

  // Without waiting: the exit code once the process has ended, none while it
  // runs. After an end has been seen the same code is answered again.
  std::expected<std::optional<std::uint32_t>, std::error_code> try_wait();
  // Ends the process at once (a process that already ended is not an error).
  std::expected<void, std::error_code> kill();
  // Waits for the end and answers the exit code.
  std::expected<std::uint32_t, std::error_code> wait();
  // Lets go of the process: it keeps running and is not waited for.
  void detach();
  // Once an end has been seen: the signal that ended the process, 0 when it
  // exited by itself.
  int end_signal() const { return end_signal_; }

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  void ended(int wait_status);
  int pid_ = -1;
  std::optional<std::uint32_t> exit_code_;
  int end_signal_ = 0;
};

// A signal's name ("SIGKILL"), or "signal N" for one without a name.
std::string signal_name(int signal);

// How a wait with a deadline ended.
struct DeadlineWait {
  enum class End { kExited, kReady, kTimedOut };
  End end = End::kExited;
  std::uint32_t exit_code = 0;  // for kExited
  // For kExited: the name of the signal that ended the child when its exit
  // code is the one that names no fault (SIGKILL, SIGTERM), else empty.
  std::string signal = {};
};

// Looks at the child every `poll` until it exits, `ready` (when given) answers
// true, or `limit` has passed: then the child is killed and reaped. `ready` is
// asked before each look, so a child that became ready and then exited counts
// as ready.
std::expected<DeadlineWait, std::error_code> wait_with_deadline(
    ChildProcess& child, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration poll, const std::function<bool()>& ready = {});

}  // namespace zav_launcher_platform
