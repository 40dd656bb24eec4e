/* Bench-only: the least a WebKitGTK window does to show a page, the measure
 * the launcher's window is held against. A window of the launcher's size and
 * colour whose only content is a web view of one static dark page. */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;height:100%;background:#0d0f14;color:#ece6da;"
    "font:14px/1.45 system-ui,sans-serif}"
    "main{padding:48px}h1{font:600 40px/1.1 serif;margin:0 0 16px}"
    "</style></head><body><main><h1>Tarvenholt</h1>"
    "<p>A static page of the launcher's size and colour.</p></main></body></html>";

static gboolean close_window(GtkWidget* window, GdkEvent* event, gpointer data) {
  (void)window;
  (void)event;
  (void)data;
  gtk_main_quit();
  return TRUE;
}

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  GdkRGBA dark;
  gdk_rgba_parse(&dark, "#0d0f14");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0d0f14; }", -1, NULL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GtkWidget* view = webkit_web_view_new();
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &dark);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(close_window), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
