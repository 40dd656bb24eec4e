/*
 * Answers requests by reducing the URI to its path, finding that path in the asset table and
 * asking the lookup for the bytes.
 */
#include "zav-launcher-ui/bridge/serve_asset.h"

namespace zav_launcher_ui {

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
  for (const PageAsset& asset : page_asset_table()) {
    if (asset.path != path) continue;
    // An empty lookup function counts as a missing file and ends in 404.
    const auto body = lookup ? lookup(asset.file) : std::nullopt;
    if (!body) return {};
    AssetResponse response;
    response.status = 200;
    response.headers = {{"Content-Type", std::string(asset.content_type)},
                        {"Content-Security-Policy", std::string(policy)},
                        {"X-Content-Type-Options", "nosniff"}};
    // The body is a view, so the looked-up bytes must outlive the response.
    response.body = *body;
    return response;
  }
  return {};
}

}  // namespace zav_launcher_ui
