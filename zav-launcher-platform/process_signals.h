#pragma once

namespace zav_launcher_platform {

// Makes a write to a closed connection an error value instead of a signal
// that ends the process. Idempotent; safe from any thread.
void ignore_broken_pipe();

}  // namespace zav_launcher_platform
