/*
 * Gives each error class its printed name and exit code through one table, and builds error values
 * from a class and a text.
 */
#include "zav-launcher/core/core_error.h"

#include <array>

namespace zav_launcher {
namespace {

struct ClassInfo {
  std::string_view name;
  int exit_code;
};

// Indexed by the numeric value of ErrorClass, so rows must keep its order; with a row left out,
// the last would have an empty name and exit code 0.
constexpr std::array<ClassInfo, kErrorClassCount> kClasses{{
    {"other", 1},
    {"usage", 2},
    {"verification", 3},
    {"unsupported", 3},
    {"state-corrupt", 3},
    {"network", 4},
    {"locked", 5},
    {"low-disk", 6},
    {"stale", 7},
    {"rollback", 7},
    {"incompatible", 8},
    {"bad-release", 9},
}};

const ClassInfo& info(ErrorClass error_class) {
  // A value outside the table falls back to "other" with exit code 1.
  auto index = static_cast<std::size_t>(error_class);
  return index < kClasses.size() ? kClasses[index] : kClasses[0];
}

}  // namespace

std::string_view error_class_name(ErrorClass error_class) { return info(error_class).name; }

int error_class_exit_code(ErrorClass error_class) { return info(error_class).exit_code; }

CoreError core_error(ErrorClass error_class, std::string_view message) {
  return CoreError{std::string(message), error_class};
}

}  // namespace zav_launcher
