/*
 * Turns a test's text commands into calls on the running launcher window and hands back one text
 * answer for each. The handler built here picks a branch by the verb and works on the targets it
 * was given, so it keeps no state of its own between commands. Most verbs answer before the
 * handler returns. Scripts and page pictures finish later, in a WebKit callback, so their reply
 * function travels along on the heap until then.
 */
#include "testkit/window_control/control_commands.h"

#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>

namespace zav_testkit {

namespace {

using Reply = std::function<void(std::string)>;

// The callback is a plain C function pointer and can't capture anything, so the reply goes through
// its data pointer. Ownership passes to WebKit with release() and comes back into a unique_ptr in
// the callback, which frees it on each path.
void evaluate(WebKitWebView* view, const std::string& script, Reply reply) {
  auto pending = std::make_unique<Reply>(std::move(reply));
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
        GError* error = nullptr;
        // Null when the script threw or could not be run; the error then holds the message that
        // becomes the "error: ..." answer.
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value) {
          gchar* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          text = std::string("error: ") + (error ? error->message : "unknown");
          g_clear_error(&error);
        }
        // Keeps the answer on one line: a script value of "a\nb" is sent as "a b".
        for (char& c : text) {
          if (c == '\n') c = ' ';
        }
        (*reply)(text);
      },
      pending.release());
}

// Carries both the reply and the target path through the single data pointer of the snapshot
// callback.
struct Snapshot {
  Reply reply;
  std::string path;
};

void screenshot(WebKitWebView* view, std::string path, Reply reply) {
  auto pending = std::make_unique<Snapshot>(Snapshot{std::move(reply), std::move(path)});
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Snapshot> snap(static_cast<Snapshot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          snap->reply(std::string("error: ") + (error ? error->message : "no snapshot"));
          g_clear_error(&error);
          return;
        }
        // The write status is kept in a local because the surface, which the callback owns, is
        // released before the answer goes out.
        const cairo_status_t status = cairo_surface_write_to_png(surface, snap->path.c_str());
        cairo_surface_destroy(surface);
        snap->reply(status == CAIRO_STATUS_SUCCESS ? "ok" : "error: cannot write the file");
      },
      pending.release());
}

// The window's class as the X server holds it ("name/class"; empty when unset).
std::string window_class(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  // There is no GdkWindow until the widget is realized, and under Wayland it isn't an X11 one, so
  // the X11 macros below would not apply.
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return {};
  XClassHint hint{};
  if (XGetClassHint(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hint) == 0) return {};
  std::string text = std::string(hint.res_name ? hint.res_name : "") + "/" +
                     (hint.res_class ? hint.res_class : "");
  // Xlib allocates both strings, so they go back through XFree once copied.
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return text;
}

}  // namespace

// The handler owns its copy of the targets, but window, events and show_requests inside it stay
// plain pointers: what they point to must outlive the handler.
ControlHandler make_control_handler(ControlTargets targets) {
  return [t = std::move(targets)](std::string_view verb, std::string_view argument, Reply reply) {
    if (verb == "eval") {
      evaluate(t.window->web_view(), std::string(argument), std::move(reply));
    } else if (verb == "events") {
      reply(nlohmann::json(*t.events).dump());
    } else if (verb == "post") {
      // With exceptions off, malformed text gives a discarded value instead of throwing, and post
      // is left to refuse it.
      const auto event = nlohmann::json::parse(argument, nullptr, false);
      reply(t.post && t.post(event) ? "ok" : "error: unknown event");
    } else if (verb == "close") {
      t.close();
      reply("ok");
    } else if (verb == "tray") {
      if (!t.has_tray || !t.has_tray()) {
        reply("no tray");
      } else {
        reply(t.tray_activate(argument) ? "ok" : "error: no such item");
      }
    } else if (verb == "window") {
      int width = 0;
      int height = 0;
      gtk_window_get_size(GTK_WINDOW(t.window->widget()), &width, &height);
      int x = 0;
      int y = 0;
      // Before the widget is realized there is no origin to ask for, and x and y stay 0.
      if (GdkWindow* shown = gtk_widget_get_window(t.window->widget()))
        gdk_window_get_origin(shown, &x, &y);
      reply(nlohmann::json{{"visible", t.window->visible()},
                           {"active", t.window->active()},
                           {"width", width},
                           {"height", height},
                           {"x", x},
                           {"y", y},
                           {"tray", t.has_tray && t.has_tray()},
                           {"class", window_class(t.window->widget())},
                           {"shows", t.show_requests ? *t.show_requests : 0}}
                .dump());
    } else if (verb == "resize") {
      int width = 0;
      int height = 0;
      // sscanf needs a terminated string, which a string_view doesn't promise, hence the copy.
      // "800 600" reads two numbers and passes; "800" reads one and "0 600" has no positive width,
      // so both get the usage error.
      if (std::sscanf(std::string(argument).c_str(), "%d %d", &width, &height) != 2 || width <= 0 ||
          height <= 0) {
        reply("error: resize <width> <height>");
        return;
      }
      gtk_window_resize(GTK_WINDOW(t.window->widget()), width, height);
      reply("ok");
    } else if (verb == "screenshot") {
      screenshot(t.window->web_view(), std::string(argument), std::move(reply));
    } else if (verb == "trust") {
      const std::string text(argument);
      const std::size_t space = text.find(' ');
      // Splits at the first space, so the path may hold spaces itself: "example.org /tmp/my
      // cert.pem" splits at 11. An empty host, a missing space and an empty path are refused.
      if (space == 0 || space == std::string::npos || space + 1 == text.size()) {
        reply("error: trust <host> <certificate file>");
        return;
      }
      GError* error = nullptr;
      GTlsCertificate* certificate =
          g_tls_certificate_new_from_file(text.substr(space + 1).c_str(), &error);
      if (certificate == nullptr) {
        reply(std::string("error: ") + (error ? error->message : "no certificate"));
        g_clear_error(&error);
        return;
      }
      webkit_web_context_allow_tls_certificate_for_host(
          webkit_web_view_get_context(t.window->web_view()), certificate,
          text.substr(0, space).c_str());
      g_object_unref(certificate);
      reply("ok");
    } else if (verb == "folder-check") {
      reply(t.folder_check ? t.folder_check(argument) : "error: no folder-check gate");
    } else if (verb == "status-end") {
      reply(t.status_end ? t.status_end(argument) : "error: no status-end gate");
    } else {
      reply("error: unknown command");
    }
  };
}

}  // namespace zav_testkit
