// Commands whose machinery is not part of this build yet. Each answers with a
// clear refusal so that a caller learns it cannot rely on it; a command's own
// file replaces its entry here when it lands.

#include <string>

#include "zav-launcher/cli/commands.h"

namespace zav_launcher {
namespace {

std::expected<void, CoreError> not_in_this_build(std::string_view command) {
  return std::unexpected(core_error(ErrorClass::kUnsupported,
                                    std::string(command) + " is not available in this build"));
}

}  // namespace

std::expected<void, CoreError> update(const std::filesystem::path&, const RunOptions&,
                                      ResultObject&) {
  return not_in_this_build("update");
}

std::expected<void, CoreError> install(const std::filesystem::path&, const InstallArgs&,
                                       const RunOptions&, ResultObject&) {
  return not_in_this_build("install");
}

}  // namespace zav_launcher
