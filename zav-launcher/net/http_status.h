#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zav_launcher {

// The reason phrase the HTTP standard gives for a status code, or
// "<unknown status code>" for a code without one.
std::string_view reason_phrase(std::uint16_t status);

// "404 Not Found": the code, a blank and its reason phrase.
std::string status_text(std::uint16_t status);

// The same for the website's services (news feed, crash ingest), which name
// 413 and 422 as the status registry long did: "Payload Too Large",
// "Unprocessable Entity".
std::string_view website_reason_phrase(std::uint16_t status);
std::string website_status_text(std::uint16_t status);

}  // namespace zav_launcher
