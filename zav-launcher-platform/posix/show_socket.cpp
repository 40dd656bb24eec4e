/*
 * Lets a second start of the program ask the running instance to show itself, over a Unix socket
 * in the instance folder. The running one creates the socket with listen and calls
 * take_show_request to serve one waiting connection at a time; the other side sends its short
 * request with activate_existing_instance. The listener owns both the descriptor and the socket's
 * file, and close gives up both.
 */
#include "zav-launcher-platform/show_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "zav-launcher-platform/basics.h"
#include "zav-launcher-platform/fd_io.h"
#include "zav-launcher-platform/posix/repeat_interrupted.h"
#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShowRequest = "show\n";
constexpr int kPeerWaitMs = 1000;

bool socket_address(const fs::path& path, sockaddr_un& address) {
  const std::string text = path.string();
  address = {};
  address.sun_family = AF_UNIX;
  // A path that just fills sun_path is refused too, which keeps one of the zero bytes set above as
  // its terminator.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

}  // namespace

fs::path show_socket_path(const fs::path& instance_folder) {
  return instance_folder / kShowSocketName;
}

ShowListener::ShowListener(ShowListener&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {}

ShowListener& ShowListener::operator=(ShowListener&& other) noexcept {
  if (this != &other) {
    // This listener's own socket file has to go before path_ is overwritten, or nothing would
    // remember to remove it.
    close();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

ShowListener::~ShowListener() { close(); }

void ShowListener::close() {
  // Only a listener that still has its descriptor removes the file, so closing twice cannot delete
  // a socket bound there later.
  if (fd_.valid()) {
    fd_.reset();
    ::unlink(path_.c_str());
  }
}

std::expected<ShowListener, std::error_code> ShowListener::listen(const fs::path& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  // Non-blocking, so that take_show_request returns at once when nobody is waiting.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(last_error());
  // A socket file left by an ended process would make bind fail. A live listener's file goes just
  // the same, so the caller must be the only instance listening here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 8) != 0) {
    return std::unexpected(last_error());
  }
  return ShowListener(socket.release(), path);
}

bool ShowListener::take_show_request() {
  if (!fd_.valid()) return false;
  UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (peer.get() < 0) return false;
  std::string received;
  char buffer[16];
  // A stream may deliver the request in pieces, "sh" and then "ow\n", so reading goes on until
  // five bytes are in. The time limit applies to each wait, not to the whole loop.
  while (received.size() < kShowRequest.size()) {
    pollfd ready{peer.get(), POLLIN, 0};
    if (::poll(&ready, 1, kPeerWaitMs) <= 0) return false;
    const auto n = read_some(peer.get(), std::as_writable_bytes(std::span(buffer)));
    if (!n || *n == 0) break;
    received.append(buffer, *n);
  }
  // Must match exactly: a shorter message or one with bytes after the line feed is no request.
  return received == kShowRequest;
}

bool activate_existing_instance(const fs::path& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) return false;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return false;
  const int rc = repeat_interrupted([&] {
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  // No socket file, or one that nobody listens on any more, ends here. True below means only that
  // the request was sent, not that it was acted on.
  if (rc != 0) return false;
  return send_all(socket.get(), kShowRequest).has_value();
}

}  // namespace zav_launcher_platform
