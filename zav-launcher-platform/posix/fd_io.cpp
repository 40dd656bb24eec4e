#include "zav-launcher-platform/fd_io.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"

namespace zav_launcher_platform {

namespace {

// A read, write or send made once, an interrupted one repeated: the count it
// took or the error.
template <class Call>
SysResult<std::size_t> transferred(Call call) {
  const ssize_t n = repeat_interrupted(call);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

}  // namespace

SysResult<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
  return transferred([&] { return ::read(fd, buffer.data(), buffer.size()); });
}

SysResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) {
  return transferred([&] { return ::write(fd, bytes.data(), bytes.size()); });
}

SysResult<std::string> read_up_to(int fd, std::size_t max) {
  constexpr std::size_t kChunk = 65536;
  std::size_t expected = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  std::string bytes;
  // One byte more than the length shows the end without a second allocation.
  bytes.reserve(std::min(max, expected == SIZE_MAX ? expected : expected + 1));
  while (bytes.size() < max) {
    const std::size_t old_size = bytes.size();
    const std::size_t spare = bytes.capacity() - old_size;
    const std::size_t chunk = std::min(max - old_size, spare > 0 ? spare : kChunk);
    SysResult<std::size_t> n = 0;
    bytes.resize_and_overwrite(old_size + chunk, [&](char* data, std::size_t) {
      n = read_some(fd, std::as_writable_bytes(std::span(data + old_size, chunk)));
      return old_size + (n ? *n : 0);
    });
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
  }
  return bytes;
}

namespace {

// The one write-all loop: `put` makes one write (an interrupted one repeated)
// and answers what it took.
template <class Put>
SysResult<void> put_all(std::string_view bytes, Put put) {
  while (!bytes.empty()) {
    const SysResult<std::size_t> n = put(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(make_error_code(FileErrc::kWriteZero));
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace

SysResult<void> write_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](std::string_view rest) {
    return write_some(fd, std::as_bytes(std::span(rest)));
  });
}

SysResult<void> send_all(int fd, std::string_view bytes) {
  return put_all(bytes, [fd](std::string_view rest) {
    return transferred([&] { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
  });
}

}  // namespace zav_launcher_platform
