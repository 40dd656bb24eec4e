#include "zav-launcher/launch/client_command.h"

#include <gtest/gtest.h>

namespace zav_launcher {
namespace {

TEST(ZavLoginTest, RuleTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> login;
  };
  const std::vector<Case> cases{
      {{"127.0.0.1", "1"}, "127.0.0.1:1"},
      {{"[::1]", "7777"}, "::1:7777"},
      {{"host", "+80"}, "host:+80"},
      {{"game-1.example", "0"}, "game-1.example:0"},
      {{"Host.Example", "65535"}, "Host.Example:65535"},
      {{"[a]", "1"}, "a:1"},
      {{"host", "65536"}, std::nullopt},
      {{"host", "99999999999999999999999"}, std::nullopt},
      {{"host", "-1"}, std::nullopt},
      {{"host", "+"}, std::nullopt},
      {{"host", "-"}, std::nullopt},
      {{"host", "++1"}, std::nullopt},
      {{"host", " 1"}, std::nullopt},
      {{"host", ""}, std::nullopt},
      {{"", "1"}, std::nullopt},
      {{"[]", "1"}, std::nullopt},
      {{"[", "1"}, std::nullopt},
      {{"[[::1]]", "1"}, std::nullopt},
      {{"my_host", "1"}, std::nullopt},
      {{"h\xc3\xa9", "1"}, std::nullopt},
      {{"host"}, std::nullopt},
      {{"host", "1", "x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(zav_login_value(c.args), c.login) << shown;
  }
}

TEST(BuildClientCommandTest, DescribesTheClientsProcess) {
  const auto command = build_client_command("/r/versions/r1/bin/game.exe", "/r/versions/r1",
                                            {"[::1]", "7777"}, "/r/logs/phases-r1.log");
  EXPECT_EQ(command.executable, "/r/versions/r1/bin/game.exe");
  EXPECT_EQ(command.arguments, (std::vector<std::string>{"[::1]", "7777"}));
  EXPECT_EQ(command.working_directory, "/r/versions/r1");
  using Env = std::map<std::string, std::optional<std::string>>;
  EXPECT_EQ(command.environment, (Env{{"ZAV_FAULT", std::nullopt},
                                      {"ZAV_LOGIN", "::1:7777"},
                                      {"ZAV_S3_X64_TRACE", "/r/logs/phases-r1.log"}}));

  const auto without_login = build_client_command("/x", "/", {"only-one"}, "/t");
  EXPECT_EQ(without_login.environment.at("ZAV_LOGIN"), std::nullopt);
}

}  // namespace
}  // namespace zav_launcher
