#include "zav-release/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zav-launcher-platform/text.h"

namespace zav_release {
namespace {

std::string shown(const ReleaseError& e) { return e.display(); }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct PathCase {
  std::string path;
  std::string reason;  // empty: the path passes
};

TEST(ValidateReleasePath, FollowsTheRulesInOrder) {
  const std::string seg100 = repeat('s', 100);
  const std::vector<PathCase> cases = {
      {"bin/Game.exe", ""},
      {"Data (1)/a b&c!.pak", ""},
      {"a/b/c/d/e/f/g/h", ""},
      {seg100 + "/" + repeat('t', 59), ""},  // exactly 160 bytes
      {seg100 + "/" + repeat('t', 60), "longer than 160 bytes"},
      {"", "empty"},
      {"a\\b", "character outside A-Z a-z 0-9 space ! & ( ) - . _"},
      {"a:b", "character outside A-Z a-z 0-9 space ! & ( ) - . _"},
      {"a\tb", "control character"},
      {"a\x7f"
       "b",
       "control character"},
      {"\xc3\x84rger.txt", "non-ASCII byte"},
      // The first offending byte decides, whatever follows it.
      {"caf\xc3\xa9/a\\b", "non-ASCII byte"},
      {"a\\b\xc3\xa9", "character outside A-Z a-z 0-9 space ! & ( ) - . _"},
      {"/a", "leading or trailing '/'"},
      {"a/", "leading or trailing '/'"},
      {"/", "leading or trailing '/'"},
      {"a//b", "empty segment"},
      {"a/b/c/d/e/f/g/h/i", "more than 8 segments"},
      {"a/b/c/d/e/f/g/h/..", "more than 8 segments"},
      {".", "'.' or '..' segment"},
      {"..", "'.' or '..' segment"},
      {"a/../b", "'.' or '..' segment"},
      {"...", "segment ends with '.' or space"},
      {"a.", "segment ends with '.' or space"},
      {"a /b", "segment ends with '.' or space"},
      {" a", "segment starts with a space"},
      {"x/" + repeat('s', 101), "segment longer than 100 bytes"},
      {"CON", "reserved device name"},
      {"con.txt", "reserved device name"},
      {"Nul.tar.gz", "reserved device name"},
      {"com1", "reserved device name"},
      {"LPT9.log", "reserved device name"},
      {"com0", "reserved device name"},
      {"dir/con .txt", "reserved device name"},
      {"aux/readme", "reserved device name"},
      {"com10", ""},
      {"lpt", ""},
      {"console", ""},
      {"conx.txt", ""},
      {".con", ""},
      {"a/.hidden", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    const auto result = validate_release_path(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(result.has_value()) << shown(result.error());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().number(), 10u);
    const std::string text = shown(result.error());
    EXPECT_TRUE(text.ends_with("\": " + c.reason)) << text;
  }
}

TEST(ValidateReleasePath, ShowsTheWholePathQuoted) {
  const auto result = validate_release_path("bin/a\tb.exe");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(shown(result.error()), "path \"bin/a\\tb.exe\": control character");
}

std::vector<FileEntry> entries(const std::vector<std::string>& paths) {
  std::vector<FileEntry> out;
  for (const std::string& p : paths) out.push_back(FileEntry{p, 0, std::string(64, '0')});
  return out;
}

struct FoldCase {
  std::vector<std::string> paths;
  std::string first;  // empty: no collision
  std::string second;
};

TEST(CheckCaseFolding, ReportsTheCollidingPair) {
  const std::vector<FoldCase> cases = {
      {{"A.txt", "a.txt"}, "A.txt", "a.txt"},
      {{"Data/x", "data/y"}, "Data/x", "data/y"},
      {{"data", "data/x"}, "data", "data/x"},
      {{"Data", "data/x"}, "Data", "data/x"},
      {{"data/x", "data"}, "data", "data/x"},
      {{"a/x", "a/y"}, "", ""},
      {{"a/b/x", "a/B/y"}, "a/b/x", "a/B/y"},
      {{"A/b/x", "a/b/y"}, "A/b/x", "a/b/y"},
      // The first file keeps the folder's spelling.
      {{"Dir/a", "Dir/b", "dir/c"}, "Dir/a", "dir/c"},
      // File-versus-folder conflicts: the smallest folded name is reported.
      {{"A/2", "a", "b", "b/1"}, "a", "A/2"},
      {{"b", "b/1", "a", "A/2"}, "a", "A/2"},
      {{"x/y", "x/y/z"}, "x/y", "x/y/z"},
      {{}, "", ""},
  };
  for (const FoldCase& c : cases) {
    const auto files = entries(c.paths);
    const auto result = check_case_folding(files);
    if (c.first.empty()) {
      EXPECT_TRUE(result.has_value()) << shown(result.error());
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.first;
    EXPECT_EQ(result.error().number(), 11u);
    EXPECT_EQ(shown(result.error()),
              "paths collide under case folding: \"" + c.first + "\" and \"" + c.second + "\"");
  }
}

TEST(CheckCaseFolding, LargeManifestWithoutCollisions) {
  std::vector<std::string> paths;
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 100; ++f) {
      paths.push_back("dir" + std::to_string(d) + "/sub/File" + std::to_string(f) + ".pak");
    }
  }
  EXPECT_TRUE(check_case_folding(entries(paths)).has_value());
  paths.push_back("DIR7/x");
  const auto result = check_case_folding(entries(paths));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(shown(result.error()),
            "paths collide under case folding: \"dir7/sub/File0.pak\" and \"DIR7/x\"");
}

// The check as plainly written, with ordered maps, for comparison.
std::optional<std::pair<std::string, std::string>> reference_collision(
    const std::vector<std::string>& paths) {
  std::map<std::string, std::string> files_seen;
  std::map<std::string, std::pair<std::string, std::string>> directories_seen;
  for (const std::string& path : paths) {
    const std::string folded = zav_launcher_platform::ascii_lowercase(path);
    if (auto it = files_seen.find(folded); it != files_seen.end()) return {{it->second, path}};
    files_seen.emplace(folded, path);
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      auto [it, inserted] = directories_seen.try_emplace(
          zav_launcher_platform::ascii_lowercase(prefix), std::pair{prefix, path});
      if (!inserted && it->second.first != prefix) return {{it->second.second, path}};
    }
  }
  for (const auto& [name, directory] : directories_seen) {
    if (auto it = files_seen.find(name); it != files_seen.end()) {
      return {{it->second, directory.second}};
    }
  }
  return std::nullopt;
}

TEST(CheckCaseFolding, AgreesWithAPlainReference) {
  std::mt19937 rng(7);
  const std::string alphabet = "aAbB/";
  int clean = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> paths(1 + rng() % 40);
    for (std::string& p : paths) {
      p.clear();
      const std::size_t length = 1 + rng() % 9;
      for (std::size_t i = 0; i < length; ++i) p += alphabet[rng() % alphabet.size()];
    }
    if (round % 2 == 0) std::sort(paths.begin(), paths.end());
    const auto expected = reference_collision(paths);
    const auto result = check_case_folding(entries(paths));
    ASSERT_EQ(result.has_value(), !expected.has_value()) << round;
    clean += result.has_value();
    if (expected) {
      const auto* pair = result.error().get_if<ReleaseError::CaseCollision>();
      ASSERT_NE(pair, nullptr);
      EXPECT_EQ(pair->first, expected->first) << round;
      EXPECT_EQ(pair->second, expected->second) << round;
    }
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(clean, 300);
  EXPECT_LT(clean, 2700);
}

TEST(NameRules, ChannelReleaseIdPlatformAndHash) {
  for (const char* ok : {"live", "a", "beta-2", "abcdefghijklmnop"}) {
    EXPECT_TRUE(is_channel_name(ok)) << ok;
  }
  for (const char* bad : {"", "Live", "2live", "-live", "abcdefghijklmnopq", "li_ve", "li ve"}) {
    EXPECT_FALSE(is_channel_name(bad)) << bad;
  }
  for (const char* ok : {"1.0.0", "a", "rel_2024.01", "abcdefghijklmnopqrstuvwx"}) {
    EXPECT_TRUE(is_release_id(ok)) << ok;
  }
  for (const char* bad : {"", "-beta", "beta.", "Beta", "abcdefghijklmnopqrstuvwxy", "a/b"}) {
    EXPECT_FALSE(is_release_id(bad)) << bad;
  }
  EXPECT_TRUE(is_platform_name("windows-x86_64"));
  EXPECT_TRUE(is_platform_name(std::string(32, 'a')));
  EXPECT_FALSE(is_platform_name(std::string(33, 'a')));
  EXPECT_FALSE(is_platform_name(""));
  EXPECT_FALSE(is_platform_name("Windows-x86_64"));
  EXPECT_TRUE(is_hash_text(std::string(64, 'f')));
  EXPECT_FALSE(is_hash_text(std::string(64, 'F')));
  EXPECT_FALSE(is_hash_text(std::string(63, 'a')));
  EXPECT_FALSE(is_hash_text(std::string(65, 'a')));
  EXPECT_FALSE(is_hash_text(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace zav_release
