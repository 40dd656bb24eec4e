#pragma once
// A bound on this process's life: the process ends (as by a signal, with no
// clean-up) once `delay` has passed, unless the bound is lifted first. One
// bound per process; arming again replaces it.

#include <chrono>

namespace zav_launcher_platform {

void end_process_after(std::chrono::milliseconds delay);
void lift_process_end();

}  // namespace zav_launcher_platform
