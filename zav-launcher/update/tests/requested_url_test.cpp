// A distribution's base URL as a real install requests it: the packaged
// launcher asks nginx for the URL it parsed (spaces escaped, backslashes read
// as slashes, international names in their ASCII form), for the rows of the
// URL table the publishing tool checks its own reading against.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testkit/cpp/packaged_launcher.h"
#include "testkit/cpp/preload.h"
#include "testkit/cpp/publisher.h"
#include "testkit/cpp/temp_dir.h"
#include "testkit/cpp/test_ca.h"
#include "testkit/release_host/release_host.h"

namespace {

namespace fs = std::filesystem;

std::string port_filled(std::string text, std::uint16_t port) {
  const std::string mark = "{port}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

// "https://host[:port]/path" split at the first slash after the scheme.
std::pair<std::string, std::string> authority_and_path(const std::string& url) {
  const std::string rest = url.substr(std::string("https://").size());
  const auto slash = rest.find('/');
  return {rest.substr(0, slash), rest.substr(slash)};
}

std::string host_name(const std::string& authority) {
  return authority.substr(0, authority.rfind(':'));
}

// nginx serves a request path by its decoded bytes.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(RequestedUrl, ARealInstallRequestsTheUrlTheLauncherParsed) {
  std::ifstream in(ZAV_SOURCE_DIR "/zav-launcher-ui/config/tests/distribution_url_cases.json");
  const auto rows = nlohmann::json::parse(in).at("requested");
  ASSERT_FALSE(rows.empty());

  zav_testkit::Publisher pub;
  pub.publish("live", 1, "r1", {{"Game.exe", "MZ"}, {"data/a b.bin", "payload"}});
  zav_testkit::TempDir dir("zav-requested");

  // Every row's folder on the host is the published tree; every name the rows
  // request resolves to loopback and is in the host's certificate.
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree);
  std::set<std::string> names;
  for (const auto& row : rows) {
    const auto [authority, path] = authority_and_path(port_filled(row.at("request"), 8443));
    if (host_name(authority) != "127.0.0.1") names.insert(host_name(authority));
    const fs::path folder = tree / percent_decoded(path).substr(1);
    if (folder == tree / "") {
      for (const auto& entry : fs::directory_iterator(pub.host())) {
        if (!fs::exists(tree / entry.path().filename()))
          fs::create_directory_symlink(entry.path(), tree / entry.path().filename());
      }
    } else if (!fs::exists(folder.parent_path())) {
      fs::create_directories(folder.parent_path().parent_path());
      fs::create_directory_symlink(pub.host(), folder.parent_path());
    }
  }
  const auto ca = zav_testkit::make_test_ca(dir.path() / "ca", "zav test CA",
                                            std::vector<std::string>(names.begin(), names.end()));
  zav_testkit::ReleaseHost host(tree, ca.dir);
  std::string resolved;
  for (const auto& name : names) resolved += (resolved.empty() ? "" : ",") + name;

  int index = 0;
  for (const auto& row : rows) {
    const std::string base_url = port_filled(row.at("url"), host.port());
    const std::string requested = port_filled(row.at("request"), host.port());
    SCOPED_TRACE(base_url);
    zav_testkit::PackagedLauncher package({base_url, "live", pub.public_key()});
    const fs::path root = dir.path() / ("root" + std::to_string(index++));
    host.clear_access_log();
    zav_testkit::LaunchOptions options;
    options.env = zav_testkit::preload_environment("libresolve_names.so",
                                                   {{"ZAV_PRELOAD_RESOLVE", resolved}});
    options.env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
    const std::vector<std::string> install = {
        "--worker",      "install",
        "--root",        root.string(),
        "--base-url",    base_url,
        "--channel",     "live",
        "--public-key",  (pub.key_dir() / "minisign.pub").string(),
        "--client-args", "127.0.0.1 1"};
    const auto installed = package.run(install, options, host.ca_file());
    EXPECT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_TRUE(fs::exists(root / "versions" / "r1" / "data" / "a b.bin")) << installed.out;

    // The channel, the manifest, their signatures and both objects, each
    // under the parsed URL.
    auto entries = host.wait_for_log(6);
    ASSERT_GE(entries.size(), 6u);
    std::set<std::string> urls;
    for (const auto& entry : entries) {
      urls.insert("https://" + entry.host + entry.path);
      EXPECT_TRUE(("https://" + entry.host + entry.path).starts_with(requested))
          << "https://" + entry.host + entry.path;
      EXPECT_EQ(entry.status, 200) << entry.path;
    }
    EXPECT_TRUE(urls.count(requested + "channels/live.json")) << requested;
    EXPECT_TRUE(urls.count(requested + "releases/r1/manifest.json")) << requested;

    // The installed root is this package's: an update asks the same host again.
    host.clear_access_log();
    const auto updated =
        package.run({"--worker", "update", "--root", root.string()}, options, host.ca_file());
    EXPECT_EQ(updated.exit_code, 0) << updated.out << updated.err;
    entries = host.wait_for_log(2);
    ASSERT_FALSE(entries.empty());
    for (const auto& entry : entries) {
      EXPECT_TRUE(("https://" + entry.host + entry.path).starts_with(requested)) << entry.path;
    }
  }
}

}  // namespace
