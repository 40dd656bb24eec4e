/*
 * Tests parse_message from the outside: JSON text goes in, and a Message or an exact error text
 * comes out. The cases follow the order of the parser's own steps, which are the size cap, strict
 * reading, the field rules and the story id, so an input meant for a later step has to pass the
 * earlier ones. A last test feeds the action names back through the parser. The shared prefs text
 * is complete and valid, so cases using it fail only for the reason they are about.
 */
#include "zav-launcher-ui/bridge/message.h"

#include <gtest/gtest.h>

#include <string>

namespace zav_launcher_ui {
namespace {

// These repeat the parser's error texts word for word, so rewording an error in parse_message
// means changing it here too.
constexpr std::string_view kRootRule =
    "root is allowed only with save_settings and is required there";
constexpr std::string_view kPrefsRule =
    "prefs are allowed only with save_prefs and are required there";
constexpr std::string_view kIdRule = "id is allowed only with open_story and is required there";
constexpr std::string_view kEnabledRule =
    "enabled is allowed only with crash_reports and is required there";
constexpr std::string_view kResetRule = "reset is allowed only with install";
// Neighbouring switches differ in value, so two adjacent fields read into each other's place would
// show up.
constexpr std::string_view kPrefs =
    R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":5120})";

// The prefs text is pasted in unquoted and unchecked, which lets the failure cases pass broken
// objects.
std::string save_prefs(std::string_view prefs) {
  return R"({"action":"save_prefs","prefs":)" + std::string(prefs) + "}";
}

// A save_settings message padded with a root so that it is exactly `size` bytes.
std::string settings_message_of_size(std::size_t size, std::string_view unit) {
  // Head and tail take 36 bytes together. For 4096 bytes and the two-byte "é" the first loop adds
  // 2030 units and fits exactly; for 4097 one byte is left over, which the second loop fills with
  // an "a".
  const std::string head = R"({"action":"save_settings","root":")";
  const std::string tail = "\"}";
  std::string root;
  while (head.size() + root.size() + unit.size() + tail.size() <= size) root += unit;
  while (head.size() + root.size() + tail.size() < size) root += 'a';
  return head + root + tail;
}

// The four actions that require a field carry it here, and the rest are sent bare, including
// install, whose reset may be left out.
TEST(ParseMessage, EveryActionWithItsField) {
  struct Case {
    std::string text;
    Action action;
  };
  const Case cases[] = {
      {R"({"action":"ready"})", Action::Ready},
      {R"({"action":"install"})", Action::Install},
      {R"({"action":"update"})", Action::Update},
      {R"({"action":"repair"})", Action::Repair},
      {R"({"action":"rollback"})", Action::Rollback},
      {R"({"action":"play"})", Action::Play},
      {R"({"action":"pause"})", Action::Pause},
      {R"({"action":"status"})", Action::Status},
      {R"({"action":"settings"})", Action::Settings},
      {R"({"action":"browse_folder"})", Action::BrowseFolder},
      {R"({"action":"save_settings","root":"C:\\Games\\Tarvenholt"})", Action::SaveSettings},
      {R"({"action":"refresh_feed"})", Action::RefreshFeed},
      {R"({"action":"open_story","id":"spring-patch_2"})", Action::OpenStory},
      {R"({"action":"restart_launcher"})", Action::RestartLauncher},
      {R"({"action":"check_launcher_update"})", Action::CheckLauncherUpdate},
      {save_prefs(kPrefs), Action::SavePrefs},
      {R"({"action":"crash_reports","enabled":false})", Action::CrashReports},
      {R"({"action":"open_privacy"})", Action::OpenPrivacy},
  };
  // An action added to the count without a case here stops the test.
  ASSERT_EQ(std::size(cases), kActionCount);
  for (const Case& c : cases) {
    const auto m = parse_message(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error();
    EXPECT_EQ(m->action, c.action) << c.text;
    // This compares whole results, so the padded text must give the same fields and not merely the
    // same action.
    EXPECT_EQ(parse_message(" \t\r\n" + c.text + " \r\n\t"), m) << "surrounding whitespace";
  }
}

TEST(ParseMessage, FieldsAreRead) {
  const auto settings =
      parse_message(R"({"root":"/home/p/Games/Tärvenholt","action":"save_settings"})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->root, "/home/p/Games/Tärvenholt");
  const auto prefs = parse_message(save_prefs(kPrefs));
  // The inner check matters because prefs is an optional that is dereferenced on the next line.
  ASSERT_TRUE(prefs && prefs->prefs);
  EXPECT_EQ(*prefs->prefs, (PrefsUpdate{true, false, true, false, 5120}));
  // 4294967295 is the largest 32-bit unsigned value; the strict reading test has the next number,
  // which must be refused.
  const auto max = parse_message(save_prefs(
      R"({"close_to_tray":false,"start_with_windows":false,"background_updates":false,"notifications":false,"max_kibps":4294967295})"));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->prefs->max_kibps, 4294967295u);
  const auto crash = parse_message(R"({"action":"crash_reports","enabled":true})");
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->enabled, true);
  // The reset is install's own, and optional there.
  const auto reset = parse_message(R"({"action":"install","reset":true})");
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->reset, true);
  const auto plain = parse_message(R"({"action":"install","reset":false})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->reset, false);
  // The test is for presence, not value: here reset is empty, while "reset":false above gave an
  // optional that holds false.
  EXPECT_FALSE(parse_message(R"({"action":"install"})")->reset);
}

TEST(ParseMessage, SizeCapCountsUtf8Bytes) {
  // These 4096 bytes are only 2066 characters, so a cap that counted characters would also let the
  // 4097-byte text through.
  const std::string exact = settings_message_of_size(4096, "é");
  // Checks the helper itself, since a wrongly sized text would make the result below meaningless.
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(parse_message(exact));
  const std::string over = settings_message_of_size(4097, "é");
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_EQ(parse_message(over).error(), "launcher message exceeds 4 KiB");
  // Refused by size before anything else is looked at.
  EXPECT_EQ(parse_message(std::string(5000, '{')).error(), "launcher message exceeds 4 KiB");
}

TEST(ParseMessage, FieldRulesInTheirOrder) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // A null field counts as absent, so save_settings with a null root breaks the root rule.
  // Presence alone is judged for reset, so false is refused with status just as true is with
  // update. Cases that break two rules pin the order root, prefs, id, enabled, reset.
  const Case cases[] = {
      {R"({"action":"save_settings"})", kRootRule},
      {R"({"action":"save_settings","root":null})", kRootRule},
      {R"({"action":"install","root":"C:\\x"})", kRootRule},
      // root is checked before prefs, so a complete save_prefs with a root fails on root
      {R"({"action":"save_prefs","root":"x","prefs":)" + std::string(kPrefs) + "}", kRootRule},
      {R"({"action":"save_prefs"})", kPrefsRule},
      {R"({"action":"ready","prefs":)" + std::string(kPrefs) + "}", kPrefsRule},
      {R"({"action":"open_story"})", kIdRule},
      {R"({"action":"play","id":"abc"})", kIdRule},
      // prefs before id
      {R"({"action":"open_story","id":"a","prefs":)" + std::string(kPrefs) + "}", kPrefsRule},
      {R"({"action":"crash_reports","enabled":null})", kEnabledRule},
      {R"({"action":"crash_reports"})", kEnabledRule},
      {R"({"action":"ready","enabled":true})", kEnabledRule},
      // id before enabled
      {R"({"action":"crash_reports","enabled":true,"id":"a"})", kIdRule},
      {R"({"action":"update","reset":true})", kResetRule},
      {R"({"action":"status","reset":false})", kResetRule},
      // enabled before reset
      {R"({"action":"ready","reset":true,"enabled":true})", kEnabledRule},
  };
  for (const Case& c : cases) {
    const auto m = parse_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.error) << c.text;
  }
  // null is absent
  const auto install = parse_message(
      R"({"action":"install","root":null,"id":null,"prefs":null,"enabled":null,"reset":null})");
  // All five optional fields are null here, and install passes because none of them counts as
  // given.
  ASSERT_TRUE(install) << install.error();
  EXPECT_FALSE(install->root);
}

TEST(ParseMessage, StoryId) {
  // 48 bytes is the longest id accepted; the list below has one of 49.
  const std::string max(48, 'z');
  EXPECT_TRUE(parse_message(R"({"action":"open_story","id":")" + max + "\"}"));
  EXPECT_TRUE(parse_message(R"({"action":"open_story","id":"a-0_9"})"));
  // The empty id is present, so it satisfies the rule that open_story needs an id and fails only
  // on its form. "é" fails because neither of its two bytes is an accepted character.
  for (const std::string& id : {std::string(""), std::string(49, 'a'), std::string("Spring"),
                                std::string("a b"), std::string("a.b"), std::string("é")}) {
    const auto m = parse_message(R"({"action":"open_story","id":")" + id + "\"}");
    ASSERT_FALSE(m) << id;
    EXPECT_EQ(m.error(), "story id is invalid") << id;
  }
  // The explicit length of 3 keeps the zero byte in the view; without it the view would end after
  // "a", which is a valid id.
  EXPECT_FALSE(is_story_id(std::string_view("a\0b", 3)));
}

TEST(ParseMessage, StrictReadingFailures) {
  // One defect per text: unknown, repeated or missing keys, wrong types, trailing content, invalid
  // UTF-8 and numbers out of form or range. The form feed case is there because JSON does not
  // count that character as whitespace. 1e3 is refused although its value is whole, and a null is
  // refused inside prefs, where the fields are required.
  const std::string cases[] = {
      R"({"action":"ready","extra":1})",
      R"({"action":"Ready"})",
      R"({"action":"nope"})",
      R"({"action":"ready","action":"ready"})",
      R"({"action":1})",
      R"({})",
      R"([])",
      R"("ready")",
      R"(null)",
      "",
      R"({"action":"ready"}x)",
      R"({"action":"ready"}{})",
      R"({"action":"ready"})"
      "\f",
      R"({"action":"crash_reports","enabled":"true"})",
      R"({"action":"crash_reports","enabled":1})",
      R"({"action":"install","reset":"true"})",
      R"({"action":"save_settings","root":5})",
      R"({"action":"open_story","id":7})",
      R"({"action":"save_prefs","prefs":[]})",
      "{\"action\":\"save_settings\",\"root\":\"\xff\"}",
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false})"),
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":-1})"),
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":1.5})"),
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":4294967296})"),
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":1e3})"),
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":0,"max_kibps":0})"),
      save_prefs(
          R"({"close_to_tray":true,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":0,"theme":"dark"})"),
      save_prefs(
          R"({"close_to_tray":null,"start_with_windows":false,"background_updates":true,"notifications":false,"max_kibps":0})"),
  };
  for (const std::string& text : cases) {
    const auto m = parse_message(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().starts_with("invalid launcher message: ")) << text << " -> " << m.error();
    // The reader's own explanation must follow the prefix; the wording is left open.
    EXPECT_GT(m.error().size(), std::string_view("invalid launcher message: ").size());
  }
}

// Casting the numbers 0 to 17 covers the whole enum, so a name out of step with its enumerator in
// either direction fails here.
TEST(ActionName, RoundTripsThroughTheReader) {
  for (std::size_t i = 0; i < kActionCount; ++i) {
    const auto action = static_cast<Action>(i);
    const std::string name(action_name(action));
    // The object stays open so that a required field can be added before the closing brace.
    std::string text = R"({"action":")" + name + "\"";
    // These four actions are refused without their field, so each gets a small valid one.
    if (action == Action::SaveSettings) text += R"(,"root":"x")";
    if (action == Action::OpenStory) text += R"(,"id":"x")";
    if (action == Action::SavePrefs) text += ",\"prefs\":" + std::string(kPrefs);
    if (action == Action::CrashReports) text += R"(,"enabled":true)";
    const auto m = parse_message(text + "}");
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->action, action);
  }
}

}  // namespace
}  // namespace zav_launcher_ui
