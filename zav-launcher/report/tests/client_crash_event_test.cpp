/*
 * Checks how a crash item, the client's crash text and log lines become one event, how that event
 * is cut to size, and how a build id leads to a release folder. The first tests build their inputs
 * in memory from two small helpers and compare whole JSON values. The later ones write crash
 * texts, logs and tiny executables into temporary folders and read them through an opened root, so
 * there the files must be complete before the call under test.
 */
#include "zav-launcher/report/client_crash_event.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"
#include "zav-launcher/report/spool.h"

namespace zav_launcher {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The context key set here must come through in the events, next to whatever the crash text adds.
EventCommon common() {
  EventCommon c;
  c.install_id = "0123456789abcdef0123456789abcdef";
  c.release = "r7";
  c.context = json{{"release_from", "active"}};
  return c;
}

// Pass std::nullopt as `pid` for a crash whose process is unknown; leaving it out gives 4242.
CrashItem item(CrashKind kind, bool dump, std::optional<std::uint32_t> pid = 4242) {
  CrashItem i;
  i.kind = kind;
  i.pid = pid;
  if (dump) i.dump = "/e/20261214-101500-4242.dmp";
  i.first_modified = std::chrono::system_clock::time_point(1'800'000'000s);
  // Both times start out equal, so a test that needs to tell them apart changes one of them.
  i.last_modified = i.first_modified;
  return i;
}

// Each row settles which part of the text supplies the message and the exception type. With a
// code, module and offset the message is built from all three; with only a reason, the reason is
// the message and the type falls back to "crash".
TEST(ClientCrashEventTest, LevelMessageAndException) {
  CrashText access_violation;
  access_violation.code = "ACCESS_VIOLATION";
  access_violation.module = "client.exe";
  access_violation.offset = "0x1f4";
  CrashText word_only;
  word_only.exception_word = "c0000005";
  CrashText reason_and_access;
  reason_and_access.reason = "render thread stalled";
  reason_and_access.access = "read of 0x0";
  struct Case {
    CrashItem item;
    std::optional<CrashText> text;
    std::string level, message;
    json exception;  // null: no exception key
  };
  // The first two rows share one text: a hang keeps the same exception but gets a lower level and
  // a fixed message. In the third row the exception word fills both "type" and "code", while a
  // code from the text fills only "type".
  const Case cases[] = {
      {item(CrashKind::kHang, true), access_violation, "warning", "Client hang",
       json{{"type", "ACCESS_VIOLATION"},
            {"value", nullptr},
            {"code", nullptr},
            {"module", "client.exe"},
            {"offset", "0x1f4"},
            {"frames", json::array()}}},
      {item(CrashKind::kCrash, true), access_violation, "fatal",
       "ACCESS_VIOLATION at client.exe+0x1f4",
       json{{"type", "ACCESS_VIOLATION"},
            {"value", nullptr},
            {"code", nullptr},
            {"module", "client.exe"},
            {"offset", "0x1f4"},
            {"frames", json::array()}}},
      {item(CrashKind::kCrash, false), word_only, "fatal", "Client crash",
       json{{"type", "c0000005"},
            {"value", nullptr},
            {"code", "c0000005"},
            {"module", nullptr},
            {"offset", nullptr},
            {"frames", json::array()}}},
      {item(CrashKind::kCrash, false), reason_and_access, "fatal", "render thread stalled",
       json{{"type", "crash"},
            {"value", "read of 0x0"},
            {"code", nullptr},
            {"module", nullptr},
            {"offset", nullptr},
            {"frames", json::array()}}},
      {item(CrashKind::kWer, true), std::nullopt, "fatal",
       "Client crash captured by Windows Error Reporting",
       json{{"frames", json::array()}, {"type", "wer"}}},
      {item(CrashKind::kCrash, false), std::nullopt, "fatal", "Client crash without a crash report",
       nullptr},
  };
  for (const auto& c : cases) {
    auto event = client_crash_event(c.item, c.text, {"a", "b"}, common());
    EXPECT_EQ(event["source"], "client");
    EXPECT_EQ(event["level"], c.level);
    EXPECT_EQ(event["message"], c.message);
    EXPECT_EQ(event["occurred_at"], 1800000000u);
    EXPECT_EQ(event["tags"],
              (json{{"kind", crash_kind_name(c.item.kind)}, {"os", "windows"}, {"pid", "4242"}}));
    if (c.exception.is_null()) {
      // Asked with contains, because operator[] on a mutable object adds a missing key as null and
      // would hide the difference between absent and null.
      EXPECT_FALSE(event.contains("exception")) << c.message;
    } else {
      EXPECT_EQ(event["exception"], c.exception) << c.message;
    }
    EXPECT_EQ(event["context"]["release_from"], "active");
    EXPECT_TRUE(event["breadcrumbs"].is_array());
  }
}

// A server name alone is enough for a user object, with the unknown fields present as null. The
// context must merge the common keys, the reason and detail, the headers and the notes into one
// flat object.
TEST(ClientCrashEventTest, UserContextAndMissingFields) {
  CrashText text;
  text.server = "Ashfall";
  text.reason = "r";
  text.detail = "d";
  text.headers = {{"zone", "Moorgate"}, {"client_build", "client.exe code_id=AB"}};
  text.notes = {"first", "second"};
  auto event = client_crash_event(item(CrashKind::kCrash, true, std::nullopt), text, {}, common());
  EXPECT_EQ(event["user"], (json{{"account_id", nullptr},
                                 {"account_name", nullptr},
                                 {"character_id", nullptr},
                                 {"character_name", nullptr},
                                 {"server", "Ashfall"},
                                 {"source", "claimed"},
                                 {"verified", false}}));
  EXPECT_EQ(event["context"], (json{{"release_from", "active"},
                                    {"reason", "r"},
                                    {"detail", "d"},
                                    {"zone", "Moorgate"},
                                    {"client_build", "client.exe code_id=AB"},
                                    {"notes", {"first", "second"}}}));
  // An unknown process leaves the tag out altogether; it is not an empty string or null.
  EXPECT_EQ(event["tags"].count("pid"), 0u);
  EXPECT_EQ(event["breadcrumbs"], json::array());

  CrashText no_user;
  no_user.code = "X";
  auto old = item(CrashKind::kCrash, false);
  // A time before 1970 must come out as 0, not wrap to a huge unsigned number. Only first_modified
  // is changed, so this also shows that occurred_at follows it and not last_modified.
  old.first_modified = std::chrono::system_clock::time_point(-5s);
  auto plain = client_crash_event(old, no_user, {}, common());
  EXPECT_FALSE(plain.contains("user"));
  EXPECT_EQ(plain["occurred_at"], 0u);
}

TEST(ClientCrashEventTest, NotesAndBreadcrumbsAreTrimmed) {
  CrashText text;
  for (int i = 0; i < 100; ++i)
    text.notes.push_back(std::string(198, static_cast<char>('a' + i % 26)));
  std::vector<std::string> lines;
  for (int i = 0; i < 50; ++i) lines.push_back(std::to_string(i) + std::string(998, 'x'));
  auto event = client_crash_event(item(CrashKind::kCrash, true), text, lines, common());
  // Each note is 200 bytes of JSON plus 1: 40 fit in 8192.
  ASSERT_EQ(event["context"]["notes"].size(), 40u);
  // Notes are dropped from the end, so the first one stays; breadcrumbs go the other way and keep
  // the last.
  EXPECT_EQ(event["context"]["notes"][0], text.notes[0]);
  // Each crumb is {"message":"..."} of 1014 bytes plus 1: the newest 16 fit in 16384.
  ASSERT_EQ(event["breadcrumbs"].size(), 16u);
  EXPECT_EQ(event["breadcrumbs"].back()["message"], lines.back());

  json array = json::array({"ab", "cd"});  // 4 + 1 bytes each
  trim_array_bytes(array, 10, TrimSide::kFirst);
  EXPECT_EQ(array.size(), 2u);
  // Two elements cost 5 + 5 = 10, which the limit of 10 above still admits. At 9 one has to go,
  // and kFirst takes it from the front, leaving "cd".
  trim_array_bytes(array, 9, TrimSide::kFirst);
  EXPECT_EQ(array, json::array({"cd"}));
}

// The event as a whole has a limit besides those of its arrays. Notes go first, and frames are
// halved only if that was not enough.
TEST(ClientCrashEventTest, ABigEventLosesNotesThenHalvesOfItsFrames) {
  CrashText text;
  text.code = "ACCESS_VIOLATION";
  // 40 notes at 153 bytes make 6120, under the notes' own limit of 8192, so their loss below comes
  // from the size of the whole event.
  for (int i = 0; i < 40; ++i) text.notes.push_back(std::string(150, 'n'));
  for (int i = 0; i < 64; ++i) {
    StackFrame frame;
    // With these names a frame takes about 970 bytes of JSON, so 64 come to some 62,000 bytes and
    // 32 to about half of that.
    frame.function = std::string(900, 'f') + std::to_string(i);
    frame.module = "client.exe";
    frame.offset = "0x10";
    text.frames.push_back(frame);
  }
  auto event = client_crash_event(item(CrashKind::kCrash, true), text, {"crumb"}, common());
  EXPECT_LE(event.dump().size(), kClientEventLimit);
  EXPECT_FALSE(event["context"].contains("notes"));
  // 32 of 64 means one halving was enough; the lone breadcrumb is left alone.
  EXPECT_EQ(event["exception"]["frames"].size(), 32u);
  EXPECT_EQ(event["breadcrumbs"].size(), 1u);
}

// Writes the least of a Windows executable that carries a build id: the "MZ" mark, the header's
// position at byte 60, and at 128 the "PE" mark with the time stamp and image size. A small
// `total` cuts the file off before those fields, and `pe` false spoils the mark. `total` must be
// at least 2.
void write_executable(const std::filesystem::path& path, std::uint32_t stamp,
                      std::uint32_t image_size, std::size_t total = 512, bool pe = true) {
  std::filesystem::create_directories(path.parent_path());
  std::string bytes(total, '\0');
  // Little-endian, as the format wants: 0x5F3A2B1C is stored as 1C 2B 3A 5F. The caller sees to it
  // that four bytes fit at `at`.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bytes[0] = 'M';
  bytes[1] = 'Z';
  if (total >= 64) put32(60, 128);
  // The last field starts 80 bytes into the header and takes four, hence 84.
  if (total >= 128 + 84) {
    bytes[128] = pe ? 'P' : 'N';
    bytes[129] = 'E';
    put32(128 + 8, stamp);
    put32(128 + 80, image_size);
  }
  // The unnamed stream is closed at the end of this statement, so the file is complete when the
  // function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// From the client's files to the event's text: frames keep the functions
// the client wrote, classes named for a password or token included, and lose
// only the user's name in modules and files; the log's lines are scrubbed.
TEST(ClientCrashEventTest, FramesFromTheClientsTextKeepTheirFunctions) {
  zav_testkit::TempDir root("zav-client-frames");
  std::filesystem::create_directories(root / "userdata" / "Errors");
  const std::filesystem::path text_file = root / "userdata" / "Errors" / "last-crash.txt";
  std::ofstream(text_file, std::ios::binary)
      << "Exception c0000005 at 7ff6a1, process 4242\r\n"
         "Stack (thread 1)\r\n"
         "  #0 client!UPasswordField::OnCommit+0x10 [D:\\src\\password_field.src:81]\r\n"
         "  #1 client!FTokenStream::Read+0x22\r\n"
         "  #2 /media/mira/SSD2/libonline.so!UAuthSession::Begin+0x1f4\r\n"
         "  #3 client!FSecretStore::Get+0x3 [C:\\Users\\mira\\src\\store.src:7]\r\n";
  std::ofstream(root / "userdata" / "Log.txt", std::ios::binary)
      << "[Console] rcon_password hunter2; rcon status\n"
         "#0 client!UApiKeyCache::Load+0x10\n";
  CrashItem crash = item(CrashKind::kCrash, false);
  crash.text = text_file;
  // std::get throws if the result holds something other than text, which fails the test here
  // rather than at a later comparison.
  const auto bytes = std::get<std::string>(matching_crash_text(crash));
  const RootFs in = zav_testkit::open_root_or_fail(root.path());
  // Written out and parsed again, so the checks see the event as a reader of its JSON text would.
  const json event = json::parse(event_json_text(
      client_crash_event(crash, parse_crash_text(bytes), read_log_tail(in), common())));

  const json& frames = event["exception"]["frames"];
  ASSERT_EQ(frames.size(), 4u);
  // The frame is split at "!", "+" and the bracket, and the file ends at its last colon: "D:"
  // keeps its own and 81 becomes the line.
  EXPECT_EQ(frames[0], (json{{"function", "UPasswordField::OnCommit"},
                             {"module", "client"},
                             {"offset", "0x10"},
                             {"file", "D:\\src\\password_field.src"},
                             {"line", 81},
                             {"in_app", true}}));
  EXPECT_EQ(frames[1]["function"], "FTokenStream::Read");
  EXPECT_EQ(frames[1]["offset"], "0x22");
  EXPECT_EQ(frames[2]["function"], "UAuthSession::Begin");
  EXPECT_EQ(frames[2]["module"], "/media/<user>/SSD2/libonline.so");
  EXPECT_EQ(frames[3]["function"], "FSecretStore::Get");
  // The "\Users\" marker is enough to give the name away, whoever runs the test; the name ends at
  // the next backslash and the rest of the path stays.
  EXPECT_EQ(frames[3]["file"], "C:\\Users\\<user>\\src\\store.src");
  ASSERT_EQ(event["breadcrumbs"].size(), 2u);
  // The secret ends at ";", so the second command on the line survives.
  EXPECT_EQ(event["breadcrumbs"][0]["message"], "[Console] rcon_password [scrubbed]; rcon status");
  EXPECT_EQ(event["breadcrumbs"][1]["message"], "#0 client!UApiKeyCache::Load+0x10");
}

TEST(ClientCrashEventTest, ReleaseForClientBuild) {
  zav_testkit::TempDir root("zav-client-build");
  write_executable(root / "versions" / "r1" / "client.exe", 0x11111111, 0x1000);
  // The id is eight hex digits of time stamp followed by the image size in hex: 5F3A2B1C and
  // 1a000. Only r2 has both in a whole file; r1 differs in its numbers, r3 ends before the
  // header's position, and r4 has the wrong mark.
  write_executable(root / "versions" / "r2" / "client.exe", 0x5F3A2B1C, 0x1A000);
  write_executable(root / "versions" / "r3" / "client.exe", 0x5F3A2B1C, 0x1A000, 40);
  write_executable(root / "versions" / "r4" / "client.exe", 0x5F3A2B1C, 0x1A000, 512, false);
  EXPECT_EQ(release_for_client_build(zav_testkit::open_root_or_fail(root.path()),
                                     "client.exe code_id=5F3A2B1C1a000"),
            "r2");
  // Blanks around the text and the case of the hex digits must not matter.
  EXPECT_EQ(release_for_client_build(zav_testkit::open_root_or_fail(root.path()),
                                     "  client.exe code_id=5f3a2b1c1A000\n"),
            "r2");
  // Names with path steps or a leading dot, and ids that are not hex, empty or missing, give no
  // release. The last one is well formed, but its size is sixteen times that of r2.
  for (const char* bad :
       {"../x.exe code_id=AB", ".hidden code_id=AB", "client.exe code_id=XYZ",
        "client.exe code_id=", "client.exe", "client.exe code_id=5F3A2B1C1a0000"}) {
    EXPECT_EQ(release_for_client_build(zav_testkit::open_root_or_fail(root.path()), bad),
              std::nullopt)
        << bad;
  }
  // A release reached through a link is not looked into.
  std::filesystem::remove_all(root / "versions" / "r2");
  zav_testkit::TempDir outside("zav-client-build");
  write_executable(outside / "client.exe", 0x5F3A2B1C, 0x1A000);
  std::filesystem::create_symlink(outside.path(), root / "versions" / "r9");
  EXPECT_EQ(release_for_client_build(zav_testkit::open_root_or_fail(root.path()),
                                     "client.exe code_id=5F3A2B1C1a000"),
            std::nullopt);
  // Nor is versions itself when it is a link.
  std::filesystem::create_directories(outside / "r2");
  // Placed so that versions/r2/client.exe would match again if the link were followed.
  write_executable(outside / "r2" / "client.exe", 0x5F3A2B1C, 0x1A000);
  // remove_all deletes the link r9 itself and not the folder it leads to, so the files in
  // `outside` are still there for the next check.
  std::filesystem::remove_all(root / "versions");
  std::filesystem::create_symlink(outside.path(), root / "versions");
  EXPECT_EQ(release_for_client_build(zav_testkit::open_root_or_fail(root.path()),
                                     "client.exe code_id=5F3A2B1C1a000"),
            std::nullopt);
  std::filesystem::create_directory(root / "bare");  // no versions/ at all
  EXPECT_EQ(release_for_client_build(zav_testkit::open_root_or_fail(root / "bare"),
                                     "client.exe code_id=5F3A2B1C1a000"),
            std::nullopt);
}

}  // namespace
}  // namespace zav_launcher
