#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zav_launcher {

// The class of a core failure. The declared order is part of the protocol:
// it decides the printed name and the worker's exit code.
enum class ErrorClass : std::uint8_t {
  kOther,
  kUsage,
  kVerification,
  kUnsupported,
  kStateCorrupt,
  kNetwork,
  kLocked,
  kLowDisk,
  kStale,
  kRollback,
  kIncompatible,
  kBadRelease,
};

inline constexpr int kErrorClassCount = 12;

// The name written as "class" in the result line, e.g. "state-corrupt".
std::string_view error_class_name(ErrorClass error_class);

// The process exit code of a command that failed with this class (1 to 9).
int error_class_exit_code(ErrorClass error_class);

// The error value of the core: one sentence for the user and its class.
struct CoreError {
  std::string message;
  ErrorClass error_class = ErrorClass::kOther;

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// Pairs a copy of the text with the class.
CoreError core_error(ErrorClass error_class, std::string_view message);

}  // namespace zav_launcher
