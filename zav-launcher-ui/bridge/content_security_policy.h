#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The page's one policy, sent with every file of the `zav` scheme. A website
// origin only widens img-src, for the news cards' pictures.
std::string build_content_security_policy(std::optional<std::string_view> website_origin);

// The policy's text on either side of the website origin (generated from
// page/serving.txt, which the page suite's server reads as well).
struct PagePolicyText {
  std::string_view before_website;
  std::string_view after_website;
};
PagePolicyText page_policy_text();

}  // namespace zav_launcher_ui
