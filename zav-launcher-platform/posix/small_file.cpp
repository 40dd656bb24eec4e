/*
 * Reads and replaces whole small files and reports failures as text that starts with the path
 * concerned. Replacing goes through write_small_record, so the old content stays in place until
 * the new is complete.
 */
#include "zav-launcher-platform/small_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/small_record.h"
#include "zav-portable/system_error_text.h"

namespace zav_launcher_platform::small_file {

namespace fs = std::filesystem;

std::string error_text(const fs::path& path, const std::error_code& error) {
  return path.string() + ": " + zav_portable::system_error_text(error);
}

std::expected<std::optional<std::string>, std::string> read(const fs::path& path, std::size_t cap) {
  auto file = File::open_read(path);
  if (!file) {
    // A missing file is an ordinary answer, an empty optional, which callers can tell from a file
    // that exists but is empty.
    if (file.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(error_text(path, file.error()));
  }
  auto bytes = file->read_whole(cap);
  if (!bytes) return std::unexpected(error_text(path, bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> replace(const fs::path& path, std::span<const std::byte> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(error_text(path.parent_path(), ec));
  auto written = write_small_record(
      {.target = path, .temporary = path.string() + ".tmp", .flush = true},
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // The path named is that of the step that failed, which may be the temporary file or the folder
  // instead of `path`.
  if (!written) return std::unexpected(error_text(written.error().path, written.error().code));
  return {};
}

}  // namespace zav_launcher_platform::small_file
