/*
 * Runs a bounded queue of files between the submitting threads and a pool of workers. A worker
 * takes a file under the lock, then syncs, marks and closes it without the lock, so flushes run
 * side by side. The mutex guards the queue, the busy count, the closing flag and the first
 * failure.
 */
#include "zav-launcher/fsx/flusher.h"

#include "zav-launcher-platform/read_only.h"

namespace zav_launcher {

Flusher::Flusher(unsigned threads, std::size_t max_pending) : max_pending_(max_pending) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Flusher::~Flusher() {
  {
    // Set under the lock, so a worker that has just tested the flag and is about to wait cannot
    // miss the notification.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  work_.notify_all();
  // Destroying the jthreads joins them; a worker leaves only when the queue is empty, so waiting
  // files are still flushed.
  threads_.clear();
}

void Flusher::submit(zav_launcher_platform::File file, std::filesystem::path path) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < max_pending_; });
  queue_.push_back(Job{std::move(file), std::move(path)});
  lock.unlock();
  work_.notify_one();
}

std::optional<std::pair<std::filesystem::path, IoError>> Flusher::finish() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  return std::exchange(failure_, std::nullopt);
}

void Flusher::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so finish cannot see an empty queue and no busy
    // worker while this file is in hand.
    ++busy_;
    lock.unlock();
    // Submitters and finish share this condition; waking just one could pick finish and leave a
    // submitter asleep although there is room.
    room_.notify_all();
    std::optional<IoError> error;
    if (auto synced = job.file.sync(); !synced) {
      error = IoError::from(synced.error());
    } else if (auto marked = zav_launcher_platform::set_read_only(job.file); !marked) {
      error = IoError::from(marked.error());
    } else if (auto closed = job.file.close(); !closed) {
      error = IoError::from(closed.error());
    }
    lock.lock();
    --busy_;
    if (error && !failure_) failure_.emplace(std::move(job.path), std::move(*error));
    if (queue_.empty() && busy_ == 0) room_.notify_all();
  }
}

}  // namespace zav_launcher
