/*
 * Derives the crash-report endpoint from the website's address, accepting HTTPS only, and pairs it
 * with the optional CA file.
 */
#include "zav-launcher/net/url.h"
#include "zav-launcher/report/crash_reporter.h"

namespace zav_launcher {

std::expected<IngestTarget, std::string> ingest_url(
    std::string_view website_url, const std::optional<std::filesystem::path>& website_ca) {
  auto website = parse_url(website_url);
  if (!website) return std::unexpected("website_url is not a URL");
  if (website->scheme != "https")
    return std::unexpected("crash reports go only to an HTTPS website");
  auto endpoint = join_url(*website, "api/errors/v1/events");
  if (!endpoint) return std::unexpected("ingest URL: " + endpoint.error());
  // The CA path goes through unchecked; report_client reads it for each sending pass.
  return IngestTarget{endpoint->serialize(), website_ca};
}

}  // namespace zav_launcher
