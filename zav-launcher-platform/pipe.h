#pragma once
// Pipes between this process and a child, a copy of a descriptor and the
// standard error stream. Reads and writes on any descriptor are in fd_io.h.

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close-on-exec: a child gets the writing end only through its
// spawn (ChildCommand::stdout_descriptor).
SysResult<Pipe> make_pipe();

// The process's standard error stream.
int standard_error();

// A copy of the descriptor under a number of at least 3, close-on-exec.
SysResult<UniqueFd> duplicate(int fd);

}  // namespace zav_launcher_platform
