/*
 * Builds the launcher's toplevel window around one WebKitGTK view and answers the page's `zav`
 * requests from memory. create() fills a heap-allocated Impl, whose raw pointer goes to the signal
 * handlers as user data; the handlers cast it back and reach the options and callbacks through it.
 * The finished LauncherWindow then takes over that Impl and works on its widgets. Page traffic
 * runs two ways: texts come in through the `ipc` message handler, scripts go out through
 * run_script(). init_toolkit() must have succeeded before create() is called.
 */
#include "zav-launcher-ui/shell/launcher_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <vector>

#include "zav-launcher-platform/notification_identity.h"
#include "zav-launcher-ui/shell/gobject_ref.h"

namespace zav_launcher_ui {

namespace {

// Defined before any page script runs, in the top frame only: the page's one
// way to the launcher. Only texts are sent.
constexpr const char* kIpcScript = R"JS((function () {
  var handler = window.webkit.messageHandlers.ipc;
  var bridge = Object.freeze({
    postMessage: function (text) {
      if (typeof text === "string") handler.postMessage(text);
    }
  });
  Object.defineProperty(window, "ipc", { value: bridge, writable: false, configurable: false });
})();)JS";

}  // namespace

// Stays at one heap address from create() to the destructor. The unique_ptr holding it may move,
// but the pointer registered with the toolkit must not change.
struct LauncherWindow::Impl {
  WindowOptions options;
  WindowCallbacks callbacks;
  GtkWidget* window = nullptr;  // owned by the toolkit's toplevel list until destroyed
  // Borrowed: the window, as the view's container, holds the reference, so this pointer is good
  // only as long as the window is.
  WebKitWebView* view = nullptr;
  GRef<WebKitWebContext> context;
  GRef<WebKitUserContentManager> content;

  // Also runs for a half-built Impl when create() returns an error; if the message handler cannot
  // be registered, for example, the window, context and content exist but the view is still null.
  // The view holds references to the content manager and the context too, so those two can outlive
  // this object and must lose their handlers before it goes.
  ~Impl() {
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
    if (window) gtk_widget_destroy(window);
  }

  // Answers one `zav` request within the call: serve_asset() picks status, headers and body from
  // the method and address, and the rest turns them into a WebKit response. A null method is
  // passed on as an empty text.
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const AssetResponse answer =
        serve_asset(method ? method : "", webkit_uri_scheme_request_get_uri(request),
                    self.options.policy, self.options.assets);
    // The stream borrows the body: without a destroy function it neither copies nor frees the
    // bytes, so they must stay valid for as long as WebKit reads from it.
    GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      // WebKit keeps the content type as a property of the response, apart from the header list,
      // so this one header is set in both places. The name is compared exactly, including its
      // case.
      if (name == "Content-Type") {
        webkit_uri_scheme_response_set_content_type(response.get(), value.c_str());
      }
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Passes a page text on together with the view's current address, so the receiver can judge the
  // sender. The type is tested here as well as in the script, because page code can also call the
  // `ipc` handler directly, without the frozen bridge object.
  static void script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value) || !self.callbacks.ipc) return;
    // The handler exists in the top frame only, so the sender is the page the
    // view shows.
    const char* uri = webkit_web_view_get_uri(self.view);
    // The conversion returns a newly allocated text, which is copied into the message and then
    // released with g_free.
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    self.callbacks.ipc(uri ? uri : "", std::move(message));
  }

  // TRUE tells WebKit that the decision has been made here; FALSE leaves it to WebKit's default
  // handling.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Refuses by default: a missing address or an unset callback counts as not allowed. The
        // callback therefore has to accept the start page's address too.
        const bool allowed =
            uri && self.callbacks.allow_navigation && self.callbacks.allow_navigation(uri);
        allowed ? webkit_policy_decision_use(decision) : webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // A response the view cannot show would become a download.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
    }
    return FALSE;
  }

  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no new windows
  }

  // Connected to the context, not the view, because WebKit announces downloads there. This also
  // catches a download that did not come from an unsupported response, such as a link with the
  // download attribute.
  static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
  }

  // TRUE marks the request as handled, so that no further handler decides it after the denial.
  static gboolean permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // The page has no use for the engine's context menu (reload, inspect).
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer) {
    return TRUE;
  }

  // The signal fires for several stages of one load and only the last counts. It comes again after
  // a reload, so page_loaded can be called more than once for one window.
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED && self.callbacks.page_loaded) self.callbacks.page_loaded();
  }

  // A page whose process died keeps its last frame and answers nothing: load
  // it anew, and it asks the launcher for its state again.
  static void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "exceeded its memory limit"
                          : "was ended";
    std::fprintf(stderr, "web view: the page's process %s; reloading the page\n", why);
    // An end requested through WebKit's own API is deliberate, and a reload would undo it; a crash
    // or an exceeded memory limit is not, so the page comes back.
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

  // TRUE stops the toolkit's default reaction, which would destroy the window and leave the
  // pointers in Impl dangling.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto& self = *static_cast<Impl*>(data);
    if (self.callbacks.close_requested) self.callbacks.close_requested();
    return TRUE;  // the loop decides whether the window goes
  }
};

namespace {

// The window and the view are the page's colour before the page's first
// paint: the web process takes a moment to start.
void paint_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
  GdkRGBA rgba{};
  // A colour that does not parse leaves both widgets as they are, and keeps the text out of the
  // style rule built below.
  if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
  webkit_web_view_set_background_color(view, &rgba);
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  // The text goes into the rule unchanged, so it must be a form that the colour parser and the
  // toolkit's CSS both read: "#0d0f14" gives "window { background-color: #0d0f14; }".
  const std::string rule = "window { background-color: " + colour + "; }";
  if (!gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr)) return;
  // The style context takes its own reference, so the provider survives the release of `css` at
  // the end of this function.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

bool init_toolkit() {
  // The first call's result is kept for the life of the process. After a failure, later calls
  // return false without trying again.
  static const bool opened = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // After the toolkit's start-up, which sets the class from the program's
    // name: desktops group and match launcher windows by this one.
    gdk_set_program_class(zav_launcher_platform::kLauncherWindowClass);
    return true;
  }();
  return opened;
}

bool show_message_box(std::string_view title, std::string_view text, bool error) {
  if (!init_toolkit()) return false;
  // A string_view need not end in a null byte, so the text is copied first. It is passed through
  // "%s" so that a percent sign in it is shown and not read as a format.
  const std::string message(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  // Runs a nested main loop until the user answers. The dialog still exists afterwards and has to
  // be destroyed explicitly.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return true;
}

// Sizes missing from the icon file and images that fail to decode are skipped, so the list may end
// up shorter than `sizes`.
void set_window_icons(GtkWidget* window, std::span<const std::byte> icon,
                      std::span<const int> sizes) {
  GList* list = nullptr;
  for (int size : sizes) {
    const auto png = zav_launcher_platform::find_icon_png(icon, static_cast<unsigned>(size));
    if (!png) continue;
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) continue;
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
    // Closed even when the write failed, because a loader must be closed before its last reference
    // goes. That is why the two results are taken separately and combined afterwards.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // The loader owns the pixbuf and is released at the end of this pass, so the list needs a
    // reference of its own.
    if (pixbuf) list = g_list_append(list, g_object_ref(pixbuf));
  }
  if (list) gtk_window_set_icon_list(GTK_WINDOW(window), list);
  // The window keeps its own references to the icons, so the list and the references taken above
  // are released here. With no usable image the list is null and the window's icons stay
  // untouched.
  g_list_free_full(list, g_object_unref);
}

std::expected<std::unique_ptr<LauncherWindow>, WindowStartError> LauncherWindow::create(
    WindowOptions options, WindowCallbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->callbacks = std::move(callbacks);
  Impl* self = impl.get();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window)
    return std::unexpected(WindowStartError{false, "the toolkit could not create a window"});
  // Stored at once, so that each error return below destroys the window through Impl's destructor.
  self->window = window;
  gtk_window_set_title(GTK_WINDOW(window), self->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), self->options.width, self->options.height);
  GdkGeometry geometry{};
  geometry.min_width = self->options.min_width;
  geometry.min_height = self->options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  const int icon_sizes[] = {16, 32, 48, 64, 128, 256};
  set_window_icons(window, self->options.icon, icon_sizes);
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::delete_event), self);

  const std::string data_dir = self->options.web_data_folder.string();
  const std::string cache_dir = (self->options.web_data_folder / "cache").string();
  GRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  self->context =
      GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
  WebKitWebContext* context = self->context.get();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both marks must be in place before the page loads. Without them WebKit would treat `zav` as an
  // unknown scheme when it judges secure content and cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "zav");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zav");
  webkit_web_context_register_uri_scheme(context, "zav", &Impl::serve, self, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(&Impl::download_started), self);

  self->content = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  WebKitUserContentManager* content = self->content.get();
  // The name "ipc" appears here, in the signal detail below and in kIpcScript; all three must
  // change together or page messages no longer arrive.
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    return std::unexpected(
        WindowStartError{true, "the page's message handler could not be registered"});
  }
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(&Impl::script_message),
                   self);
  WebKitUserScript* script =
      webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), FALSE);

  // The context and the content manager can be set only while the view is being constructed, so
  // the scheme, message handler and script are prepared first. The new view has a floating
  // reference, which the window takes over when the view is added to it.
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                              content, "settings", settings.get(), nullptr));
  if (!view) return std::unexpected(WindowStartError{true, "the web view could not be created"});
  self->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide_policy), self);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::create_view), self);
  g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::permission_request), self);
  g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::context_menu), self);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::load_changed), self);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::web_process_terminated), self);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  paint_background(window, self->view, self->options.background);

  // Comes after the handlers are connected, so that none of them misses a signal of the first
  // load. The load itself goes on in the main loop, after create() has returned.
  webkit_web_view_load_uri(self->view, self->options.start_uri.c_str());
  gtk_widget_realize(window);  // one paint's worth of set-up before it is shown
  if (!self->options.hidden) gtk_window_present(GTK_WINDOW(window));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<LauncherWindow>(new LauncherWindow(std::move(impl)));
}

LauncherWindow::LauncherWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
LauncherWindow::~LauncherWindow() = default;

void LauncherWindow::show() {
  GtkWindow* window = GTK_WINDOW(impl_->window);
  // The three calls cover different states: minimised, hidden, and behind other windows or without
  // focus.
  gtk_window_deiconify(window);
  gtk_widget_show(impl_->window);
  gtk_window_present(window);
}

void LauncherWindow::hide() { gtk_widget_hide(impl_->window); }

// Reports the widget's shown flag, not what the user can see: a minimised or covered window still
// counts as visible. active() tells whether the window has the focus.
bool LauncherWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

bool LauncherWindow::active() const { return gtk_window_is_active(GTK_WINDOW(impl_->window)); }

void LauncherWindow::run_script(std::string_view script) {
  const std::string text(script);
  // Returns before the script has run. The null world name selects the page's own script world, so
  // the script sees the page's globals.
  webkit_web_view_evaluate_javascript(impl_->view, text.c_str(), static_cast<gssize>(text.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Gives an empty result when the user cancels or closes the dialog, and also when the chosen
// folder has no local path.
std::optional<std::string> LauncherWindow::pick_folder(
    std::string_view title, const std::optional<std::filesystem::path>& start) {
  const std::string text(title);
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      text.c_str(), GTK_WINDOW(impl_->window), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

void LauncherWindow::message_box(std::string_view title, std::string_view text, bool error) {
  const std::string message(text);
  // A hidden launcher window is not used as the parent, so the box then stands on its own.
  GtkWidget* dialog = gtk_message_dialog_new(
      visible() ? GTK_WINDOW(impl_->window) : nullptr, GTK_DIALOG_MODAL,
      error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// Both pointers are borrowed: callers must not release them or keep them beyond this object's
// life.
GtkWidget* LauncherWindow::widget() const { return impl_->window; }
WebKitWebView* LauncherWindow::web_view() const { return impl_->view; }

}  // namespace zav_launcher_ui
