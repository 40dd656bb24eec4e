/*
 * Alternates reads and writes through the caller's buffer, so a file of any size needs no more
 * memory than that.
 */
#include "zav-launcher/fsx/block_copy.h"

#include <utility>

namespace zav_launcher {

std::expected<void, BlockCopyError> copy_blocks(
    zav_launcher_platform::File& source, std::span<std::byte> buffer,
    const std::function<IoResult<void>(std::span<const std::byte>)>& write) {
  for (;;) {
    auto n = source.read_some(buffer);
    if (!n) return std::unexpected(BlockCopyError{true, IoError::from(n.error())});
    if (*n == 0) return {};
    // A read may fill less than the buffer, so just its first n bytes are passed on.
    if (auto written = write(buffer.first(*n)); !written) {
      return std::unexpected(BlockCopyError{false, std::move(written.error())});
    }
  }
}

}  // namespace zav_launcher
