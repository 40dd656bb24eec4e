/*
 * Tests how state.json is loaded from a root and saved to it, and what the launcher says when the
 * root is damaged, incomplete or not its own. Loading looks for links first, then judges the
 * document, and compares its key with trust/minisign.pub. The fixture writes a matching key file
 * before each test, so a case fails only through what it changes itself. Most cases plant files
 * directly, without the save path, and compare the whole error. The last tests cover the record of
 * the last accepted release and the rules for URLs, ids and folder length.
 */
#include "zav-launcher/state/state_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

namespace fs = std::filesystem;

// Stands both in the state and in the key file, since a load succeeds only when the two agree.
constexpr std::string_view kKeyLine = "RWSAIFtuIcqhvGtjiCmWtYwgDB/zS5pEtGlZVzhzsJxqp170CAavZBJ5";
const std::string kStoreHash(64, 'a');

// Loads without error beside the fixture's key file. The active and fallback ids both have a
// version entry, which the load requires.
State valid_state() {
  State s;
  s.channel = "live";
  s.base_url = "https://cdn.example/";
  s.public_key = std::string(kKeyLine);
  s.registry_key = "Software\\Tarvenholt";
  s.active = "r2";
  s.fallback = "r1";
  s.versions["r1"] = {kStoreHash, VersionStatus::kGood};
  s.versions["r2"] = {kStoreHash, VersionStatus::kComplete};
  return s;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of the statement, so the bytes are in the file before
  // the next call reads it. An existing file is overwritten.
  std::ofstream(path, std::ios::binary) << bytes;
}

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A comment line and then the key line; the load gives back the second one as key.line.
    write_file(root_ / "trust" / "minisign.pub",
               "untrusted comment: minisign public key\n" + std::string(kKeyLine) + "\n");
  }
  // Takes raw bytes, so a test can plant a document that save_state would never write. The
  // overload below writes the canonical form, also without the size limit that save_state applies.
  void put_state(const std::string& bytes) { write_file(root_ / "state.json", bytes); }
  void put_state(const State& state) { put_state(canonical_json(state)); }
  fs::path path() const { return root_ / "state.json"; }

  CoreError load_error() {
    auto loaded = load_state(zav_testkit::open_root_or_fail(root_.path()));
    EXPECT_FALSE(loaded.has_value());
    // If the load succeeds against expectation, the failure is recorded and an empty error
    // returned, so the caller's comparison fails too instead of reading an error that is not
    // there.
    return loaded ? CoreError{} : loaded.error();
  }

  zav_testkit::TempDir root_;
};

TEST_F(StateStoreTest, LoadsAValidRootWithItsKey) {
  put_state(valid_state());
  auto loaded = load_state(zav_testkit::open_root_or_fail(root_.path()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->state, valid_state());
  EXPECT_EQ(loaded->key.line, kKeyLine);
}

TEST_F(StateStoreTest, FailureTable) {
  const std::string p = path().string();
  const std::string format_note =
      "; this launcher reads format 2. Run zav-launcher install "
      "--reset with the install's flags: it keeps userdata/ and "
      "installs again";
  // Changes the state and then writes it canonically, so the document can fail by its content
  // alone. The replace helper below edits the text itself and can therefore also break the
  // canonical form.
  auto mutate = [](auto change) {
    State s = valid_state();
    change(s);
    return canonical_json(s);
  };
  auto replace = [](std::string bytes, const std::string& from, const std::string& to) {
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  const std::string valid = canonical_json(valid_state());
  struct Case {
    std::string document;
    ErrorClass error_class;
    std::string message;
  };
  // The format number is judged ahead of the rest: 7 is reported as newer even when an unknown key
  // with an unpaired surrogate follows. A format given as the string "2" is no number at all, so
  // that document is corrupt, not unsupported. An empty message means that the text after the path
  // is left open.
  const Case cases[] = {
      {replace(valid, "\"format\":2", "\"format\":1"), ErrorClass::kUnsupported,
       p +
           ": state format 1 is not supported (format 1 is from before S9-L5, which removed "
           "the release compat block)" +
           format_note},
      {replace(valid, "\"format\":2", "\"format\":0"), ErrorClass::kUnsupported,
       p + ": state format 0 is not supported" + format_note},
      {replace(valid, "\"format\":2", "\"format\":7"), ErrorClass::kUnsupported,
       p + ": state format 7 was written by a newer launcher; this is revision 3 (state format "
           "2): install the current zav-launcher"},
      {replace(valid, "\"format\":2", "\"format\":7,\"note\":\"\\ud800\""),
       ErrorClass::kUnsupported,
       p + ": state format 7 was written by a newer launcher; this is revision 3 (state format "
           "2): install the current zav-launcher"},
      {replace(valid, "\"format\":2", "\"format\":\"2\""), ErrorClass::kStateCorrupt, ""},
      {valid + "\n", ErrorClass::kStateCorrupt, p + " is not in canonical form"},
      {replace(valid, ",\"channel\"", ", \"channel\""), ErrorClass::kStateCorrupt,
       p + " is not in canonical form"},
      {mutate([](State& s) {
         // Three invalid ids at once, and "a/b" is the one reported: version entries are checked
         // before the active id, and in sorted order, where "a/b" precedes "bad/id". The active id
         // has no entry either, as is the case for the 25-character fallback in the next row, yet
         // the invalid form is what gets reported.
         s.versions["bad/id"] = {kStoreHash, VersionStatus::kGood};
         s.versions["a/b"] = {kStoreHash, VersionStatus::kGood};
         s.active = "also bad";
       }),
       ErrorClass::kStateCorrupt, "invalid release id \"a/b\" in state"},
      {mutate([](State& s) { s.fallback = std::string(25, 'r'); }), ErrorClass::kStateCorrupt,
       "invalid release id \"" + std::string(25, 'r') + "\" in state"},
      {mutate([](State& s) { s.base_url = "https://cdn.example/?x=1"; }), ErrorClass::kStateCorrupt,
       "state.json base_url: must not contain credentials, a query or a fragment"},
      {mutate([](State& s) { s.base_url = "HTTPS://cdn.example/"; }), ErrorClass::kStateCorrupt,
       "state.json base_url: must be an https:// URL"},
      {mutate([](State& s) { s.base_url = "https://cdn.example"; }), ErrorClass::kStateCorrupt,
       "state.json base_url: must end with /"},
      {mutate([](State& s) { s.channel = "live/beta"; }), ErrorClass::kStateCorrupt,
       "state.json channel \"live/beta\" is invalid"},
      {mutate([](State& s) { s.channel = ""; }), ErrorClass::kStateCorrupt,
       "state.json channel \"\" is invalid"},
      {mutate([](State& s) { s.versions.erase("r2"); }), ErrorClass::kStateCorrupt,
       "r2 is referenced but has no version entry"},
      {mutate([](State& s) { s.public_key[3] = 'B'; }), ErrorClass::kStateCorrupt,
       "trust/minisign.pub differs from the key recorded in state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 40));
    put_state(c.document);
    const CoreError error = load_error();
    EXPECT_EQ(error.error_class, c.error_class);
    if (c.message.empty()) {
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(error.message.rfind(p + ": ", 0), 0u) << error.message;
    } else {
      EXPECT_EQ(error.message, c.message);
    }
  }
}

TEST_F(StateStoreTest, MissingDocumentDependsOnWhatElseTheRootHolds) {
  // The fixture's key file has to go first, as this test begins with a root that holds nothing of
  // an installation.
  fs::remove_all(root_ / "trust");
  std::ofstream(root_ / "launcher.lock");
  std::ofstream(root_ / "state.json.tmp");
  // A lock file and an interrupted save do not make a root installed or damaged.
  EXPECT_EQ(load_error(), core_error(ErrorClass::kUsage,
                                     root_.path().string() + " is not installed; run install"));

  // What a killed install or a first start leaves is taken by a plain
  // install; a root the launcher's log claims, with more in it, only by a
  // reset.
  fs::create_directory(root_ / "userdata");
  for (const char* empty : {"meta", "staging", "versions", "downloads"}) {
    fs::create_directory(root_ / empty);
  }
  // Empty layout folders, userdata and a log that merely tells of a start still count as not
  // installed.
  write_file(root_ / "logs" / "launcher.log", "1765000000 launcher started\n");
  EXPECT_EQ(load_error(), core_error(ErrorClass::kUsage,
                                     root_.path().string() + " is not installed; run install"));
  // A file below versions together with a log line about an installed channel changes the verdict:
  // now the state must have existed, so its absence is damage.
  write_file(root_ / "versions" / "r1" / "Game.exe", "MZ");
  write_file(root_ / "logs" / "launcher.log",
             "1765000000 installed channel c1 from https://example.test/\n");
  EXPECT_EQ(load_error(),
            core_error(ErrorClass::kStateCorrupt,
                       path().string() +
                           " is missing in a non-empty root; only install --reset recovers it"));

  const fs::path absent = root_ / "absent";
  // A root that does not exist gives the same advice as one that is merely empty.
  auto opened = open_installed_root(absent);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            core_error(ErrorClass::kUsage, absent.string() + " is not installed; run install"));

  // A folder the launcher never laid out did not lose its state: nothing in
  // it is the launcher's to reset.
  const fs::path documents = root_ / "documents";
  // A userdata folder alone does not make this folder the launcher's. The text file beside it is
  // foreign, so the advice is to choose another folder and not to reset this one.
  write_file(documents / "userdata" / "save.dat", "slot 1");
  write_file(documents / "novel.txt", "Chapter 1");
  auto loaded = load_state(zav_testkit::open_root_or_fail(documents));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(
      loaded.error(),
      core_error(ErrorClass::kUsage,
                 documents.string() +
                     " holds other files and no installation; choose an empty or new folder"));
  fs::remove(documents / "novel.txt");
  loaded = load_state(zav_testkit::open_root_or_fail(documents));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, documents.string() + " is not installed; run install")
      << "userdata alone is what a first start leaves";
}

TEST_F(StateStoreTest, TrustKeyFailures) {
  put_state(valid_state());
  // Without this folder the row with the missing key would be reported as a removal cut short, and
  // not as a missing file.
  fs::create_directories(root_ / "versions");
  const fs::path key = root_ / "trust" / "minisign.pub";
  struct Case {
    std::optional<std::string> content;
    std::string message;
  };
  // The byte 0xff never occurs in UTF-8. 4097 bytes are one over the limit of 4096, and the path
  // stands twice in that message because the caller puts it before a text that already has it.
  const Case cases[] = {
      {std::nullopt, key.string() + ": No such file or directory (os error 2)"},
      {std::string("untrusted comment: \xff\n") + std::string(kKeyLine),
       "trust/minisign.pub is not UTF-8"},
      {std::string(4097, 'k'), key.string() + ": " + key.string() + " is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    fs::remove(key);
    if (c.content) write_file(key, *c.content);
    EXPECT_EQ(load_error(), core_error(ErrorClass::kStateCorrupt, c.message));
  }
  write_file(key, "no comment line\n");
  // Only the start is compared, which leaves the wording of the key parser free.
  const CoreError malformed = load_error();
  EXPECT_EQ(malformed.error_class, ErrorClass::kStateCorrupt);
  EXPECT_EQ(malformed.message.rfind("trust/minisign.pub: ", 0), 0u) << malformed.message;
}

// The removal takes versions, staging, meta, downloads and userdata before
// the key, and state.json last: a state without its key and without those
// folders is a removal cut short, named with its remedies. With any of them
// left the missing key is told as it is.
TEST_F(StateStoreTest, AStateWithoutItsKeyOrTheFoldersRemovedBeforeItIsARemovalCutShort) {
  const std::string cut_short =
      root_.path().string() +
      " is an installation whose removal was cut short; run the uninstaller again to finish it, "
      "or run install to install the game again";
  const std::string no_key =
      (root_ / "trust" / "minisign.pub").string() + ": No such file or directory (os error 2)";
  struct Case {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string message;
  };
  // The second row shows what does not count: an empty trust folder, the lock file, notes in logs
  // and a half-written key. Each row after it leaves one of the five folders in place, and that
  // alone brings back the plain message about the missing key.
  const Case cases[] = {
      {{}, {}, cut_short},
      {{"trust"}, {"launcher.lock", "logs/notes.txt", "trust/minisign.pub.tmp"}, cut_short},
      {{"versions"}, {}, no_key},
      {{"staging"}, {}, no_key},
      {{"meta"}, {}, no_key},
      {{"downloads"}, {}, no_key},
      {{}, {"userdata/settings.ini"}, no_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + std::to_string(c.folders.size() + c.files.size()));
    // Empties the root, the fixture's key included, so each row starts with state.json and nothing
    // else.
    for (const auto& entry : fs::directory_iterator(root_.path())) fs::remove_all(entry.path());
    put_state(valid_state());
    for (const std::string& folder : c.folders) fs::create_directories(root_ / folder);
    for (const std::string& file : c.files) write_file(root_ / file, "x");
    EXPECT_EQ(load_error(), core_error(ErrorClass::kStateCorrupt, c.message));
    // The separate query has to agree with the load on each row, so the expected message decides
    // both.
    EXPECT_EQ(removal_cut_short(zav_testkit::open_root_or_fail(root_.path())),
              c.message == cut_short);
  }
}

TEST_F(StateStoreTest, ALinkInTheRootStopsTheLoadFirst) {
  // If the document were read first, this text would give a corrupt-state error. The link error
  // below proves that the links are checked before it.
  put_state("not even json");
  zav_testkit::TempDir outside;
  fs::create_directory_symlink(outside.path(), root_ / "userdata");
  const CoreError error = load_error();
  EXPECT_EQ(error.error_class, ErrorClass::kVerification);
  EXPECT_EQ(error.message.rfind((root_ / "userdata").string() + " is a reparse point", 0), 0u);
}

// A state whose canonical form is exactly `size` bytes.
State state_of_size(std::size_t size) {
  State s = valid_state();
  s.registry_key.clear();
  // Measures the document with an empty registry key and then fills that key with what is missing.
  // Each "k" needs no escaping and adds one byte: with a base of 500, a size of 60000 would take
  // 59500 of them. The size must not be below the base, or the unsigned subtraction wraps round.
  const std::size_t base = canonical_json(s).size();
  s.registry_key.assign(size - base, 'k');
  return s;
}

TEST_F(StateStoreTest, SixtyFourKibBoundaryOnSaveAndLoad) {
  // 64 KiB is 65536 bytes, and a document of exactly that size must pass both ways. One byte more
  // is refused both ways.
  const State fits = state_of_size(65536);
  ASSERT_EQ(canonical_json(fits).size(), 65536u);
  ASSERT_TRUE(
      save_state(zav_testkit::open_root_or_fail(root_.path()), fits, std::nullopt).has_value());
  auto loaded = load_state(zav_testkit::open_root_or_fail(root_.path()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->state, fits);

  const State too_big = state_of_size(65537);
  EXPECT_EQ(save_state(zav_testkit::open_root_or_fail(root_.path()), too_big, std::nullopt).error(),
            core_error(ErrorClass::kOther, "state.json would exceed 64 KiB"));
  // The refused save leaves the earlier document as it was, and no temporary file beside it.
  EXPECT_EQ(fs::file_size(path()), 65536u);
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));

  // Planted directly, since save_state has just refused this state; the load must apply the limit
  // on its own.
  put_state(too_big);
  EXPECT_EQ(load_error(),
            core_error(ErrorClass::kStateCorrupt,
                       path().string() + ": " + path().string() + " is larger than 65536 bytes"));
}

TEST_F(StateStoreTest, AReaderNeverSeesATornDocumentWhileSavesRun) {
  State small = valid_state();
  // Far longer than the small state, so a document cut short or mixed from both would match
  // neither of them.
  State large = state_of_size(60000);
  // Saved before the reader starts, so the reader cannot meet a root without a document and count
  // that as a failure.
  ASSERT_TRUE(
      save_state(zav_testkit::open_root_or_fail(root_.path()), small, std::nullopt).has_value());

  std::atomic<bool> done{false};
  std::atomic<int> loads{0};
  std::atomic<int> failures{0};
  std::string first_failure;
  std::jthread reader([&] {
    while (!done.load()) {
      auto loaded = load_state(zav_testkit::open_root_or_fail(root_.path()));
      // Either state is right at any moment; an error or a third state is a failure.
      if (!loaded || (loaded->state != small && loaded->state != large)) {
        // fetch_add returns the count before the addition, so only the first failure stores its
        // text. The string needs no lock, because the main thread reads it after joining the
        // reader.
        if (failures.fetch_add(1) == 0)
          first_failure = loaded ? "other state" : loaded.error().message;
      }
      loads.fetch_add(1);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // Even turns save the large state and odd ones the small, so each save replaces a document of
    // a different size.
    ASSERT_TRUE(save_state(zav_testkit::open_root_or_fail(root_.path()), i % 2 ? small : large,
                           std::nullopt)
                    .has_value());
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // Without a single load the count of failures would be 0 as well and would prove nothing.
  EXPECT_GT(loads.load(), 0);
}

TEST_F(StateStoreTest, TrustFloorKeepsOnlyAMatchingAcceptedRecord) {
  State s = valid_state();
  s.accepted = AcceptedState{42, kStoreHash};
  s.trust_origin = "pinned";
  put_state(s);
  auto floor = read_trust_floor(zav_testkit::open_root_or_fail(root_.path()), "live",
                                "https://cdn.example/", kKeyLine);
  ASSERT_TRUE(floor.has_value());
  EXPECT_EQ(floor->accepted, (AcceptedState{42, kStoreHash}));
  EXPECT_EQ(floor->trust_origin, "pinned");

  // The three calls from here on each change one argument, first the channel, then the URL, then
  // the key. One mismatch is enough to lose the record.
  EXPECT_FALSE(read_trust_floor(zav_testkit::open_root_or_fail(root_.path()), "beta",
                                "https://cdn.example/", kKeyLine));
  EXPECT_FALSE(read_trust_floor(zav_testkit::open_root_or_fail(root_.path()), "live",
                                "https://cdn.example/x/", kKeyLine));
  EXPECT_FALSE(read_trust_floor(zav_testkit::open_root_or_fail(root_.path()), "live",
                                "https://cdn.example/", "RWS"));

  // The channel, URL and key match again, but without an accepted record there is nothing to keep.
  s.accepted.reset();
  put_state(s);
  EXPECT_FALSE(read_trust_floor(zav_testkit::open_root_or_fail(root_.path()), "live",
                                "https://cdn.example/", kKeyLine));
  // Text that breaks off in the middle gives no floor, just as a missing document does below.
  put_state("{\"format\":9,\"channel\":\"live\"");
  EXPECT_FALSE(read_trust_floor(zav_testkit::open_root_or_fail(root_.path()), "live",
                                "https://cdn.example/", kKeyLine));
  fs::create_directory(root_ / "bare");  // no state.json
  EXPECT_FALSE(read_trust_floor(zav_testkit::open_root_or_fail(root_ / "bare"), "live",
                                "https://cdn.example/", kKeyLine));
}

TEST(StateRulesTest, BaseUrlReleaseIdAndFolderLength) {
  EXPECT_EQ(check_base_url("https://"), std::nullopt);
  EXPECT_EQ(check_base_url("http://x/"), "must be an https:// URL");
  EXPECT_EQ(check_base_url("https://user@x/"),
            "must not contain credentials, a query or a fragment");
  // The text ends with /, so it is the fragment alone that gets it refused.
  EXPECT_EQ(check_base_url("https://x/#top/"),
            "must not contain credentials, a query or a fragment");

  EXPECT_TRUE(check_state_release_id("r1").has_value());
  // 24 characters is the longest id accepted; the failure table above refuses 25.
  EXPECT_TRUE(check_state_release_id(std::string(24, 'r')).has_value());
  EXPECT_EQ(check_state_release_id("").error(),
            core_error(ErrorClass::kStateCorrupt, "invalid release id \"\" in state"));

  const std::string base = "/games/";
  // The base has 7 characters, so 146 letters are added to reach exactly 153, the longest folder
  // allowed.
  EXPECT_TRUE(utf16_len(base + std::string(153 - base.size(), 'g')).has_value());
  auto too_long = utf16_len(base + std::string(154 - base.size(), 'g'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().error_class, ErrorClass::kUnsupported);
  EXPECT_EQ(too_long.error().message.rfind("install folder is too long: 154 characters, the "
                                           "game supports at most 153 ",
                                           0),
            0u);
  // A character outside the basic plane counts two units, an accented one one.
  std::string wide = base + std::string(151 - base.size(), 'g') + "\xc3\xa9";
  // 151 plain characters and one accented letter make 152 units, although the letter takes two
  // bytes in UTF-8.
  EXPECT_TRUE(utf16_len(wide).has_value());
  // The symbol adds two units, 152 + 2 = 154, one too many. Counted as single characters it would
  // be 153 and pass.
  EXPECT_FALSE(utf16_len(wide + "\xf0\x9f\x8e\xae").has_value());
  // 151 + 2 = 153 just fits. Counted in bytes it would be 155 and be refused.
  EXPECT_TRUE(
      utf16_len(base + std::string(151 - base.size(), 'g') + "\xf0\x9f\x8e\xae").has_value());
}

}  // namespace
}  // namespace zav_launcher
