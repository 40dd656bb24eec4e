/*
 * Gives the layer's own file failures an error category, so a FileErrc travels in the same
 * std::error_code as a system error.
 */
#include "zav-launcher-platform/sys_result.h"

#include <string>

namespace zav_launcher_platform {
namespace {

class FileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zav-file"; }
  std::string message(int value) const override {
    switch (static_cast<FileErrc>(value)) {
      case FileErrc::kNotRegularFile:
        return "not a regular file";
      case FileErrc::kWriteZero:
        return "failed to write whole buffer";
      case FileErrc::kSharedFile:
        return "the file has more than one link";
    }
    return "unknown file error";
  }
};

}  // namespace

const std::error_category& file_category() {
  // One shared instance, because categories compare by address: with a second object, codes of
  // equal value would compare unequal.
  static const FileCategory category;
  return category;
}

std::error_code make_error_code(FileErrc e) { return {static_cast<int>(e), file_category()}; }

}  // namespace zav_launcher_platform
