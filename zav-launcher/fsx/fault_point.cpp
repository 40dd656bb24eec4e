#include "zav-launcher/fsx/fault_point.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zav-launcher-platform/fail_fast.h"

namespace zav_launcher {
namespace {

std::string fault_line(std::string_view name) {
  std::string line = "zav-launcher: fault ";
  line.append(name).push_back('\n');
  return line;
}

}  // namespace

bool fault_armed(std::string_view name) {
  const char* value = std::getenv("ZAV_FAULT");
  return value != nullptr && std::string_view(value) == name;
}

void fault_point(std::string_view name) {
  if (!fault_armed(name)) return;
  zav_launcher_platform::fail_fast(fault_line(name));
}

void print_fault_line(std::string_view name) {
  const std::string line = fault_line(name);
  flockfile(stderr);
  (void)fwrite_unlocked(line.data(), 1, line.size(), stderr);
  (void)fflush_unlocked(stderr);
  funlockfile(stderr);
}

}  // namespace zav_launcher
