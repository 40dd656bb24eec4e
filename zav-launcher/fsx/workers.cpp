/*
 * Picks a thread count of at most eight and runs one callable on several threads, which the vector
 * of std::jthread joins when it is destroyed.
 */
#include "zav-launcher/fsx/workers.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "zav-launcher-platform/processors.h"

namespace zav_launcher {

unsigned file_worker_count() {
  return std::min(zav_launcher_platform::available_processors().value_or(1), 8u);
}

void run_workers(unsigned workers, const std::function<void()>& work) {
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
}

}  // namespace zav_launcher
