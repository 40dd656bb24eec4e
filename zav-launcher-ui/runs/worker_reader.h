#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zav-launcher-platform/unique_fd.h"
#include "zav-launcher-ui/desktop/ports.h"
#include "zav-launcher-ui/state/launcher_state.h"

namespace zav_launcher_ui {

inline constexpr std::size_t kWorkerReadBlock = 8192;

// Reads a worker's standard output in 8 KiB blocks. Does not own the pipe.
class WorkerPipeReader {
 public:
  explicit WorkerPipeReader(int fd) : fd_(fd) {}

  // One read into the block; 0 at the end of the output. Interrupted reads
  // are repeated.
  std::expected<std::size_t, std::string> fill();
  std::string_view available() const { return {block_.data() + pos_, len_ - pos_}; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  int fd_;
  std::array<char, kWorkerReadBlock> block_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct WorkerOutputLine {
  std::string text;  // lossy UTF-8, its line feed kept when it was read
  bool cut = false;  // the line was longer than kWorkerLineMax
};

// The next line, none at the end of the output, or the read error's text.
std::expected<std::optional<WorkerOutputLine>, std::string> read_worker_line(
    WorkerPipeReader& reader);

// Posts WorkerLine and WorkerOutputError for one run until the output ends;
// the pipe is closed when it returns.
void worker_output_thread(const std::shared_ptr<EventProxy>& proxy,
                          zav_launcher_platform::UniqueFd pipe, std::uint64_t run);

// Runs the output thread, looks for the child's exit when its output ends and
// every `poll` (without holding the lock across the wait), joins the output
// thread and then posts WorkerDone.
void worker_supervisor_thread(const std::shared_ptr<EventProxy>& proxy,
                              const std::shared_ptr<SharedChild>& child,
                              zav_launcher_platform::UniqueFd pipe, std::uint64_t run,
                              std::chrono::milliseconds poll);

}  // namespace zav_launcher_ui
