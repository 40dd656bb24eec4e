#include "zav-launcher-ui/bridge/serve_asset.h"

#include <array>

namespace zav_launcher_ui {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";
constexpr std::string_view kSvg = "image/svg+xml";
constexpr std::string_view kWebp = "image/webp";
constexpr std::string_view kPng = "image/png";
constexpr std::string_view kWoff2 = "font/woff2";

constexpr std::array kAssets{
    PageAsset{"/", "index.html", kHtml},
    PageAsset{"/index.html", "index.html", kHtml},
    PageAsset{"/launcher.js", "launcher.js", kJs},
    PageAsset{"/launcher.css", "launcher.css", kCss},
    PageAsset{"/assets/mark.svg", "assets/mark.svg", kSvg},
    PageAsset{"/assets/orn.svg", "assets/orn.svg", kSvg},
    PageAsset{"/assets/grain.svg", "assets/grain.svg", kSvg},
    PageAsset{"/assets/portal.webp", "assets/portal.webp", kWebp},
    PageAsset{"/assets/hero-v3.webp", "assets/hero-v3.webp", kWebp},
    PageAsset{"/assets/logo-tarv-v6.webp", "assets/logo-tarv-v6.webp", kWebp},
    PageAsset{"/assets/launcher-hero.png", "assets/launcher-hero.png", kPng},
    PageAsset{"/assets/spectral-400.woff2", "assets/spectral-400.woff2", kWoff2},
    PageAsset{"/assets/spectral-600.woff2", "assets/spectral-600.woff2", kWoff2},
    PageAsset{"/assets/cormorant-var.woff2", "assets/cormorant-var.woff2", kWoff2},
    PageAsset{"/assets/cormorant-italic-of.woff2", "assets/cormorant-italic-of.woff2", kWoff2},
};

}  // namespace

std::span<const PageAsset> page_asset_table() { return kAssets; }

std::string_view request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

AssetResponse serve_asset(std::string_view method, std::string_view uri, std::string_view policy,
                          const AssetBodyLookup& lookup) {
  if (method != "GET") return {};
  const std::string_view path = request_path(uri);
  for (const PageAsset& asset : kAssets) {
    if (asset.path != path) continue;
    const auto body = lookup ? lookup(asset.file) : std::nullopt;
    if (!body) return {};
    AssetResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", std::string(asset.content_type)},
                        {"Content-Security-Policy", std::string(policy)},
                        {"X-Content-Type-Options", "nosniff"}};
    response.body = *body;
    return response;
  }
  return {};
}

}  // namespace zav_launcher_ui
