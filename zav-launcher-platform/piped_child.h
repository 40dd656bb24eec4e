#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

// A child whose standard output is a pipe to this process: standard input and
// error on the null device, no other descriptor of this process, every signal
// at its default. It stays in the launcher's session.
struct PipedChildCommand {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name
  // Variables to set (a value) or remove (none); the rest is inherited.
  std::map<std::string, std::optional<std::string>> environment;
};

class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() = default;

  struct Started;
  // The child and the reading end of its standard output (close-on-exec).
  static std::expected<Started, std::error_code> spawn(const PipedChildCommand& command);

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  // Without waiting: the exit code (signals mapped as exit_code_from_wait_status
  // does) once ended, none while it runs; the same code again afterwards.
  std::expected<std::optional<std::uint32_t>, std::error_code> try_wait();
  // Ends the process at once; one that already ended is no error.
  std::expected<void, std::error_code> kill();

 private:
  explicit PipedChild(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<std::uint32_t> exit_code_;
};

struct PipedChild::Started {
  PipedChild child;
  UniqueFd output;
};

}  // namespace zav_launcher_platform
