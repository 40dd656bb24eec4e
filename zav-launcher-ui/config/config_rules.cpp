/*
 * Forwards each ConfigRules call to the free function of the same name in the configuration
 * module, adapting argument and result types where they differ.
 */
#include "zav-launcher-ui/config/config_rules.h"

#include "zav-launcher-ui/config/install_folder.h"
#include "zav-launcher-ui/config/publisher_trust.h"

namespace zav_launcher_ui {

std::expected<void, std::string> LauncherConfigRules::validate_install_folder(
    const std::string& root) {
  // The namespace qualifier is needed: the bare name would find this member first and call itself
  // without end.
  return zav_launcher_ui::validate_install_folder(root);
}

std::optional<std::string> LauncherConfigRules::check_installation_trust(
    const zav_launcher::State& state, const DistributionInfo* distribution) {
  // The seam passes a pointer that may be null, the rule takes an optional, so the value is copied
  // across.
  std::optional<Distribution> held;
  if (distribution) held = *distribution;
  if (auto trusted = zav_launcher_ui::check_installation_trust(state, held); !trusted) {
    return trusted.error();
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> LauncherConfigRules::write_distribution_pub(
    const std::filesystem::path& data_folder, const DistributionInfo& distribution) {
  return zav_launcher_ui::write_distribution_pub(data_folder, distribution);
}

}  // namespace zav_launcher_ui
