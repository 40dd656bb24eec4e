#include "zav-launcher/fsx/verified_copy.h"

#include <memory>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/hard_link.h"
#include "zav-launcher/fsx/compare_tree.h"
#include "zav-launcher/fsx/file_hash.h"
#include "zav-launcher/fsx/file_ops.h"
#include "zav-launcher/fsx/rename_retry.h"

namespace zav_launcher {

namespace fs = std::filesystem;
using zav_launcher_platform::File;

namespace {

constexpr std::size_t kCopyBlock = 1048576;

Unusable source_unusable(const fs::path& source, const IoError& error) {
  return Unusable{path_display(source) + ": " + error.display()};
}

Unusable not_manifest_content(const fs::path& source) {
  return Unusable{path_display(source) + " does not have the manifest hash"};
}

std::expected<void, CoreError> create_parent(const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(path_io_error(parent, IoError::from(ec)));
  return {};
}

void discard(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::expected<CopyOutcome, CoreError> copy_verified(const fs::path& source,
                                                    const fs::path& destination,
                                                    std::string_view sha256, std::uint64_t size) {
  auto input = File::open_read(source);
  if (!input) return source_unusable(source, IoError::from(input.error()));
  if (auto created = create_parent(destination); !created) {
    return std::unexpected(std::move(created.error()));
  }
  const fs::path temp = temp_sibling(destination);
  auto output = File::create_truncate(temp);
  if (!output) return std::unexpected(path_io_error(temp, IoError::from(output.error())));

  HashingWriter writer{std::move(*output), Sha256(), 0};
  auto buffer = std::make_unique<std::byte[]>(kCopyBlock);
  const std::span<std::byte> block(buffer.get(), kCopyBlock);
  for (;;) {
    auto n = input->read_some(block);
    if (!n) {
      writer.file.close();
      discard(temp);
      return source_unusable(source, IoError::from(n.error()));
    }
    if (*n == 0) break;
    if (auto written = write_all_hashed(writer, block.first(*n)); !written) {
      return std::unexpected(path_io_error(temp, std::move(written.error())));
    }
  }
  const std::uint64_t written = writer.written;
  if (writer.hash.finish_hex() != sha256 || written != size) {
    writer.file.close();
    discard(temp);
    return not_manifest_content(source);
  }
  if (auto closed = writer.file.close(); !closed) {
    return std::unexpected(path_io_error(temp, IoError::from(closed.error())));
  }
  if (auto renamed = rename_with_retry(temp, destination, kRenameBudgetMax); !renamed) {
    return std::unexpected(path_io_error(destination, std::move(renamed.error())));
  }
  return Copied{size};
}

std::expected<CopyOutcome, CoreError> link_or_copy_verified(const fs::path& source,
                                                            const fs::path& destination,
                                                            std::string_view sha256,
                                                            std::uint64_t size) {
  auto digest = sha256_file_hex(source);
  if (!digest) return source_unusable(source, digest.error());
  if (digest->sha256 != sha256 || digest->bytes != size) return not_manifest_content(source);
  if (auto created = create_parent(destination); !created) {
    return std::unexpected(std::move(created.error()));
  }
  if (zav_launcher_platform::hard_link(source, destination)) return Linked{size};
  return copy_verified(source, destination, sha256, size);
}

bool hard_links_supported(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path probe = folder / ".zav-link-probe";
  const fs::path probe_link = folder / ".zav-link-probe-2";
  discard(probe_link);
  bool supported = false;
  if (auto file = File::create_truncate(probe)) {
    file->close();
    supported = zav_launcher_platform::hard_link(probe, probe_link).has_value();
  }
  discard(probe_link);
  discard(probe);
  return supported;
}

IoResult<void> remove_temp_files(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return {};
  auto files = list_tree_files(folder);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const fs::path& file : *files) {
    if (!file.native().ends_with(".zav-tmp")) continue;
    fs::remove(file, ec);
    if (ec) return std::unexpected(IoError::from(ec));
  }
  return {};
}

}  // namespace zav_launcher
