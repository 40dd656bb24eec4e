#include "zav-launcher-ui/bridge/content_security_policy.h"

namespace zav_launcher_ui {

std::string build_content_security_policy(std::optional<std::string_view> website_origin) {
  std::string policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'";
  if (website_origin) {
    policy += ' ';
    policy += *website_origin;
  }
  policy +=
      "; font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; object-src 'none'";
  return policy;
}

}  // namespace zav_launcher_ui
