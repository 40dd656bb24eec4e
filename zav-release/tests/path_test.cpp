/*
 * Checks the rules for release paths, case folding and names, mostly against a JSON table of cases
 * read from the source tree. The first test to ask for the table loads it, and later ones share
 * it. Collision checks are also compared with a slower reference on random path lists, down to
 * which pair of paths is reported. The last test ties the library's limits to the numbers in the
 * table, so a limit has to be changed in both places.
 */
#include "zav-release/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zav-portable/text.h"
#include "zav-release/documents.h"
#include "zav-release/pointer.h"

namespace zav_release {
namespace {

std::string shown(const ReleaseError& e) { return e.display(); }

// The cases the publishing tool's test runs against its own copy of the rules.
const nlohmann::json& rule_cases() {
  // A static local is set up once, on first use. If the file cannot be opened, parse throws on the
  // empty input, so the tests cannot pass on an empty table.
  static const nlohmann::json cases = [] {
    std::ifstream in(ZAV_SOURCE_DIR "/zav-release/tests/release_rule_cases.json");
    return nlohmann::json::parse(in);
  }();
  return cases;
}

TEST(ValidateReleasePath, FollowsTheRulesInOrder) {
  // The table is const, so looking up a key does not add it: each section and field named in these
  // tests has to exist in the file.
  for (const nlohmann::json& c : rule_cases()["release_path"]) {
    const std::string path = c["path"];
    SCOPED_TRACE(path);
    const auto result = validate_release_path(path);
    // A null "refused" marks a path that must be accepted.
    if (c["refused"].is_null()) {
      EXPECT_TRUE(result.has_value()) << shown(result.error());
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().number(), 10u);
    const std::string text = shown(result.error());
    // Matching from the closing quote of the path to the end compares the whole rule text, not
    // just its tail.
    EXPECT_TRUE(text.ends_with("\": " + c["refused"].get<std::string>())) << text;
  }
}

TEST(ValidateReleasePath, ShowsTheWholePathQuoted) {
  const auto result = validate_release_path("bin/a\tb.exe");
  ASSERT_FALSE(result.has_value());
  // The tab is shown as a backslash and "t", so the message stays on one line.
  EXPECT_EQ(shown(result.error()), "path \"bin/a\\tb.exe\": control character");
}

// The check for collisions is about paths, so size and hash are filler.
std::vector<FileEntry> entries(const std::vector<std::string>& paths) {
  std::vector<FileEntry> out;
  for (const std::string& p : paths) out.push_back(FileEntry{p, 0, std::string(64, '0')});
  return out;
}

TEST(CheckCaseFolding, ReportsTheCollidingPair) {
  for (const nlohmann::json& c : rule_cases()["case_folding"]) {
    const auto files = entries(c["paths"].get<std::vector<std::string>>());
    const auto result = check_case_folding(files);
    if (c["collision"].is_null()) {
      EXPECT_TRUE(result.has_value()) << shown(result.error());
      continue;
    }
    // The order within the pair matters, since the message names the two paths in that order.
    const std::string first = c["collision"][0], second = c["collision"][1];
    ASSERT_FALSE(result.has_value()) << first;
    EXPECT_EQ(result.error().number(), 11u);
    EXPECT_EQ(shown(result.error()),
              "paths collide under case folding: \"" + first + "\" and \"" + second + "\"");
  }
}

TEST(CheckCaseFolding, LargeManifestWithoutCollisions) {
  std::vector<std::string> paths;
  // Makes 20000 files. The 100 files of a directory repeat its name in the same spelling, which
  // must not count as a collision.
  for (int d = 0; d < 200; ++d) {
    for (int f = 0; f < 100; ++f) {
      paths.push_back("dir" + std::to_string(d) + "/sub/File" + std::to_string(f) + ".pak");
    }
  }
  EXPECT_TRUE(check_case_folding(entries(paths)).has_value());
  // "DIR7" folds to the "dir7" already seen. The report names the file that first brought in that
  // directory, "dir7/sub/File0.pak", and not the directory itself.
  paths.push_back("DIR7/x");
  const auto result = check_case_folding(entries(paths));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(shown(result.error()),
            "paths collide under case folding: \"dir7/sub/File0.pak\" and \"DIR7/x\"");
}

// The check as plainly written, with ordered maps, for comparison.
std::optional<std::pair<std::string, std::string>> reference_collision(
    const std::vector<std::string>& paths) {
  // Maps the folded path to the path as written. A path listed twice therefore collides with
  // itself.
  std::map<std::string, std::string> files_seen;
  // Maps a folded directory to its first spelling and to the path that brought it in; the spelling
  // decides whether there is a collision and the path is what gets reported.
  std::map<std::string, std::pair<std::string, std::string>> directories_seen;
  for (const std::string& path : paths) {
    const std::string folded = zav_portable::ascii_lowercase(path);
    if (auto it = files_seen.find(folded); it != files_seen.end()) return {{it->second, path}};
    files_seen.emplace(folded, path);
    // Visits each parent directory from the top: "a/b/c" gives "a" and then "a/b". The full path
    // is left to files_seen.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      auto [it, inserted] = directories_seen.try_emplace(zav_portable::ascii_lowercase(prefix),
                                                         std::pair{prefix, path});
      // try_emplace keeps the first entry, so a later spelling is compared with the first one.
      // With "a/b" and then "A/c", both prefixes fold to "a" but differ as written, and the pair
      // is "a/b" and "A/c".
      if (!inserted && it->second.first != prefix) return {{it->second.second, path}};
    }
  }
  // A name used both as file and as directory is looked for only after all paths are in, so such a
  // clash ranks behind those found above. The smallest folded name wins, and the file comes first
  // in the pair whatever the input order: "a/x" and "A" give "A" and "a/x".
  for (const auto& [name, directory] : directories_seen) {
    if (auto it = files_seen.find(name); it != files_seen.end()) {
      return {{it->second, directory.second}};
    }
  }
  return std::nullopt;
}

TEST(CheckCaseFolding, AgreesWithAPlainReference) {
  // The fixed seed and the plain remainders give the same lists on every platform, so a failing
  // round can be repeated by its number.
  std::mt19937 rng(7);
  // So few characters, two letters in both cases and the slash, make collisions common in short
  // paths.
  const std::string alphabet = "aAbB/";
  int clean = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> paths(1 + rng() % 40);
    for (std::string& p : paths) {
      p.clear();
      const std::size_t length = 1 + rng() % 9;
      for (std::size_t i = 0; i < length; ++i) p += alphabet[rng() % alphabet.size()];
    }
    // Half of the rounds are sorted and half keep their random order, because the order of the
    // paths decides which pair is found first.
    if (round % 2 == 0) std::sort(paths.begin(), paths.end());
    const auto expected = reference_collision(paths);
    const auto result = check_case_folding(entries(paths));
    ASSERT_EQ(result.has_value(), !expected.has_value()) << round;
    clean += result.has_value();
    if (expected) {
      // Compares the two paths held in the error itself, so this test does not depend on the
      // wording of the message.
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
  for (const nlohmann::json& ok : rule_cases()["channel"]["accept"]) {
    EXPECT_TRUE(is_channel_name(ok.get<std::string>())) << ok;
  }
  for (const nlohmann::json& bad : rule_cases()["channel"]["refuse"]) {
    EXPECT_FALSE(is_channel_name(bad.get<std::string>())) << bad;
  }
  for (const nlohmann::json& ok : rule_cases()["release_id"]["accept"]) {
    EXPECT_TRUE(is_release_id(ok.get<std::string>())) << ok;
    EXPECT_EQ(release_id_fault(ok.get<std::string>()), std::nullopt) << ok;
  }
  for (const nlohmann::json& bad : rule_cases()["release_id"]["refuse"]) {
    const std::string id = bad["id"];
    // The table also gives the reason for each refusal, so an id refused under the wrong rule
    // fails here.
    EXPECT_EQ(release_id_fault(id), bad["refused"].get<std::string>()) << bad;
    // The rest of the release id rule refuses the same ids the character rule does.
    EXPECT_EQ(is_release_id(id), bad["refused"] == "reserved device name") << bad;
  }
  EXPECT_TRUE(is_platform_name("windows-x86_64"));
  // 32 characters is the longest platform name; 33 is refused.
  EXPECT_TRUE(is_platform_name(std::string(32, 'a')));
  EXPECT_FALSE(is_platform_name(std::string(33, 'a')));
  EXPECT_FALSE(is_platform_name(""));
  EXPECT_FALSE(is_platform_name("Windows-x86_64"));
  EXPECT_TRUE(is_hash_text(std::string(64, 'f')));
  // A hash text is exactly 64 lowercase hex digits, so uppercase is refused and not folded.
  EXPECT_FALSE(is_hash_text(std::string(64, 'F')));
  EXPECT_FALSE(is_hash_text(std::string(63, 'a')));
  EXPECT_FALSE(is_hash_text(std::string(65, 'a')));
  EXPECT_FALSE(is_hash_text(std::string(63, 'a') + "g"));
}

// The publishing tool's test holds its own limits to the same numbers.
TEST(NameRules, TheTableHoldsTheLibrarysLimits) {
  const nlohmann::json& limits = rule_cases()["limits"];
  EXPECT_EQ(limits["release_path_bytes"], MAX_RELEASE_PATH_BYTES);
  EXPECT_EQ(limits["release_path_segments"], MAX_RELEASE_PATH_SEGMENTS);
  EXPECT_EQ(limits["release_segment_bytes"], MAX_RELEASE_SEGMENT_BYTES);
  EXPECT_EQ(limits["manifest_bytes"], MAX_MANIFEST_BYTES);
  EXPECT_EQ(limits["manifest_files"], MAX_MANIFEST_FILES);
  EXPECT_EQ(limits["file_bytes"], MAX_FILE_BYTES);
  EXPECT_EQ(limits["total_bytes"], MAX_TOTAL_BYTES);
  EXPECT_EQ(limits["seq"], MAX_SEQ);
  EXPECT_EQ(limits["pointer_lifetime_secs"], MAX_POINTER_LIFETIME_SECS);
  EXPECT_EQ(limits["pointer_clock_skew_secs"], POINTER_CLOCK_SKEW_SECS);
  EXPECT_EQ(limits["launcher_revision"], LAUNCHER_REVISION);
  EXPECT_EQ(limits["platform"], LAUNCHER_PLATFORM);
}

}  // namespace
}  // namespace zav_release
