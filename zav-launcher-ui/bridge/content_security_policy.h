#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher_ui {

// The page's one policy, sent with every file of the `zav` scheme. A website
// origin only widens img-src, for the news cards' pictures.
std::string build_content_security_policy(std::optional<std::string_view> website_origin);

}  // namespace zav_launcher_ui
