#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zav_launcher {

inline constexpr std::uint64_t kMiB = 1048576;

// The counters of one transfer phase ("download", "copy" or "launcher"), shared
// through a shared_ptr by every download task and copy worker of the phase.
// Counting is lock-free; only printing takes the standard-output lock.
struct Progress {
  Progress(std::string phase, std::uint64_t total_bytes, std::uint64_t total_files,
           std::uint64_t step_bytes);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts n bytes; prints at most one progress line, when this call moves the
  // threshold by one step (later calls catch up one step each).
  void add_bytes(std::uint64_t n);
  // Counts n bytes an earlier attempt or run left on disk: done, like the
  // rest, but not part of the rate.
  void add_resumed_bytes(std::uint64_t n);

  const std::string phase;
  const std::uint64_t total_bytes;
  const std::uint64_t total_files;
  const std::uint64_t step_bytes;
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> resumed_bytes{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> next_threshold;
  const std::chrono::steady_clock::time_point started;
  // Lines are read and written one at a time, so two threads crossing
  // thresholds together can never print a smaller count after a larger one.
  mutable std::mutex emit_lock;
};

std::shared_ptr<Progress> make_progress(std::string phase, std::uint64_t total_bytes,
                                        std::uint64_t total_files, std::uint64_t step_bytes);

// The distance between progress lines for a --progress-mb value: max(mb, 1) MiB.
std::uint64_t progress_step_bytes(std::uint64_t progress_mb);

// The payload "phase={} bytes={}/{} files={}/{} rate_mib_s={:.1}" as of `now`.
std::string progress_payload(const Progress& progress, std::chrono::steady_clock::time_point now);

// Prints the progress line for the current counters through emit_line.
void emit_progress(const Progress& progress);

}  // namespace zav_launcher
