#pragma once
// The steps a new process takes between its start and its program. It runs in
// the starting process's memory, on that thread's errno and on the
// sanitizers' state of that process: so it reads only the plain data below,
// prepared before the start, and makes only system calls of its own, none
// through the C library (which would write errno, and which a sanitizer
// intercepts). Nothing here may report, allocate or run a handler. Its object
// is checked for any call out of it (testkit/child_steps/).

namespace zav_launcher_platform::spawn {

struct ChildSteps {
  // What execve runs, with these arrays (each ends with a null pointer).
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Where a failed step's error number goes (close-on-exec: a successful
  // exec closes it without a word).
  int status_fd = -1;
  bool new_session = false;
  // For each of the three standard streams: a descriptor to put there, or
  // the null device, or (neither) the stream as it is.
  int stream_from[3] = {-1, -1, -1};
  bool stream_null[3] = {false, false, false};
  // A descriptor kept under its own number across the exec.
  int kept_descriptor = -1;
  // The folder to start in, by descriptor (before the descriptors close: it
  // is one of them) or by path (after); none when both are unset.
  int directory_descriptor = -1;
  const char* directory = nullptr;
};

// The new process's entry (clone's function): `steps` is a ChildSteps. Every
// signal is blocked on entry; it never returns.
int run_child_steps(void* steps);

}  // namespace zav_launcher_platform::spawn
