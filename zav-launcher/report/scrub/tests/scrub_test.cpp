#include "zav-launcher/report/scrub/scrub.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav-launcher/report/scrub/scrub_rules.h"
#include "zav-launcher/report/text_utf8.h"

namespace zav_launcher {
namespace {

struct Case {
  std::string in;
  std::string out;
};

void expect_table(const std::vector<Case>& cases, std::string (*scrub)(std::string_view)) {
  for (const Case& c : cases) EXPECT_EQ(scrub(c.in), c.out) << "input: " << c.in;
}

// The path rules alone, whoever runs the tests.
std::string paths_of_nobody(std::string_view text) { return scrub_user_paths(text, OwnUser{}); }

TEST(ScrubUserPathsTest, ReplacesTheNameAfterEveryProfileMarker) {
  expect_table(
      {
          {"C:\\Users\\Name\\AppData", "C:\\Users\\<user>\\AppData"},
          {"c:\\USERS\\Name\\x", "c:\\USERS\\<user>\\x"},
          {"/Users/name/dir", "/Users/<user>/dir"},
          {"/uSeRs/name", "/uSeRs/<user>"},
          {"C:\\Users\\", "C:\\Users\\<user>"},
          {"Users and users", "Users and users"},
          {"C:\\Users", "C:\\Users"},
          {"open C:\\Users\\Mira Vell\\x.log and C:\\Users\\Bo\\y",
           "open C:\\Users\\<user>\\x.log and C:\\Users\\<user>\\y"},
          // No slash or quote after the name: the rest of the sentence goes.
          {"saved to C:\\Users\\Mira Vell and more", "saved to C:\\Users\\<user>"},
          {"{\"path\":\"C:\\Users\\bob\"}", "{\"path\":\"C:\\Users\\<user>\"}"},
          // JSON-escaped separators are skipped before the name.
          {"{\"path\":\"C:\\\\Users\\\\bob\\\\x\"}", "{\"path\":\"C:\\\\Users\\\\<user>\\\\x\"}"},
          {"/Users//bob/x", "/Users//<user>/x"},
          // Another user's Linux home, or /root, is no profile path: only the
          // running user's own home is (below).
          {"/home/bob/.local/share", "/home/bob/.local/share"},
          {"/root/.config/x cwd=/root", "/root/.config/x cwd=/root"},
          {"", ""},
          // Escaped and encoded separators.
          {"{\"cwd\":\"C:\\/Users\\/bob\\/x\"}", "{\"cwd\":\"C:\\/Users\\/<user>\\/x\"}"},
          {"p=%2fUsers%2fbob", "p=%2fUsers%2f<user>"},
          {"p=C%3A%5CUsers%5Cbob%5Cx", "p=C%3A%5CUsers%5C<user>%5Cx"},
      },
      paths_of_nobody);
}

TEST(ScrubUserPathsTest, TheRunningUsersOwnHomeAndName) {
  const OwnUser mira{"/srv/people/mira/", "mira"};
  const std::vector<Case> cases = {
      {"/srv/people/mira/game.log", "/srv/people/<user>/game.log"},
      {"cwd=/srv/people/mira", "cwd=/srv/people/<user>"},
      {"{\"p\":\"\\/srv\\/people\\/mira\\/x\"}", "{\"p\":\"\\/srv\\/people\\/<user>\\/x\"}"},
      {"q=%2Fsrv%2Fpeople%2Fmira%2Fx", "q=%2Fsrv%2Fpeople%2F<user>%2Fx"},
      {"q=%2fsrv%2fpeople%2fmira", "q=%2fsrv%2fpeople%2f<user>"},
      {"see ~mira/notes and ~mira", "see ~<user>/notes and ~<user>"},
      // Other names and folders that only begin the same stay.
      {"/srv/people/miranda/x ~miranda/x x~mira", "/srv/people/miranda/x ~miranda/x x~mira"},
      // Wherever it stands, glued to what comes before too.
      {"/backup/srv/people/mira", "/backup/srv/people/<user>"},
  };
  for (const Case& c : cases) {
    const std::string once = scrub_user_paths(c.in, mira);
    EXPECT_EQ(once, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub_user_paths(once, mira), once) << "input: " << c.in;
  }
  // "/root" as the home of the user who runs as root.
  EXPECT_EQ(scrub_user_paths("/root/root and ~root/x", OwnUser{"/root", "root"}),
            "/<user>/<user> and ~<user>/x");

  // Without a user given, the process's own is used.
  const OwnUser& own = own_user();
  if (own.home.size() > 1) {
    const std::string scrubbed = scrub_user_paths("at " + own.home + "/x.log");
    EXPECT_EQ(scrubbed.find(own.home + "/"), std::string::npos) << scrubbed;
    EXPECT_NE(scrubbed.find(std::string(kUserPlaceholder) + "/x.log"), std::string::npos)
        << scrubbed;
  }
}

TEST(ScrubUserPathsTest, ScrubbingTwiceChangesNothing) {
  for (const OwnUser& user : {OwnUser{}, OwnUser{"/root", "root"}, OwnUser{"/home/root", "root"}}) {
    for (std::string text : {"/root/root", "/root/root/root", "/home/root/root",
                             "a=/root;b=/root/x/root", "C:\\Users\\root\\root"}) {
      const std::string once = scrub_user_paths(text, user);
      EXPECT_EQ(scrub_user_paths(once, user), once) << text << " as " << user.home;
    }
  }
  EXPECT_EQ(paths_of_nobody("/root/root"), "/root/root");
}

TEST(ScrubTextTest, KeyAndValueForms) {
  expect_table(
      {
          {"password=hunter2", "password=[scrubbed]"},
          {"token: abc", "token: [scrubbed]"},
          {"secret = abc", "secret = [scrubbed]"},
          {"pwd:abc", "pwd:[scrubbed]"},
          {"a?user=x&token=abc&page=2", "a?user=x&token=[scrubbed]&page=2"},
          {"x key=abc,next", "x key=[scrubbed],next"},
          {"x key=abc;next", "x key=[scrubbed];next"},
          // Mid-line; a key that starts its line takes the line (the rules' table).
          {"x key=abc next", "x key=[scrubbed] next"},
          {"{\"password\": \"hunter2\", \"user\": \"m\"}",
           "{\"password\": [scrubbed], \"user\": \"m\"}"},
          {"{'token':'abc'}", "{'token':[scrubbed]}"},
          {"password=\"\"", "password=[scrubbed]"},
          {"key=\"v\"tail", "key=[scrubbed]tail"},
          {"key=[scrubbed]tail", "key=[scrubbed]tail"},
          {"password=\"unclosed value", "password=[scrubbed]"},
          {"password=\"", "password=\""},
          {"password=", "password="},
          {"password= ;", "password= ;"},
          {"Authorization: Bearer abc.def", "Authorization: [scrubbed]"},
          {"authorization: Basic dXNlcjpwYXNz", "authorization: [scrubbed]"},
          {"Bearer abc.def rest", "Bearer [scrubbed] rest"},
          {"bearer  tok", "bearer  [scrubbed]"},
          {"bearerX tok", "bearerX tok"},
          {"Bearer", "Bearer"},
          {"monkey=1 keyboard=2 tokens=3 passphrase=4 key2=5",
           "monkey=1 keyboard=2 tokens=3 passphrase=[scrubbed] key2=5"},
          {"api_key=abc", "api_key=[scrubbed]"},
          {"x-token=abc", "x-token=[scrubbed]"},
          {"PASSWORD=abc", "PASSWORD=[scrubbed]"},
          {"sessionId=abc", "sessionId=[scrubbed]"},
          {"passwordHash: abc", "passwordHash: [scrubbed]"},
          {"password_hash=abc token_2=def", "password_hash=[scrubbed] token_2=[scrubbed]"},
          // A word after a strong key word that still names the secret makes
          // a key of it; any other all-uppercase continuation does not.
          {"TOKENVALUE=abc", "TOKENVALUE=[scrubbed]"},
          {"TOKENIZER=abc", "TOKENIZER=abc"},
          {"the key", "the key"},
          {"the key is here", "the key is here"},
          {"cookie\t=\tabc", "cookie\t=\t[scrubbed]"},
          // A no-break space does not end a value.
          {"x ticket=a\xC2\xA0"
           "b c",
           "x ticket=[scrubbed] c"},
      },
      scrub_text);
}

TEST(ScrubTextTest, TokensAndRandomWords) {
  const std::string hex64(64, 'a');
  expect_table(
      {
          {"sk_live_12345678", "[scrubbed]"},
          {"SK_LIVE_abcdefgh x", "[scrubbed] x"},
          {"sk_live_1234567", "sk_live_1234567"},
          {"sk_test_abcdefgh rk_live_abcdefgh whsec_abcdefgh", "[scrubbed] [scrubbed] [scrubbed]"},
          {"whsec_abcdefg", "whsec_abcdefg"},
          {"eyJhbGc.iOiJ", "[scrubbed]"},
          {"eyJhbGciOiJIUzI", "eyJhbGciOiJIUzI"},
          {"eyJh.bGc", "eyJh.bGc"},
          {"id 0123456789abcdef0123456789abcdef end", "id [scrubbed] end"},
          {"123e4567-e89b-12d3-a456-426614174000", "[scrubbed]"},
          {"AbcdefghijklmnopqrstuvwxyzAbcdef", "[scrubbed]"},
          {hex64, hex64},
          {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},
          {"0123456789abcdef.0123456789abcdef", "0123456789abcdef.0123456789abcdef"},
      },
      scrub_text);
}

TEST(ScrubReportTextTest, CutsAtACharacterBoundaryAndYieldsValidText) {
  EXPECT_EQ(scrub_report_text(""), "");
  const std::string long_text = std::string(1022, 'a') + "\xE2\x82\xAC" + "tail";
  const std::string cut = scrub_report_text(long_text);
  EXPECT_EQ(cut, std::string(1022, 'a'));
  EXPECT_EQ(scrub_report_text("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(scrub_report_text("C:\\Users\\bob\\x password=1"),
            "C:\\Users\\<user>\\x password=[scrubbed]");
}

TEST(ScrubReportTextTest, ScrubbingTwiceChangesNothing) {
  for (const std::string& text : std::vector<std::string>{
           "Authorization: Basic abc", "{\"token\":\"x\"\"password\":\"y\"}", "k=\"v\"after",
           "C:\\\\Users\\\\bob\\\\x token=\"q\"", "/root/x key: 'v' Bearer t",
           "password=" + std::string(1100, 'x'), std::string(1019, 'a') + " C:\\Users\\bobby",
           // A block glued to a home's name; an escape taken with a secret.
           "x\\root-----BEGIN PRIVATE KEY-----y",
           "\\u005Chome\\u002FapiCookietokenAuthorization<="}) {
    const std::string once = scrub_report_text(text);
    EXPECT_EQ(scrub_report_text(once), once) << text;
  }
}

// Secret and user-path forms seen in real reports, through both scrubbers
// with a user whose home is outside /home. Each holds after a second scrub.
TEST(ScrubReportTextTest, CommonSecretFormsAndTheirIdempotence) {
  const OwnUser mira{"/srv/people/mira", "mira"};
  auto scrub = [&](std::string_view text) { return scrub_text(scrub_user_paths(text, mira)); };
  const std::vector<Case> cases = {
      // Quoted member names with the key word inside.
      {R"({"access_token":"V"})", R"({"access_token":[scrubbed]})"},
      {R"("client_secret": "V", "n": 1)", R"("client_secret": [scrubbed], "n": 1)"},
      {"{'api_key': 'V'}", "{'api_key': [scrubbed]}"},
      {R"({"X-Api-Key":"V"})", R"({"X-Api-Key":[scrubbed]})"},
      {R"({"user.password":"V"})", R"({"user.password":[scrubbed]})"},
      {"apiKey: V", "apiKey: [scrubbed]"},
      // Credentials in a URL.
      {"server=https://bob:pw@play.example/x", "server=https://[scrubbed]@play.example/x"},
      {"ssh://t0ken@git.example/r.git", "ssh://[scrubbed]@git.example/r.git"},
      // Escaped JSON, URL-encoded separators, tabs.
      {R"({\"password\":\"V W\",\"n\":1})", R"({\"password\":[scrubbed],\"n\":1})"},
      {R"(token=\"V\")", R"(token=[scrubbed])"},
      {"q=a%26token%3DV%26page%3D2", "q=a%26token%3D[scrubbed]%26page%3D2"},
      {"secret%3a%22V W%22&x=1", "secret%3a[scrubbed]&x=1"},
      {"password\t=\tV", "password\t=\t[scrubbed]"},
      // Every pair of a cookie header.
      {"Cookie: theme=dark; sid=V; lang=en\nnext", "Cookie: [scrubbed]\nnext"},
      {"Set-Cookie: sid=V; Path=/; HttpOnly", "Set-Cookie: [scrubbed]; HttpOnly"},
      // A profile path does not take the key of the secret after it.
      {"cwd=/srv/people/mira passwordHash=\"V\"", "cwd=/srv/people/<user> passwordHash=[scrubbed]"},
      {"C:\\Users\\Mira Vell token = 'V'", "C:\\Users\\<user> token = [scrubbed]"},
      // Keys glued to a frame offset, tokens right after "=".
      {"0xpassword=V x0xpassword=V", "0xpassword=[scrubbed] x0xpassword=[scrubbed]"},
      {"at +0x7fFApassword=V", "at +0x7fFApassword=[scrubbed]"},
      {"what=eyJhbGciOi.J9eyJzdWIi", "what=[scrubbed]"},
      {"what=sk_live_12345678 rest", "what=[scrubbed] rest"},
      // The running user's home after a flag and in an encoded file URL.
      {"cc -I/srv/people/mira/include x.c", "cc -I/srv/people/<user>/include x.c"},
      {"u=file%3A%2F%2F%2Fsrv%2Fpeople%2Fmira%2Fsave.dat",
       "u=file%3A%2F%2F%2Fsrv%2Fpeople%2F<user>%2Fsave.dat"},
      // Look-alikes that stay.
      {"https://play.example/a@b mail bob@example.com",
       "https://play.example/a@b mail bob@example.com"},
      {"monkey: V 0x12ab", "monkey: V 0x12ab"},
      {"cc -I/srv/people/miranda/x my-dir/srv/people/mira",
       "cc -I/srv/people/miranda/x my-dir/srv/people/<user>"},
      {"C:\\Users\\Mira Vell: crashed", "C:\\Users\\<user>: crashed"},
  };
  for (const Case& c : cases) {
    const std::string once = scrub(c.in);
    EXPECT_EQ(once, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub(once), once) << "input: " << c.in;
    const std::string full = scrub_report_text(c.in);
    EXPECT_EQ(scrub_report_text(full), full) << "input: " << c.in;
  }
}

// Secrets in the other common syntaxes of the key words, the player's home
// in every spelling, and ordinary lines that must stay as they are; through
// both scrubbers, with a player whose home is outside /home. Each holds after
// a second scrub.
TEST(ScrubReportTextTest, SecretSyntaxesHomeSpellingsAndOrdinaryLines) {
  const OwnUser player{"/srv/players/kestrel", "kestrel"};
  auto scrub = [&](std::string_view text) { return scrub_text(scrub_user_paths(text, player)); };
  const std::vector<Case> cases = {
      // Command-line flags followed by a blank.
      {"game.exe --password hunter2 --login bob", "game.exe --password [scrubbed] --login bob"},
      {"client -authtoken 0f3a9 -windowed", "client -authtoken [scrubbed] -windowed"},
      {"+password hunter2 +connect 10.0.0.5:27015", "+password [scrubbed] +connect 10.0.0.5:27015"},
      {"--session-token abc --fullscreen", "--session-token [scrubbed] --fullscreen"},
      {"args: --sessionToken \"a b\" -x", "args: --sessionToken [scrubbed] -x"},
      {"-ticket\tV", "-ticket\t[scrubbed]"},
      // An authorization header with any scheme.
      {"Authorization: Token 9f8e7d", "Authorization: [scrubbed]"},
      {"Authorization: Digest username=\"bob\", realm=\"r x\", response=\"abc\"\nnext",
       "Authorization: [scrubbed]\nnext"},
      {"Proxy-Authorization: Negotiate YIIGhgYJKo rest", "Proxy-Authorization: [scrubbed] rest"},
      // Signed-URL signatures.
      {"a.pak?Expires=1&Signature=AbC~dEf-gHi~jKlMnOp&Key-Pair-Id=K",
       "a.pak?Expires=1&Signature=[scrubbed]&Key-Pair-Id=K"},
      {"x.blob?sv=2020&sig=AbCd%2Bef0123456789&se=2026", "x.blob?sv=2020&sig=[scrubbed]&se=2026"},
      {"X-Amz-Signature=abc123def456abc123", "X-Amz-Signature=[scrubbed]"},
      // Doubly encoded pairs.
      {"token%253DV", "token%253D[scrubbed]"},
      {"q=a%2526token%253DV%2526page%253D2", "q=a%2526token%253D[scrubbed]%2526page%253D2"},
      // HTML-escaped JSON, XML elements, array dumps.
      {"{&quot;password&quot;:&quot;V&quot;,&quot;n&quot;:1}",
       "{&quot;password&quot;:[scrubbed],&quot;n&quot;:1}"},
      {"<password>V</password>", "<password>[scrubbed]</password>"},
      {"<AccessToken>V W</AccessToken>", "<AccessToken>[scrubbed]</AccessToken>"},
      {"[password] => V\n[user] => bob", "[password] => [scrubbed]\n[user] => bob"},
      {"'api_key' => 'V',", "'api_key' => [scrubbed],"},
      // Key words glued together.
      {"authtoken=V apikey: V", "authtoken=[scrubbed] apikey: [scrubbed]"},
      // Private-key blocks, whole, however short their lines.
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIBOg\nq1w2e3\n-----END RSA PRIVATE KEY-----\nafter",
       "[scrubbed]\nafter"},
      {"key: -----BEGIN PRIVATE KEY-----\\nab\\n-----END PRIVATE KEY----- x", "key: [scrubbed] x"},
      {"cut: -----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl", "cut: [scrubbed]"},
      // The player's home in Windows spellings, escaped, encoded and glued.
      {"Z:\\srv\\players\\kestrel\\Games", "Z:\\srv\\players\\<user>\\Games"},
      {"\"Z:\\\\srv\\\\players\\\\kestrel\"", "\"Z:\\\\srv\\\\players\\\\<user>\""},
      {"p=Z%3A%5Csrv%5Cplayers%5Ckestrel", "p=Z%3A%5Csrv%5Cplayers%5C<user>"},
      {"ab12/srv/players/kestrel/x", "ab12/srv/players/<user>/x"},
      {"\\u002Fsrv\\u002Fplayers\\u002Fkestrel\\u002Fx",
       "\\u002Fsrv\\u002Fplayers\\u002F<user>\\u002Fx"},
      {"USER=kestrel LOGNAME=kestrel USERNAME=kestrel",
       "USER=<user> LOGNAME=<user> USERNAME=<user>"},
      {"env: USER=bob;HOME=/x", "env: USER=<user>;HOME=/x"},
      // Ordinary lines.
      {"game.exe --login bob --realm eu-west -windowed",
       "game.exe --login bob --realm eu-west -windowed"},
      {"--keyboard-layout us --key-file keys.cfg --no-password -v",
       "--keyboard-layout us --key-file keys.cfg --no-password -v"},
      {"Tarvenholt 1.24.3 (build 20261214.2) client_build=1.24.3-rc2",
       "Tarvenholt 1.24.3 (build 20261214.2) client_build=1.24.3-rc2"},
      {"Loading Data/Maps/tarvenholt_keep.pak and Textures/monkey_key.dds",
       "Loading Data/Maps/tarvenholt_keep.pak and Textures/monkey_key.dds"},
      {"signal: SIGSEGV sig=11 - password reset", "signal: SIGSEGV sig=11 - password reset"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"<keyboard>us</keyboard> /srv/players/kestrelx ?user=guest&page=2 SUPERUSER=1",
       "<keyboard>us</keyboard> /srv/players/kestrelx ?user=guest&page=2 SUPERUSER=1"},
  };
  for (const Case& c : cases) {
    const std::string once = scrub(c.in);
    EXPECT_EQ(once, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub(once), once) << "input: " << c.in;
    const std::string full = scrub_report_text(c.in);
    EXPECT_EQ(scrub_report_text(full), full) << "input: " << c.in;
  }
}

// Each family of secret forms by its rule rather than by its spellings, the
// player's home as one path piece, and ordinary game-log lines that stay as
// they are. Every row holds through the whole report scrub and again after a
// second scrub, which changes nothing.
TEST(ScrubReportTextTest, FamiliesOfSecretsHomesAndOrdinaryLines) {
  struct Row {
    OwnUser player;
    std::string in;
    std::string out;
  };
  const OwnUser al{"/home/al", "al"};
  const OwnUser wren{"/srv/players/wren", "wren"};
  const OwnUser qal3{"/home/qal3", "qal3"};
  const OwnUser mira{"/home/mira.vell", "mira.vell"};
  const std::string key_line =
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj/MrE";
  const std::vector<Row> rows = {
      // A key word anywhere inside a name, and the further key words.
      {al, "PGPASSWORD=V SSHPASS=V DBPASSWORD=V newpassword=V",
       "PGPASSWORD=[scrubbed] SSHPASS=[scrubbed] DBPASSWORD=[scrubbed] newpassword=[scrubbed]"},
      {al, "passphrase: V credentials=V db_credential=V DB_PASS=V pass=V",
       "passphrase: [scrubbed] credentials=[scrubbed] db_credential=[scrubbed] DB_PASS=[scrubbed] "
       "pass=[scrubbed]"},
      {al, "sessionid=V JSESSIONID=V PHPSESSID=V",
       "sessionid=[scrubbed] JSESSIONID=[scrubbed] "
       "PHPSESSID=[scrubbed]"},
      {al, "GET /shop;jsessionid=0AF3B?item=7 HTTP/1.1",
       "GET /shop;jsessionid=[scrubbed] HTTP/1.1"},
      // A value after a blank, in a separate field, after a quoted flag.
      {al, "machine realm.example login al password hunter2",
       "machine realm.example login <user> password [scrubbed]"},
      {al, "secret key wJalrXUtnFEMI/K7MDENG", "secret key [scrubbed]"},
      {al, R"(<add key="DbPassword" value="V W"/>)", R"(<add key="DbPassword" value=[scrubbed]/>)"},
      {al, R"({"name":"password","value":"V"})", R"({"name":"password","value":[scrubbed]})"},
      {al, R"(args: "--password" "V W" "-windowed")",
       R"(args: "--password" [scrubbed] "-windowed")"},
      {al, R"(["game.exe","--password","V","--realm","eu"])",
       R"(["game.exe","--password",[scrubbed],"--realm","eu"])"},
      // A value on the next line.
      {al, "db:\n  password:\n    V\n  user: x", "db:\n  password:\n    [scrubbed]\n  user: x"},
      {al, "{\n  \"token\":\n    \"V\"\n}", "{\n  \"token\":\n    [scrubbed]\n}"},
      {al, "Authorization: Bearer\n  V\nnext", "Authorization: [scrubbed]\nnext"},
      // The whole value to its end.
      {al, R"({"password":"a\"bc","n":1})", R"({"password":[scrubbed],"n":1})"},
      {al, "x password=\xC2\xA0V W", "x password=\xC2\xA0[scrubbed] W"},
      {al,
       "x password\xEF\xBC\x9A"
       "V W",
       "x password\xEF\xBC\x9A[scrubbed] W"},
      {al, "Driver={SQL};PWD={a;b}};c};Server=x", "Driver={SQL};PWD=[scrubbed];Server=x"},
      // Every private block, PuTTY's private lines.
      {al,
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\nq1w2\n=abcd\n"
       "-----END PGP PRIVATE KEY BLOCK-----\nafter",
       "[scrubbed]\nafter"},
      {al,
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nAAAA\n---- END SSH2 ENCRYPTED PRIVATE KEY "
       "----",
       "[scrubbed]"},
      {al, "Private-Lines: 2\nAAAAgQ\nBBBB\nPrivate-MAC: 0f",
       "Private-Lines: [scrubbed]\nPrivate-MAC: 0f"},
      // Values whose shape says what they are.
      {al, "using AKIAIOSFODNN7EXAMPLE now", "using [scrubbed] now"},
      {al, "glpat-xY3zAbCdEfGhIjKlMnOp ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ012345 xoxb-1234-5678-abcdEF",
       "[scrubbed] [scrubbed] [scrubbed]"},
      {al, "post https://discord.com/api/webhooks/1234567890/AbCdEfGhIjKlMnOpQrStUv done",
       "post https://discord.com/api/webhooks/[scrubbed] done"},
      {al, "https://hooks.slack.com/services/T0001/B0002/XXXXXXXXXXXXXXXXXXXXXXXX",
       "https://hooks.slack.com/services/[scrubbed]"},
      {al, "sent Basic dXNlcjpwYXNz and Bearer V", "sent Basic [scrubbed] and Bearer [scrubbed]"},
      // Signatures when they look like one.
      {al, "sig=Zm9vYmFyYmF6cXV4MTIzNDU2 Signature: 9f86d081884c7d659a2feaa0c55ad015",
       "sig=[scrubbed] Signature: [scrubbed]"},
      // The player's home as one path piece, only where it is a path.
      {al, "HOME=/home/al LOGNAME=al", "HOME=/home/<user> LOGNAME=<user>"},
      {al, "cd /home/al && ./game", "cd /home/<user> && ./game"},
      {al, "https://tarvenholt.example/home/news/2026 and https://x.example/home/al/",
       "https://tarvenholt.example/home/news/2026 and https://x.example/home/al/"},
      {al, "file:///home/al/save.dat", "file:///home/<user>/save.dat"},
      {al, "node /root/Main/HUD at /home/alan/x", "node /root/Main/HUD at /home/alan/x"},
      // The home in further spellings, and the account name as a value.
      {al, "p=%252Fhome%252Fal%252Fx q=&#47;home&#47;al&#47;x r=&#x2F;home&#x2F;al",
       "p=%252Fhome%252F<user>%252Fx q=&#47;home&#47;<user>&#47;x r=&#x2F;home&#x2F;<user>"},
      {wren, "p=%252Fsrv%252Fplayers%252Fwren q=&#47;srv&#47;players&#47;wren&#47;x",
       "p=%252Fsrv%252Fplayers%252F<user> q=&#47;srv&#47;players&#47;<user>&#47;x"},
      {al, "user=al User: al LOGNAME=\"al\" login=al user=guest",
       "user=<user> User: <user> LOGNAME=\"<user>\" login=<user> user=guest"},
      // The home before a sentence's full stop, and with doubled separators.
      {qal3, "Saved profile to /home/qal3. Backup in /home/qal3... done",
       "Saved profile to /home/<user>. Backup in /home/<user>... done"},
      {qal3, "p=%2Fhome%2Fqal3. q=Z:\\home\\qal3. file:///home/qal3. ~qal3.",
       "p=%2Fhome%2F<user>. q=Z:\\home\\<user>. file:///home/<user>. ~<user>."},
      {mira, "Saved to /home/mira.vell. Loaded /home/mira.vell/x",
       "Saved to /home/<user>. Loaded /home/<user>/x"},
      {qal3, "//home//qal3//x and /home//qal3/", "//home//<user>//x and /home//<user>/"},
      {qal3, "Opened /home/qal3.bak/save, /home/qal3x. and /home//shared/qal3.",
       "Opened /home/qal3.bak/save, /home/qal3x. and /home//shared/qal3."},
      // A profile folder ends at the next separator, blanks and brackets in it.
      {al, "C:\\Users\\Ünal Öz\\AppData C:\\Users\\Mira (Admin)\\x C:%5CUsers%5CMira%20Vell%5Cx",
       "C:\\Users\\<user>\\AppData C:\\Users\\<user>\\x C:%5CUsers%5C<user>%5Cx"},
      {al, "saved C:\\Users\\Ünal Öz", "saved C:\\Users\\<user>"},
      {al, "C:\\Users\\al → crashed; C:\\Program Files (x86)\\Tarvenholt\\Bin",
       "C:\\Users\\<user> → crashed; C:\\Program Files (x86)\\Tarvenholt\\Bin"},
      // A private block's body before its END line, without its BEGIN line;
      // a base64 line of key length though "/" splits it.
      {al, "MIIEvQ\nq1w2e3\n-----END RSA PRIVATE KEY-----\nafter", "[scrubbed]\nafter"},
      {al, key_line, "[scrubbed]"},
      {al, "\"pem\": \"" + key_line + "\\n" + key_line + "\"",
       "\"pem\": \"[scrubbed]\\n[scrubbed]\""},
      {al, "MIIB\n-----END CERTIFICATE-----\nok", "MIIB\n-----END CERTIFICATE-----\nok"},
      {al, "Content/Characters/Heroes/Tarvenholt/Knight/Armor/Plate/Helmet/Mesh/LOD0",
       "Content/Characters/Heroes/Tarvenholt/Knight/Armor/Plate/Helmet/Mesh/LOD0"},
      // A strong key word followed by a word that still names the secret.
      {al, "SECRETKEY=V secretkey=V AWS_SECRETKEY=V tokenkey=V passwordhash=V secretvalue=V",
       "SECRETKEY=[scrubbed] secretkey=[scrubbed] AWS_SECRETKEY=[scrubbed] tokenkey=[scrubbed] "
       "passwordhash=[scrubbed] secretvalue=[scrubbed]"},
      {al, "tokenizer=fast secretary=Ann tokens=3 passwordstrength=weak secrets=2",
       "tokenizer=fast secretary=Ann tokens=3 passwordstrength=weak secrets=2"},
      // "pass" as the last word of a dotted or camel-case name, but a render
      // pass's count or time.
      {al, "smtp.pass=V mail.smtp.pass=V rootPass=hunter2",
       "smtp.pass=[scrubbed] mail.smtp.pass=[scrubbed] rootPass=[scrubbed]"},
      {al, "BasePass=2 ShadowPass: 1.25ms render.pass=16 bypass=1",
       "BasePass=2 ShadowPass: 1.25ms render.pass=16 bypass=1"},
      // Escaped separators.
      {al, "password\\u003dV password&#61;V password&#x3D;V pwd\\u003AV",
       "password\\u003d[scrubbed] password&#61;[scrubbed] password&#x3D;[scrubbed] "
       "pwd\\u003A[scrubbed]"},
      {al, "ratio\\u003d2 a&#61;b mode&#x3D;fast", "ratio\\u003d2 a&#61;b mode&#x3D;fast"},
      // A flag's value after a comma, wherever the flag list starts.
      {al, "args=--api-key,V,--verbose", "args=--api-key,[scrubbed],--verbose"},
      {al, "args=--key-file,keys.cfg,--verbose", "args=--key-file,keys.cfg,--verbose"},
      // A credential after the key word alone, ending a sentence.
      {al, "password hunter2! and password S3cret.", "password [scrubbed] and password [scrubbed]"},
      {al, "Wrong password entered. Password reset sent!",
       "Wrong password entered. Password reset sent!"},
      // Value fields in other spellings.
      {al, "key=DbPassword value=V", "key=DbPassword value=[scrubbed]"},
      {al, R"(<entry key="smtp.password">V</entry>)",
       R"(<entry key="smtp.password">[scrubbed]</entry>)"},
      {al, R"(<password value="V"/>)", R"(<password value=[scrubbed]/>)"},
      {al, "- name: API_TOKEN\n  value: \"V\"", "- name: API_TOKEN\n  value: [scrubbed]"},
      {al, R"(<entry key="volume">7</entry> key=Color value=red)",
       R"(<entry key="volume">7</entry> key=Color value=red)"},
      {al, "- name: LOG_LEVEL\n  value: \"debug\"", "- name: LOG_LEVEL\n  value: \"debug\""},
      // A quoted key before "]".
      {al, "$config['db_pass'] = 'V'; env[\"TOKEN\"]: V",
       "$config['db_pass'] = [scrubbed]; env[\"TOKEN\"]: [scrubbed]"},
      {al, "$config['db_host'] = 'localhost';", "$config['db_host'] = 'localhost';"},
      // A key word before a name's last part "id".
      {al, "X-Session-Id: V\nsession-id: V\nticket.ID=V",
       "X-Session-Id: [scrubbed]\nsession-id: [scrubbed]\nticket.ID=[scrubbed]"},
      {al, "X-Request-Id: 42 Key-Pair-Id=K", "X-Request-Id: 42 Key-Pair-Id=K"},
      // A key word name, a blank and a quoted value; a user flag's password.
      {al, "rcon_password \"V\"\nsv_password \"V\"\ncurl -u admin:V --user \"bo:V W\" x",
       "rcon_password [scrubbed]\nsv_password [scrubbed]\ncurl -u admin:[scrubbed] --user "
       "\"bo:[scrubbed]\" x"},
      {al, "Unexpected token '<' at position 0; docker run -u 1000:1000; hostname \"eu-1\"",
       "Unexpected token '<' at position 0; docker run -u 1000:1000; hostname \"eu-1\""},
      // A key as the value of the key before it, and blanks around a scheme.
      {al, "Enter password: Authorization: V", "Enter password: Authorization: [scrubbed]"},
      {al, "Authorization: X password: V", "Authorization: [scrubbed] password: [scrubbed]"},
      {al, "Authorization:  Bearer  V", "Authorization:  [scrubbed]"},
      {al, "cookieValue: a; Password={b;c}", "cookieValue: [scrubbed]"},
      {al, "Authorization failed; cookie jar: 3 entries",
       "Authorization failed; cookie jar: 3 entries"},
      // A public key's names.
      {al, "System.Xml, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089",
       "System.Xml, Version=4.0.0.0, Culture=neutral, PublicKeyToken=b77a5c561934e089"},
      {al, "Culture=neutral, PublicKeyToken=null public_key=ed25519 pubkey: AAAAC3Nza",
       "Culture=neutral, PublicKeyToken=null public_key=ed25519 pubkey: AAAAC3Nza"},
      {al, "PrivateKeyToken=V privateKey=V", "PrivateKeyToken=[scrubbed] privateKey=[scrubbed]"},
      // Web addresses whose end a replacement could move: the second scrub
      // reads them as the first did.
      {qal3, "https://x.example/C:\\Users\\bob/home/qal3/x",
       "https://x.example/C:\\Users\\<user>/home/qal3/x"},
      {qal3, "x password=https://x.example/a,/home/qal3/x", "x password=[scrubbed],/home/<user>/x"},
      {qal3, "0123456789abcdef0123456789abcdefXfile:///home/qal3/x", "[scrubbed]:///home/qal3/x"},
      {al, "passwordIIIIIIIIIIIIIIIIIIIIIIIIIIIII \"v\"}",
       "passwordIIIIIIIIIIIIIIIIIIIIIIIIIIIII [scrubbed]}"},
      // Ordinary lines.
      {al, "Manifest signature: OK (ed25519)", "Manifest signature: OK (ed25519)"},
      {al, "Texture signature=dxt5 mip=11", "Texture signature=dxt5 mip=11"},
      {al, "Options: -windowed -shadow-pass 2 -lang en",
       "Options: -windowed -shadow-pass 2 -lang en"},
      {al, "Password reset requested; password incorrect (attempt 3)",
       "Password reset requested; password incorrect (attempt 3)"},
      {al, "Pressed key F5, secret found: 3 of 12, token count=4",
       "Pressed key F5, secret found: 3 of 12, token count=4"},
      {al, "Basic settings loaded; bypass=1 passes=3 compass=north",
       "Basic settings loaded; bypass=1 passes=3 compass=north"},
      {al, "GET /api/webhooks/status 200; hex cafebabe deadbeef",
       "GET /api/webhooks/status 200; hex cafebabe deadbeef"},
      {al, "Loaded /home/shared/maps and C:\\Program Files\\Tarvenholt",
       "Loaded /home/shared/maps and C:\\Program Files\\Tarvenholt"},
  };
  for (const Row& row : rows) {
    auto scrub = [&](std::string_view text) {
      return truncate_text(scrub_text(scrub_user_paths(text, row.player)));
    };
    const std::string once = scrub(row.in);
    EXPECT_EQ(once, row.out) << "input: " << row.in;
    EXPECT_EQ(scrub(once), once) << "input: " << row.in;
  }
}

// A text is scrubbed again only when a round's secret scrub or cut changed
// it: ordinary text, and a log whose lines only name the player's home (the
// path scrub alone changes nothing when run again), take one round through
// either entry; a text that loses a secret is scrubbed until it stands.
TEST(ScrubRoundsTest, ATextThatStandsIsScrubbedOnce) {
  const OwnUser al{"/home/al", "al"};
  const std::vector<std::string_view> log = {
      "[12:00:01] LogInit: Loaded /home/al/.local/share/Tarvenholt/Game.ini",
      "[12:00:02] LogStreaming: Loaded C:\\Users\\Mira\\AppData\\Local\\x (3.2 ms)",
      "[12:00:03] ready"};
  for (const std::vector<std::string_view>& lines :
       {std::vector<std::string_view>{"[12:00:03] ready", "HotKey=F5 render.pass=16"}, log}) {
    std::size_t before = scrub::rounds_run();
    scrub_report_lines(lines, al);
    EXPECT_EQ(scrub::rounds_run() - before, 1u) << lines.front();
    for (std::string_view line : lines) {
      before = scrub::rounds_run();
      scrub_report_text(line, al);
      EXPECT_EQ(scrub::rounds_run() - before, 1u) << line;
    }
  }
  const std::size_t before = scrub::rounds_run();
  EXPECT_EQ(scrub_report_text("x password=hunter2 y", al), "x password=[scrubbed] y");
  EXPECT_GE(scrub::rounds_run() - before, 2u);
}

// The lines of a log's tail are scrubbed together: a value on the next line
// and a private block over several lines go too.
TEST(ScrubReportLinesTest, LinesThatBelongTogether) {
  const std::vector<std::string_view> lines = {"[12:00] config:",
                                               "  password:",
                                               "    V",
                                               "[12:01] -----BEGIN EC PRIVATE KEY-----",
                                               "MHcC",
                                               "-----END EC PRIVATE KEY-----",
                                               "[12:02] ready"};
  EXPECT_EQ(scrub_report_lines(lines),
            (std::vector<std::string>{"[12:00] config:", "  password:", "    [scrubbed]",
                                      "[12:01] [scrubbed]", "[12:02] ready"}));
  EXPECT_EQ(scrub_report_lines({}), std::vector<std::string>{});
}

// A flag-like word a first round replaces leaves the password after it in
// a tool's place: the lines are scrubbed until they stand, as a text is.
TEST(ScrubReportLinesTest, WhatLeavesIsWhatASecondScrubLeaves) {
  const std::string flag_like = "--ft" + std::string(40, 'X');
  const std::string tool_line = "htpasswd -b \xa0 " + flag_like + " Y";
  const std::vector<std::string> once = scrub_report_lines({"/s", tool_line});
  const std::vector<std::string_view> again(once.begin(), once.end());
  EXPECT_EQ(scrub_report_lines(again), once);
  EXPECT_EQ(once.back().find(" Y"), std::string::npos) << once.back();
}

// A tail whose window starts inside a private block: the lines before the
// END line are the block's body; without an END line, each base64 line of
// key length goes.
TEST(ScrubReportLinesTest, APrivateBlockWhoseBeginLineIsOutside) {
  const std::string with_slash =
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj/MrE";
  const std::string short_line = "q1w2/e3r4t";
  EXPECT_EQ(
      scrub_report_lines({with_slash, short_line, "-----END PRIVATE KEY-----", "[12:02] ready"}),
      (std::vector<std::string>{"[scrubbed]", "[12:02] ready"}));
  EXPECT_EQ(scrub_report_lines({with_slash, with_slash}),
            (std::vector<std::string>{"[scrubbed]", "[scrubbed]"}));
}

// A home that is a shared system folder names no one.
TEST(ScrubUserPathsTest, ASharedFolderAsHomeIsNoUserPath) {
  for (const char* home : {"/tmp", "/tmp/", "/var/tmp", "/", "/nonexistent"}) {
    EXPECT_EQ(scrub_user_paths("/tmp/x.log /var/tmp/y ~nobody", OwnUser{home, "nobody"}),
              "/tmp/x.log /var/tmp/y ~<user>")
        << home;
  }
  EXPECT_EQ(scrub_user_paths("/tmp/zav-7/x", OwnUser{"/tmp/zav-7", "u"}), "/tmp/<user>/x");
}

TEST(TruncateTextTest, KeepsWholeCharacters) {
  EXPECT_EQ(truncate_text(""), "");
  EXPECT_EQ(truncate_text(std::string(1024, 'a')), std::string(1024, 'a'));
  EXPECT_EQ(truncate_text(std::string(2000, 'a')), std::string(1024, 'a'));
  for (std::size_t lead = 1021; lead <= 1024; ++lead) {
    const std::string text = std::string(lead, 'a') + "\xE2\x82\xAC" + "bc";
    const std::string cut = truncate_text(text);
    EXPECT_EQ(cut.size(), lead + 3 <= 1024 ? lead + 3 : lead) << lead;
  }
}

}  // namespace
}  // namespace zav_launcher
