#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace zav_launcher {

// Worker threads for parallel hashing and sealing: the processors this process
// may run on, at most eight, one when that is unknown.
unsigned file_worker_count();

// Runs `work` on `workers` scoped threads and joins them all before returning.
void run_workers(unsigned workers, const std::function<void()>& work);

// What a pool of for_each_index does once a job fails.
enum class AfterFailure {
  // The failing thread takes no further index, the others go on; the error
  // recorded last is returned.
  kOthersGoOn,
  // No thread takes a further index and the stop token the jobs are given is
  // requested; the error recorded last is returned.
  kAllStop,
  // As kAllStop, and the first error is returned.
  kAllStopFirstWins,
};

// Runs `job(i)` (or `job(i, stop_token)`) for every i below `count` on at
// most `workers` threads, each taking the next index in turn. A job returns
// std::nullopt or its error; `after` says what a failure ends and which error
// is returned. Once `stop` is requested no thread takes a further index and
// the jobs' token is requested too: the jobs not run are simply not run.
template <class Error, class Job>
std::optional<Error> for_each_index(unsigned workers, std::size_t count, Job&& job,
                                    AfterFailure after = AfterFailure::kOthersGoOn,
                                    std::stop_token stop = {}) {
  std::atomic<std::size_t> next{0};
  std::stop_source stopping;
  std::stop_callback forward(stop, [&] { stopping.request_stop(); });
  std::mutex error_mutex;
  std::optional<Error> error;
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(workers, count));
  run_workers(threads, [&] {
    for (;;) {
      if (stopping.stop_requested()) return;
      const std::size_t index = next.fetch_add(1);
      if (index >= count) return;
      std::optional<Error> failed;
      if constexpr (std::is_invocable_v<Job&, std::size_t, std::stop_token>) {
        failed = job(index, stopping.get_token());
      } else {
        failed = job(index);
      }
      if (!failed) continue;
      {
        std::lock_guard lock(error_mutex);
        if (!error || after != AfterFailure::kAllStopFirstWins) error = std::move(failed);
      }
      if (after != AfterFailure::kOthersGoOn) stopping.request_stop();
      return;
    }
  });
  return error;
}

// for_each_index for jobs that cannot fail.
template <class Job>
requires std::is_void_v<std::invoke_result_t<Job&, std::size_t>>
void for_each_index(unsigned workers, std::size_t count, Job&& job) {
  struct None {};
  for_each_index<None>(workers, count, [&](std::size_t index) -> std::optional<None> {
    job(index);
    return std::nullopt;
  });
}

// Visits a tree one depth at a time on at most `workers` threads:
// `visit(item)` handles one item and returns the items below it, which make
// the next depth. Returns once a depth has nothing below it.
template <class Item, class Visit>
void for_each_depth(unsigned workers, std::vector<Item> depth, Visit&& visit) {
  while (!depth.empty()) {
    std::vector<std::vector<Item>> below(depth.size());
    for_each_index(workers, depth.size(), [&](std::size_t i) { below[i] = visit(depth[i]); });
    depth.clear();
    for (std::vector<Item>& items : below) {
      for (Item& item : items) depth.push_back(std::move(item));
    }
  }
}

}  // namespace zav_launcher
