#pragma once
// The running launcher's end of the show socket: a second launcher connects
// and writes "show\n"; each such request calls `on_show` on the UI thread
// (which only posts Show). Anything else is closed unanswered.

#include <functional>
#include <memory>

namespace zav_launcher_ui {

class ShowListener {
 public:
  // Takes over a bound, listening unix stream socket.
  static std::unique_ptr<ShowListener> watch(int listening_fd, std::function<void()> on_show);
  ~ShowListener();
  ShowListener(const ShowListener&) = delete;
  ShowListener& operator=(const ShowListener&) = delete;

 private:
  struct Impl;
  explicit ShowListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zav_launcher_ui
