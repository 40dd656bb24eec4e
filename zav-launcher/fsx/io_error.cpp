/*
 * Builds IoErrors from errno values, error codes or plain text, and turns them into messages and
 * CoreErrors. A nonzero code marks a system error; otherwise the text is the message.
 */
#include "zav-launcher/fsx/io_error.h"

#include <cerrno>
#include <utility>

#include "zav-portable/system_error_text.h"

namespace zav_launcher {

IoError IoError::system(int errno_value) {
  return IoError{std::error_code(errno_value, std::system_category()), {}};
}

IoError IoError::from(std::error_code code) { return IoError{code, {}}; }

IoError IoError::own(std::string text) { return IoError{{}, std::move(text)}; }

bool IoError::is_not_found() const {
  // Compares the portable condition, not the raw number; an error of the program's own has no code
  // and is never "not found".
  return code && code.default_error_condition() == std::errc::no_such_file_or_directory;
}

std::string IoError::display() const {
  if (!code) return text;
  return zav_portable::system_error_text(code);
}

std::string path_display(const std::filesystem::path& path) { return path.string(); }

CoreError path_io_error(const std::filesystem::path& path, IoError&& error) {
  // Moving into a local really empties the caller's error; binding the reference alone would leave
  // it untouched.
  IoError owned = std::move(error);
  return context_error(path, owned);
}

CoreError context_error(const std::filesystem::path& path, const IoError& error) {
  return CoreError{path_display(path) + ": " + error.display(), ErrorClass::kOther};
}

}  // namespace zav_launcher
