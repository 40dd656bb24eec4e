/*
 * Tells whether a process runs a program from below a folder, and whether a process id is in use.
 * The folder becomes a canonical path, through realpath or the kernel's name for an open
 * descriptor, and the exe link of each numbered /proc entry is compared with it. Processes whose
 * link cannot be read are passed over, so false means only that none was found.
 */
#include "zav-launcher-platform/process_probe.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "zav-portable/ascii.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;

namespace {

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

std::optional<std::string> normalize_path_for_compare(const fs::path& path) {
  // realpath allocates the result with malloc, hence free as the deleter. It fails for a path that
  // does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

namespace {

// Whether a process's executable lies below the folder whose canonical path
// is `normalized`.
bool process_running_below(const std::string& normalized) {
  std::string prefix = normalized;
  // The closing slash keeps /opt/game from matching /opt/games/run.
  if (!prefix.ends_with('/')) prefix.push_back('/');
  const std::string name = fs::path(normalized).filename().string();
  const std::string needle = "/" + name + "/";

  std::unique_ptr<DIR, CloseDirectory> proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string_view pid(entry->d_name);
    if (!zav_portable::all_ascii_digits(pid)) continue;
    std::error_code ec;
    const fs::path image = fs::read_symlink(fs::path("/proc") / pid / "exe", ec);
    // A cheap text test spares most processes the realpath call: for /opt/games the image must
    // contain /games/.
    if (ec || image.string().find(needle) == std::string::npos) continue;
    auto canonical = normalize_path_for_compare(image);
    if (canonical && canonical->starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool process_running_under(const fs::path& folder) {
  auto normalized = normalize_path_for_compare(folder);
  if (!normalized) return false;
  return process_running_below(*normalized);
}

bool process_running_under(const Folder& folder) {
  // The kernel's own name for the open folder: where it is now, whatever
  // links lead to it.
  std::error_code ec;
  const fs::path place = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.get()), ec);
  if (ec || !place.is_absolute()) return false;  // gone: nothing runs from it
  return process_running_below(place.string());
}

bool process_exists(std::uint32_t pid) {
  // kill reads 0 as the caller's own process group, and larger values would turn negative, which
  // also addresses groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  // Signal 0 only checks. EPERM means the process exists but may not be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace zav_launcher_platform
