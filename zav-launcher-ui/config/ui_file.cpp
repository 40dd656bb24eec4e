#include "zav-launcher-ui/config/ui_file.h"

#include <cstddef>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher-platform/rename.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher_ui {

namespace fs = std::filesystem;
namespace platform = zav_launcher_platform;

namespace {

std::unexpected<std::string> at(const fs::path& path, const std::error_code& error) {
  return std::unexpected(path.string() + ": " + system_text(error));
}

}  // namespace

std::string system_text(const std::error_code& error) {
  return zav_launcher::IoError::from(error).display();
}

fs::path ui_temp_path(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, std::string> write_ui_file_atomic(const fs::path& target,
                                                      std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return std::unexpected(std::string("file has no parent directory"));
  }
  if (auto made = platform::make_folders(parent); !made) return at(parent, made.error());

  const fs::path temp = ui_temp_path(target);
  auto file = platform::File::create_truncate(temp);
  if (!file) return at(temp, file.error());
  auto remaining = std::as_bytes(std::span(bytes.data(), bytes.size()));
  while (!remaining.empty()) {
    auto written = file->write_some(remaining);
    if (!written) return at(temp, written.error());
    if (*written == 0) return at(temp, std::make_error_code(std::errc::io_error));
    remaining = remaining.subspan(*written);
  }
  if (auto synced = file->sync(); !synced) return at(temp, synced.error());
  if (auto closed = file->close(); !closed) return at(temp, closed.error());

  if (auto renamed = platform::rename_replace(temp, target); !renamed) {
    return at(target, renamed.error());
  }
  // The new name is in place; a folder that cannot be flushed leaves it as
  // durable as the file system makes it, which is no reason to report a failure.
  (void)platform::sync_directory(parent);
  return {};
}

}  // namespace zav_launcher_ui
