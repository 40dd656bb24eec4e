#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace zav_launcher_platform {

// Keeps the process's standard output from being inherited by anything it
// starts (close-on-exec on descriptor 1), so a game client started by a worker
// never holds the windowed launcher's pipe open. Fails when there is no
// standard output.
std::expected<void, std::error_code> protect_stdout();

enum class StandardStream { kOutput, kError };

// What became of a line: written; dropped as nobody reads the stream (it is
// closed, or its reader went away); or refused by an output that is there (a
// full device, an I/O error).
enum class LineWrite { kWritten, kNoReader, kRefused };

// Writes `line` whole to the process's standard output or error and flushes
// it under the stream's lock, so the lines of two threads never interleave.
LineWrite write_whole_line(StandardStream stream, std::string_view line);

}  // namespace zav_launcher_platform
