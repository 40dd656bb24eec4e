#include "zav-launcher-ui/bridge/page_origin.h"

namespace zav_launcher_ui {

bool is_page_origin(std::string_view url) {
  if (!url.starts_with(kPageOrigin)) return false;
  const std::string_view rest = url.substr(kPageOrigin.size());
  return rest.empty() || rest == "/" || rest == "/index.html" || rest.starts_with("/index.html#");
}

}  // namespace zav_launcher_ui
