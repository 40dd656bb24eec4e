/*
 * Finds an embedded file by scanning the table in order for an equal path.
 */
#include "zav-launcher-ui/bridge/embedded_assets.h"

namespace zav_launcher_ui {

std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path) {
  // Only an exact "/" is mapped; "/assets/" finds no index page.
  if (path == "/") path = "/index.html";
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

}  // namespace zav_launcher_ui
