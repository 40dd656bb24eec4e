#pragma once
// Publisher trust: a launcher drives only an installation whose key, release
// host, channel and client arguments equal its own distribution's, and never
// one made with development trust settings.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher/state/state_document.h"

namespace zav_launcher_ui {

inline constexpr std::string_view kTrustMismatchText =
    "Installation publisher trust does not match this launcher. Choose a matching Tarvenholt "
    "installation or install this package in a fresh folder.";
inline constexpr std::string_view kDevelopmentTrustText =
    "This installation uses development trust settings. Use the development launcher or install "
    "the production package in a fresh folder.";
inline constexpr std::string_view kTrustMissingText =
    "Publisher trust configuration is missing. Use the complete Tarvenholt launcher package.";

// The URL with a final "/" in its normal form (scheme and host lower-cased,
// default port dropped), or "publisher trust URL: {}".
std::expected<std::string, std::string> normalize_base_url(std::string_view text);

// Compares an installation's (or an install's) key line, base URL, channel and
// client arguments with the distribution's, in that order, stopping at the
// first difference. The key's comment line takes no part.
std::expected<void, std::string> check_publisher_trust(const Distribution& distribution,
                                                       std::string_view key_line,
                                                       std::string_view base_url,
                                                       std::string_view channel,
                                                       std::span<const std::string> client_args);

// Refuses own root certificates and any registry key but the game's own.
std::expected<void, std::string> check_development_trust(const zav_launcher::State& state);

// Development trust, then a distribution must exist, then publisher trust.
std::expected<void, std::string> check_installation_trust(
    const zav_launcher::State& state, const std::optional<Distribution>& distribution);

}  // namespace zav_launcher_ui
