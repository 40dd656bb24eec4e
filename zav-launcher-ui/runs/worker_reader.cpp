#include "zav-launcher-ui/runs/worker_reader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-ui/worker/worker_line.h"
#include "zav-portable/system_error_text.h"
#include "zav-release/utf8.h"

namespace zav_launcher_ui {

std::expected<std::size_t, std::string> WorkerPipeReader::fill() {
  auto n = zav_launcher_platform::read_some(fd_, std::as_writable_bytes(std::span(block_)));
  if (!n) return std::unexpected(zav_portable::system_error_text(n.error()));
  pos_ = 0;
  len_ = *n;
  return len_;
}

std::expected<std::optional<WorkerOutputLine>, std::string> read_worker_line(
    WorkerPipeReader& reader) {
  std::string buffer;
  bool cut = false;
  for (;;) {
    if (reader.available().empty()) {
      auto got = reader.fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        if (buffer.empty() && !cut) return std::optional<WorkerOutputLine>();
        return WorkerOutputLine{zav_release::decode_utf8_lossy(buffer), cut};
      }
    }
    const std::string_view block = reader.available();
    const std::size_t lf = block.find('\n');
    const std::string_view piece = lf == std::string_view::npos ? block : block.substr(0, lf + 1);
    if (buffer.size() + piece.size() > kWorkerLineMax) {
      if (!cut) buffer.append(piece.substr(0, kWorkerLineMax - buffer.size()));
      cut = true;
    } else if (!cut) {
      buffer.append(piece);
    }
    reader.consume(piece.size());
    if (lf != std::string_view::npos)
      return WorkerOutputLine{zav_release::decode_utf8_lossy(buffer), cut};
  }
}

void worker_output_thread(const std::shared_ptr<EventProxy>& proxy,
                          zav_launcher_platform::UniqueFd pipe, std::uint64_t run) {
  WorkerPipeReader reader(pipe.get());
  for (;;) {
    auto line = read_worker_line(reader);
    if (!line) {
      (void)proxy->post(user_events::WorkerOutputError{run, "read worker output: " + line.error()});
      break;
    }
    if (!*line) break;
    // A failed post means the loop has gone; reading on still drains the pipe,
    // so the worker is never stopped by a full pipe.
    if ((*line)->cut) {
      (void)proxy->post(user_events::WorkerOutputError{run, kLineTooLong});
    } else {
      (void)proxy->post(user_events::WorkerLine{run, std::move((*line)->text)});
    }
  }
}

void worker_supervisor_thread(const std::shared_ptr<EventProxy>& proxy,
                              const std::shared_ptr<SharedChild>& child,
                              zav_launcher_platform::UniqueFd pipe, std::uint64_t run,
                              std::chrono::milliseconds poll) {
  // The end of the output is, as a rule, the worker's exit: it wakes the
  // supervisor, which then looks for the exit at once instead of a poll later.
  struct OutputEnd {
    std::mutex lock;
    std::condition_variable ended_signal;
    bool ended = false;
  };
  auto output_end = std::make_shared<OutputEnd>();
  std::thread output([proxy, run, fd = std::move(pipe), output_end]() mutable {
    worker_output_thread(proxy, std::move(fd), run);
    {
      std::lock_guard lock(output_end->lock);
      output_end->ended = true;
    }
    output_end->ended_signal.notify_all();
  });
  user_events::WorkerOutcome outcome;
  // After the output's end the exit is a moment away: short waits, growing
  // to the poll for a worker that closed its output and runs on.
  std::chrono::milliseconds after_end{1};
  for (;;) {
    std::optional<user_events::WorkerOutcome> ended;
    {
      std::lock_guard lock(child->lock);
      auto status = child->process->try_wait();
      if (!status) {
        ended = "worker process: " + status.error();
      } else if (*status) {
        ended = **status;
      }
    }
    if (ended) {
      outcome = std::move(*ended);
      break;
    }
    std::unique_lock lock(output_end->lock);
    if (output_end->ended) {
      lock.unlock();
      std::this_thread::sleep_for(after_end);
      after_end = std::min(after_end * 2, poll);
    } else {
      output_end->ended_signal.wait_for(lock, poll, [&] { return output_end->ended; });
    }
  }
  // Every line of the run reaches the loop before its end.
  output.join();
  (void)proxy->post(user_events::WorkerDone{run, std::move(outcome)});
}

}  // namespace zav_launcher_ui
