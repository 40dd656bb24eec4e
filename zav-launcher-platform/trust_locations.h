#pragma once

#include <curl/curl.h>

#include <string>

namespace zav_launcher_platform {

// Points a libcurl handle at the trust file and folder of the system, which
// curl opens by their names; an empty name sets none. Both empty leaves the
// handle to the roots it was given in memory.
void set_trust_locations(CURL* handle, const std::string& file, const std::string& folder);

}  // namespace zav_launcher_platform
