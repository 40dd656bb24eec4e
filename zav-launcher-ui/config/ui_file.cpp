/*
 * Replaces a small file in one step: the parent folder is made first, then the bytes go to a
 * temporary sibling that is renamed over the target. A failure of either part comes back as the
 * path concerned and the system's text.
 */
#include "zav-launcher-ui/config/ui_file.h"

#include <cstddef>
#include <span>

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher_ui {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

namespace {

std::unexpected<std::string> at(const fs::path& path, const std::error_code& error) {
  return std::unexpected(path.string() + ": " + zav_portable::system_error_text(error));
}

}  // namespace

fs::path ui_temp_path(const fs::path& target) {
  fs::path temp = target;
  // Only the last extension is replaced, so targets in one folder that differ in it alone share a
  // temporary name.
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, std::string> write_ui_file_atomic(const fs::path& target,
                                                      std::string_view bytes) {
  const fs::path parent = target.parent_path();
  // The second test refuses a path such as /a/, which has a parent but names no file.
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(std::string("file has no parent directory"));
  }
  if (auto made = platform::make_folders(parent); !made) return at(parent, made.error());

  auto written = platform::write_small_record(
      {.target = target, .temporary = ui_temp_path(target), .flush = true, .keep_temporary = true},
      bytes);
  if (!written) return at(written.error().path, written.error().code);
  return {};
}

}  // namespace zav_launcher_ui
