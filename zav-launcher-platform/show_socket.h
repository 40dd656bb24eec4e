#pragma once
// The show message between launchers: the running launcher, once its window
// exists, listens on the unix socket "TarvenholtLauncher.Show" beside the
// instance lock; a second launcher connects and writes "show\n". A refused
// connect means that launcher has no window yet.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "zav-launcher-platform/unique_fd.h"

namespace zav_launcher_platform {

inline constexpr std::string_view kShowSocketName = "TarvenholtLauncher.Show";

std::filesystem::path show_socket_path(const std::filesystem::path& instance_folder);

// The listening end, non-blocking and close-on-exec; the socket file is
// removed when it goes.
class ShowListener {
 public:
  ShowListener() = default;
  ShowListener(ShowListener&& other) noexcept;
  ShowListener& operator=(ShowListener&& other) noexcept;
  ShowListener(const ShowListener&) = delete;
  ShowListener& operator=(const ShowListener&) = delete;
  ~ShowListener();

  // For the event loop to watch for readability.
  int native_handle() const { return fd_.get(); }

  // Takes one waiting connection: true when it asked to show the window,
  // false when none was waiting or it said something else. Never blocks for
  // more than a moment on a slow peer.
  bool take_show_request();

  // Binds the socket. Only the holder of the instance lock may call it: the
  // lock proves an existing socket file stale, so it is removed first.
  static std::expected<ShowListener, std::error_code> listen(const std::filesystem::path& path);

 private:
  ShowListener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close();
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Asks the launcher listening at `path` to show its window: true when one
// took the request, false when no window listens there.
bool activate_existing_instance(const std::filesystem::path& path);

}  // namespace zav_launcher_platform
