#include "zav-launcher/report/crash_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/cpp/open_root.h"
#include "testkit/cpp/temp_dir.h"

namespace zav_launcher {
namespace {

using Strings = std::vector<std::string>;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

const char* const kRealistic =
    "Tarvenholt crash report\r\n"
    "Exception c0000005 at 7ff6a1, process 4120\r\n"
    "Reason: access violation reading C:\\Users\\Mira\\AppData\\x token=abc\r\n"
    "Detail: renderer lost\r\n"
    "Time: 2026-12-14 18:00:00 thread=main\r\n"
    "Code: ACCESS_VIOLATION at client.exe+0x1f4a\r\n"
    "Access: read of 0x0\r\n"
    "Account: 482 Mira Vell\r\n"
    "Character: 77 Sorrel\r\n"
    "Server: eu-1 \r\n"
    "Zone: Brindlemoor\r\n"
    "Client build: 1.4.2\r\n"
    "GPU: Some GPU\r\n"
    "Dump: C:\\Users\\Mira\\Errors\\a.dmp\r\n"
    "Dump: failed (5) path=C:\\x.dmp\r\n"
    "   \r\n"
    "assert failed what=bad state session=xyz\r\n"
    "Stack (thread main):\r\n"
    "  #0 client!Render::Frame+0x1f4 [D:\\src\\render.src:812]\r\n"
    "  #1 client.exe+0x10\r\n"
    "\t#2 kernel32!BaseThreadInitThunk+0x14 [C:\\Users\\Mira\\k.src]\r\n"
    "#3 ntdll!Start\r\n"
    "trailing note\n";

TEST(ParseCrashTextTest, ReadsARealisticText) {
  const CrashText t = parse_crash_text(kRealistic);
  EXPECT_EQ(t.exception_word, "c0000005");
  EXPECT_EQ(t.pid, 4120u);
  EXPECT_EQ(t.reason, "access violation reading C:\\Users\\<user>\\AppData\\x token=[scrubbed]");
  EXPECT_EQ(t.detail, "renderer lost");
  EXPECT_EQ(t.thread, "main");
  EXPECT_EQ(t.code, "ACCESS_VIOLATION");
  EXPECT_EQ(t.module, "client.exe");
  EXPECT_EQ(t.offset, "0x1f4a");
  EXPECT_EQ(t.access, "read of 0x0");
  EXPECT_EQ(t.account_id, 482);
  EXPECT_EQ(t.account_name, "Mira Vell");
  EXPECT_EQ(t.character_id, 77);
  EXPECT_EQ(t.character_name, "Sorrel");
  EXPECT_EQ(t.server, "eu-1");
  EXPECT_EQ(t.what, "bad state session=[scrubbed]");
  EXPECT_EQ(t.headers,
            (std::map<std::string, std::string>{
                {"client_build", "1.4.2"}, {"gpu", "Some GPU"}, {"zone", "Brindlemoor"}}));
  EXPECT_EQ(t.notes, (Strings{"Tarvenholt crash report", "Dump: failed (5)",
                              "assert failed what=bad state session=[scrubbed]", "#3 ntdll!Start",
                              "trailing note"}));
  ASSERT_EQ(t.frames.size(), 3u);
  EXPECT_EQ(t.frames[0],
            (StackFrame{"Render::Frame", "client", "0x1f4", "D:\\src\\render.src", 812, true}));
  EXPECT_EQ(t.frames[1],
            (StackFrame{std::nullopt, "client.exe", "0x10", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(t.frames[2], (StackFrame{"BaseThreadInitThunk", "kernel32", "0x14",
                                     "C:\\Users\\<user>\\k.src", std::nullopt, false}));
}

// The fields a line rule sets, as text: "none" for an absent value.
std::string line_rule_shown(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "none";
}
template <typename Number>
std::string line_rule_shown(const std::optional<Number>& value) {
  return value ? std::to_string(*value) : "none";
}
std::string line_rule_shown(const Strings& values) {
  std::string out = "[";
  for (const auto& value : values) out += (out.size() > 1 ? ", '" : "'") + value + "'";
  return out + "]";
}

// One rule of the line parser: a text parsed alone and the fields it sets.
struct LineRule {
  const char* rule;
  const char* text;
  std::string (*fields)(const CrashText&);
  std::string expected;
};

std::string notes_of(const CrashText& t) { return line_rule_shown(t.notes); }
std::string exception_of(const CrashText& t) {
  return line_rule_shown(t.exception_word) + " " + line_rule_shown(t.pid);
}
std::string code_of(const CrashText& t) {
  return line_rule_shown(t.code) + " " + line_rule_shown(t.module) + " " +
         line_rule_shown(t.offset) + " " + line_rule_shown(t.notes);
}
std::string account_of(const CrashText& t) {
  return line_rule_shown(t.account_id) + " " + line_rule_shown(t.account_name);
}
std::string character_of(const CrashText& t) {
  return line_rule_shown(t.character_id) + " " + line_rule_shown(t.character_name);
}

TEST(ParseCrashTextTest, LineRules) {
  const LineRule rules[] = {
      {"blank lines are dropped", "just words\n\nmore\n", notes_of, "['just words', 'more']"},
      {"a header needs its exact name, a blank after the colon and no indent",
       "Zone:value\nzone: x\n  Zone: x", notes_of, "['Zone:value', 'zone: x', '  Zone: x']"},
      {"a repeated header keeps its last value, trimmed", "Zone: a\nZone:  b ",
       [](const CrashText& t) { return t.headers.at("zone"); }, "b"},
      {"a repeated Reason keeps the last", "Reason: a\nReason: b",
       [](const CrashText& t) { return line_rule_shown(t.reason); }, "'b'"},
      {"an Exception line without a word clears an earlier one",
       "Exception c0000005 at 7ff6a1, process 4120\nException   ", exception_of, "none none"},
      {"a process that is no number", "Exception c0000005, process x", exception_of,
       "'c0000005,' none"},
      {"a process with a plus", "Exception e, process +7", exception_of, "'e,' 7"},
      {"a process above 32 bits", "Exception e, process 4294967296", exception_of, "'e,' none"},
      {"a Code line without a module is dropped", "Code: ACCESS_VIOLATION", code_of,
       "none none none []"},
      {"a later Code without an offset keeps the earlier module and offset",
       "Code: A at m.dll+0x1\nCode: X at mod.dll", code_of, "'X' 'm.dll' '0x1' []"},
      {"blanks inside an offset go", "Code: X at mod.dll+0x 10 ", code_of,
       "'X' 'mod.dll' '0x10' []"},
      {"a Dump line naming a path is dropped", "Dump: C:\\dumps\\a.dmp\nDump: \\\\server\\a.dmp",
       notes_of, "[]"},
      {"any other Dump line is a note up to its path", "Dump: failed (5) path=C:\\x.dmp\nDump: ok",
       notes_of, "['Dump: failed (5)', 'Dump: ok']"},
      {"a frame outside a stack section is a note", "#0 client!f+0x1", notes_of,
       "['#0 client!f+0x1']"},
      {"a blank Server is none",
       "Server:    ", [](const CrashText& t) { return line_rule_shown(t.server); }, "none"},
      {"an Account id may be negative", "Account: -17 x", account_of, "-17 'x'"},
      {"a Character without a leading number is all name", "Character: 12ab Mira", character_of,
       "none '12ab Mira'"},
      {"an Account id above 64 bits is part of the name", "Account: 99999999999999999999 a",
       account_of, "none '99999999999999999999 a'"},
      {"the lowest Account id", "Account: -9223372036854775808", account_of,
       "-9223372036854775808 none"},
      {"the first what= wins", "x what=one\ny what=two",
       [](const CrashText& t) { return line_rule_shown(t.what); }, "'one'"},
      {"the thread is scrubbed", "Time: 12:00 thread=C:\\Users\\bob\\t",
       [](const CrashText& t) { return line_rule_shown(t.thread); }, "'C:\\Users\\<user>\\t'"},
  };
  for (const LineRule& rule : rules) {
    EXPECT_EQ(rule.fields(parse_crash_text(rule.text)), rule.expected) << rule.rule;
  }
}

TEST(ParseIdAndNameTest, Table) {
  using R = std::pair<std::optional<std::int64_t>, std::optional<std::string>>;
  EXPECT_EQ(parse_id_and_name("482 Mira Vell"), (R{482, "Mira Vell"}));
  EXPECT_EQ(parse_id_and_name("Mira"), (R{std::nullopt, "Mira"}));
  EXPECT_EQ(parse_id_and_name(" 482 "), (R{482, std::nullopt}));
  EXPECT_EQ(parse_id_and_name("-"), (R{std::nullopt, "-"}));
  EXPECT_EQ(parse_id_and_name("   "), (R{std::nullopt, std::nullopt}));
}

TEST(ParseCrashTextTest, StackSection) {
  CrashText t =
      parse_crash_text("Stack (thread 1)\n#1 kernel32!BaseThreadInitThunk\n#2 client!f+0x1\n");
  EXPECT_TRUE(t.frames.empty());
  EXPECT_EQ(t.notes, (Strings{"#1 kernel32!BaseThreadInitThunk", "#2 client!f+0x1"}));
  t = parse_crash_text("Stack (thread 1)\n#1 client!f+0x1\n\n#2 client!g+0x2\n");
  EXPECT_EQ(t.frames.size(), 1u);

  const auto frame = [](const std::string& line) {
    CrashText c = parse_crash_text("Stack (thread 1)\n" + line);
    return c.frames.empty() ? std::optional<StackFrame>() : c.frames.front();
  };
  EXPECT_EQ(frame("#1 client.exe+0x10"),
            (StackFrame{std::nullopt, "client.exe", "0x10", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(frame("#1 CLIENT!f+0x10 [C:\\x\\a.src:abc]"),
            (StackFrame{"f", "CLIENT", "0x10", "C:\\x\\a.src:abc", std::nullopt, true}));
  EXPECT_EQ(frame("#1 m!a!b+0x1+0x2 [f:+9]"), (StackFrame{"a!b+0x1", "m", "0x2", "f", 9, false}));
  // No final "]": the whole rest is the symbol part.
  EXPECT_EQ(frame("#1 m+0x1 [nofile]x"),
            (StackFrame{std::nullopt, "m", "0x1 [nofile]x", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(frame("#x m+0x1"), std::nullopt);
  EXPECT_EQ(frame("# m+0x1"), std::nullopt);
  EXPECT_EQ(frame("#12"), std::nullopt);

  std::string many = "Stack (thread 1)\n";
  for (int i = 0; i < 65; ++i)
    many += "  #" + std::to_string(i) + " client!f" + std::to_string(i) + "+0x1\n";
  many += "#65 client!g+0x1\nafter\n";
  t = parse_crash_text(many);
  ASSERT_EQ(t.frames.size(), 64u);
  EXPECT_EQ(t.frames.back().function, "f63");
  EXPECT_EQ(t.notes, Strings{"after"});  // the 65th and 66th frames stay in the section
}

// Every free text that becomes a field of the event is scrubbed, also
// those that are otherwise only cut.
TEST(ParseCrashTextTest, EveryFreeTextFieldIsScrubbed) {
  const CrashText t = parse_crash_text(
      "Code: C:\\Users\\bob\\x.exe token=abc at C:\\Users\\bob\\m.dll password=pw+0x10\n"
      "Access: read of C:\\Users\\bob\\save.dat session=s1\n");
  EXPECT_EQ(t.code, "C:\\Users\\<user>\\x.exe token=[scrubbed]");
  EXPECT_EQ(t.module, "C:\\Users\\<user>\\m.dll password=[scrubbed]");
  EXPECT_EQ(t.access, "read of C:\\Users\\<user>\\save.dat session=[scrubbed]");
}

// A frame's function and offset stay as the client wrote them, classes
// named for a password or token included: they group the crash. Its module
// and file lose only the user's name.
TEST(ParseCrashTextTest, FramesKeepTheirFunctionsAsWritten) {
  const CrashText t = parse_crash_text(
      "Stack (thread 1)\n"
      "#0 client!UPasswordField::OnCommit+0x10 [D:\\src\\password_field.src:81]\n"
      "#1 client!FTokenStream::Read+0x22\n"
      "#2 client!UAuthSession::Begin+0x1f4 [C:\\Users\\bob\\src\\auth.src:9]\n"
      "#3 libonline.so!FApiKey::Load(secret=s2)+0x3\n"
      "#4 /run/media/bob/Games/SteamLibrary/libclient.so!USessionKeyManager::Tick+0x8\n"
      "#5 C:\\Users\\bob\\lib.dll!ATicketBroker::Run+0x1 [C:\\x\\f.src cookie=c3:12]\n");
  ASSERT_EQ(t.frames.size(), 6u);
  EXPECT_EQ(t.frames[0], (StackFrame{"UPasswordField::OnCommit", "client", "0x10",
                                     "D:\\src\\password_field.src", 81, true}));
  EXPECT_EQ(t.frames[1],
            (StackFrame{"FTokenStream::Read", "client", "0x22", std::nullopt, std::nullopt, true}));
  EXPECT_EQ(t.frames[2], (StackFrame{"UAuthSession::Begin", "client", "0x1f4",
                                     "C:\\Users\\<user>\\src\\auth.src", 9, true}));
  EXPECT_EQ(t.frames[3].function, "FApiKey::Load(secret=s2)");
  EXPECT_EQ(t.frames[4].module, "/run/media/<user>/Games/SteamLibrary/libclient.so");
  EXPECT_EQ(t.frames[4].function, "USessionKeyManager::Tick");
  EXPECT_EQ(t.frames[5].module, "C:\\Users\\<user>\\lib.dll");
  EXPECT_EQ(t.frames[5].file, "C:\\x\\f.src cookie=c3");
  EXPECT_EQ(t.frames[5].line, 12u);
}

// Notes are scrubbed together: what spans lines goes whole.
TEST(ParseCrashTextTest, SecretsOverSeveralNoteLines) {
  const CrashText t = parse_crash_text(
      "Exception e, process 10\nconfig:\n  password:\n    V\n"
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n"
      "Reason: x\nafter\n");
  EXPECT_EQ(t.notes, (Strings{"config:", "  password:", "    [scrubbed]", "[scrubbed]", "after"}));
}

TEST(ParseCrashTextTest, ValuesAreCutToWholeCharacters) {
  CrashText t = parse_crash_text("Detail: " + std::string(2000, 'a'));
  EXPECT_EQ(t.detail, std::string(1024, 'a'));
  t = parse_crash_text("Detail: " + std::string(1023, 'a') + "\xE2\x82\xAC");
  EXPECT_EQ(t.detail, std::string(1023, 'a'));
  t = parse_crash_text("Access: " + std::string(1100, 'b'));
  EXPECT_EQ(t.access->size(), 1024u);
  t = parse_crash_text(std::string(1500, 'n'));
  EXPECT_EQ(t.notes, Strings{std::string(1024, 'n')});
}

TEST(ParseLauncherBacktraceTest, NumberedLinesAndLocations) {
  auto frames = parse_launcher_backtrace(
      "at C:\\early:1:1\n"
      "  12: zav_launcher_ui::main\n"
      "      at C:\\b\\main:40:9\n"
      "std::rt: 5\n"
      "13: std::rt::lang_start\n"
      "      at :7:1\n"
      "      at nocolumn:7\n"
      "14: /home/bob/zav-launcher+0x1234\n"
      "      at /home/bob/src/a.cpp:x:1\n");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0],
            (StackFrame{"zav_launcher_ui::main", "zav-launcher", "0x0", "C:\\b\\main", 40, true}));
  EXPECT_EQ(frames[1], (StackFrame{"std::rt::lang_start", "zav-launcher", "0x0", "", 7, false}));
  EXPECT_EQ(frames[2].file, std::nullopt);
  EXPECT_FALSE(frames[2].in_app);

  std::string many;
  for (int i = 0; i < 70; ++i) many += std::to_string(i) + ": zav_launcher::f\n";
  EXPECT_EQ(parse_launcher_backtrace(many).size(), 64u);
  EXPECT_TRUE(parse_launcher_backtrace("").empty());
}

class CrashFilesTest : public ::testing::Test {
 protected:
  zav_testkit::TempDir dir_{"zav-crash-text"};
};

TEST_F(CrashFilesTest, MatchingCrashTextComparesTheProcess) {
  const auto path = dir_ / "last-crash.txt";
  write_file(path, "Exception e, process 10\n");
  CrashItem item;
  EXPECT_EQ(matching_crash_text(item), MatchingText(NoText{}));
  item.text = path;
  item.pid = 11;
  EXPECT_EQ(matching_crash_text(item), MatchingText(OtherProcess{}));
  item.pid = 10;
  EXPECT_EQ(matching_crash_text(item), MatchingText(std::string("Exception e, process 10\n")));

  write_file(path, "no process here\n");
  EXPECT_EQ(matching_crash_text(item), MatchingText(OtherProcess{}));
  item.pid.reset();
  EXPECT_EQ(matching_crash_text(item), MatchingText(std::string("no process here\n")));

  write_file(path, std::string(70000, 'x'));
  EXPECT_EQ(matching_crash_text(item), MatchingText(NoText{}));
  EXPECT_EQ(read_crash_text_file(path), std::nullopt);
  write_file(path, std::string(65536, 'x'));
  EXPECT_NE(read_crash_text_file(path), std::nullopt);
  item.text = dir_ / "missing.txt";
  EXPECT_EQ(matching_crash_text(item), MatchingText(NoText{}));
}

TEST_F(CrashFilesTest, LinkedCrashTextsAndLogsAreNotFollowed) {
  write_file(dir_ / "real.txt", "Exception e, process 10\nline\n");
  std::filesystem::create_symlink(dir_ / "real.txt", dir_ / "last-crash.txt");
  std::filesystem::create_directories(dir_ / "userdata");
  std::filesystem::create_symlink(dir_ / "real.txt", dir_ / "userdata" / "Log.txt");
  EXPECT_EQ(read_crash_text_file(dir_ / "last-crash.txt"), std::nullopt);
  EXPECT_TRUE(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())).empty());
  // Nor a link in the middle: userdata itself swapped for one.
  write_file(dir_ / "outside" / "Log.txt", "outside line\n");
  std::filesystem::remove_all(dir_ / "userdata");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "userdata");
  EXPECT_TRUE(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())).empty());
  CrashItem item;
  item.text = dir_ / "last-crash.txt";
  item.pid = 10;
  EXPECT_EQ(matching_crash_text(item), MatchingText(NoText{}));
}

TEST_F(CrashFilesTest, LogTail) {
  EXPECT_TRUE(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())).empty());
  write_file(dir_ / "userdata" / "Log.txt", "one\r\ntwo  \n");
  EXPECT_EQ(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())), (Strings{"one", "two"}));

  // 20000 bytes: the read starts inside a line, which is dropped.
  std::string log;
  int n = 0;
  while (log.size() < 20000) log += "line " + std::to_string(n++) + " password=x\n";
  log.resize(20000);
  write_file(dir_ / "userdata" / "Log.txt", log);
  const Strings tail = read_log_tail(zav_testkit::open_root_or_fail(dir_.path()));
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front().rfind("line ", 0), 0u);
  EXPECT_NE(tail[10].find("password=[scrubbed]"), std::string::npos);

  // Lines that belong together are scrubbed together.
  write_file(dir_ / "userdata" / "Log.txt",
             "Authorization: Bearer\n   V\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE "
             "KEY-----\nok\n");
  EXPECT_EQ(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())),
            (Strings{"Authorization: [scrubbed]", "[scrubbed]", "ok"}));

  // The BEGIN line lies before the window of 50 lines: its body and END line
  // arrive and still go.
  std::string block = "[11:59] loaded\n-----BEGIN PRIVATE KEY-----\n";
  for (int line = 0; line < 60; ++line) {
    block += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj/MrE\n";
  }
  write_file(dir_ / "userdata" / "Log.txt", block + "-----END PRIVATE KEY-----\n[12:02] ready\n");
  EXPECT_EQ(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())),
            (Strings{"[scrubbed]", "[12:02] ready"}));

  write_file(dir_ / "userdata" / "Log.txt", std::string(16385, 'a') + "\nlast\n\n");
  EXPECT_EQ(read_log_tail(zav_testkit::open_root_or_fail(dir_.path())), (Strings{"last", ""}));
}

}  // namespace
}  // namespace zav_launcher
