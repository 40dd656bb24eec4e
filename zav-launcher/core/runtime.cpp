/*
 * Worker threads share one queue guarded by mutex_: enqueue adds a job and wakes a sleeper, and
 * work takes jobs from the front until the runtime is stopping and the queue is empty.
 */
#include "zav-launcher/core/runtime.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "zav-portable/system_error_text.h"

namespace zav_launcher {

Runtime::Runtime(std::size_t threads) {
  try {
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (...) {
    stop_and_join();  // the threads already started would wait forever
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so a worker that has just found nothing to do cannot miss the wake-up
    // and block the join.
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

void Runtime::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void Runtime::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set; jobs still queued are run first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so other workers can take jobs meanwhile.
    job();
  }
}

std::expected<std::unique_ptr<Runtime>, CoreError> build_runtime() {
  const std::size_t threads = std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  try {
    return std::make_unique<Runtime>(threads);
  } catch (const std::system_error& error) {
    return std::unexpected(
        core_error(ErrorClass::kOther,
                   "asynchronous runtime: " + zav_portable::system_error_text(error.code())));
  }
}

}  // namespace zav_launcher
