#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

// The executor of one command's network work: a fixed set of worker threads
// that run submitted tasks in order of submission. Blocking transfers run as
// its tasks; the command's thread waits on their futures. Tasks still queued
// when the runtime goes are run before its threads are joined.
class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_threads() const { return workers_.size(); }

  // Runs `task` on a worker thread; its result (or exception) arrives through
  // the future.
  template <class F>
  auto spawn(F task) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    std::future<R> result = packaged->get_future();
    enqueue([packaged] { (*packaged)(); });
    return result;
  }

 private:
  void enqueue(std::function<void()> job);
  void work();
  void stop_and_join();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

// A runtime with one worker per processor (at least two, so two concurrent
// fetches never wait for each other). Fails, class other, when no thread can
// be started.
std::expected<std::unique_ptr<Runtime>, CoreError> build_runtime();

}  // namespace zav_launcher
