/*
 * Loads and checks the publisher's distribution.json, and copies its public key out to a file of
 * its own. load_distribution reads a size-capped file, parses it strictly through the field table,
 * and hands the result to validate_distribution, so a caller gets either a fully checked value or
 * one error text. website_origin and write_distribution_pub then work from such a value and do not
 * repeat the validation.
 */
#include "zav-launcher-ui/config/distribution.h"

#include "zav-launcher-platform/folder.h"
#include "zav-launcher-ui/config/ui_file.h"
#include "zav-launcher/core/unicode_text.h"
#include "zav-launcher/fsx/capped_read.h"
#include "zav-launcher/net/url.h"
#include "zav-launcher/state/state_store.h"
#include "zav-portable/system_error_text.h"
#include "zav-release/json_record.h"
#include "zav-release/minisign.h"
#include "zav-release/path.h"

namespace zav_launcher_ui {

namespace fs = std::filesystem;

namespace {

// Maps JSON keys to members. A key not marked Optional must be present, so a new field added
// without that mark makes existing files fail to load.
inline constexpr zav_release::JsonField<Distribution> kDistributionFields[] = {
    zav_release::json_field<&Distribution::base_url>("base_url"),
    zav_release::json_field<&Distribution::channel>("channel"),
    zav_release::json_field<&Distribution::public_key>("public_key"),
    zav_release::json_field<&Distribution::client_args>("client_args"),
    zav_release::json_field<&Distribution::website_url>("website_url",
                                                        zav_release::Presence::Optional),
};

// One piece equal to the whole argument means nothing was split off. "a b" gives two pieces, and
// whitespace at an edge leaves no piece equal to the original.
bool is_plain_argument(const std::string& argument) {
  if (argument.empty()) return false;
  const auto pieces = zav_launcher::split_unicode_whitespace(argument);
  return pieces.size() == 1 && pieces.front() == argument;
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

// Undeclared keys are refused, so a misspelled key such as "website_ur" is an error rather than a
// silently absent website. A JSON array in place of the object is refused as well.
bool read_value(zav_release::JsonReader& r, Distribution& v) {
  return zav_release::read_record(r, v, "struct Distribution", kDistributionFields,
                                  zav_release::UndeclaredKeys::Refuse,
                                  zav_release::ArrayForm::Refuse);
}

fs::path distribution_path(const fs::path& executable) {
  return executable.parent_path() / kDistributionFileName;
}

std::expected<Distribution, std::string> load_distribution(const fs::path& path) {
  auto bytes = zav_launcher::read_file_capped(path, kDistributionMaxBytes);
  if (!bytes) return fail("distribution configuration: " + bytes.error().display());
  auto distribution = zav_release::read_strict<Distribution>(*bytes);
  if (!distribution) return fail("distribution configuration: " + distribution.error().text());
  // Validation errors already name their field, so they pass on without the "distribution
  // configuration" prefix.
  if (auto valid = validate_distribution(*distribution); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(*distribution);
}

// Checks run in a fixed order and stop at the first failure, so a file with several mistakes
// reports one at a time.
std::expected<void, std::string> validate_distribution(const Distribution& distribution) {
  // The rules see the URL with its final slash, but the stored base_url is left as written. Code
  // that joins paths to it must add the slash itself.
  const std::string base_url = zav_launcher::with_final_slash(distribution.base_url);
  if (auto rule = zav_launcher::check_base_url(base_url)) {
    return fail("distribution base_url: " + *rule);
  }
  // Every trust comparison parses the URL (a host is required); one that
  // does not parse would refuse every installation later.
  auto url = zav_launcher::parse_url(base_url);
  if (!url) return fail("distribution base_url: " + url.error());
  if (auto reason = zav_launcher::unservable_base_url(*url)) {
    return fail("distribution base_url: " + *reason);
  }
  const std::string& channel = distribution.channel;
  // A channel must be a single path component: "stable" can pass, "beta/eu" cannot, even where it
  // would be a valid release path.
  if (channel.empty() || channel.find('/') != std::string::npos ||
      !zav_release::validate_release_path(channel)) {
    return fail("distribution channel is invalid");
  }
  if (auto key = zav_release::parse_public_key_text(distribution.public_key); !key) {
    return fail("distribution public_key: " + key.error().display());
  }
  for (const std::string& argument : distribution.client_args) {
    if (!is_plain_argument(argument)) {
      return fail("client_args must be nonempty arguments without whitespace");
    }
  }
  if (distribution.website_url) return validate_website_url(*distribution.website_url);
  return {};
}

std::expected<void, std::string> validate_website_url(std::string_view text) {
  auto url = zav_launcher::parse_url(text);
  if (!url) return fail("website_url is not a URL");
  if (url->scheme != "https" || url->host.empty() || url->has_credentials() || url->path != "/" ||
      url->query || url->fragment) {
    return fail("website_url must be a credential-free website origin");
  }
  return {};
}

// Parses again because the struct keeps only the text. A value that was not validated first gives
// none instead of an error.
std::optional<std::string> website_origin(const Distribution& distribution) {
  if (!distribution.website_url) return std::nullopt;
  auto url = zav_launcher::parse_url(*distribution.website_url);
  if (!url) return std::nullopt;
  return url->origin();
}

std::expected<fs::path, std::string> write_distribution_pub(const fs::path& data_folder,
                                                            const Distribution& distribution) {
  // The folder is made first, since on a first run there may be no place yet for the file to go.
  if (auto made = zav_launcher_platform::make_folders(data_folder); !made) {
    return fail("settings directory: " + zav_portable::system_error_text(made.error()));
  }
  const fs::path path = data_folder / kDistributionPubName;
  if (auto written = write_ui_file_atomic(path, distribution.public_key); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

}  // namespace zav_launcher_ui
