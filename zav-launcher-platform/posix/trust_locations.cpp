/*
 * Sets a curl handle's CA file and CA folder; an empty string is passed as null, not as an empty
 * path.
 */
#include "zav-launcher-platform/trust_locations.h"

namespace zav_launcher_platform {

void set_trust_locations(CURL* handle, const std::string& file, const std::string& folder) {
  curl_easy_setopt(handle, CURLOPT_CAINFO, file.empty() ? nullptr : file.c_str());
  curl_easy_setopt(handle, CURLOPT_CAPATH, folder.empty() ? nullptr : folder.c_str());
}

}  // namespace zav_launcher_platform
