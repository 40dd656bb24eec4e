#pragma once
// The `zav` scheme: the page's files, served from the executable. Paths are
// compared byte for byte; anything else is a bare 404, so a typo in the page
// shows up at once instead of being guessed around.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_launcher_ui {

struct PageAsset {
  std::string_view path;          // request path, e.g. "/assets/mark.svg"
  std::string_view file;          // the embedded file's name under page/, e.g. "assets/mark.svg"
  std::string_view content_type;  // the Content-Type header's value
};

// Every path the scheme serves, "/" and "/index.html" both naming the page
// (generated from page/serving.txt).
std::span<const PageAsset> page_asset_table();

struct AssetResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order; none on 404
  std::span<const unsigned char> body;                       // empty on 404
};

// Gives the embedded bytes of a page file (PageAsset::file), none when this
// build does not carry it.
using AssetBodyLookup =
    std::function<std::optional<std::span<const unsigned char>>(std::string_view file)>;

// The request's path: the URI's path without query or fragment; an empty
// path is "/". The host is not looked at.
std::string_view request_path(std::string_view uri);

// GET of a path in the table: 200 with Content-Type, Content-Security-Policy
// and X-Content-Type-Options: nosniff. Every other request, HEAD included: 404.
AssetResponse serve_asset(std::string_view method, std::string_view uri, std::string_view policy,
                          const AssetBodyLookup& lookup);

}  // namespace zav_launcher_ui
