#pragma once
// The result of a call into the operating system: a value or the error code
// the system gave, and this layer's own errors that have no system code.

#include <expected>
#include <system_error>

namespace zav_launcher_platform {

template <typename T>
using SysResult = std::expected<T, std::error_code>;

// Errors of this layer's own that have no system code.
enum class FileErrc {
  kNotRegularFile = 1,  // a link, FIFO, socket, device or directory where a file was expected
  kWriteZero,           // a write that accepted no byte: "failed to write whole buffer"
  kSharedFile,          // a regular file with more than one link, opened for writing
};
const std::error_category& file_category();
std::error_code make_error_code(FileErrc e);

}  // namespace zav_launcher_platform

template <>
struct std::is_error_code_enum<zav_launcher_platform::FileErrc> : std::true_type {};
