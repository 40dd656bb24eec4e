#pragma once
// The one text of a failed call: what every layer shows for an error code.

#include <string>
#include <system_error>

namespace zav_portable {

// "{message} (os error N)" for an error the system gave; the message alone for
// an error of the program's own category, whose number means nothing to the
// system.
inline std::string system_error_text(const std::error_code& error) {
  const auto& category = error.category();
  if (category == std::system_category() || category == std::generic_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

}  // namespace zav_portable
