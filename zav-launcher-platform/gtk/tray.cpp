/*
 * Puts an icon with a menu in the desktop's notification area. Building first makes sure that the
 * bus answers and a host is present, then creates the menu, the image file and the indicator,
 * which needs the other two. An item chosen by the user or through activate ends in the same
 * signal handler, which finds the widget's id and passes it to the caller's on_item.
 */
#include "zav-launcher-platform/tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <vector>

#include "zav-launcher-platform/gtk/session_bus.h"
#include "zav-launcher-platform/small_file.h"

namespace zav_launcher_platform {

namespace {

constexpr const char* kIndicatorId = "tarvenholt-launcher";
constexpr const char* kIconName = "tarvenholt-launcher-tray";

// Clearing the error also nulls the caller's pointer. The fallback serves when the failed call
// left no error behind.
std::string take_error(GError*& error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// Asks the bus daemon whether the watcher name has an owner, waiting at most 2000 ms. False means
// there is no host, while an error means the question itself failed.
std::expected<bool, std::string> watcher_on(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error, "the session bus did not answer"));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace

struct Tray::Impl {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // a floating reference sunk here, released at the end
  // Separators are left out, so they can be neither reported nor activated. The widgets are
  // borrowed from the menu.
  std::vector<std::pair<std::string, GtkWidget*>> items;

  // Also runs when build returns early, hence the null checks. The menu is destroyed first, which
  // detaches its items, and then the reference sunk in build is dropped.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }

  static void activated(GtkMenuItem* item, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    for (const auto& [id, widget] : self.items) {
      if (widget == GTK_WIDGET(item) && self.options.on_item) self.options.on_item(id);
    }
  }
};

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  // The signal handlers keep this pointer. It stays valid after build because moving the
  // unique_ptr into the Tray does not move the Impl.
  Impl* self = impl.get();
  const auto bus = shared_session_bus();
  if (!bus) return std::unexpected(bus.error());
  auto host = watcher_on(*bus);
  if (!host) return std::unexpected(host.error());
  if (!*host) return std::unexpected("the desktop has no notification area");
  self->options = std::move(options);

  self->menu = gtk_menu_new();
  g_object_ref_sink(self->menu);
  for (const TrayItem& item : self->options.items) {
    GtkWidget* widget = item.id.empty()
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(std::string(item.label).c_str());
    if (!item.id.empty()) {
      self->items.emplace_back(std::string(item.id), widget);
      g_signal_connect(widget, "activate", G_CALLBACK(&Impl::activated), self);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(self->menu), widget);
  }
  gtk_widget_show_all(self->menu);
  self->options.items = {};  // the caller's table; the ids are copied above

  // The tray host loads the image by name from a folder of ours; without it
  // the icon has no image.
  std::string icon_name;
  if (!self->options.icon_png.empty()) {
    const auto path = self->options.icon_folder / (std::string(kIconName) + ".png");
    // A failed write does not stop the build; the name just stays empty.
    if (small_file::replace(path, self->options.icon_png)) icon_name = kIconName;
    self->options.icon_png = {};
  }
  self->indicator = app_indicator_new_with_path(kIndicatorId, icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                self->options.icon_folder.c_str());
  if (!self->indicator) return std::unexpected("the tray icon could not be created");
  app_indicator_set_title(self->indicator, self->options.tooltip.c_str());
  app_indicator_set_menu(self->indicator, GTK_MENU(self->menu));
  for (const auto& [id, widget] : self->items) {
    // An id that matches no item leaves the middle click without a target.
    if (id == self->options.middle_click_item) {
      app_indicator_set_secondary_activate_target(self->indicator, widget);
    }
  }
  app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

void Tray::set_tooltip(std::string_view text) {
  impl_->options.tooltip = std::string(text);
  app_indicator_set_title(impl_->indicator, impl_->options.tooltip.c_str());
}

// Emits the item's activate signal, so on_item has run by the time this returns true. An unknown
// id returns false and calls nothing.
bool Tray::activate(std::string_view id) {
  for (const auto& [item_id, widget] : impl_->items) {
    if (item_id == id) {
      gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      return true;
    }
  }
  return false;
}

}  // namespace zav_launcher_platform
