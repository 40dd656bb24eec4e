// The page suite's server (testkit/page/server.mjs) stands in for the launcher's
// scheme; it must serve what the launcher serves, byte for byte and header for
// header, or the suite tests a page the player never sees.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/cpp/child_process.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher-ui/bridge/content_security_policy.h"
#include "zav-launcher-ui/bridge/embedded_assets.h"
#include "zav-launcher-ui/bridge/serve_asset.h"

namespace zav_launcher_ui {
namespace {

// Fetches each path from the node server and prints one line per path:
// path, status, Content-Type, Content-Security-Policy, X-Content-Type-Options
// and the body in hex, tab-separated.
constexpr const char* kFetchScript = R"(
const [serverModule, pageDir, origin, ...paths] = process.argv.slice(1);
const { startServer } = await import(serverModule);
const server = await startServer(pageDir, { websiteOrigin: origin });
for (const p of paths) {
  const r = await fetch(server.origin + p);
  const body = Buffer.from(await r.arrayBuffer()).toString('hex');
  const h = (n) => r.headers.get(n) ?? '-';
  console.log([p, r.status, h('content-type'), h('content-security-policy'),
               h('x-content-type-options'), body].join('\t'));
}
server.close();
)";

// Writes two lowercase digits per byte, high nibble first, so 0x0A becomes "0a". That is the form
// Buffer.toString('hex') gives in the fetch script, which lets the two sides be compared as plain
// strings.
std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Runs the node server once over all the paths, then replays each path through serve_asset and
// compares line by line. The expected side is computed here, so the test holds no copy of the
// policy or of the asset bytes.
TEST(PageServerAgrees, EveryPathHeaderAndBodyMatchTheLaunchersScheme) {
  const std::string origin = "https://news.example:8443";
  std::vector<std::string> paths;
  // Taking the paths from the table brings a newly added asset under the test without an edit
  // here.
  for (const PageAsset& a : page_asset_table()) paths.emplace_back(a.path);
  for (const char* miss : {"/Index.html", "/assets/", "/assets/libertine-400.woff2", "/nope"}) {
    paths.emplace_back(miss);
  }

  zav_testkit::TempDir dir;
  const std::string out = (dir.path() / "served.txt").string();
  // With -e, process.argv holds the node executable and then the extra arguments, so the script's
  // slice(1) starts at the server module. The order here must match the script's destructuring:
  // module, page folder, origin, paths.
  std::vector<std::string> argv{"node",
                                "--input-type=module",
                                "-e",
                                kFetchScript,
                                std::string(ZAV_TESTKIT_DIR) + "/page/server.mjs",
                                std::string(ZAV_SOURCE_DIR) + "/zav-launcher-ui/page",
                                origin};
  argv.insert(argv.end(), paths.begin(), paths.end());
  zav_testkit::ChildProcess node(argv, out);
  // The output is read only after the child has ended, since before that the file may hold only
  // some of the lines.
  ASSERT_EQ(node.wait(), 0) << std::ifstream(out).rdbuf();

  const std::string policy = build_content_security_policy(origin);
  // serve_asset asks for a file without a leading slash while the embedded assets are looked up
  // with one: "index.html" becomes "/index.html".
  const AssetBodyLookup bodies = [](std::string_view file) {
    const auto asset = find_embedded_asset("/" + std::string(file));
    return asset ? std::optional(asset->bytes) : std::nullopt;
  };
  std::ifstream in(out);
  std::string line;
  size_t seen = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    // getline gives no last field after a trailing tab, so without this a line with an empty body
    // would count five fields instead of six.
    if (line.ends_with('\t')) fields.emplace_back();  // an empty body
    ASSERT_EQ(fields.size(), 6u) << line.substr(0, 200);
    // Guards the index below if the script prints more lines than there are paths.
    ASSERT_LT(seen, paths.size());
    const std::string& path = paths[seen++];
    EXPECT_EQ(fields[0], path);
    const AssetResponse want = serve_asset("GET", "zav://localhost" + path, policy, bodies);
    EXPECT_EQ(fields[1], std::to_string(want.status)) << path;
    // On a miss only the status is compared, because the script prints "-" for an absent header
    // and the launcher's 404 has no headers.
    if (want.status != 200) continue;
    const decltype(want.headers) got{{"Content-Type", fields[2]},
                                     {"Content-Security-Policy", fields[3]},
                                     {"X-Content-Type-Options", fields[4]}};
    EXPECT_EQ(got, want.headers) << path;
    EXPECT_EQ(fields[5], hex(want.body)) << path;
  }
  // Catches output that ends early, which the loop alone would accept.
  EXPECT_EQ(seen, paths.size());
}

}  // namespace
}  // namespace zav_launcher_ui
