#include "zav-launcher/launch/client_registry.h"

#include <array>

#include "zav-launcher-platform/registry.h"
#include "zav-launcher/fsx/entry_kind.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

namespace fs = std::filesystem;

namespace {

std::string registry_error_text(const std::error_code& error) {
  return IoError::from(error).display();
}

}  // namespace

std::expected<std::string, CoreError> registry_path_text(const fs::path& path) {
  std::string text = path.native();
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        core_error(ErrorClass::kUnsupported, "install root is not valid Unicode"));
  }
  // The native separator here is '/'; both are trimmed so the text never ends
  // in a separator whichever form the path was built in.
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

std::expected<void, CoreError> write_client_registry(std::string_view registry_key,
                                                     const fs::path& version_folder,
                                                     const fs::path& userdata_folder) {
  auto version_text = registry_path_text(version_folder);
  if (!version_text) return std::unexpected(std::move(version_text.error()));
  auto userdata_text = registry_path_text(userdata_folder);
  if (!userdata_text) return std::unexpected(std::move(userdata_text.error()));

  const std::array<zav_launcher_platform::RegistryString, 4> values{{
      {"Folder", *version_text},
      {"TestFolder", *version_text},
      {"BGFolder", *version_text},
      {"UserDataFolder", *userdata_text},
  }};
  // The hive is written as one document: the key and its four values land
  // together or not at all, so a failure is the key's.
  if (auto written = zav_launcher_platform::registry_set_strings(registry_key, values); !written) {
    return std::unexpected(core_error(
        ErrorClass::kOther,
        "HKCU\\" + std::string(registry_key) + ": " + registry_error_text(written.error())));
  }
  return {};
}

bool registry_key_deletable(std::string_view registry_key) {
  if (!registry_key.starts_with(kRegistryVendorPrefix)) return false;
  if (registry_key.find("..") != std::string_view::npos) return false;
  std::string_view rest = registry_key.substr(kRegistryVendorPrefix.size());
  // The vendor key itself (nothing after the prefix) and any empty segment
  // ("Software\Brindlemoor\\Cindergate", a trailing backslash) would name the
  // whole vendor tree on the system.
  if (rest.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rest.find('\\', start);
    const std::string_view segment =
        rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty()) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<void, CoreError> delete_client_registry_key(std::string_view registry_key) {
  if (!registry_key_deletable(registry_key)) {
    return std::unexpected(
        core_error(ErrorClass::kUsage, "refusing to delete HKCU\\" + std::string(registry_key)));
  }
  if (auto deleted = zav_launcher_platform::registry_delete_tree(registry_key); !deleted) {
    return std::unexpected(core_error(
        ErrorClass::kOther,
        "HKCU\\" + std::string(registry_key) + ": " + registry_error_text(deleted.error())));
  }
  return {};
}

}  // namespace zav_launcher
