#pragma once

namespace zav_launcher_platform {

// Puts back at their defaults the signal dispositions this process relies on,
// whatever the process that started it handed on through the exec: with
// SIGCHLD ignored the system reaps every child at its end, and no wait for one
// could see how it ended. Call first thing, before any thread starts.
void reset_relied_on_signals();

// Makes a write to a closed connection an error value instead of a signal
// that ends the process. Idempotent; safe from any thread.
void ignore_broken_pipe();

// Names the process that started a child with ChildCommand::end_with_parent.
inline constexpr const char* kParentVariable = "ZAV_LAUNCHER_PARENT";

// In a child started with end_with_parent: this process is killed when the
// thread that started it ends (the parent's death signal), and at once when
// the starter has gone before this call. Without the variable (a worker run
// from a console) nothing changes. The variable is removed either way, so
// nothing this process starts reads it. Call before any thread starts.
void end_with_parent();

}  // namespace zav_launcher_platform
