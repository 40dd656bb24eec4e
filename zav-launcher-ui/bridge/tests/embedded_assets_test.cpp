/*
 * Compares the embedded page files with the source tree and checks how they are looked up. One
 * test matches paths, content types and bytes, one inspects the headers of the WebP images, and
 * one tries paths that must find nothing. The expected files are read from disk when the test
 * runs, so the source folder has to be there.
 */
#include "zav-launcher-ui/bridge/embedded_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace zav_launcher_ui {
namespace {

std::string tree_file(std::string_view path) {
  // A file that can't be opened reads as an empty string, which the caller's check for empty
  // content turns into a failure.
  std::ifstream in(std::string(ZAV_SOURCE_DIR) + "/zav-launcher-ui/page" + std::string(path),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedAssets, TheTableServesTheTreesFiles) {
  struct Row {
    std::string_view path;
    std::string_view type;
    std::string_view file = {};  // in the page folder, when not the served path
  };
  // A new page file needs a row here. The four fonts name a separate tree file because they are
  // served under another name.
  const Row table[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/launcher.js", "text/javascript; charset=utf-8"},
      {"/launcher.css", "text/css; charset=utf-8"},
      {"/assets/mark.svg", "image/svg+xml"},
      {"/assets/orn.svg", "image/svg+xml"},
      {"/assets/grain.svg", "image/svg+xml"},
      {"/assets/portal.webp", "image/webp"},
      {"/assets/hero-v3.webp", "image/webp"},
      {"/assets/logo-tarv-v6.webp", "image/webp"},
      {"/assets/launcher-hero.png", "image/png"},
      {"/assets/spectral-400.woff2", "font/woff2", "/assets/libertine-400.woff2"},
      {"/assets/spectral-600.woff2", "font/woff2", "/assets/libertine-600.woff2"},
      {"/assets/cormorant-var.woff2", "font/woff2", "/assets/junicode-var.woff2"},
      {"/assets/cormorant-italic-of.woff2", "font/woff2", "/assets/junicode-italic-400.woff2"},
  };
  // With the lookups below, the equal count shows that nothing is embedded beyond these rows.
  EXPECT_EQ(embedded_assets().size(), std::size(table));
  for (const Row& row : table) {
    const auto asset = find_embedded_asset(row.path);
    ASSERT_TRUE(asset) << row.path;
    EXPECT_EQ(asset->content_type, row.type) << row.path;
    const std::string expected = tree_file(row.file.empty() ? row.path : row.file);
    ASSERT_FALSE(expected.empty()) << row.path;
    EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), expected) << row.path;
  }
  // "/" has no row of its own; it must lead to the entry for "/index.html".
  const auto root = find_embedded_asset("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/index.html");
}

// WebKitGTK sometimes never draws a lossy WebP whose transparency sits in a
// separate alpha chunk (the extended "VP8X" form) when it paints it before the
// whole file has arrived. The page's WebP files are in the simple forms: lossy
// without transparency ("VP8 ") or lossless ("VP8L").
TEST(EmbeddedAssets, WebpFilesAreInTheSimpleForms) {
  int webp = 0;
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (asset.content_type != "image/webp") continue;
    ++webp;
    // A RIFF file starts with a four-byte tag, a four-byte size, "WEBP" and then the first chunk's
    // tag, so 16 bytes are enough. The min keeps a shorter file from being read past its end.
    const std::string head(asset.bytes.begin(),
                           asset.bytes.begin() + std::min<std::size_t>(16, asset.bytes.size()));
    ASSERT_EQ(head.size(), 16u) << asset.path;
    EXPECT_EQ(head.substr(0, 4), "RIFF") << asset.path;
    EXPECT_EQ(head.substr(8, 4), "WEBP") << asset.path;
    const std::string form = head.substr(12, 4);
    EXPECT_TRUE(form == "VP8 " || form == "VP8L") << asset.path << " is in the form " << form;
  }
  // Without this the test would pass with no WebP file checked at all.
  EXPECT_GT(webp, 0);
}

TEST(EmbeddedAssets, PathsAreExact) {
  // These are near misses: wrong case, a missing or extra slash, a query, dot segments. The lookup
  // must not tidy up any of them.
  for (const std::string_view path :
       {"", "/Index.html", "/index.htm", "/index", "/index.html/", "//index.html", "/assets/",
        "/assets", "index.html", "/launcher.js?x=1", "/assets/../index.html", "/page/index.html"}) {
    EXPECT_FALSE(find_embedded_asset(path)) << path;
  }
}

}  // namespace
}  // namespace zav_launcher_ui
