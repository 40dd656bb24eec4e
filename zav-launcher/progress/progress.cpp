/*
 * Counts the bytes of a transfer phase from many threads and prints a line as the total passes
 * each step. An addition first raises the shared total, then competes for the next threshold, and
 * the call that moves it prints. Printing takes a lock, reads the counters afresh, formats them
 * and hands the text to emit_line.
 */
#include "zav-launcher/progress/progress.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "zav-launcher/core/worker_lines.h"
#include "zav-portable/saturating.h"

namespace zav_launcher {

// The first threshold is one full step, so nothing is printed at zero bytes.
Progress::Progress(std::string phase_name, std::uint64_t total, std::uint64_t files,
                   std::uint64_t step)
    : phase(std::move(phase_name)),
      total_bytes(total),
      total_files(files),
      step_bytes(step),
      next_threshold(step),
      started(std::chrono::steady_clock::now()) {}

void Progress::add_bytes(std::uint64_t n) {
  // fetch_add returns the count before this call, so adding n gives a total that belongs to this
  // call even when threads interleave.
  const std::uint64_t new_total = bytes_done.fetch_add(n) + n;
  std::uint64_t threshold = next_threshold.load();
  while (new_total >= threshold) {
    // A threshold at the largest count is never reached again (no wrap-around).
    const std::uint64_t next = zav_portable::saturating_add(threshold, step_bytes);
    // A failed exchange loads the current threshold into `threshold`, so the loop tests again
    // against the value another thread set, and a spurious failure just retries.
    if (next_threshold.compare_exchange_weak(threshold, next)) {
      emit_progress(*this);
      return;
    }
  }
}

void Progress::add_resumed_bytes(std::uint64_t n) {
  resumed_bytes.fetch_add(n);
  add_bytes(n);
}

std::shared_ptr<Progress> make_progress(std::string phase, std::uint64_t total_bytes,
                                        std::uint64_t total_files, std::uint64_t step_bytes) {
  return std::make_shared<Progress>(std::move(phase), total_bytes, total_files, step_bytes);
}

std::uint64_t progress_step_bytes(std::uint64_t progress_mb) {
  // A step of 0 would keep the threshold at 0 and make each addition print a line.
  const std::uint64_t mb = std::max<std::uint64_t>(progress_mb, 1);
  return zav_portable::saturating_mul(mb, kMiB);
}

std::string progress_payload(const Progress& progress, std::chrono::steady_clock::time_point now) {
  const std::uint64_t bytes = progress.bytes_done.load();
  // The two counters are read at different moments and resumed bytes are added first, so `resumed`
  // could exceed `bytes`; without the cap the unsigned subtraction below would wrap to a huge
  // rate.
  const std::uint64_t resumed = std::min(progress.resumed_bytes.load(), bytes);
  const std::uint64_t files = progress.files_done.load();
  const double elapsed = std::chrono::duration<double>(now - progress.started).count();
  const double rate = static_cast<double>(bytes - resumed) / std::max(elapsed, 0.001) / 1048576.0;
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "bytes=%llu/%llu files=%llu/%llu rate_mib_s=%.1f",
                static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(progress.total_bytes),
                static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(progress.total_files), rate);
  // The phase name is appended outside the fixed buffer, so its length cannot truncate the
  // counters.
  std::string payload = "phase=";
  payload.append(progress.phase).append(" ").append(buffer);
  return payload;
}

void emit_progress(const Progress& progress) {
  // The counters are read after the lock is taken, so a line may show more bytes than the
  // threshold that caused it.
  const std::lock_guard lock(progress.emit_lock);
  emit_line(progress_payload(progress, std::chrono::steady_clock::now()));
}

}  // namespace zav_launcher
