#pragma once
// The handshake with a downloaded launcher: start it with `--self-check` and
// require one identity line of the expected build that enforces the signer pin.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zav-launcher-platform/unique_fd.h"
#include "zav-launcher/core/core_error.h"
#include "zav-launcher/selfupdate/identity.h"

namespace zav_launcher {

// The product's waits; tests shorten them.
struct SelfCheckLimits {
  std::chrono::milliseconds exit_deadline{30000};
  std::chrono::milliseconds output_wait{5000};
};

inline constexpr std::size_t kSelfCheckOutputCap = 16384;

// The one message the reader thread sends: the bytes it read.
class SelfCheckChannel {
 public:
  void send(std::string bytes);
  // None when nothing arrived within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<std::string> bytes_;
};

// Reads the pipe to its end or to 16384 bytes, sends what it read, closes the pipe.
void self_check_output_thread(zav_launcher_platform::UniqueFd pipe,
                              std::shared_ptr<SelfCheckChannel> channel);

// Errors: class bad-release, texts beginning "launcher self-check: ".
std::expected<Identity, CoreError> run_self_check(const std::filesystem::path& path,
                                                  std::uint64_t expected_seq,
                                                  const SelfCheckLimits& limits = {});

}  // namespace zav_launcher
