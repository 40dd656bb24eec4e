#pragma once

// The ports that need no toolkit, on this system's services.

#include <filesystem>
#include <functional>

#include "zav-launcher-ui/desktop/ports.h"

namespace zav_launcher_ui {

// Worker spawns through posix_spawn with a piped standard output; the game
// probe is the platform's process probe, handed in.
class PosixProcessPort : public ProcessPort {
 public:
  explicit PosixProcessPort(std::function<bool(const std::filesystem::path&)> probe)
      : probe_(std::move(probe)) {}
  std::expected<SpawnedWorker, std::string> spawn_worker(
      const zav_launcher_platform::ChildCommand& command) override;
  bool running_under(const std::filesystem::path& folder) override;

 private:
  std::function<bool(const std::filesystem::path&)> probe_;
};

class StdThreadPort : public ThreadPort {
 public:
  bool run_detached(std::move_only_function<void()> job) override;
};

class SystemClock : public ClockPort {
 public:
  std::chrono::system_clock::time_point now() override;
  std::chrono::steady_clock::time_point steady_now() override;
};

}  // namespace zav_launcher_ui
