#pragma once
// distribution.json, the publisher's packaging of one launcher, read strictly
// from beside the executable and never written; and distribution.pub, the
// copy of its key that an install worker is given as a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zav-release/json_reader.h"

namespace zav_launcher_ui {

inline constexpr std::string_view kDistributionFileName = "distribution.json";
inline constexpr std::string_view kDistributionPubName = "distribution.pub";
inline constexpr std::uint64_t kDistributionMaxBytes = 16384;

struct Distribution {
  std::string base_url;  // as written; the final "/" may be missing
  std::string channel;
  std::string public_key;  // the whole minisign public key file
  std::vector<std::string> client_args;
  std::optional<std::string> website_url;  // absent or null: no website
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

bool read_value(zav_release::JsonReader& r, Distribution& v);

// distribution.json in the executable's folder.
std::filesystem::path distribution_path(const std::filesystem::path& executable);

// Reads (at most 16384 bytes), parses strictly and validates. Errors:
// "distribution configuration: {}" for the read and the parse, else the text
// of validate_distribution.
std::expected<Distribution, std::string> load_distribution(const std::filesystem::path& path);

// The first rule that fails: "distribution base_url: {}", "distribution
// channel is invalid", "distribution public_key: {}", "client_args must be
// nonempty arguments without whitespace", or the website rule's text.
std::expected<void, std::string> validate_distribution(const Distribution& distribution);

// A bare https origin: "website_url is not a URL" or "website_url must be a
// credential-free website origin".
std::expected<void, std::string> validate_website_url(std::string_view text);

// "https://host[:port]" of the website, none without one or when it does not parse.
std::optional<std::string> website_origin(const Distribution& distribution);

// Writes the key's bytes, unchanged, to distribution.pub in the data folder
// and gives its path. Errors: "settings directory: {}", or the writer's text.
std::expected<std::filesystem::path, std::string> write_distribution_pub(
    const std::filesystem::path& data_folder, const Distribution& distribution);

}  // namespace zav_launcher_ui
