#include "zav-launcher/state/capped_read.h"

#include <algorithm>
#include <span>

#include "zav-launcher-platform/file.h"

namespace zav_launcher {

IoResult<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = zav_launcher_platform::File::open_read(path);
  if (!file) return std::unexpected(IoError::from(file.error()));

  constexpr std::uint64_t kChunk = 65536;
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  for (;;) {
    const std::uint64_t room = cap - bytes.size();
    if (room == 0) break;
    const std::size_t old_size = bytes.size();
    const auto chunk = static_cast<std::size_t>(std::min(room, kChunk));
    bytes.resize(old_size + chunk);
    auto n = file->read_some(std::as_writable_bytes(std::span(bytes).subspan(old_size, chunk)));
    if (!n) return std::unexpected(IoError::from(n.error()));
    bytes.resize(old_size + *n);
    if (*n == 0) break;
  }
  if (bytes.size() > limit) {
    return std::unexpected(
        IoError::own(path_display(path) + " is larger than " + std::to_string(limit) + " bytes"));
  }
  return bytes;
}

}  // namespace zav_launcher
