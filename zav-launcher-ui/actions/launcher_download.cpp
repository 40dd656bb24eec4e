/*
 * Runs one launcher update check and turns its result into a single posted value.
 */
#include "zav-launcher-ui/actions/launcher_download.h"

#include "zav-launcher-ui/signer/signer_pin.h"

namespace zav_launcher_ui {

std::expected<void, std::string> signer_check(const std::filesystem::path& path) {
  return check_launcher_signer(path);
}

void launcher_download_thread(zav_launcher::LauncherUpdateInputs inputs,
                              const std::function<bool(LauncherDownloadResult)>& post,
                              const zav_launcher::LauncherUpdateOptions& options) {
  // A check the caller supplied is kept.
  if (!inputs.signer_check) inputs.signer_check = &signer_check;
  auto result = zav_launcher::fetch_launcher_update(inputs, options);
  // Success with an empty optional means nothing newer was found, so this initial value stands; an
  // error or a staged launcher replaces it.
  LauncherDownloadResult outcome = LauncherUpToDate{};
  if (!result) {
    outcome = std::move(result.error().message);
  } else if (*result) {
    outcome = std::move(**result);
  }
  (void)post(std::move(outcome));
}

}  // namespace zav_launcher_ui
