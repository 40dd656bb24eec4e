/*
 * Builds the policy by placing an optional website origin between two fixed pieces of text.
 */
#include "zav-launcher-ui/bridge/content_security_policy.h"

namespace zav_launcher_ui {

std::string build_content_security_policy(std::optional<std::string_view> website_origin) {
  const PagePolicyText text = page_policy_text();
  std::string policy(text.before_website);
  if (website_origin) {
    // Without this space the origin would fuse with the text before it.
    policy += ' ';
    policy += *website_origin;
  }
  policy += text.after_website;
  return policy;
}

}  // namespace zav_launcher_ui
