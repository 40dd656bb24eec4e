/*
 * Tests is_page_origin with two lists of addresses, one that must pass and one that must fail. The
 * comparison is by exact bytes, so the refused list is mostly small departures from an accepted
 * form.
 */
#include "zav-launcher-ui/bridge/page_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace zav_launcher_ui {
namespace {

// The last three strings are one form, since whatever follows "#" is accepted, even "?" and
// "/../".
TEST(IsPageOrigin, AcceptsExactlyTheFourForms) {
  const std::string accepted[] = {
      "zav://localhost",
      "zav://localhost/",
      "zav://localhost/index.html",
      "zav://localhost/index.html#",
      "zav://localhost/index.html#settings",
      "zav://localhost/index.html#a?b=c/../x",
  };
  for (const std::string& url : accepted) EXPECT_TRUE(is_page_origin(url)) << url;
  EXPECT_TRUE(is_page_origin(kStartPage));
}

// Several entries begin with the full origin, so only the check on the remainder refuses them.
// Others hold it later in the text, where it must not count.
TEST(IsPageOrigin, RefusesEverythingElse) {
  const std::string refused[] = {
      "",
      "zav://localhost/index.html?x=1",
      "zav://localhost/?x",
      "zav://localhost/launcher.js",
      "zav://localhost/assets/mark.svg",
      "zav://localhost/index.htm",
      "zav://localhost/index.html/",
      "zav://localhost/Index.html",
      "zav://localhost//index.html",
      "zav://localhost:80/index.html",
      "zav://localhost.evil.example/index.html",
      "zav://localhostx",
      "zav://LOCALHOST/index.html",
      "ZAV://localhost/index.html",
      "zav://localhost/index.html\n",
      " zav://localhost/index.html",
      "https://zav.localhost",
      "https://zav.localhost/index.html",
      "http://zav.localhost/index.html",
      "http://localhost/index.html",
      "https://localhost/index.html",
      "https://zav.localhost.example.com/index.html",
      "https://example.com/#zav://localhost/index.html",
      "about:blank",
      "file:///index.html",
      "javascript:alert(1)",
  };
  for (const std::string& url : refused) EXPECT_FALSE(is_page_origin(url)) << url;
  // The origin has 15 bytes, so a length of 16 includes the zero byte as the remainder.
  EXPECT_FALSE(is_page_origin(std::string_view("zav://localhost\0", 16)));
}

}  // namespace
}  // namespace zav_launcher_ui
