#include "zav-launcher-ui/bridge/serve_asset.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zav-launcher-ui/bridge/content_security_policy.h"

namespace zav_launcher_ui {
namespace {

// Each file's body is its own name, so a response shows which file it served.
AssetBodyLookup fake_bodies() {
  // Finds the file in the same table that serve_asset is tested against, and gives no body for a
  // name outside it.
  return [](std::string_view file) -> std::optional<std::span<const unsigned char>> {
    for (const PageAsset& a : page_asset_table()) {
      if (a.file == file) {
        // The span borrows the characters of the name and copies nothing. Viewing them as unsigned
        // char is allowed by the aliasing rules.
        return std::span(reinterpret_cast<const unsigned char*>(a.file.data()), a.file.size());
      }
    }
    return std::nullopt;
  };
}

std::string body_text(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

// Spells out path, file and content type by hand, so a wrong entry in the table shows up instead
// of being compared with itself.
TEST(ServeAssetTest, EveryTablePathServesItsFileWithTheThreeHeaders) {
  const std::map<std::string, std::pair<std::string, std::string>> expected{
      {"/", {"index.html", "text/html; charset=utf-8"}},
      {"/index.html", {"index.html", "text/html; charset=utf-8"}},
      {"/launcher.js", {"launcher.js", "text/javascript; charset=utf-8"}},
      {"/launcher.css", {"launcher.css", "text/css; charset=utf-8"}},
      {"/assets/mark.svg", {"assets/mark.svg", "image/svg+xml"}},
      {"/assets/orn.svg", {"assets/orn.svg", "image/svg+xml"}},
      {"/assets/grain.svg", {"assets/grain.svg", "image/svg+xml"}},
      {"/assets/portal.webp", {"assets/portal.webp", "image/webp"}},
      {"/assets/hero-v3.webp", {"assets/hero-v3.webp", "image/webp"}},
      {"/assets/logo-tarv-v6.webp", {"assets/logo-tarv-v6.webp", "image/webp"}},
      {"/assets/launcher-hero.png", {"assets/launcher-hero.png", "image/png"}},
      {"/assets/spectral-400.woff2", {"assets/spectral-400.woff2", "font/woff2"}},
      {"/assets/spectral-600.woff2", {"assets/spectral-600.woff2", "font/woff2"}},
      {"/assets/cormorant-var.woff2", {"assets/cormorant-var.woff2", "font/woff2"}},
      {"/assets/cormorant-italic-of.woff2", {"assets/cormorant-italic-of.woff2", "font/woff2"}},
  };
  // The loop below only visits expected paths. The equal count is what reveals a table entry that
  // has no row here.
  EXPECT_EQ(page_asset_table().size(), expected.size());
  for (const auto& [path, want] : expected) {
    const AssetResponse r = serve_asset("GET", "zav://localhost" + path, "POLICY", fake_bodies());
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(body_text(r), want.first) << path;
    // The policy must come back exactly as it was passed in, here the word "POLICY", which shows
    // that serve_asset does not build or alter one.
    const decltype(r.headers) headers{{"Content-Type", want.second},
                                      {"Content-Security-Policy", "POLICY"},
                                      {"X-Content-Type-Options", "nosniff"}};
    EXPECT_EQ(r.headers, headers) << path;
  }
}

// Paths are compared as written once the query and fragment are cut off: no case folding, no
// percent decoding, no collapsing of ".." or of double slashes. So "/index%2Ehtml" and
// "/assets/../index.html" are misses although a decoding or normalizing server would find the
// page. Methods are case-sensitive too, so "get" is refused.
TEST(ServeAssetTest, PathsAreExactAndOnlyGetIsServed) {
  struct Case {
    const char* method;
    const char* uri;
    int status;
  };
  const Case cases[] = {
      {"GET", "zav://localhost/index.html?x=1", 200},  // a query is not part of the path
      {"GET", "zav://localhost/?v=2#top", 200},
      {"GET", "zav://localhost", 200},               // empty path counts as "/"
      {"GET", "zav://other-host/launcher.js", 200},  // the host is not looked at
      {"GET", "zav://localhost/Index.html", 404},
      {"GET", "zav://localhost/index.htm", 404},
      {"GET", "zav://localhost/index", 404},
      {"GET", "zav://localhost/launcher.JS", 404},
      {"GET", "zav://localhost/assets/", 404},
      {"GET", "zav://localhost/assets", 404},
      {"GET", "zav://localhost//index.html", 404},
      {"GET", "zav://localhost/assets/../index.html", 404},
      {"GET", "zav://localhost/index%2Ehtml", 404},
      {"GET", "zav://localhost/index.html/", 404},
      {"POST", "zav://localhost/", 404},
      {"HEAD", "zav://localhost/index.html", 404},
      {"get", "zav://localhost/index.html", 404},
  };
  for (const Case& c : cases) {
    const AssetResponse r = serve_asset(c.method, c.uri, "P", fake_bodies());
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.uri;
    // A refusal carries nothing but its status: no policy, no content type and no body text.
    if (r.status == 404) {
      EXPECT_TRUE(r.headers.empty()) << c.uri;
      EXPECT_TRUE(r.body.empty()) << c.uri;
    }
  }
}

TEST(ServeAssetTest, AFileThisBuildDoesNotCarryIs404) {
  // The path is in the table but the lookup has no bytes for it. The answer must be 404, not a 200
  // with an empty body.
  const AssetBodyLookup none = [](std::string_view) { return std::nullopt; };
  EXPECT_EQ(serve_asset("GET", "zav://localhost/index.html", "P", none).status, 404);
}

// Fixed text on both sides of the origin pins every other directive. The origin may appear only
// after 'self' in img-src, and without one the policy has no gap or extra space there.
TEST(ContentSecurityPolicyTest, WebsiteOriginOnlyWidensImages) {
  const std::string tail =
      "; font-src 'self'; connect-src 'none'; base-uri 'none'; form-action 'none'; "
      "frame-src 'none'; object-src 'none'";
  const std::string head =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'";
  EXPECT_EQ(build_content_security_policy(std::nullopt), head + tail);
  EXPECT_EQ(build_content_security_policy("https://tarvenholt.example"),
            head + " https://tarvenholt.example" + tail);
  EXPECT_EQ(build_content_security_policy("https://news.example:8443"),
            head + " https://news.example:8443" + tail);
}

}  // namespace
}  // namespace zav_launcher_ui
