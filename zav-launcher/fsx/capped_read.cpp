/*
 * Three ways of opening a file lead into read_open_file, which reads it under the limit and words
 * the size error.
 */
#include "zav-launcher/fsx/capped_read.h"

#include <cstdint>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"

namespace zav_launcher {

namespace {

IoResult<std::string> read_open_file(
    zav_launcher_platform::SysResult<zav_launcher_platform::File> file,
    const std::filesystem::path& path, std::uint64_t limit) {
  if (!file) return std::unexpected(IoError::from(file.error()));
  // One byte past the limit tells an exact fit from a larger file: with limit 10, up to 11 bytes
  // are asked for, and receiving 11 is an error. At SIZE_MAX the addition would wrap to 0.
  auto bytes = file->read_up_to(limit >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(limit) + 1);
  if (!bytes) return std::unexpected(IoError::from(bytes.error()));
  if (bytes->size() > limit) {
    return std::unexpected(
        IoError::own(path_display(path) + " is larger than " + std::to_string(limit) + " bytes"));
  }
  return std::move(*bytes);
}

}  // namespace

IoResult<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t limit) {
  return read_open_file(zav_launcher_platform::File::open_read(path), path, limit);
}

IoResult<std::string> read_file_capped_at(int dir, const std::filesystem::path& name,
                                          const std::filesystem::path& shown, std::uint64_t limit) {
  return read_open_file(zav_launcher_platform::File::open_read_at(dir, name), shown, limit);
}

IoResult<std::string> read_file_capped(const RootFs& in, const std::filesystem::path& path,
                                       std::uint64_t limit) {
  auto file = in.open_read(path);
  // RootFs already reports an IoError, so it is passed on as it is, whereas the platform's open
  // errors are converted in read_open_file.
  if (!file) return std::unexpected(std::move(file.error()));
  return read_open_file(std::move(*file), path, limit);
}

}  // namespace zav_launcher
