#pragma once
// The page's own address as the web view reports it, and the test that keeps
// page messages and navigations to that page alone.

#include <string_view>

namespace zav_launcher_ui {

// WebKitGTK reports pages of the zav scheme under this origin; the shell's
// scheme handler, start page and filters all use these two constants.
inline constexpr std::string_view kPageOrigin = "zav://localhost";
inline constexpr std::string_view kStartPage = "zav://localhost/index.html";

// True only for the origin alone, the origin with "/" or "/index.html", and
// "/index.html#" with any fragment; bytes compared exactly.
bool is_page_origin(std::string_view url);

}  // namespace zav_launcher_ui
