#pragma once
// Reads and writes on any open descriptor (a file, a pipe end, a socket, a
// standard stream): the one read loop and the one write-all loop, which the
// file, pipe and socket layers share.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "zav-launcher-platform/sys_result.h"

namespace zav_launcher_platform {

// One read; 0 at the end. Interrupted reads are repeated.
SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer);

// Reads until the end or until `max` bytes are in, whichever comes first: a
// caller that must tell "larger than N" asks for N + 1. Sized from the file's
// length where there is one, so a large file is neither copied as it grows nor
// zero-filled before the read.
SysResult<std::string> read_up_to(int fd, std::size_t max);

// One write; may accept fewer bytes than given. Interrupted writes are repeated.
SysResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes);

// Writes every byte; an interrupted write is repeated, a write that accepts
// none is FileErrc::kWriteZero.
SysResult<void> write_all(int fd, std::string_view bytes);
// The same on a connected socket; a peer that has gone is an error (EPIPE),
// never a signal.
SysResult<void> send_all(int fd, std::string_view bytes);

}  // namespace zav_launcher_platform
