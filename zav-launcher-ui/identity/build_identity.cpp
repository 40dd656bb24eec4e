/*
 * Joins the compiled-in version and commit into the release name and into one JSON line that also
 * carries the caller's build sequence.
 */
#include "zav-launcher-ui/identity/build_identity.h"

#include "zav-launcher/core/revision.h"
#include "zav-launcher/report/crash_reporter.h"
#include "zav_build_commit.h"

namespace zav_launcher_ui {

std::string_view build_commit() { return ZAV_BUILD_COMMIT; }

std::string launcher_release() {
  return zav_launcher::release_name(kLauncherVersion, build_commit());
}

// Assembled by hand, which fixes the member order; a text member that could hold quotes would need
// escaping.
std::string identity_line(std::uint64_t build_seq) {
  // Every value is a number or fixed ASCII text: nothing needs escaping.
  return "{\"build_seq\":" + std::to_string(build_seq) +
         ",\"revision\":" + std::to_string(zav_launcher::LAUNCHER_REVISION) + ",\"version\":\"" +
         std::string(kLauncherVersion) + "\",\"commit\":\"" + std::string(build_commit()) +
         "\",\"signature_pinned\":true}";
}

}  // namespace zav_launcher_ui
