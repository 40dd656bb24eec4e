/*
 * Decides whether the trust values recorded for an installation agree with the launcher's own
 * distribution. check_installation_trust chains the two other checks and returns the first refusal
 * as it stands, so its caller can show the text directly. Base URLs are compared in normal form,
 * the key line, channel and arguments exactly.
 */
#include "zav-launcher-ui/config/publisher_trust.h"

#include <algorithm>

#include "zav-launcher/net/url.h"
#include "zav-launcher/update/install_command.h"
#include "zav-release/minisign.h"

namespace zav_launcher_ui {

namespace {

std::unexpected<std::string> refuse_trust(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<std::string, std::string> normalize_base_url(std::string_view text) {
  const std::string with_slash = zav_launcher::with_final_slash(text);
  auto url = zav_launcher::parse_url(with_slash);
  if (!url) return std::unexpected("publisher trust URL: " + url.error());
  return url->serialize();
}

std::expected<void, std::string> check_publisher_trust(const Distribution& distribution,
                                                       std::string_view key_line,
                                                       std::string_view base_url,
                                                       std::string_view channel,
                                                       std::span<const std::string> client_args) {
  // The distribution holds the whole key text with its comment line, the caller passes the bare
  // key line; parsing yields the part that can be compared.
  auto key = zav_release::parse_public_key_text(distribution.public_key);
  if (!key) return std::unexpected("publisher trust key: " + key.error().display());
  if (key_line != key->line) return refuse_trust(kTrustMismatchText);
  auto given_url = normalize_base_url(base_url);
  if (!given_url) return std::unexpected(std::move(given_url.error()));
  auto own_url = normalize_base_url(distribution.base_url);
  if (!own_url) return std::unexpected(std::move(own_url.error()));
  if (*given_url != *own_url) return refuse_trust(kTrustMismatchText);
  if (channel != distribution.channel) return refuse_trust(kTrustMismatchText);
  // Length and order count as well: {"a", "b"} matches neither {"b", "a"} nor {"a"}.
  if (!std::ranges::equal(client_args, distribution.client_args))
    return refuse_trust(kTrustMismatchText);
  return {};
}

std::expected<void, std::string> check_development_trust(const zav_launcher::State& state) {
  if (state.ca_cert || state.registry_key != zav_launcher::kDefaultRegistryKey) {
    return refuse_trust(kDevelopmentTrustText);
  }
  return {};
}

std::expected<void, std::string> check_installation_trust(
    const zav_launcher::State& state, const std::optional<Distribution>& distribution) {
  // Comes first so that a development installation gets its own text even when the distribution is
  // missing too.
  if (auto development = check_development_trust(state); !development) return development;
  if (!distribution) return refuse_trust(kTrustMissingText);
  return check_publisher_trust(*distribution, state.public_key, state.base_url, state.channel,
                               state.client_args);
}

}  // namespace zav_launcher_ui
