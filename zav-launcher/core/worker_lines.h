#pragma once

#include <string_view>

namespace zav_launcher {

// Writes "zav-launcher: " + payload + "\n" to standard output as one write under
// the standard-output lock, then flushes. Every worker protocol line goes through
// here so lines of concurrent threads never interleave. A line nobody reads (the
// output closed under a running command, a reader gone) is dropped and the work
// goes on; false only
// when an output that is there refused it (a full device): the result line's
// caller turns that into a failure.
bool emit_line(std::string_view payload);

}  // namespace zav_launcher
