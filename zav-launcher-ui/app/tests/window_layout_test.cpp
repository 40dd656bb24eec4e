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
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/cpp/scoped_env.h"
#include "zav-launcher-ui/app/tests/window_fixture.h"

// Last: Xlib's macros (None, Bool, Status) would reach into the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
    ASSERT_TRUE(zav_testkit::wait_for([&] { return host_snapshots() > before; })) << control;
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
    nlohmann::json state = first_start_state();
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
    page.snapshot(first_start_state());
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

// The player presses Tab, with Shift when asked, on the display's keyboard,
// into the launcher's window (given the keyboard first: no window manager
// does it here).
bool press_tab(bool shift) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window launcher = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) {
    for (unsigned n = 0; n < count && launcher == 0; ++n) {
      XClassHint hint{};
      if (!XGetClassHint(display, children[n], &hint)) continue;
      if (hint.res_class && std::string(hint.res_class) == "TarvenholtLauncherWindow") {
        launcher = children[n];
      }
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (children) XFree(children);
  }
  if (launcher != 0) XSetInputFocus(display, launcher, RevertToParent, CurrentTime);
  const KeyCode shift_key = XKeysymToKeycode(display, XK_Shift_L);
  const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
  if (shift) XTestFakeKeyEvent(display, shift_key, True, 0);
  XTestFakeKeyEvent(display, tab, True, 0);
  XTestFakeKeyEvent(display, tab, False, 0);
  if (shift) XTestFakeKeyEvent(display, shift_key, False, 0);
  XSync(display, False);
  XCloseDisplay(display);
  return launcher != 0;
}

// Settings at both sizes: "Check for updates" keeps to one line beside a
// long version line, and a control that takes focus in the scrolled body
// comes into view with its focus ring (2px at 2px), not cut at the edge.
TEST(WindowLayout, SettingsKeepsItsButtonsOnOneLineAndFocusRingsInView) {
  desktop();
  QuietWindow quiet;
  ASSERT_FALSE(quiet.first_snapshot().is_null()) << quiet.launcher.err();
  Window& window = quiet.window;
  Page page(window);
  nlohmann::json state = first_start_state();
  state["launcher"]["version"] = "0.6.0-alpha.20261214";  // "... · build 8 · up to date"
  for (const auto& [width, height] : {std::pair{880, 640}, std::pair{1180, 760}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(window.resize(width, height));
    page.snapshot(state);
    page.open_dialog("settings-button", "settings-dialog", state);
    EXPECT_EQ(window.eval("(function () { var r = document.createRange();"
                          " r.selectNodeContents(document.getElementById('launcher-check-button'));"
                          " var tops = {}; Array.prototype.forEach.call(r.getClientRects(),"
                          " function (b) { tops[Math.round(b.top)] = 1; });"
                          " return String(Object.keys(tops).length); })()"),
              "1")
        << "Check for updates wraps";
    page.check("settings-version-" + size);
    if (width == 880) {
      // Each control sits just inside the body's edge, its ring outside.
      for (const auto& [id, edge] :
           {std::pair{"browse-folder-button", "top"}, std::pair{"launcher-check-button", "bottom"},
            std::pair{"root-input", "top"}}) {
        SCOPED_TRACE(id);
        const std::string script =
            std::string(
                "(function () { var body = document.querySelector('#settings-dialog "
                ".dialog-body'); var el = document.getElementById('") +
            id +
            "'); document.activeElement.blur(); body.scrollTop = 0;"
            " if (body.scrollHeight <= body.clientHeight) return 'no scroll';"
            " var b = body.getBoundingClientRect(), r = el.getBoundingClientRect();"
            " body.scrollTop += '" +
            edge +
            "' === 'top' ? r.top - b.top - 1 : r.bottom - (b.top + body.clientHeight) + 1;"
            " el.focus(); return 'focused'; })()";
        ASSERT_EQ(window.eval(script), "focused");
        // The engine and the page settle the scroll within a frame or two.
        EXPECT_EQ(
            window.wait_text(
                std::string("(function () { var body = document.querySelector("
                            "'#settings-dialog .dialog-body'); var el = document"
                            ".getElementById('") +
                    id +
                    "'); var b = body.getBoundingClientRect(), r = el.getBoundingClientRect();"
                    " var ring = 4; return String(document.activeElement === el &&"
                    " r.top - ring >= b.top - 0.5 &&"
                    " r.bottom + ring <= b.top + body.clientHeight + 0.5); })()",
                "true", zav_testkit::kEventDeadline),
            "true");
      }
      window.screenshot("settings-focus-ring-880x640");
    } else {
      // From the dialog's first control Shift+Tab wraps to its last, and
      // Tab back again: focus never goes to the page behind.
      constexpr const char* kFocused =
          "String(document.activeElement && document.activeElement.id)";
      ASSERT_EQ(window.eval("document.getElementById('settings-close').focus(); " +
                            std::string(kFocused)),
                "settings-close");
      ASSERT_TRUE(press_tab(true));
      EXPECT_EQ(window.wait_text(kFocused, "settings-save", zav_testkit::kEventDeadline),
                "settings-save");
      window.screenshot("settings-shift-tab-wraps-1180x760");
      ASSERT_TRUE(press_tab(false));
      EXPECT_EQ(window.wait_text(kFocused, "settings-close", zav_testkit::kEventDeadline),
                "settings-close");
    }
    window.click("settings-cancel");
  }
}

// How many pixels of one card's picture area differ from another's in a
// screenshot of the page: channels apart by more than the gradient's dithering.
// The top corners are left out: they are rounded off, and the page's backdrop
// behind them differs from card to card.
long picture_areas_differ(const fs::path& png, const nlohmann::json& one,
                          const nlohmann::json& other) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return -1;
  }
  cairo_surface_flush(image);
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int corner = 8;
  const int width = one["right"].get<int>() - one["left"].get<int>();
  const int height = one["bottom"].get<int>() - one["top"].get<int>();
  for (const nlohmann::json* r : {&one, &other}) {
    if ((*r)["left"].get<int>() < 0 || (*r)["top"].get<int>() < 0 ||
        (*r)["left"].get<int>() + width > cairo_image_surface_get_width(image) ||
        (*r)["top"].get<int>() + height > cairo_image_surface_get_height(image)) {
      cairo_surface_destroy(image);
      return -1;
    }
  }
  long differ = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (y < corner && (x < corner || x >= width - corner)) continue;
      auto at = [&](const nlohmann::json& r) {
        return *reinterpret_cast<const std::uint32_t*>(data + (r["top"].get<int>() + y) * stride +
                                                       (r["left"].get<int>() + x) * 4);
      };
      const std::uint32_t a = at(one), b = at(other);
      bool apart = false;
      for (int shift : {0, 8, 16}) {
        apart = apart || std::abs(static_cast<int>((a >> shift) & 0xff) -
                                  static_cast<int>((b >> shift) & 0xff)) > 8;
      }
      differ += apart;
    }
  }
  cairo_surface_destroy(image);
  return differ;
}

// A card whose picture does not load shows just what a card of its kind
// without a picture shows: not the engine's broken-picture frame and icon.
// The website is nginx, trusted by the web view as a player's system trusts
// a real website, so its pictures fail as they do in the field: a 404, a
// page where a picture was asked for, a picture from elsewhere that the
// page's policy refuses, and the website gone. One that loads is shown.
TEST(WindowLayout, ACardWhosePictureFailsShowsOnlyItsKindsBackground) {
  desktop();
  zav_testkit::TempDir tree("zav-window-website");
  fs::create_directories(tree.path() / "pictures");
  fs::copy_file(fs::path(ZAV_TESTKIT_DIR) / "../zav-launcher-ui/page/assets/portal.webp",
                tree.path() / "pictures" / "portal.webp");
  zav_testkit::write_text((tree.path() / "pictures" / "moved.webp").string(),
                          "<!doctype html><title>Moved</title><p>This picture has moved.</p>\n");
  auto website = std::make_optional<zav_testkit::ReleaseHost>(tree.path());
  const std::string origin = website->base_url();
  Home home;
  auto spec = site().distribution();
  spec.website_url = origin;
  Package package(spec);
  Launcher launcher(package, home);
  Window window(home);
  ASSERT_FALSE(window.wait_snapshot([](const nlohmann::json&) { return true; }).is_null())
      << launcher.err();
  ASSERT_EQ(window.command("trust 127.0.0.1 " + (website->ca_dir() / "server.pem").string()), "ok");
  Page page(window);
  ASSERT_TRUE(window.resize(1180, 760));
  page.snapshot(first_start_state());
  // What became of each picture the page asked for, seen before the page's
  // own handlers: "load" or "error".
  ASSERT_EQ(window.eval("window.pictureEnds = {}; ['load', 'error'].forEach(function (type) {"
                        " document.addEventListener(type, function (e) {"
                        " if (e.target.tagName === 'IMG') window.pictureEnds[e.target.src] = type;"
                        " }, true); }); 'listening'"),
            "listening");

  struct Case {
    const char* name;
    const char* kind;
    std::string image;
    bool shown;
    bool website_down = false;
  };
  for (const Case& c : {
           Case{"shown", "event", origin + "pictures/portal.webp", true},
           Case{"missing", "update", origin + "pictures/missing.webp", false},
           Case{"not-a-picture", "special", origin + "pictures/moved.webp", false},
           Case{"elsewhere", "news", "https://127.0.0.1:9/pictures/portal.webp", false},
           Case{"website-down", "event", origin + "pictures/portal.webp?again", false, true},
       }) {
    SCOPED_TRACE(c.name);
    if (c.website_down) website.reset();
    nlohmann::json cards = nlohmann::json::array();
    for (const auto& [id, image] : {std::pair<std::string, nlohmann::json>{"featured", nullptr},
                                    {c.name, c.image},
                                    {"plain", nullptr}}) {
      cards.push_back({{"id", id},
                       {"kind", c.kind},
                       {"title", "Festival of Embers"},
                       {"summary", "Light the braziers for double renown all week."},
                       {"image", image},
                       {"expires_unix", nullptr}});
    }
    page.send({{"type", "feed"}, {"cards", cards}, {"status", nullptr}});
    ASSERT_EQ(window.wait_text("String(window.pictureEnds[" + nlohmann::json(c.image).dump() + "])",
                               c.shown ? "load" : "error"),
              c.shown ? "load" : "error");
    // A picture that loaded is decoded before the screenshot is taken.
    ASSERT_EQ(window.eval("window.pictureSettled = ''; (function () { var i = document"
                          ".querySelector('#story-strip .story-media img'); return i ? i.decode()"
                          " : Promise.resolve(); })().then(function () { window.pictureSettled"
                          " = 'yes'; }, function () { window.pictureSettled = 'yes'; }); 'asked'"),
              "asked");
    ASSERT_EQ(window.wait_text("window.pictureSettled", "yes"), "yes");
    // The picture as drawn: present in the layout and not hidden.
    const std::string drawn = window.eval(
        "String(Array.prototype.filter.call(document.querySelectorAll('.story[data-id=\"" +
        std::string(c.name) +
        "\"] .story-media img'), function (i) { return i.getClientRects().length > 0 &&"
        " getComputedStyle(i).visibility !== 'hidden' && getComputedStyle(i).opacity !== '0';"
        " }).length)");
    EXPECT_EQ(drawn, c.shown ? "1" : "0");
    const auto rects = nlohmann::json::parse(
        window.eval("JSON.stringify(['" + std::string(c.name) +
                    "', 'plain'].map(function (id) { var r = document.querySelector("
                    "'.story[data-id=\"' + id + '\"] .story-media').getBoundingClientRect();"
                    " return {left: Math.round(r.left), top: Math.round(r.top),"
                    " right: Math.round(r.right), bottom: Math.round(r.bottom)}; }))"),
        nullptr, false);
    ASSERT_TRUE(rects.is_array() && rects.size() == 2) << rects.dump();
    const fs::path shot = screenshot_folder() / ("card-picture-" + std::string(c.name) + ".png");
    ASSERT_EQ(window.command("screenshot " + shot.string()), "ok");
    const long differ = picture_areas_differ(shot, rects[0], rects[1]);
    ASSERT_GE(differ, 0) << shot;
    const long area = (rects[0]["right"].get<long>() - rects[0]["left"].get<long>()) *
                      (rects[0]["bottom"].get<long>() - rects[0]["top"].get<long>());
    if (c.shown) {
      EXPECT_GT(differ, area / 2) << "the picture is not drawn; see " << shot;
    } else {
      EXPECT_EQ(differ, 0) << "the card differs from a plain " << c.kind << " card in " << differ
                           << " pixels; see " << shot;
    }
  }
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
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
struct CompositingOn {
  zav_testkit::ScopedEnv compositing{"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt};
  zav_testkit::ScopedEnv dmabuf{"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt};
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
    EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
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
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

// One frame of the launcher's window as the display showed it, at half
// size, as brightness.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> luma;

  // The share of pixels brighter than the page's background colour.
  double bright_share() const {
    if (luma.empty()) return 0;
    const auto bright = std::ranges::count_if(luma, [](std::uint8_t v) { return v > 48; });
    return static_cast<double>(bright) / static_cast<double>(luma.size());
  }
  // The share of pixels inside `rect` (page pixels) that differ from `other`.
  double differs_from(const Frame& other, const nlohmann::json& rect) const {
    if (other.width != width || other.height != height) return 1;
    long differ = 0;
    long all = 0;
    for (int y = std::max(0, rect.value("top", 0) / 2);
         y < std::min(height, rect.value("bottom", 0) / 2); ++y) {
      for (int x = std::max(0, rect.value("left", 0) / 2);
           x < std::min(width, rect.value("right", 0) / 2); ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x);
        differ += std::abs(int{luma[at]} - int{other.luma[at]}) > 24;
        ++all;
      }
    }
    return all > 0 ? static_cast<double>(differ) / static_cast<double>(all) : 1;
  }
  // A PNG picture of the page (the engine's own snapshot) at half size.
  static std::optional<Frame> load(const fs::path& png) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(image);
      return std::nullopt;
    }
    cairo_surface_flush(image);
    Frame frame;
    frame.width = cairo_image_surface_get_width(image) / 2;
    frame.height = cairo_image_surface_get_height(image) / 2;
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        const auto pixel = *reinterpret_cast<const std::uint32_t*>(data + 2 * y * stride + 8 * x);
        frame.luma.push_back(luma_of(pixel));
      }
    }
    cairo_surface_destroy(image);
    return frame;
  }
  static std::uint8_t luma_of(std::uint32_t rgb) {
    const std::uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
    return static_cast<std::uint8_t>((r * 3 + g * 6 + b) / 10);
  }
  void save(const fs::path& png) const {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t v = luma[static_cast<std::size_t>(y * width + x)];
        *reinterpret_cast<std::uint32_t*>(data + y * stride + x * 4) = v << 16 | v << 8 | v;
      }
    }
    cairo_surface_mark_dirty(surface);
    cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
  }
};

// The launcher's window as the display shows it, read straight from the X
// server: no paint of the test's own, so what the player would see.
class DisplayedWindow {
 public:
  DisplayedWindow() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window may go meanwhile
  }
  ~DisplayedWindow() {
    if (display_) XCloseDisplay(display_);
  }
  DisplayedWindow(const DisplayedWindow&) = delete;
  DisplayedWindow& operator=(const DisplayedWindow&) = delete;

  // None while no launcher window is shown.
  std::optional<Frame> grab() {
    if (!display_) return std::nullopt;
    const std::optional<::Window> window = find();
    if (!window) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, *window, &attributes)) return std::nullopt;
    XImage* image = XGetImage(display_, *window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Frame frame;
    frame.width = image->width / 2;
    frame.height = image->height / 2;
    frame.luma.reserve(static_cast<std::size_t>(frame.width * frame.height));
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        frame.luma.push_back(
            Frame::luma_of(static_cast<std::uint32_t>(XGetPixel(image, 2 * x, 2 * y))));
      }
    }
    XDestroyImage(image);
    return frame;
  }

 private:
  // The mapped top-level window of the launcher's class.
  std::optional<::Window> find() {
    ::Window root_return = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
      return std::nullopt;
    }
    std::optional<::Window> found;
    for (unsigned n = 0; n < count && !found; ++n) {
      XClassHint hint{};
      if (!XGetClassHint(display_, children[n], &hint)) continue;
      const bool ours = hint.res_class && std::string(hint.res_class) == "TarvenholtLauncherWindow";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      XWindowAttributes attributes{};
      if (ours && XGetWindowAttributes(display_, children[n], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[n];
      }
    }
    if (children) XFree(children);
    return found;
  }

  Display* display_;
};

// Whether the page (not the blank one before it) has what its first view
// shows: loaded, every face that was asked for in, every picture complete.
constexpr const char* kPageWhole =
    "String(!!document.getElementById('hero') && document.readyState === 'complete' &&"
    " document.fonts.status === 'loaded' &&"
    " Array.prototype.every.call(document.images, function (i) { return i.complete; }) &&"
    " (function () { var busy = false; document.fonts.forEach(function (f) {"
    " busy = busy || f.status === 'loading'; }); return !busy; })())";

// From the window's first frame on, the player sees the page's background
// colour and then the whole page: never the toolkit's light window, never
// the page in fallback faces or without its pictures. Every frame from the
// start is either the background alone or, where the hero is (its word
// mark, the display face, the backdrop), the page as it finally stands.
TEST(WindowLayout, FromItsFirstFrameTheWindowShowsThePageBackgroundThenTheWholePage) {
  desktop();
  const CompositingOn compositing;  // the first paint comes sooner, as on a player's desktop
  Home home;
  Package package(std::nullopt);
  DisplayedWindow shown;
  Launcher launcher(package, home);

  // The page as it finally stands, drawn by the engine itself once the page
  // is whole and shows: the hero's place and its picture.
  std::optional<Window> window;
  std::mutex mutex;
  std::optional<std::pair<nlohmann::json, Frame>> whole_page;
  std::thread asker([&] {
    if (!zav_testkit::wait_for([&] { return fs::exists(home.control_socket()); })) return;
    window.emplace(home);
    if (window->wait_text(kPageWhole, "true") != "true") return;
    if (window->wait_text("getComputedStyle(document.body).opacity", "1") != "1") return;
    auto rect = nlohmann::json::parse(
        window->eval("(function () { var r = document.getElementById('hero')"
                     ".getBoundingClientRect(); return JSON.stringify({left: Math.round(r.left),"
                     " top: Math.round(r.top), right: Math.round(r.right),"
                     " bottom: Math.round(r.bottom)}); })()"),
        nullptr, false);
    const fs::path png = screenshot_folder() / "first-view-engine.png";
    if (!rect.is_object() || window->command("screenshot " + png.string()) != "ok") return;
    auto drawn = Frame::load(png);
    if (!drawn) return;
    std::lock_guard lock(mutex);
    whole_page.emplace(std::move(rect), std::move(*drawn));
  });
  auto reference = [&]() -> std::optional<std::pair<nlohmann::json, Frame>> {
    std::lock_guard lock(mutex);
    return whole_page;
  };

  // Every different frame from the first one on, until the display shows
  // the whole page.
  std::vector<Frame> frames;
  std::optional<std::pair<nlohmann::json, Frame>> page;
  const auto deadline = std::chrono::steady_clock::now() + zav_testkit::kEventDeadline;
  while (std::chrono::steady_clock::now() < deadline && launcher.running()) {
    auto frame = shown.grab();
    if (!frame) continue;
    if (frames.empty() || frame->luma != frames.back().luma) frames.push_back(std::move(*frame));
    if (!page) page = reference();
    if (page && frames.back().differs_from(page->second, page->first) < 0.01) break;
  }
  asker.join();
  ASSERT_TRUE(page) << launcher.err();
  ASSERT_FALSE(frames.empty());
  frames.back().save(screenshot_folder() / "first-view-page.png");
  ASSERT_LT(frames.back().differs_from(page->second, page->first), 0.01)
      << "the display never showed the page the engine draws; see first-view-page.png";
  std::size_t background = 0;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const Frame& frame = frames[n];
    if (frame.bright_share() < 0.001) {
      ++background;
      continue;
    }
    const double differs = frame.differs_from(page->second, page->first);
    if (differs > 0.01) {
      const fs::path odd = screenshot_folder() / "first-view-odd.png";
      frame.save(odd);
      ADD_FAILURE() << "frame " << n << " of " << frames.size() << " is neither the background ("
                    << frame.bright_share() << " bright) nor the whole page (" << differs
                    << " of the hero differs); see " << odd;
      break;
    }
  }
  std::cout << frames.size() << " different frames, " << background
            << " of them the background alone\n";
  EXPECT_EQ(window->command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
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
  EXPECT_TRUE(zav_testkit::wait_for([&] {
    return launcher.err().find("web view: the page's process crashed; reloading the page\n") !=
           std::string::npos;
  })) << launcher.err();
  EXPECT_TRUE(launcher.running());
  EXPECT_EQ(window.command("close"), "ok");
  EXPECT_EQ(launcher.wait(zav_testkit::kEventDeadline), 0) << launcher.err();
}

}  // namespace
}  // namespace zav_window_test
