#pragma once
// The one loop that copies an open file to a writer block by block.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

// A copy that failed, and on which side: callers name the source for a failed
// read and the destination for a failed write.
struct BlockCopyError {
  bool reading = false;
  IoError error;
};

// Reads `source` to its end through `buffer` and hands each block read to
// `write`; stops at the first failure of either.
std::expected<void, BlockCopyError> copy_blocks(
    zav_launcher_platform::File& source, std::span<std::byte> buffer,
    const std::function<IoResult<void>(std::span<const std::byte>)>& write);

}  // namespace zav_launcher
