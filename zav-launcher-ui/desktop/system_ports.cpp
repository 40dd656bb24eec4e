/*
 * Implements the process, thread and clock ports on the platform library and the C++ standard
 * library. A spawned worker is split in two: its process goes behind WorkerChild and its output
 * descriptor travels beside it. System errors from spawning, polling and killing leave here as
 * text.
 */
#include "zav-launcher-ui/desktop/system_ports.h"

#include <system_error>
#include <thread>

#include "zav-launcher-platform/piped_child.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher_ui {

namespace {

class PipedWorkerChild : public WorkerChild {
 public:
  explicit PipedWorkerChild(zav_launcher_platform::ChildProcess child) : child_(std::move(child)) {}
  std::expected<std::optional<std::uint32_t>, std::string> try_wait() override {
    auto status = child_.try_wait();
    if (!status) return std::unexpected(zav_portable::system_error_text(status.error()));
    // An empty optional means still running and passes through as a value, not an error.
    return *status;
  }
  std::expected<void, std::string> kill() override {
    auto done = child_.kill();
    if (!done) return std::unexpected(zav_portable::system_error_text(done.error()));
    return {};
  }

 private:
  zav_launcher_platform::ChildProcess child_;
};

}  // namespace

std::expected<SpawnedWorker, std::string> PosixProcessPort::spawn_worker(
    const zav_launcher_platform::ChildCommand& command) {
  auto started = zav_launcher_platform::spawn_piped_child(command);
  if (!started) return std::unexpected(zav_portable::system_error_text(started.error()));
  return SpawnedWorker{std::make_unique<PipedWorkerChild>(std::move(started->child)),
                       std::move(started->output)};
}

bool PosixProcessPort::running_under(const std::filesystem::path& folder) {
  // Calling an empty std::function would throw, so no probe reads as no running game.
  return probe_ ? probe_(folder) : false;
}

bool StdThreadPort::run_detached(std::move_only_function<void()> job) {
  try {
    // Destroying a std::thread that is still joinable ends the program, hence the detach. The
    // catch covers a failed start, not an exception that escapes the job.
    std::thread(std::move(job)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::chrono::system_clock::time_point SystemClock::now() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

}  // namespace zav_launcher_ui
