#pragma once

#include <filesystem>

#include "zav-launcher-platform/file.h"

namespace zav_launcher_platform {

// The read-only mark of a file: no write bit for anyone. Execute bits are kept.
// Both operations look at the entry itself and never follow a link; a link
// cannot carry the mark and is refused by set_read_only.
SysResult<bool> is_read_only(const std::filesystem::path& path);
// Clears every write bit, or gives the owner the write bit back. Makes no
// change when the entry already has the wanted mark. A file with more than one
// link is refused (kSharedFile): its mode is shared with every other name.
SysResult<void> set_read_only(const std::filesystem::path& path, bool read_only);
// Clears every write bit of an open file.
SysResult<void> set_read_only(const File& file);

}  // namespace zav_launcher_platform
