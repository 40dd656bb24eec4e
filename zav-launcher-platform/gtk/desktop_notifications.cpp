/*
 * Shows a desktop notification through libnotify and brings a click on it back to the caller's
 * callback. The callback is moved to the heap and handed to the notification's action, and the
 * notification keeps a reference to itself until its closed signal, so both outlive the call that
 * made them.
 */
#include "zav-launcher-platform/desktop_notifications.h"

#include <libnotify/notify.h>

#include <memory>

#include "zav-launcher-platform/notification_identity.h"

namespace zav_launcher_platform {

namespace {

using Click = std::function<void()>;

void clicked(NotifyNotification*, char*, gpointer data) {
  auto& on_click = *static_cast<Click*>(data);
  // An empty callback is accepted; the click then does nothing.
  if (on_click) on_click();
}

// Takes back the ownership given up by release() when the action is registered, so the callback is
// freed with the action.
void delete_click(gpointer data) { std::unique_ptr<Click>(static_cast<Click*>(data)); }

// The notification keeps itself alive until the service says it closed, so
// its click still reaches us after this call returns.
void closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

}  // namespace

std::expected<void, std::string> show_desktop_notification(
    std::string_view title, std::string_view body, const std::optional<std::filesystem::path>& icon,
    std::function<void()> on_click) {
  if (!notify_is_initted() && !notify_init("Tarvenholt Launcher")) {
    return std::unexpected("the notification library could not start");
  }
  const std::string summary(title);
  const std::string text(body);
  const std::string icon_text = icon ? icon->string() : std::string();
  NotifyNotification* notification =
      notify_notification_new(summary.c_str(), text.c_str(), icon ? icon_text.c_str() : nullptr);
  const std::string app = std::string(kNotificationAppId);
  notify_notification_set_hint(notification, "desktop-entry", g_variant_new_string(app.c_str()));
  auto click = std::make_unique<Click>(std::move(on_click));
  notify_notification_add_action(notification, "default", "Open", &clicked, click.release(),
                                 &delete_click);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::string message = error ? error->message : "the notification service did not answer";
    g_clear_error(&error);
    // Nothing is connected to the closed signal yet, so this path drops the reference itself, and
    // the action's callback goes with it.
    g_object_unref(notification);
    return std::unexpected(message);
  }
  g_signal_connect(notification, "closed", G_CALLBACK(&closed), nullptr);
  return {};
}

}  // namespace zav_launcher_platform
