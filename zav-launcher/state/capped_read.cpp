/*
 * Reads a whole file into a string and fails when it holds more bytes than the limit. The entry
 * points differ in how they open the file and share one loop. The length reported for the file
 * only sizes the buffer; where the reading ends depends on the bytes that arrive.
 */
#include "zav-launcher/state/capped_read.h"

#include <algorithm>
#include <span>

#include "zav-launcher-platform/file.h"
#include "zav-launcher-platform/folder.h"

namespace zav_launcher {

namespace {

IoResult<std::string> read_open_file(
    zav_launcher_platform::SysResult<zav_launcher_platform::File> file,
    const std::filesystem::path& path, std::uint64_t limit) {
  if (!file) return std::unexpected(IoError::from(file.error()));

  constexpr std::uint64_t kChunk = 65536;
  // One byte past the limit tells a full file from one too long: with limit 10 the cap is 11, so
  // 10 bytes pass and 11 fail. UINT64_MAX stays, as adding one would wrap to 0.
  const std::uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  // Sized once from the file's length (one byte more shows the end): a large
  // document is neither copied as it grows nor zero-filled before the read.
  std::uint64_t expected = 0;
  if (auto status = zav_launcher_platform::node_status(*file); status) expected = status->size;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(cap, expected + 1)));
  for (;;) {
    const std::uint64_t room = cap - bytes.size();
    if (room == 0) break;
    const std::size_t old_size = bytes.size();
    const std::uint64_t spare = bytes.capacity() - old_size;
    // Spare capacity is used up first; the string grows by a chunk only when none is left.
    const std::uint64_t wanted = spare > 0 ? spare : kChunk;
    const auto chunk = static_cast<std::size_t>(std::min(room, wanted));
    zav_launcher_platform::SysResult<std::size_t> n = 0;
    // The returned size drops the unread tail, and a failed read keeps the old size; its error
    // leaves the callback through n.
    bytes.resize_and_overwrite(old_size + chunk, [&](char* data, std::size_t) {
      n = file->read_some(std::as_writable_bytes(std::span(data + old_size, chunk)));
      return old_size + (n ? *n : 0);
    });
    if (!n) return std::unexpected(IoError::from(n.error()));
    if (*n == 0) break;
  }
  if (bytes.size() > limit) {
    return std::unexpected(
        IoError::own(path_display(path) + " is larger than " + std::to_string(limit) + " bytes"));
  }
  return bytes;
}

}  // namespace

IoResult<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t limit) {
  return read_open_file(zav_launcher_platform::File::open_read(path), path, limit);
}

IoResult<std::string> read_file_capped_at(int dir, const std::filesystem::path& name,
                                          const std::filesystem::path& shown, std::uint64_t limit) {
  // The name opens the file; the shown path appears only in the error for a file over the limit.
  return read_open_file(zav_launcher_platform::File::open_read_at(dir, name), shown, limit);
}

IoResult<std::string> read_file_capped(const RootFs& in, const std::filesystem::path& path,
                                       std::uint64_t limit) {
  auto file = in.open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_open_file(std::move(*file), path, limit);
}

}  // namespace zav_launcher
