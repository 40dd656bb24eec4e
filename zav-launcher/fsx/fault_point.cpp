/*
 * Compares one environment variable with a point's name and, on a match, either ends the process
 * with a fault line or only writes that line.
 */
#include "zav-launcher/fsx/fault_point.h"

#include <cstdlib>
#include <string>

#include "zav-launcher-platform/fail_fast.h"
#include "zav-launcher-platform/stdout_guard.h"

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
  // An unset variable arms nothing, and the whole value must match: "disk-full,other" does not arm
  // "disk-full".
  return value != nullptr && std::string_view(value) == name;
}

void fault_point(std::string_view name) {
  if (!fault_armed(name)) return;
  zav_launcher_platform::fail_fast(fault_line(name));
}

void print_fault_line(std::string_view name) {
  zav_launcher_platform::write_whole_line(zav_launcher_platform::StandardStream::kError,
                                          fault_line(name));
}

}  // namespace zav_launcher
