// The real window and web view under a private Xvfb display.
#include "zav-launcher-ui/shell/launcher_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cpp/desktop_session.h"
#include "testkit/cpp/launcher_window_driver.h"
#include "testkit/cpp/scoped_env.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/window_control/control_commands.h"
#include "zav-launcher-ui/bridge/content_security_policy.h"

namespace zav_launcher_ui {
namespace {

// The test page by file name. It holds a linked script, an inline script and a linked style, so a
// test can tell which of them the policy let through, and an image 32 pixels wide whose size shows
// that it was loaded. The transparent std::less<> lets find take a string_view without building a
// string.
const std::map<std::string, std::string, std::less<>> kPage{
    {"index.html",
     "<!doctype html><html><head><link rel=stylesheet href=launcher.css>"
     "<script src=launcher.js></script>"
     "<script>window.inlineRan = true;</script></head>"
     "<body><img id=mark src=assets/mark.svg><p id=t>page</p>"
     "<a id=out href='https://example.com/' target=_blank>out</a></body></html>"},
    {"launcher.js", "window.scriptRan = true;"},
    {"launcher.css", "body { background: rgb(40, 30, 20); }"},
    {"assets/mark.svg",
     "<svg xmlns='http://www.w3.org/2000/svg' width='32' height='32'>"
     "<rect width='32' height='32' fill='#b08040'/></svg>"},
};

// The spans point into the strings of kPage, which live as long as the process, so nothing is
// copied. A file that is not in the map gives nullopt.
AssetBodyLookup test_assets() {
  return [](std::string_view file) -> std::optional<std::span<const unsigned char>> {
    auto it = kPage.find(file);
    if (it == kPage.end()) return std::nullopt;
    return std::span(reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size());
  };
}

// Spins the default main context until `done` or the deadline.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds whatever the
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The iteration must not block: with no event pending it would otherwise sleep past the
    // deadline and miss a change of the condition that comes without an event.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Evaluates a script in the page and gives its result as text.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Pending {
    bool done = false;
    std::string value;
  } pending;
  // The evaluation is asynchronous: the callback fills `pending` while spin_until below runs the
  // main context. A script that throws does not fail the test here but gives a text that begins
  // with "error: ".
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& p = *static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          p.value = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          p.value = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        p.done = true;
      },
      &pending);
  spin_until([&] { return pending.done; });
  return pending.value;
}

// One display per test process: the toolkit stays on the display it opened first.
zav_testkit::DesktopSession& desktop() {
  static zav_testkit::DesktopSession session;
  return session;
}

// Gives each test a new window with the page already loaded. The callbacks only record what they
// were called with in the members below, which the tests then read while they spin the main
// context.
class LauncherWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display must exist before the toolkit starts, because init_toolkit fails without one.
    desktop();
    ASSERT_TRUE(init_toolkit());
    WindowOptions options;
    options.web_data_folder = dir_.path() / "WebView2";
    options.policy = build_content_security_policy(std::nullopt);
    options.assets = test_assets();
    options.start_uri = "zav://localhost/index.html";
    WindowCallbacks callbacks;
    callbacks.close_requested = [this] { ++closes_; };
    callbacks.ipc = [this](std::string url, std::string text) {
      messages_.emplace_back(std::move(url), std::move(text));
    };
    // Every address asked for is recorded before the answer, so a test can see that a refused
    // navigation did reach this callback. Only the exact start address is allowed.
    callbacks.allow_navigation = [this](std::string_view url) {
      navigations_.emplace_back(url);
      return url == "zav://localhost/index.html";
    };
    callbacks.page_loaded = [this] { loaded_ = true; };
    auto window = LauncherWindow::create(std::move(options), std::move(callbacks));
    ASSERT_TRUE(window) << window.error().text;
    window_ = std::move(*window);
    // Scripts evaluated before the load has finished could run without the page's elements, so no
    // test body starts earlier.
    ASSERT_TRUE(spin_until([&] { return loaded_; }));
  }

  // Declared before window_ and so destroyed after it, since the window keeps its web data in this
  // folder.
  zav_testkit::TempDir dir_;
  std::unique_ptr<LauncherWindow> window_;
  std::vector<std::pair<std::string, std::string>> messages_;
  std::vector<std::string> navigations_;
  int closes_ = 0;
  bool loaded_ = false;
};

TEST_F(LauncherWindowTest, ServesThePageUnderItsPolicy) {
  WebKitWebView* view = window_->web_view();
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zav://localhost/index.html");
  EXPECT_EQ(evaluate(view, "String(window.scriptRan === true)"), "true");
  EXPECT_EQ(evaluate(view, "String(window.inlineRan === true)"), "false");  // inline blocked
  EXPECT_EQ(evaluate(view, "getComputedStyle(document.body).backgroundColor"), "rgb(40, 30, 20)");
  // The image may finish after the page counts as loaded. Its naturalWidth is 0 until then and 32,
  // the width given in the SVG, afterwards.
  ASSERT_TRUE(spin_until([&] {
    return evaluate(view, "String(document.getElementById('mark').naturalWidth)") == "32";
  }));
  EXPECT_EQ(evaluate(view, "location.origin"), "zav://localhost");

  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_->widget()), &width, &height);
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 760);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_->widget())), "Tarvenholt Launcher");
  // 400 by 300 lies below the smallest size the window allows, so the size must settle at 880 by
  // 640. The change takes effect through the main context, hence the wait.
  gtk_window_resize(GTK_WINDOW(window_->widget()), 400, 300);
  ASSERT_TRUE(spin_until(
      [&] {
        gtk_window_get_size(GTK_WINDOW(window_->widget()), &width, &height);
        return width == 880 && height == 640;
      },
      std::chrono::seconds(5)));
}

TEST_F(LauncherWindowTest, PageMessagesCarryThePageAddress) {
  WebKitWebView* view = window_->web_view();
  EXPECT_EQ(evaluate(view, "typeof window.ipc.postMessage"), "function");
  evaluate(view, "window.ipc.postMessage('{\"action\":\"ready\"}'); window.ipc.postMessage(42); 1");
  ASSERT_TRUE(spin_until([&] { return !messages_.empty(); }));
  // A condition that never holds makes this a plain wait of 200 ms. It gives the number 42 time to
  // arrive, so that a count of one means it was dropped and not merely late.
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  ASSERT_EQ(messages_.size(), 1u);  // only texts are sent
  EXPECT_EQ(messages_[0].first, "zav://localhost/index.html");
  EXPECT_EQ(messages_[0].second, R"({"action":"ready"})");
  // The page cannot replace the bridge.
  evaluate(view, "try { window.ipc = null; } catch (e) {} String(typeof window.ipc)");
  EXPECT_EQ(evaluate(view, "typeof window.ipc"), "object");
}

TEST_F(LauncherWindowTest, RefusesNavigationNewWindowsAndCloses) {
  WebKitWebView* view = window_->web_view();
  // The trailing 1 gives the evaluation a plain result of its own. The wait that follows ends when
  // the navigation callback has seen the address.
  evaluate(view, "location.href = 'https://example.com/'; 1");
  ASSERT_TRUE(spin_until([&] {
    for (const auto& n : navigations_) {
      if (n == "https://example.com/") return true;
    }
    return false;
  }));
  // Tries both ways to a new window: a script that opens even the allowed address, and a click on
  // a link with target=_blank.
  evaluate(view,
           "window.open('zav://localhost/index.html'); document.getElementById('out').click(); 1");
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "zav://localhost/index.html");
  EXPECT_EQ(evaluate(view, "document.getElementById('t').textContent"), "page");
  // A second window would make the count of visible toplevels 2. The list itself has to be freed,
  // but its widgets belong to the toolkit.
  GList* toplevels = gtk_window_list_toplevels();
  int shown = 0;
  for (GList* l = toplevels; l; l = l->next) shown += gtk_widget_get_visible(GTK_WIDGET(l->data));
  g_list_free(toplevels);
  EXPECT_EQ(shown, 1);

  // A close request only asks; the window stays until the loop decides.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window_->widget())));
  gtk_main_do_event(event);
  gdk_event_free(event);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(window_->visible());
  window_->hide();
  EXPECT_FALSE(window_->visible());
  window_->show();
  EXPECT_TRUE(window_->visible());
}

// The test build's control socket over the real window.
TEST_F(LauncherWindowTest, ControlSocketDrivesTheWindow) {
  std::vector<nlohmann::json> events{{{"type", "snapshot"}}};
  std::vector<std::string> posted;
  zav_testkit::ControlTargets targets;
  targets.window = window_.get();
  // Keeps the dumped text of each posted event for the check below and accepts only JSON objects.
  targets.post = [&](const nlohmann::json& e) {
    posted.push_back(e.dump());
    return e.is_object();
  };
  targets.close = [&] { ++closes_; };
  targets.has_tray = [] { return false; };
  targets.events = &events;
  const auto socket = dir_.path() / "control";
  auto server =
      zav_testkit::ControlServer::listen(socket, zav_testkit::make_control_handler(targets));
  ASSERT_TRUE(server) << server.error();

  std::vector<std::string> answers;
  bool done = false;
  const auto shot = dir_.path() / "shot.png";
  // The client needs its own thread: each command waits for its answer, and the answers come only
  // while this thread runs the main context.
  std::thread client([&] {
    zav_testkit::LauncherWindowDriver driver(socket);
    for (const std::string& line : std::vector<std::string>{
             "eval document.getElementById('t').textContent", "window", "events",
             "post {\"type\":\"show\"}", "close", "tray open", "screenshot " + shot.string(),
             "eval throw new Error('x')", "nonsense"}) {
      answers.push_back(driver.command(line));
    }
    done = true;
  });
  spin_until([&] { return done; });
  client.join();
  ASSERT_EQ(answers.size(), 9u);
  EXPECT_EQ(answers[0], "page");
  const auto state = nlohmann::json::parse(answers[1]);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["width"], 1180);
  EXPECT_EQ(state["tray"], false);
  EXPECT_EQ(answers[2], R"([{"type":"snapshot"}])");
  EXPECT_EQ(answers[3], "ok");
  EXPECT_EQ(posted, std::vector<std::string>{R"({"type":"show"})"});
  // The answer to "close" at index 4 is not compared; the counter shows that the command reached
  // its target exactly once.
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(answers[5], "no tray");
  EXPECT_EQ(answers[6], "ok");
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  // rfind with position 0 tests only the start of the text, because the rest is the engine's own
  // wording.
  EXPECT_EQ(answers[7].rfind("error: ", 0), 0u);
  EXPECT_EQ(answers[8], "error: unknown command");
}

}  // namespace
}  // namespace zav_launcher_ui

namespace zav_launcher_ui {
namespace {

// Without a display the toolkit answers; the process is not ended.
TEST(NoDisplayTest, InitAndMessageBoxAnswerFalse) {
  // Once a display is open in this process, changing the environment no longer takes it away, so
  // the test would prove nothing.
  if (gdk_display_get_default() != nullptr) GTEST_SKIP() << "a display is open in this process";
  const zav_testkit::ScopedEnv no_display("DISPLAY", std::nullopt);
  const zav_testkit::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  // Forcing the X11 backend matters because a Wayland client without WAYLAND_DISPLAY still tries
  // the default socket name.
  const zav_testkit::ScopedEnv backend("GDK_BACKEND", "x11");
  EXPECT_FALSE(init_toolkit());
  EXPECT_FALSE(show_message_box("Tarvenholt Launcher", "text", true));
}

}  // namespace
}  // namespace zav_launcher_ui
