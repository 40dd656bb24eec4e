#pragma once
// The page's files, built into the executable from zav-launcher-ui/page.

#include <optional>
#include <span>
#include <string_view>

namespace zav_launcher_ui {

struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/mark.svg"
  std::string_view content_type;  // the Content-Type header value
  std::span<const unsigned char> bytes;
};

// Every embedded file, once each (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The file served at `path` (the request path without its query): exact,
// case-sensitive; "/" is the page itself. None for anything else.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

}  // namespace zav_launcher_ui
