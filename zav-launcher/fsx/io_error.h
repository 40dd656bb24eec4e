#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "zav-launcher/core/core_error.h"

namespace zav_launcher {

// An I/O failure of the file layer: a system error (errno value) or an error of
// the program's own that is only a text ("... is larger than ... bytes").
struct IoError {
  std::error_code code;
  std::string text;  // set only for errors of the program's own

  static IoError system(int errno_value);
  static IoError from(std::error_code code);
  static IoError own(std::string text);

  bool is_not_found() const;
  // "No such file or directory (os error 2)" for a system error, the text alone
  // for an error of the program's own.
  std::string display() const;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The display form of a path in messages.
std::string path_display(const std::filesystem::path& path);

// "{path}: {error}" with class other; the error is consumed.
CoreError path_io_error(const std::filesystem::path& path, IoError&& error);
// The same text and class, for a caller that keeps the error.
CoreError context_error(const std::filesystem::path& path, const IoError& error);

}  // namespace zav_launcher
