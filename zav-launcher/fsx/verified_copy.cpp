/*
 * Puts a file at a destination only after its bytes matched an expected SHA-256 and size, either
 * as a hard link or as a copy. The linking function hashes the source first and hands over to the
 * copying one whenever a link is not possible or not wanted. Trouble with the source is returned
 * as an Unusable value, while trouble on the destination side is a CoreError, so callers can tell
 * the two apart.
 */
#include "zav-launcher/fsx/verified_copy.h"

#include <memory>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"
#include "zav-launcher/fsx/block_copy.h"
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

// A bare file name has an empty parent and needs no folder. A failure is reported under the
// parent's path, not the destination's.
std::expected<void, CoreError> create_parent(const RootFs& in, const fs::path& destination) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return {};
  if (auto made = in.create_dirs(parent); !made) {
    return std::unexpected(path_io_error(parent, std::move(made.error())));
  }
  return {};
}

// Inode numbers are unique only within one volume, so the device must match too. If the open
// file's status cannot be read, the answer is no.
bool same_file(const File& file, const EntryInfo& entry) {
  auto info = zav_launcher_platform::node_status(file);
  return info && info->device == entry.device && info->inode == entry.inode;
}

}  // namespace

std::expected<CopyOutcome, CoreError> copy_verified(const RootFs& in, const fs::path& source,
                                                    const fs::path& destination,
                                                    std::string_view sha256, std::uint64_t size) {
  // Opened before anything is made on the destination side, so a missing source leaves no folders
  // or temporary behind.
  auto input = in.open_read(source);
  if (!input) return source_unusable(source, input.error());
  if (auto created = create_parent(in, destination); !created) {
    return std::unexpected(std::move(created.error()));
  }
  const fs::path temp = temp_sibling(destination);
  // Made only where nothing stands: the caller cleared the name, and what
  // came there since is not the launcher's to remove.
  auto output = in.create_new(temp);
  if (!output) return std::unexpected(path_io_error(temp, std::move(output.error())));

  // The writer takes over the output file and carries the running hash and byte count, so the
  // check covers the very bytes that were copied, without a second read.
  HashingWriter writer{std::move(*output), Sha256(), 0};
  // On the heap, since 1 MiB would take a large share of a thread's stack.
  auto buffer = std::make_unique<std::byte[]>(kCopyBlock);
  const std::span<std::byte> block(buffer.get(), kCopyBlock);
  auto copied = copy_blocks(*input, block, [&](std::span<const std::byte> bytes) {
    return write_all_hashed(writer, bytes);
  });
  // The flag tells which side of the copy failed: a read error is the source's and gives Unusable,
  // a write error is reported below under the temporary's path.
  if (!copied && copied.error().reading) {
    writer.file.close();
    (void)in.remove_file(temp);
    return source_unusable(source, copied.error().error);
  }
  if (!copied) return std::unexpected(path_io_error(temp, std::move(copied.error().error)));
  const std::uint64_t written = writer.written;
  if (writer.hash.finish_hex() != sha256 || written != size) {
    writer.file.close();
    (void)in.remove_file(temp);
    return not_manifest_content(source);
  }
  // Closing can still report a write error that was held back, so it is checked before the copy
  // takes the destination's name.
  if (auto closed = writer.file.close(); !closed) {
    return std::unexpected(path_io_error(temp, IoError::from(closed.error())));
  }
  // The temporary is a sibling of the destination, so the rename stays within one folder and swaps
  // the finished file in as one step.
  if (auto renamed = rename_with_retry(in, temp, destination, kRenameBudgetMax); !renamed) {
    return std::unexpected(path_io_error(destination, std::move(renamed.error())));
  }
  return Copied{size};
}

std::expected<CopyOutcome, CoreError> link_or_copy_verified(const RootFs& in,
                                                            const fs::path& source,
                                                            const fs::path& destination,
                                                            std::string_view sha256,
                                                            std::uint64_t size) {
  // This descriptor stays open until the end: the link is later compared with the file it refers
  // to, and its inode number cannot be reused meanwhile.
  auto input = in.open_read(source);
  if (!input) return source_unusable(source, input.error());
  Sha256 hash;
  auto hashed = hash_reader(*input, hash);
  if (!hashed) return source_unusable(source, hashed.error());
  if (hash.finish_hex() != sha256 || *hashed != size) return not_manifest_content(source);
  if (auto created = create_parent(in, destination); !created) {
    return std::unexpected(std::move(created.error()));
  }
  // Only a sealed file is shared by a link: nothing will change its mode or
  // bytes. A writable one is copied, as the seal would mark it through every
  // name it has, some perhaps outside the root.
  auto source_info = zav_launcher_platform::node_status(*input);
  // Mode 0444 masked with 0222 gives 0 and counts as sealed; 0644 gives 0200 and does not. An
  // unreadable status counts as not sealed and leads to a copy.
  const bool sealed =
      source_info && source_info->type == fs::file_type::regular && (source_info->mode & 0222) == 0;
  // A failed link is not reported, since the copy below covers each such case.
  if (sealed && in.link(source, destination)) {
    // The name may have been swapped after the hash: keep the link only when
    // it shares the very file that was verified.
    auto linked = in.stat(destination);
    if (linked && linked->kind == EntryKind::kFile && same_file(*input, *linked)) {
      return Linked{size};
    }
    (void)in.remove_file(destination);
  }
  // The copy opens the source by name again and hashes what it writes, so it does not rely on the
  // pass above if the name has come to mean another file.
  return copy_verified(in, source, destination, sha256, size);
}

}  // namespace zav_launcher
