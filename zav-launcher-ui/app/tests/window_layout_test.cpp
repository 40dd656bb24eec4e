// The page's layout in the engine the launcher ships: the test build's real
// window under Xvfb, at the smallest and the default size, in the states
// where long texts and dialogs have broken it. The page is given its states
// through its own event entry, as the launcher gives them; each state is
// checked by measuring the page and kept as a screenshot to look at.
#include <cairo.h>
#include <dirent.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "zav-launcher-ui/app/tests/window_fixture.h"

namespace zav_window_test {
namespace {

// A launcher without a distribution, so that nothing it does changes the page
// meanwhile, and its window.
struct QuietWindow {
  Home home;
  Package package{std::nullopt};
  Launcher launcher{package, home};
  Window window{home};

  nlohmann::json first_snapshot() {
    return window.wait_snapshot([](const nlohmann::json&) { return true; });
  }
};

// What is wrong with the page as it stands, as a JSON list of texts; "[]"
// when nothing is. Checks: the page never scrolls; every shown control lies
// inside the window with its text uncut; the top bar's controls cover neither
// the word mark nor its label; the hero's texts are whole lines inside it; a
// link button keeps to one line; an open dialog is as tall as its content
// (up to the window's height less its margins) and its footer is in view.
constexpr const char* kLayoutProbe = R"JS((function () {
  var bad = [];
  var W = innerWidth, H = innerHeight;
  function name(el) { return el.id || el.className || el.tagName; }
  function box(el) { return el.getBoundingClientRect(); }
  function shown(el) {
    if (!el || el.getClientRects().length === 0) return false;
    var dialog = el.closest('dialog');
    return !dialog || dialog.open;
  }
  function meet(a, b) {
    return a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  }
  var root = document.documentElement;
  if (root.scrollWidth > W || root.scrollHeight > H) bad.push('page scrolls: ' + root.scrollWidth + 'x' + root.scrollHeight);
  var anyOpen = !!document.querySelector('dialog[open]');
  document.querySelectorAll('button, input, select, .pill, .channel, h1, h2, h3, .operation').forEach(function (el) {
    if (!shown(el) || el.closest('.story')) return;
    if (anyOpen && !el.closest('dialog')) return;
    var r = box(el);
    if (el.closest('.dialog-body')) {
      var body = box(el.closest('.dialog-body'));
      if (r.bottom <= body.top || r.top >= body.bottom) return;
    }
    if (r.left < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) bad.push('outside the window: ' + name(el));
    if (el.tagName !== 'INPUT' && el.tagName !== 'SELECT' && el.scrollWidth > el.clientWidth + 1) bad.push('cut: ' + name(el));
  });
  var marks = ['.brand-mark', '.brand-label'].map(function (s) { return document.querySelector(s); }).filter(shown);
  document.querySelectorAll('.topbar-actions > *').forEach(function (el) {
    if (!shown(el) || el.classList.contains('visually-hidden')) return;
    marks.forEach(function (m) { if (meet(box(el), box(m))) bad.push(name(el) + ' covers ' + name(m)); });
  });
  var hero = document.getElementById('hero');
  if (!anyOpen && shown(hero)) {
    var h = box(hero);
    Array.prototype.forEach.call(hero.children, function (el) {
      if (!shown(el) || el.classList.contains('hero-mark')) return;
      var r = box(el);
      if (r.top < h.top - 0.5 || r.bottom > h.bottom + 0.5) bad.push('clipped: ' + name(el));
    });
    ['hero-title', 'hero-lede'].forEach(function (id) {
      var el = document.getElementById(id);
      var lines = el.clientHeight / parseFloat(getComputedStyle(el).lineHeight);
      if (Math.abs(lines - Math.round(lines)) > 0.1) bad.push('a line cut across: ' + id);
    });
  }
  document.querySelectorAll('button.link').forEach(function (el) {
    if (!shown(el)) return;
    var line = parseFloat(getComputedStyle(el).lineHeight);
    if (box(el).height > line * 1.5) bad.push('wraps: ' + name(el));
  });
  document.querySelectorAll('dialog[open]').forEach(function (d) {
    var natural = 2;
    d.querySelectorAll('.dialog-head, .dialog-body, .dialog-foot').forEach(function (part) {
      natural += part.classList.contains('dialog-body') ? part.scrollHeight : part.offsetHeight;
    });
    var want = Math.min(natural, H - 48);
    var r = box(d);
    if (r.height < want - 1) bad.push(d.id + ' is ' + Math.round(r.height) + 'px tall, not ' + Math.round(want));
    var foot = d.querySelector('.dialog-foot');
    if (foot) {
      var f = box(foot);
      if (f.height < 1 || f.top < r.top - 0.5 || f.bottom > r.bottom + 0.5) bad.push(d.id + ': footer out of view');
    }
  });
  return JSON.stringify(bad);
})())JS";

nlohmann::json base_state() {
  return {{"installed", false},
          {"trusted", true},
          {"ready", false},
          {"active", nullptr},
          {"channel", "live"},
          {"root", "/home/player/Games/Tarvenholt"},
          {"default_root", "/home/player/Games/Tarvenholt"},
          {"configured", true},
          {"error", nullptr},
          {"versions", nlohmann::json::array()},
          {"paused_action", nullptr},
          {"busy_action", nullptr},
          {"play_after_update", false},
          {"game_running", false},
          {"launcher",
           {{"version", "0.6.0-alpha"},
            {"build", 8},
            {"checking", false},
            {"ready", nullptr},
            {"required", false},
            {"unavailable", false},
            {"up_to_date", true},
            {"restarting", false},
            {"error", nullptr}}},
          {"tray", true},
          {"prefs",
           {{"close_to_tray", true},
            {"start_with_windows", false},
            {"background_updates", true},
            {"notifications", true},
            {"max_kibps", 0}}},
          {"crash_reports", true},
          {"crash_reports_available", true}};
}

// A folder path of `length` characters.
std::string long_folder(std::size_t length) {
  std::string path = "/home/player/.local/share/launchers/";
  while (path.size() + 12 < length) path += "Tarvenholt-x/";
  path += "Tarvenholt";
  return path.substr(0, length);
}

class Page {
 public:
  explicit Page(Window& window) : window_(window) {}

  void send(const nlohmann::json& event) {
    ASSERT_EQ(window_.eval("window.launcherEvent(" + event.dump() + "); 'sent'"), "sent")
        << event.dump();
  }
  void snapshot(const nlohmann::json& state) { send({{"type", "snapshot"}, {"state", state}}); }

  std::size_t host_snapshots() {
    std::size_t count = 0;
    for (const auto& event : window_.driver().events())
      count += event.value("type", "") == "snapshot";
    return count;
  }

  // Clicks a control that opens a dialog, waits until it is open and the
  // launcher has answered the page's request, then puts `state` back.
  void open_dialog(const std::string& control, const std::string& dialog,
                   const nlohmann::json& state) {
    const std::size_t before = host_snapshots();
    window_.click(control);
    ASSERT_EQ(window_.wait_text("String(document.getElementById('" + dialog + "').open)", "true"),
              "true")
        << control;
    ASSERT_TRUE(zav_testkit::wait_for([&] { return host_snapshots() > before; }, 30s)) << control;
    snapshot(state);
  }

  void check(const std::string& name) {
    // Fonts and images in place before measuring and keeping the picture.
    ASSERT_EQ(
        window_.wait_text("String(document.fonts.status === 'loaded' && Array.prototype.every.call("
                          "document.images, function (i) { return i.complete; }))",
                          "true"),
        "true")
        << name;
    // One command a line: the probe goes as one line (it has no line comments).
    std::string probe = kLayoutProbe;
    std::ranges::replace(probe, '\n', ' ');
    EXPECT_EQ(window_.eval(probe), "[]") << name;
    window_.screenshot("layout-" + name);
  }

 private:
  Window& window_;
};

TEST(WindowLayout, LongTextsAndDialogsStayInsideTheWindowAtEverySize) {
  desktop();
  QuietWindow quiet;
  ASSERT_FALSE(quiet.first_snapshot().is_null()) << quiet.launcher.err();
  Window& window = quiet.window;
  Page page(window);

  for (const auto& [width, height, folder] :
       {std::tuple{880, 640, 131}, std::tuple{1180, 760, 160}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(window.resize(width, height)) << window.state().dump();

    // A long folder, the launcher-update chip and a long channel name.
    nlohmann::json state = base_state();
    state["root"] = long_folder(static_cast<std::size_t>(folder));
    state["default_root"] = long_folder(static_cast<std::size_t>(folder) - 10);
    state["channel"] = "public-test-realm";
    state["launcher"]["ready"] = {{"seq", 9}, {"version", "0.7.0"}};
    page.snapshot(state);
    EXPECT_EQ(window.eval("document.getElementById('primary-button').textContent"),
              "Install Tarvenholt");
    EXPECT_EQ(window.eval("(function () { var d = document.getElementById('progress-detail');"
                          " return String(d.scrollWidth > d.clientWidth); })()"),
              "true")
        << "the dock's detail is cut short";
    page.check("long-folder-" + size);

    // Settings opens whole from each of its ways in.
    page.open_dialog("settings-button", "settings-dialog", state);
    page.check("settings-" + size);
    window.click("settings-cancel");
    page.open_dialog("change-folder-button", "settings-dialog", state);
    EXPECT_EQ(window.eval("(function () { var r = document.getElementById('browse-folder-button')"
                          ".getBoundingClientRect(); return String(r.height > 0 && r.bottom <= "
                          "innerHeight); })()"),
              "true");
    window.click("settings-cancel");
    nlohmann::json no_folder = state;
    no_folder["root"] = "";
    page.snapshot(no_folder);
    ASSERT_EQ(window.eval("document.getElementById('primary-button').textContent"),
              "Choose install folder");
    page.open_dialog("primary-button", "settings-dialog", no_folder);
    page.check("settings-no-folder-" + size);
    window.click("settings-cancel");

    page.open_dialog("help-button", "help-dialog", state);
    page.check("help-" + size);
    window.click("help-close");

    // A notice over the page's own hero and the first start's steps.
    page.snapshot(base_state());
    page.send({{"type", "launcher_notice"},
               {"kind", "rolled_back"},
               {"version", "0.7.0"},
               {"retry", true}});
    page.check("notice-" + size);
    window.click("launcher-notice-dismiss");

    // The same with a featured story of long texts in the hero.
    page.send({{"type", "launcher_notice"},
               {"kind", "rolled_back"},
               {"version", "0.7.0"},
               {"retry", true}});
    nlohmann::json cards = nlohmann::json::array();
    for (const char* id : {"winter-patch", "festival"}) {
      cards.push_back(
          {{"id", id},
           {"kind", "update"},
           {"title", "Patch 4.2: The Frozen Reach opens its gates to every warband of the marches"},
           {"summary",
            "New quests across the northern marches, a reworked crafting bench, new mounts "
            "and a long list of fixes to sieges, banners and the border fires."},
           {"image", nullptr},
           {"expires_unix", nullptr}});
    }
    page.send({{"type", "feed"}, {"cards", cards}, {"status", nullptr}});
    page.check("notice-story-" + size);
    window.click("launcher-notice-dismiss");
    page.send({{"type", "feed"}, {"cards", nlohmann::json::array()}, {"status", nullptr}});
  }
}

// What the display shows (not a fresh paint of the page) as a PNG file.
bool capture_screen(const fs::path& png) {
  static const bool opened = gdk_init_check(nullptr, nullptr);
  if (!opened) return false;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
  if (pixbuf == nullptr) return false;
  const bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// The share of gold pixels (the word mark's letters) in a rectangle of a
// screenshot; -1 when the file cannot be read.
double gold_share(const fs::path& png, const nlohmann::json& rect) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return -1;
  }
  cairo_surface_flush(image);
  const int width = cairo_image_surface_get_width(image);
  const int height = cairo_image_surface_get_height(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int left = std::max(0, rect.value("left", 0));
  const int top = std::max(0, rect.value("top", 0));
  const int right = std::min(width, rect.value("right", 0));
  const int bottom = std::min(height, rect.value("bottom", 0));
  long gold = 0;
  long all = 0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      const int r = static_cast<int>((pixel >> 16) & 0xff);
      const int b = static_cast<int>(pixel & 0xff);
      gold += r > 140 && r > b + 40;
      ++all;
    }
  }
  cairo_surface_destroy(image);
  return all > 0 ? static_cast<double>(gold) / static_cast<double>(all) : -1;
}

// The engine as a player's desktop runs it: with accelerated compositing,
// which the other window tests turn off for speed under Xvfb.
class CompositingOn {
 public:
  CompositingOn() {
    for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"}) {
      if (const char* value = getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~CompositingOn() {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  CompositingOn(const CompositingOn&) = delete;
  CompositingOn& operator=(const CompositingOn&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Fresh starts draw the word mark in the top bar and the hero each time, not
// only once its file has loaded. With compositing on, a lossy word mark with
// an alpha chunk stayed transparent on about one start in four (the engine
// drew it nowhere, not even onto a canvas); fifteen starts catch that almost
// always. Three tests of five starts each keep each one well inside its time.
class WordMarkStarts : public testing::TestWithParam<int> {};

TEST_P(WordMarkStarts, TheWordMarkIsDrawnOnEveryFreshStart) {
  desktop();
  const CompositingOn compositing;
  constexpr const char* kRects =
      "JSON.stringify(['.brand-mark', '.hero-mark'].map(function (s) {"
      " var r = document.querySelector(s).getBoundingClientRect();"
      " return {left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right),"
      " bottom: Math.round(r.bottom)}; }))";
  for (int start = GetParam(); start < GetParam() + 5; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    QuietWindow quiet;
    ASSERT_FALSE(quiet.first_snapshot().is_null()) << quiet.launcher.err();
    Launcher& launcher = quiet.launcher;
    Window& window = quiet.window;
    ASSERT_EQ(window.wait_text("String(Array.prototype.every.call(document.images, function (i) {"
                               " return i.complete && i.naturalWidth > 0; }))",
                               "true"),
              "true");
    auto rects = nlohmann::json::parse(window.eval(kRects), nullptr, false);
    ASSERT_TRUE(rects.is_array() && rects.size() == 2) << rects.dump();
    const auto placed = window.state();
    for (auto& rect : rects) {
      for (const char* key : {"left", "right"})
        rect[key] = rect[key].get<int>() + placed.value("x", 0);
      for (const char* key : {"top", "bottom"})
        rect[key] = rect[key].get<int>() + placed.value("y", 0);
    }
    const fs::path shot =
        screenshot_folder() / ("word-mark-start-" + std::to_string(start) + ".png");
    // Drawn means drawn within a few frames of loading; give the engine its
    // chance to paint, then require it.
    bool drawn = false;
    for (int attempt = 0; attempt < 50 && !drawn; ++attempt) {
      ASSERT_TRUE(capture_screen(shot));
      drawn = gold_share(shot, rects[0]) > 0.03 && gold_share(shot, rects[1]) > 0.03;
      if (!drawn) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(drawn) << "top bar " << gold_share(shot, rects[0]) << ", hero "
                       << gold_share(shot, rects[1]) << "; see " << shot;
    EXPECT_EQ(window.command("close"), "ok");
    EXPECT_EQ(launcher.wait(30s), 0) << launcher.err();
  }
}

INSTANTIATE_TEST_SUITE_P(WindowLayout, WordMarkStarts, testing::Values(1, 6, 11));

// The ink a line of the display face puts down at each weight the face is
// declared with, drawn by the engine onto a canvas, as a JSON list.
constexpr const char* kDisplayInk =
    "(function () { var c = document.createElement('canvas'); c.width = 1000; c.height = 80;"
    " var g = c.getContext('2d'); return JSON.stringify([300, 400, 500, 600, 700].map("
    "function (w) { g.clearRect(0, 0, c.width, c.height); g.font = w + ' 48px Cormorant';"
    " g.fillText('Two banners rise. Latest updates', 4, 60);"
    " var d = g.getImageData(0, 0, c.width, c.height).data, ink = 0;"
    " for (var i = 3; i < d.length; i += 4) ink += d[i]; return ink; })); })()";

// The headings' face has the weights it is declared with: from 300 to 700
// each step draws heavier, the hero title's 500 and the other headings' 600
// included, and every weight is drawn by that face, not a fallback.
TEST(WindowLayout, TheDisplayFaceDrawsEveryWeightItIsDeclaredWith) {
  desktop();
  QuietWindow quiet;
  ASSERT_FALSE(quiet.first_snapshot().is_null()) << quiet.launcher.err();
  Launcher& launcher = quiet.launcher;
  Window& window = quiet.window;
  ASSERT_EQ(window.eval("window.faces = 'loading'; Promise.all([300, 400, 500, 600, 700].map("
                        "function (w) { return document.fonts.load(w + ' 48px Cormorant', 'Two');"
                        " })).then(function (all) { window.faces = all.map(function (f) {"
                        " return f.length; }).join(); }); 'asked'"),
            "asked");
  EXPECT_EQ(window.wait_text("String(window.faces)", "1,1,1,1,1"), "1,1,1,1,1");
  const auto ink = nlohmann::json::parse(window.eval(kDisplayInk), nullptr, false);
  ASSERT_TRUE(ink.is_array() && ink.size() == 5) << ink.dump();
  for (std::size_t i = 1; i < ink.size(); ++i) {
    // A step of 100 adds a few percent of ink; one static weight adds none.
    EXPECT_GT(ink[i].get<double>(), ink[i - 1].get<double>() * 1.03)
        << "weight " << 300 + 100 * i << " draws no heavier than " << 200 + 100 * i << ": "
        << ink.dump();
  }

  // For a person to look at: each weight, and the page's own headings.
  ASSERT_EQ(window.eval("(function () { var box = document.createElement('div');"
                        " box.id = 'weights'; box.style.cssText = 'position: fixed; inset: 0;"
                        " z-index: 99; background: #10131a; padding: 24px;';"
                        " [300, 400, 500, 600, 700].forEach(function (w) {"
                        " var line = document.createElement('div'); line.style.cssText ="
                        " 'font: ' + w + ' 40px Cormorant; color: #f1e6d2;';"
                        " line.textContent = w + ' Two banners rise. Latest updates';"
                        " box.appendChild(line); }); document.body.appendChild(box);"
                        " return 'shown'; })()"),
            "shown");
  window.screenshot("display-face-weights");
  ASSERT_EQ(window.eval("document.getElementById('weights').remove(); 'gone'"), "gone");
  window.screenshot("display-face-headings");
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(30s), 0) << launcher.err();
}

// The web process that draws the page, found among the launcher's descendants.
pid_t web_process_of(pid_t launcher) {
  std::vector<pid_t> queue{launcher};
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(task.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream children(task + "/" + entry->d_name + "/children");
      for (pid_t child = 0; children >> child;) {
        std::string comm;
        std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
        if (comm.starts_with("WebKitWebProces")) {
          closedir(dir);
          return child;
        }
        queue.push_back(child);
      }
    }
    closedir(dir);
  }
  return -1;
}

TEST(WindowLayout, TheWindowCarriesItsClassAndOutlivesItsWebProcess) {
  desktop();
  QuietWindow quiet;
  ASSERT_FALSE(quiet.first_snapshot().is_null()) << quiet.launcher.err();
  Launcher& launcher = quiet.launcher;
  Window& window = quiet.window;
  const std::string klass = window.state().value("class", "");
  EXPECT_EQ(klass.substr(klass.find('/') + 1), "TarvenholtLauncherWindow") << klass;

  ASSERT_EQ(window.eval("window.beforeCrash = 1; 'marked'"), "marked");
  const pid_t web = web_process_of(launcher.pid());
  ASSERT_GT(web, 0) << "no web process under the launcher";
  ASSERT_EQ(kill(web, SIGKILL), 0);
  // A new page, which asked for the launcher's state again and shows it.
  EXPECT_EQ(window.wait_text("typeof window.beforeCrash", "undefined"), "undefined");
  EXPECT_EQ(window.wait_text("document.getElementById('state-pill').textContent", "Setup required"),
            "Setup required");
  EXPECT_TRUE(zav_testkit::wait_for(
      [&] {
        return launcher.err().find("web view: the page's process crashed; reloading the page\n") !=
               std::string::npos;
      },
      20s))
      << launcher.err();
  EXPECT_TRUE(launcher.running());
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(30s), 0) << launcher.err();
}

}  // namespace
}  // namespace zav_window_test
