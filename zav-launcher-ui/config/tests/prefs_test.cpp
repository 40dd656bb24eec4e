/*
 * Pins the exact bytes and the refusal rules of the preferences file by writing real files in a
 * temporary folder. A typical test plants raw JSON, loads it into Prefs, saves it again and
 * compares the whole text. A document broken in one place loads as plain defaults, whereas a speed
 * that is not offered is replaced alone on load but refused on save. Unknown keys travel through
 * the extras member and come back as written.
 */
#include "zav-launcher-ui/config/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "testkit/cpp/temp_dir.h"

namespace zav_launcher_ui {
namespace {

// Binary mode keeps line endings as they are on disk, so comparisons see exact bytes. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes when the function ends, so the bytes are in the file before the caller loads
// it.
void write_all(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class PrefsFile : public ::testing::Test {
 protected:
  // Must stay above `file`, whose initializer uses it: members are initialized in declaration
  // order.
  zav_testkit::TempDir dir{"zav-prefs"};
  std::filesystem::path file = dir / "launcher-prefs.json";
};

TEST(PrefsPath, BesideTheSettingsFileAndNoneWithoutAFolder) {
  EXPECT_EQ(prefs_path("/data/Brindlemoor/launcher-ui.json"),
            std::filesystem::path("/data/Brindlemoor/launcher-prefs.json"));
  EXPECT_EQ(prefs_path("launcher-ui.json"), std::nullopt);
}

TEST_F(PrefsFile, DefaultsAreWrittenAsSevenExactLines) {
  ASSERT_TRUE(save_prefs(Prefs{}, file).has_value());
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"close_to_tray\": true,\n"
            "  \"background_updates\": true,\n"
            "  \"notifications\": true,\n"
            "  \"max_kibps\": 0,\n"
            "  \"tray_hint_shown\": false\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(dir / "launcher-prefs.tmp"));
  EXPECT_EQ(load_prefs(file), Prefs{});
}

TEST_F(PrefsFile, UnknownKeysAreKeptSortedAsWrittenAfterTheKnownOnes) {
  write_all(
      file,
      R"({"zeta": [1, {"b": [], "a": {}}], "max_kibps": 2048, "alpha": {"y": true, "x": "\u00e9"},
                      "notifications": false})");
  Prefs p = load_prefs(file);
  EXPECT_EQ(p.max_kibps, 2048u);
  EXPECT_FALSE(p.notifications);
  EXPECT_TRUE(p.close_to_tray);
  ASSERT_EQ(p.extras.size(), 2u);

  p.tray_hint_shown = true;
  ASSERT_TRUE(save_prefs(p, file).has_value());
  EXPECT_EQ(read_all(file),
            "{\n"
            "  \"close_to_tray\": true,\n"
            "  \"background_updates\": true,\n"
            "  \"notifications\": false,\n"
            "  \"max_kibps\": 2048,\n"
            "  \"tray_hint_shown\": true,\n"
            "  \"alpha\": {\"y\": true, \"x\": \"\\u00e9\"},\n"
            "  \"zeta\": [1, {\"b\": [], \"a\": {}}]\n"
            "}");
  EXPECT_EQ(load_prefs(file), p);
}

// A value this build could not hold as a number, or would write differently,
// is carried over as written and leaves the known keys alone, save after save.
TEST_F(PrefsFile, UnknownValuesSurviveByteForByteAndSpoilNothing) {
  // Several of these would change if parsed and written again: 1e400 overflows a double, -1E-400
  // underflows it, the 23-digit integer exceeds 64 bits, and \/ could come back as a plain slash.
  const std::string values[] = {
      "1e400",
      "-1E-400",
      "18446744073709551616000",
      "0.10000000000000000000001",
      "\"\\u00e9\\ud83d\\ude00\\/\"",
      "[1e400, {\"b\": 18446744073709551616,\n    \"a\": null}]",
      "{}",
  };
  const std::string known =
      "{\n"
      "  \"close_to_tray\": true,\n"
      "  \"background_updates\": true,\n"
      "  \"notifications\": false,\n"
      "  \"max_kibps\": 1024,\n"
      "  \"tray_hint_shown\": false,\n";
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    write_all(file, R"({"notifications": false, "max_kibps": 1024, "later": )" + value +
                        R"(, "\u0061": 1})");
    Prefs p = load_prefs(file);
    EXPECT_FALSE(p.notifications);
    EXPECT_EQ(p.max_kibps, 1024u);
    ASSERT_TRUE(save_prefs(p, file).has_value());
    const std::string saved = known + "  \"\\u0061\": 1,\n  \"later\": " + value + "\n}";
    EXPECT_EQ(read_all(file), saved);
    EXPECT_EQ(load_prefs(file), p);
    ASSERT_TRUE(save_prefs(load_prefs(file), file).has_value());
    EXPECT_EQ(read_all(file), saved);
  }
}

TEST_F(PrefsFile, BadFilesGiveTheDefaults) {
  // The object is 24 characters long, so 4072 spaces bring it to exactly 4096, the largest size
  // still read.
  const std::string padded_4096 = R"({"notifications": false})" + std::string(4096 - 24, ' ');
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    Prefs want;
  };
  Prefs quiet;
  quiet.notifications = false;
  // 3000 fits the type but is not offered: only max_kibps falls back to 0, and tray_hint_shown
  // keeps its true. A null known key, by contrast, discards the whole document, including its
  // valid notifications value.
  Prefs speed_reset;
  speed_reset.tray_hint_shown = true;
  const Case cases[] = {
      {"missing", std::nullopt, Prefs{}},
      {"empty", "", Prefs{}},
      {"4096 bytes is read", padded_4096, quiet},
      {"4097 bytes", padded_4096 + " ", Prefs{}},
      {"array", "[]", Prefs{}},
      {"null for a known key", R"({"close_to_tray": null, "notifications": false})", Prefs{}},
      {"known key twice", R"({"close_to_tray": false, "close_to_tray": false})", Prefs{}},
      {"wrong type", R"({"max_kibps": "1024"})", Prefs{}},
      {"negative speed", R"({"max_kibps": -1})", Prefs{}},
      {"speed beyond 32 bits", R"({"max_kibps": 4294967296})", Prefs{}},
      {"bad extra value", R"({"x": [1,}, "notifications": false})", Prefs{}},
      {"trailing garbage", R"({"notifications": false} x)", Prefs{}},
      {"trailing whitespace", "{\"notifications\": false}\r\n\t ", quiet},
      {"speed not offered", R"({"max_kibps": 3000, "tray_hint_shown": true})", speed_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without a file, so none can pass by reading the bytes of the row before it.
    std::filesystem::remove(file);
    if (c.bytes) write_all(file, *c.bytes);
    EXPECT_EQ(load_prefs(file), c.want);
  }
}

TEST_F(PrefsFile, SpeedsNotOfferedAreRefusedAndNothingIsWritten) {
  write_all(file, "old");
  // 51201 is one above the highest offered speed, and 4294967295 is the largest 32-bit value.
  for (std::uint32_t speed : {3000u, 1u, 51201u, 4294967295u}) {
    Prefs p;
    p.max_kibps = speed;
    auto saved = save_prefs(p, file);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "unsupported speed limit " + std::to_string(speed) + " KiB/s");
  }
  EXPECT_EQ(read_all(file), "old");
  for (std::uint32_t speed : {0u, 1024u, 2048u, 5120u, 10240u, 25600u, 51200u}) {
    Prefs p;
    p.max_kibps = speed;
    ASSERT_TRUE(save_prefs(p, file).has_value());
    EXPECT_EQ(load_prefs(file).max_kibps, speed);
  }
}

TEST_F(PrefsFile, AWriteFailureNamesThePath) {
  // A folder where the temporary file should go.
  std::filesystem::create_directory(dir / "launcher-prefs.tmp");
  auto saved = save_prefs(Prefs{}, file);
  ASSERT_FALSE(saved.has_value());
  // rfind from position 0 is a prefix test; the system's own text after the colon is left open.
  EXPECT_EQ(saved.error().rfind((dir / "launcher-prefs.tmp").string() + ": ", 0), 0u)
      << saved.error();
  EXPECT_FALSE(std::filesystem::exists(file));

  auto no_parent = save_prefs(Prefs{}, "launcher-prefs.json");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), "file has no parent directory");
}

}  // namespace
}  // namespace zav_launcher_ui
