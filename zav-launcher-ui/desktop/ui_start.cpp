/*
 * Decides from the arguments and one variable's text whether the launcher starts in the tray,
 * refuses foreign arguments and words the missing distribution error.
 */
#include "zav-launcher-ui/desktop/ui_start.h"

namespace zav_launcher_ui {

namespace {
constexpr std::string_view kTraySwitch = "--tray";
}

std::vector<std::string> filter_ui_args(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (const std::string& a : args) {
    if (a != kTraySwitch) rest.push_back(a);
  }
  return rest;
}

bool tray_start(const std::vector<std::string>& args, const char* tray_variable) {
  for (const std::string& a : args) {
    if (a == kTraySwitch) return true;
  }
  // The null test comes first because a string_view must not be built from a null pointer. The
  // match is exact, so "true" or "10" does not count.
  return tray_variable != nullptr && std::string_view(tray_variable) == "1";
}

std::expected<void, std::string> check_ui_args(const std::vector<std::string>& args) {
  // Since the filter drops every "--tray", a repeated switch is accepted too.
  if (!filter_ui_args(args).empty()) return std::unexpected("unexpected launcher arguments");
  return {};
}

std::string distribution_error_text(bool file_exists, std::string_view loader_text) {
  if (file_exists) return std::string(loader_text);
  return "No distribution configured. " + std::string(loader_text);
}

}  // namespace zav_launcher_ui
