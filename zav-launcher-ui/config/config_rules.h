/*
 * Lets code that holds a ConfigRules reach the configuration module's real checks through virtual
 * calls. The class has no data members, so its answers depend on the arguments and on what the
 * rules read themselves.
 */
#pragma once
// The configuration module's rules behind the launcher's ConfigRules seam.

#include "zav-launcher-ui/config/config_seam.h"

namespace zav_launcher_ui {

class LauncherConfigRules : public ConfigRules {
 public:
  std::expected<void, std::string> validate_install_folder(const std::string& root) override;
  std::optional<std::string> check_installation_trust(
      const zav_launcher::State& state, const DistributionInfo* distribution) override;
  std::expected<std::filesystem::path, std::string> write_distribution_pub(
      const std::filesystem::path& data_folder, const DistributionInfo& distribution) override;
};

}  // namespace zav_launcher_ui
