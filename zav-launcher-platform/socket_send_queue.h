#pragma once
// How much of what was written to a connected stream socket the peer has not
// yet acknowledged. A body handed to the socket is not yet the peer's: on a
// slow link megabytes can wait in the send queue after the last write.

#include <cstdint>
#include <optional>

namespace zav_launcher_platform {

// The socket as the HTTP library hands it out (a descriptor here).
using NativeSocket = std::intptr_t;

// Bytes written to the socket and not yet acknowledged by the peer; none
// when the system cannot tell for this socket.
std::optional<std::uint64_t> unacknowledged_send_bytes(NativeSocket socket);

}  // namespace zav_launcher_platform
