#pragma once
// The UI thread's event loop. Threads and toolkit callbacks post events
// through a proxy into one FIFO; one idle source drains it on the UI thread,
// so every event is handled by the loop, in order, never inside a callback.
// While a modal dialog runs its nested loop the drain is held, so no handler
// runs inside another.

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zav_launcher_ui {

template <typename Event>
class EventLoop {
  struct Shared {
    std::mutex mutex;
    std::deque<Event> queue;
    bool closed = false;
    guint idle_source = 0;  // a drain is scheduled
    int holds = 0;          // modal dialogs running
    EventLoop* loop = nullptr;
  };

 public:
  // Answers whether the loop must end after this event.
  using Handler = std::function<bool(Event&&)>;

  // A clone of the loop's proxy; copy one into every thread.
  class Proxy {
   public:
    Proxy() = default;
    // False once the loop has ended.
    bool post(Event event) const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return false;
      shared_->queue.push_back(std::move(event));
      schedule_locked(*shared_);
      return true;
    }

   private:
    friend class EventLoop;
    explicit Proxy(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  // Holds the drain while alive; events posted meanwhile wait in the queue.
  class Hold {
   public:
    explicit Hold(EventLoop& loop) : shared_(loop.shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->holds;
    }
    ~Hold() {
      std::lock_guard lock(shared_->mutex);
      if (--shared_->holds == 0 && !shared_->queue.empty()) schedule_locked(*shared_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<Shared> shared_;
  };

  explicit EventLoop(Handler handler)
      : shared_(std::make_shared<Shared>()),
        handler_(std::move(handler)),
        main_loop_(g_main_loop_new(nullptr, FALSE)) {
    shared_->loop = this;
  }
  ~EventLoop() {
    close();
    g_main_loop_unref(main_loop_);
  }
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Proxy proxy() const { return Proxy(shared_); }

  // Runs until a handler asks to end or quit() is called; posting fails from then on.
  void run() {
    if (!closed()) g_main_loop_run(main_loop_);
  }

  // Ends the loop: pending events are dropped and every later post fails.
  void quit() {
    close();
    if (g_main_loop_is_running(main_loop_)) g_main_loop_quit(main_loop_);
  }

  bool closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

 private:
  static void schedule_locked(Shared& shared) {
    if (shared.idle_source != 0 || shared.holds > 0 || shared.closed) return;
    shared.idle_source = g_idle_add(&EventLoop::drain, &shared);
  }

  // Runs on the UI thread. `data` stays valid: close() removes a scheduled
  // source under the lock before the shared record can go.
  static gboolean drain(gpointer data) {
    Shared& shared = *static_cast<Shared*>(data);
    std::deque<Event> batch;
    {
      std::lock_guard lock(shared.mutex);
      shared.idle_source = 0;
      if (shared.holds > 0 || shared.closed) return G_SOURCE_REMOVE;
      batch.swap(shared.queue);
    }
    EventLoop& loop = *shared.loop;
    while (!batch.empty()) {
      Event event = std::move(batch.front());
      batch.pop_front();
      if (loop.handler_(std::move(event))) {
        loop.quit();
        return G_SOURCE_REMOVE;
      }
      if (loop.closed()) return G_SOURCE_REMOVE;
    }
    return G_SOURCE_REMOVE;
  }

  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->queue.clear();
    if (shared_->idle_source != 0) {
      g_source_remove(shared_->idle_source);
      shared_->idle_source = 0;
    }
  }

  std::shared_ptr<Shared> shared_;
  Handler handler_;
  GMainLoop* main_loop_;
};

}  // namespace zav_launcher_ui
