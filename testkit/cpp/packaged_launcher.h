// Test-only: the launcher as the publisher ships it, a copy of the built
// executable beside a distribution.json, so worker runs pass the worker's
// argument check. The release host's test CA is trusted through
// SSL_CERT_FILE, as a system root would be.
//
//   zav_testkit::PackagedLauncher package(zav_testkit::DistributionValues{base_url, "live",
//   key_text}); auto run = package.run({"--worker", "install", ...}, options, ca_file); auto same =
//   zav_testkit::PackagedLauncher::for_root(root);  // trusts what the root trusts
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "testkit/cpp/self_exec.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/worker_run.h"

namespace zav_testkit {

// The values of a package's distribution.json.
struct DistributionValues {
  std::string base_url;
  std::string channel;
  std::string public_key;                                     // the whole minisign.pub text
  std::vector<std::string> client_args = {"127.0.0.1", "1"};  // the core's default
  std::optional<std::string> website_url = std::nullopt;
};

inline std::string distribution_document(const DistributionValues& spec) {
  nlohmann::json document = {{"base_url", spec.base_url},
                             {"channel", spec.channel},
                             {"public_key", spec.public_key},
                             {"client_args", spec.client_args}};
  if (spec.website_url) document["website_url"] = *spec.website_url;
  return document.dump();
}

class PackagedLauncher {
 public:
  explicit PackagedLauncher(const DistributionValues& spec) : dir_("zav-package") {
    const auto built = launcher_path();
    std::error_code ec;
    std::filesystem::create_hard_link(built, executable(), ec);
    if (ec) std::filesystem::copy_file(built, executable());
    write_distribution(spec);
  }

  // A package whose distribution names what the installed root trusts.
  static PackagedLauncher for_root(const std::filesystem::path& root) {
    return PackagedLauncher(distribution_for_root(root));
  }
  static DistributionValues distribution_for_root(const std::filesystem::path& root) {
    const auto state = nlohmann::json::parse(slurp(root / "state.json"));
    return DistributionValues{state.at("base_url").get<std::string>(),
                              state.at("channel").get<std::string>(),
                              slurp(root / "trust" / "minisign.pub"),
                              state.at("client_args").get<std::vector<std::string>>()};
  }

  std::filesystem::path folder() const { return dir_.path(); }
  std::filesystem::path executable() const { return dir_.path() / "zav-launcher"; }
  void write_distribution(const DistributionValues& spec) const {
    write_raw_distribution(distribution_document(spec));
  }
  void write_raw_distribution(const std::string& bytes) const {
    std::ofstream(dir_.path() / "distribution.json", std::ios::binary | std::ios::trunc) << bytes;
  }

  // Runs the packaged executable; `ca_file`, when given, becomes SSL_CERT_FILE.
  LauncherRun run(const std::vector<std::string>& args, LaunchOptions options = {},
                  const std::optional<std::filesystem::path>& ca_file = std::nullopt) const {
    options.executable = executable();
    // Another user must reach the executable and its distribution file.
    if (options.as_user) {
      std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    }
    if (ca_file) options.env["SSL_CERT_FILE"] = ca_file->string();
    return run_launcher(args, options);
  }

 private:
  TempDir dir_;
};

}  // namespace zav_testkit
