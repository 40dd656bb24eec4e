#include "zav-launcher-platform/process_mark.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/random.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace {

struct CloseProcListing {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// As much of a process's environment as the kernel keeps for it.
constexpr std::size_t kEnvironmentCap = 4 << 20;
// Looks before giving up on a tree that forks as fast as it is ended.
constexpr int kMaxLooks = 1000;

// Ends the marked processes one look at /proc finds; whether it found any.
bool end_marked_once(const std::string& entry) {
  std::unique_ptr<DIR, CloseProcListing> proc(::opendir("/proc"));
  if (!proc) return false;
  bool found = false;
  while (const dirent* item = ::readdir(proc.get())) {
    const std::string_view pid(item->d_name);
    if (!zav_portable::all_ascii_digits(pid)) continue;
    auto file = File::open_read("/proc/" + std::string(pid) + "/environ");
    if (!file) continue;
    auto environment = file->read_up_to(kEnvironmentCap);
    // A process that ended (a zombie) shows an empty environment.
    if (!environment || ('\0' + *environment).find(entry) == std::string::npos) continue;
    const auto parsed = zav_portable::parse_digits(pid, 0x7FFFFFFF);
    if (!parsed) continue;
    ::kill(static_cast<pid_t>(*parsed), SIGKILL);
    found = true;
  }
  return found;
}

}  // namespace

ProcessMark new_process_mark(std::string variable) {
  std::array<std::byte, 16> bytes{};
  // Without the generator the time and the process make a mark of this run alone.
  if (!system_random(bytes)) {
    const auto seed =
        static_cast<std::uint64_t>(::getpid()) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(seed >> (8 * i));
  }
  std::string value;
  for (std::byte b : bytes) {
    value += zav_portable::lower_hex_digit(static_cast<unsigned>(b) >> 4);
    value += zav_portable::lower_hex_digit(static_cast<unsigned>(b));
  }
  return ProcessMark{std::move(variable), std::move(value)};
}

void end_marked_processes(const ProcessMark& mark) {
  const std::string entry = std::string(1, '\0') + mark.variable + "=" + mark.value + '\0';
  for (int look = 0; look < kMaxLooks && end_marked_once(entry); ++look) {
  }
}

}  // namespace zav_launcher_platform
