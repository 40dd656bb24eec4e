#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace zav_launcher {

// Worker threads for parallel hashing and sealing: the processors this process
// may run on, at most eight, one when that is unknown.
unsigned file_worker_count();

// Runs `work` on `workers` scoped threads and joins them all before returning.
void run_workers(unsigned workers, const std::function<void()>& work);

// Runs `job(i)` for every i below `count` on `workers` threads, each taking
// the next index in turn. A thread whose job fails takes no further index; the
// others go on. Returns the error recorded last, if any.
template <class Error>
std::optional<Error> for_each_index(unsigned workers, std::size_t count,
                                    const std::function<std::optional<Error>(std::size_t)>& job) {
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::optional<Error> error;
  run_workers(workers, [&] {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      std::optional<Error> failed = job(index);
      if (!failed) continue;
      std::lock_guard lock(error_mutex);
      error = std::move(failed);
      return;
    }
  });
  return error;
}

}  // namespace zav_launcher
