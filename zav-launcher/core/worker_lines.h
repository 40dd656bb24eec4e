#pragma once

#include <string_view>

namespace zav_launcher {

// Writes "zav-launcher: " + payload + "\n" to standard output as one write under
// the standard-output lock, then flushes. Every worker protocol line goes through
// here so lines of concurrent threads never interleave. Failures are ignored.
void emit_line(std::string_view payload);

}  // namespace zav_launcher
