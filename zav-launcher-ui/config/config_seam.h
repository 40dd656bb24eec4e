#pragma once

// What worker runs and snapshots need of the configuration module: the
// publisher's distribution values and three of its checks. The configuration
// module supplies the real rules; ConfigRules keeps the launcher's work
// independent of how they are read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zav-launcher-ui/config/distribution.h"
#include "zav-launcher/state/state_document.h"

namespace zav_launcher_ui {

// The values of distribution.json beside the executable.
using DistributionInfo = Distribution;

class ConfigRules {
 public:
  virtual ~ConfigRules() = default;
  // The folder rules of an installation folder: nothing, or the refusal text.
  virtual std::expected<void, std::string> validate_install_folder(const std::string& root) = 0;
  // Nothing when the installation matches this launcher's publisher trust,
  // else the text that says why not.
  virtual std::optional<std::string> check_installation_trust(
      const zav_launcher::State& state, const DistributionInfo* distribution) = 0;
  // Writes distribution.pub into the launcher data folder; its path.
  virtual std::expected<std::filesystem::path, std::string> write_distribution_pub(
      const std::filesystem::path& data_folder, const DistributionInfo& distribution) = 0;
};

}  // namespace zav_launcher_ui
