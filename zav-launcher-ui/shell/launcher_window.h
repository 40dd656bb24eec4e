#pragma once
// The launcher window: a GtkWindow whose only content is a WebKitGTK view of
// the embedded page, served by the `zav` scheme. Every toolkit signal only
// calls one of the callbacks, which post to the event loop; nothing here
// touches the launcher's state.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zav-launcher-ui/bridge/serve_asset.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace zav_launcher_ui {

struct WindowOptions {
  std::string title = "Tarvenholt Launcher";
  int width = 1180;
  int height = 760;
  int min_width = 880;
  int min_height = 640;
  bool hidden = false;
  std::filesystem::path web_data_folder;  // the web view's data and cache
  std::string policy;                     // Content-Security-Policy of every page file
  AssetBodyLookup assets;
  std::string start_uri;
  std::span<const std::byte> icon;  // the launcher's icon file (ICO of PNG images)
  // The page's own background colour (launcher.css's --bg): the window and
  // the view show it until the page paints, never the toolkit's light grey.
  std::string background = "#0d0f14";
};

struct WindowCallbacks {
  std::function<void()> close_requested;
  // A page message with the address of the page that sent it.
  std::function<void(std::string url, std::string text)> ipc;
  // Whether a navigation to this address may start.
  std::function<bool(std::string_view url)> allow_navigation;
  // The page finished loading (tests wait for it).
  std::function<void()> page_loaded;
};

// Why the window could not be made: the window itself, or its web view.
struct WindowStartError {
  bool web_view = false;
  std::string text;
};

class LauncherWindow {
 public:
  // Needs an initialised toolkit.
  static std::expected<std::unique_ptr<LauncherWindow>, WindowStartError> create(
      WindowOptions options, WindowCallbacks callbacks);
  ~LauncherWindow();
  LauncherWindow(const LauncherWindow&) = delete;
  LauncherWindow& operator=(const LauncherWindow&) = delete;

  // Restores, shows and focuses the window.
  void show();
  void hide();
  bool visible() const;
  bool active() const;

  // Runs a script in the page; the result and any failure are ignored.
  void run_script(std::string_view script);

  // The folder picker and the message box run modal; the caller holds the
  // event loop's drain around them.
  std::optional<std::string> pick_folder(
      std::string_view title, const std::optional<std::filesystem::path>& start = std::nullopt);
  void message_box(std::string_view title, std::string_view text, bool error);

  GtkWidget* widget() const;
  WebKitWebView* web_view() const;

 private:
  struct Impl;
  explicit LauncherWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// gtk_init_check, once: false when no display can be opened.
bool init_toolkit();

// Why the window cannot start without a display, in the launcher's voice.
inline constexpr std::string_view kNoDisplayText =
    "no display is available; start the launcher from a desktop session";

// A message box of its own (before or without the launcher window), run
// modal; false when there is no display to show it on.
bool show_message_box(std::string_view title, std::string_view text, bool error);

// The images of an icon file as toolkit pixbufs, for the window's icon list.
void set_window_icons(GtkWidget* window, std::span<const std::byte> icon,
                      std::span<const int> sizes);

}  // namespace zav_launcher_ui
