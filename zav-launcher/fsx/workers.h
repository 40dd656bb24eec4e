#pragma once

#include <cstddef>
#include <functional>

namespace zav_launcher {

// Worker threads for parallel hashing and sealing: the processors this process
// may run on, at most eight, one when that is unknown.
unsigned file_worker_count();

// Runs `work` on `workers` scoped threads and joins them all before returning.
void run_workers(unsigned workers, const std::function<void()>& work);

}  // namespace zav_launcher
