// Test-only: the desktop's session-bus services, run in the test process on a
// thread of their own and recording what they were asked: a notification
// service (org.freedesktop.Notifications), a StatusNotifierWatcher (the tray
// host), and a listener of the LauncherEntry progress signal.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/event_deadline.h"

namespace zav_testkit {

// Plays the desktop's side of the session bus for a test. A thread with its own GLib context holds
// a separate bus connection, answers the method calls and appends what it hears to the records,
// while the test thread reads copies of them, all under one mutex. The constructor returns once
// that thread has set up its objects, names and signal subscription, so the bus address must be in
// the environment before then. Clicks travel the other way: they are queued on the thread's
// context and go out as signals to the client that sent the notification.
struct SeenNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
  std::string icon;
  std::vector<std::string> actions;
  std::string desktop_entry;  // the desktop-entry hint
  std::string sender;
};

struct SeenProgress {
  std::string app;
  // Stays at -1 when the signal carries no progress value of type double, which keeps "not given"
  // apart from 0.
  double progress = -1;
  bool visible = false;
};

class FakeDesktopServices {
 public:
  FakeDesktopServices(bool notifications, bool tray_host) {
    // A context of its own keeps these callbacks off the default context, which the code under
    // test may be running in the same process.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, notifications, tray_host] {
      // GDBus delivers calls and signals to the context that is the thread's default at the time
      // of registering, so this comes before any registration or subscription.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
      // A new connection instead of GLib's shared one: the fake is a peer with its own bus name,
      // and closing it leaves other users of the bus in this process alone.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus_) {
        if (notifications) serve_notifications();
        if (tray_host) serve_watcher();
        // The null sender and object path match an Update signal from any client on any path.
        g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry",
                                           "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                           &FakeDesktopServices::on_progress, this, nullptr);
        // A round trip, so the bus has the match rule before anyone signals.
        GVariant* id = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
            nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (id) g_variant_unref(id);
      }
      g_clear_error(&error);
      {
        // Set also when the connection failed, since the constructor would otherwise wait forever.
        std::lock_guard lock(mutex_);
        started_ = true;
      }
      changed_.notify_all();
      // Calls that arrive between the registration and this point wait in the context and are
      // served once the loop runs.
      g_main_loop_run(loop_);
      if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
      }
      g_main_context_pop_thread_default(context_);
    });
    // bus_ is written before started_ is set under the mutex, so this thread can read it once the
    // wait is over.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
    if (!bus_) throw std::runtime_error("no session bus for the fake services");
  }

  ~FakeDesktopServices() {
    // The quit is queued as a source on the loop's context, not called from here. If the thread
    // has not yet entered g_main_loop_run, the request waits for it; a direct quit at that moment
    // would be lost and the join would hang.
    g_main_context_invoke(
        context_,
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop, the context and the connection until it ends, so they are released
    // only after the join.
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (GDBusNodeInfo* node : nodes_) g_dbus_node_info_unref(node);
  }

  std::vector<SeenNotification> notifications() {
    // Gives a copy, so the caller can walk it while the bus thread goes on appending.
    std::lock_guard lock(mutex_);
    return notifications_;
  }
  std::vector<SeenProgress> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  std::vector<std::string> tray_items() {
    std::lock_guard lock(mutex_);
    return tray_items_;
  }

  // Waits until `pred` holds over the records or the time runs out.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = kEventDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate runs on the caller's thread without the mutex held, so it can call
    // notifications(), progress() or tray_items(), which each take the lock. It is tested before
    // the clock is looked at: one that already holds gives true even with a limit of zero.
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The player clicks the notification: its default action, then it closes.
  void click(const SeenNotification& n) {
    // What the callback needs, copied, because the caller's record may be gone by the time the bus
    // thread runs it.
    struct Click {
      FakeDesktopServices* self;
      std::uint32_t id;
      std::string sender;
    };
    // Ownership passes through the C callback as a raw pointer; the destroy function given below
    // takes it back and frees it.
    auto* c = std::make_unique<Click>(Click{this, n.id, n.sender}).release();
    // Only queues the work: click() returns before the signals have gone out, so a test waits for
    // their effect.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* c = static_cast<Click*>(data);
          // Addressed to the client that sent the notification, not broadcast, so other listeners
          // on the bus do not see the click.
          g_dbus_connection_emit_signal(c->self->bus_, c->sender.c_str(),
                                        "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", c->id, "default"), nullptr);
          // Sent after the action, so the client still knows the notification when the action
          // arrives. Reason 2 means dismissed by the user in the notification specification.
          g_dbus_connection_emit_signal(c->self->bus_, c->sender.c_str(),
                                        "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "NotificationClosed",
                                        g_variant_new("(uu)", c->id, 2u), nullptr);
          return G_SOURCE_REMOVE;
        },
        c, [](gpointer data) { std::unique_ptr<Click>(static_cast<Click*>(data)); });
  }

 private:
  void own(const char* name) {
    // Flag 4 is "do not queue": if another client owns the name, this connection does not wait in
    // line for it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  void serve_notifications() {
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "</interface></node>";
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object behind it. serve_watcher() keeps the same order.
    register_object(kXml, "/org/freedesktop/Notifications", &FakeDesktopServices::on_notify_call);
    own("org.freedesktop.Notifications");
  }

  void serve_watcher() {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    register_object(kXml, "/StatusNotifierWatcher", &FakeDesktopServices::on_watcher_call);
    own("org.kde.StatusNotifierWatcher");
  }

  void register_object(const char* xml, const char* path, GDBusInterfaceMethodCallFunc call) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    auto vtable = std::make_unique<GDBusInterfaceVTable>();
    vtable->method_call = call;
    vtable->get_property = &FakeDesktopServices::on_get_property;
    // Each description holds exactly one interface, hence index 0. The empty function takes the
    // place of a free function, as `this` is not owned by the registration.
    g_dbus_connection_register_object(
        bus_, path, node->interfaces[0], vtable.get(), this, [](gpointer) {}, nullptr);
    // Held through a pointer, so a vtable's address stays the same when the vector grows.
    vtables_.push_back(std::move(vtable));
    nodes_.push_back(node);
  }

  static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                   const char* property, GError**, gpointer data) {
    auto* self = static_cast<FakeDesktopServices*>(data);
    if (std::string(property) == "IsStatusNotifierHostRegistered")
      return g_variant_new_boolean(TRUE);
    if (std::string(property) == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other name ends here. GDBus passes on only properties the description declares, which
    // leaves the list of registered items.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& i : self->tray_items_) g_variant_builder_add(&items, "s", i.c_str());
    return g_variant_builder_end(&items);
  }

  static void on_watcher_call(GDBusConnection*, const char* sender, const char*, const char*,
                              const char* method, GVariant* parameters,
                              GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDesktopServices*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard lock(self->mutex_);
      // One text per item, the caller's bus name, a space and the argument as sent, such as ":1.7
      // /StatusNotifierItem".
      self->tray_items_.push_back(std::string(sender) + " " + item);
    }
    // Also the whole answer to RegisterStatusNotifierHost. A null value sends an empty reply,
    // without which the caller would wait until its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_notify_call(GDBusConnection*, const char* sender, const char*, const char*,
                             const char* method, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeDesktopServices*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const char* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      return;
    }
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "zav-fake", "zav", "1", "1.2"));
      return;
    }
    if (name == "Notify") {
      const char *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariant* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The "&s" texts point into the parameters and are not freed; the "@" values are new
      // references and are released below.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      SeenNotification n;
      n.app_name = app;
      n.icon = icon;
      n.summary = summary;
      n.body = body;
      n.sender = sender;
      GVariantIter iter;
      g_variant_iter_init(&iter, actions);
      const char* a = nullptr;
      while (g_variant_iter_next(&iter, "&s", &a)) n.actions.emplace_back(a);
      // Null when the hint is missing or is not a string; desktop_entry then stays empty.
      if (GVariant* entry = g_variant_lookup_value(hints, "desktop-entry", G_VARIANT_TYPE_STRING)) {
        n.desktop_entry = g_variant_get_string(entry, nullptr);
        g_variant_unref(entry);
      }
      g_variant_unref(actions);
      g_variant_unref(hints);
      std::lock_guard lock(self->mutex_);
      // Numbered under the same lock as the append, so an id is the record's position plus one:
      // with two records held, the next gets 3. A call that names a notification to replace gets a
      // new record and number too.
      n.id = static_cast<std::uint32_t>(self->notifications_.size() + 1);
      self->notifications_.push_back(n);
      // Answered after the record is in place, so a client that has its id can count on the test
      // seeing it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
      return;
    }
    // CloseNotification gets an empty reply and leaves no record.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_progress(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<FakeDesktopServices*>(data);
    const char* app = nullptr;
    GVariant* props = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &app, &props);
    SeenProgress p;
    p.app = app;
    g_variant_lookup(props, "progress", "d", &p.progress);
    // GLib writes a gboolean, which is an int, so the lookup cannot write straight into the C++
    // bool.
    gboolean visible = FALSE;
    g_variant_lookup(props, "progress-visible", "b", &visible);
    p.visible = visible;
    g_variant_unref(props);
    std::lock_guard lock(self->mutex_);
    self->progress_.push_back(p);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  // Guards started_ and the three record lists; the callbacks write them on the bus thread.
  std::mutex mutex_;
  // Signals the end of the start-up only; wait() polls for new records instead.
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<SeenNotification> notifications_;
  std::vector<SeenProgress> progress_;
  std::vector<std::string> tray_items_;
  std::vector<std::unique_ptr<GDBusInterfaceVTable>> vtables_;
  std::vector<GDBusNodeInfo*> nodes_;
};

}  // namespace zav_testkit
