#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "zav-launcher/core/core_error.h"
#include "zav-launcher/fsx/io_error.h"
#include "zav-launcher/fsx/root_fs.h"

namespace zav_launcher {

// The destination is a verified copy of the source.
struct Copied {
  std::uint64_t bytes = 0;
};
// The destination is a new hard link to the source, verified first.
struct Linked {
  std::uint64_t bytes = 0;
};
// The source cannot serve this file (unreadable, or not the manifest's content);
// the caller fetches the file another way.
struct Unusable {
  std::string message;
};
using CopyOutcome = std::variant<Copied, Linked, Unusable>;

// Copies through a temporary sibling, hashing while writing, and renames the
// copy over `destination` only when its SHA-256 and size are the expected ones.
// Every folder from the root down is opened without following a link, so a
// source or destination below a planted link is unusable or refused instead of
// reached. The temporary is made only where nothing stands: an entry that
// came to its name stays and fails the copy. Destination-side failures are a
// CoreError of class other.
std::expected<CopyOutcome, CoreError> copy_verified(const RootFs& in,
                                                    const std::filesystem::path& source,
                                                    const std::filesystem::path& destination,
                                                    std::string_view sha256, std::uint64_t size);

// Verifies the source, then hard-links it as `destination`; falls back to
// copy_verified when the link cannot be made (another volume, an existing
// destination, no link support).
std::expected<CopyOutcome, CoreError> link_or_copy_verified(
    const RootFs& in, const std::filesystem::path& source, const std::filesystem::path& destination,
    std::string_view sha256, std::uint64_t size);

}  // namespace zav_launcher
