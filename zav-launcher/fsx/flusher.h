#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

// Flushes finished files on threads of its own, so that the thread that wrote
// a file goes on with the next one at once. A flushed file loses its write
// bits on the same descriptor: a read-only file in a release folder is one
// that is on the device, and the seal passes over it instead of flushing it
// again. At most `max_pending` files wait (each holds a descriptor); submit
// blocks beyond that.
class Flusher {
 public:
  explicit Flusher(unsigned threads = 4, std::size_t max_pending = 128);
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // `path` names the file in an error.
  void submit(zav_launcher_platform::File file, std::filesystem::path path);
  // Waits until every file submitted so far is flushed and marked; the first
  // failure with the path of its file. The flusher takes more files afterwards.
  std::optional<std::pair<std::filesystem::path, IoError>> finish();

 private:
  struct Job {
    zav_launcher_platform::File file;
    std::filesystem::path path;
  };
  void run();

  const std::size_t max_pending_;
  std::mutex mutex_;
  // Apart, so that a file handed in wakes one flusher and a flush done wakes
  // only who waits for room or for the end, not every thread each time.
  std::condition_variable work_;  // a file waits, or closing
  std::condition_variable room_;  // a file was taken, or all are done
  std::deque<Job> queue_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::optional<std::pair<std::filesystem::path, IoError>> failure_;
  std::vector<std::jthread> threads_;
};

}  // namespace zav_launcher
