#pragma once
// Pipes between this process and a child, and plain reads and writes on a
// descriptor that is not a file (a pipe end, a standard stream).

#include <cstddef>
#include <span>
#include <string_view>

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

// One read; 0 at the end. Interrupted reads are repeated.
SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Writes every byte; an interrupted write is repeated, a write that accepts
// none is FileErrc::kWriteZero.
SysResult<void> write_all(int fd, std::string_view bytes);
// The same on a connected socket; a peer that has gone is an error (EPIPE),
// never a signal.
SysResult<void> send_all(int fd, std::string_view bytes);

// The process's standard error stream.
int standard_error();

// A copy of the descriptor under a number of at least 3, close-on-exec.
SysResult<UniqueFd> duplicate(int fd);

}  // namespace zav_launcher_platform
