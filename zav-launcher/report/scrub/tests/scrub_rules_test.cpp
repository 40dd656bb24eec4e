#include "zav-launcher/report/scrub/scrub_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zav-launcher/report/scrub/scrub.h"
#include "zav-launcher/report/scrub/scrub_path_walk.h"

// Each rule of the secret scrubber with its own table: the secret forms it
// owns, by family, and beside them ordinary lines it must leave alone. Every
// row holds through both scrubbers and again after a second scrub, which
// changes nothing.

namespace zav_launcher {
namespace scrub {

// Name the rules in gtest's messages.
void PrintTo(const SecretRule& rule, std::ostream* out) { *out << rule.name; }
void PrintTo(const PathRule& rule, std::ostream* out) { *out << rule.name; }

}  // namespace scrub
namespace {

struct RuleCase {
  std::string in;
  std::string out;
};

const std::string kRuleKeyLine =
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj/MrE";

const std::map<std::string_view, std::vector<RuleCase>>& rule_cases() {
  static const std::map<std::string_view, std::vector<RuleCase>> cases = {
      {"private block",
       {
           // What stands before the block stays.
           {"key file:\n-----BEGIN RSA PRIVATE KEY-----\nMIIBOg\n-----END RSA PRIVATE KEY-----",
            "key file:\n[scrubbed]"},
           {"-----BEGIN RSA PRIVATE KEY-----\nMIIBOg\n-----END RSA PRIVATE KEY-----\nafter",
            "[scrubbed]\nafter"},
           {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
       }},
      {"private block without its BEGIN line",
       {
           {"MIIEvQ\nq1w2e3\n-----END RSA PRIVATE KEY-----\nafter", "[scrubbed]\nafter"},
           {"MIIB\n-----END CERTIFICATE-----\nok", "MIIB\n-----END CERTIFICATE-----\nok"},
       }},
      {"PuTTY private lines",
       {
           {"Private-Lines: 2\nAAAAgQ\nBBBB\nPrivate-MAC: 0f",
            "Private-Lines: [scrubbed]\nPrivate-MAC: 0f"},
       }},
      {"password file line",
       {
           {"db.example:5432:game:ops:Vilm 4Tarsk\n*:*:*:backup:V2",
            "db.example:5432:game:ops:[scrubbed]\n*:*:*:backup:[scrubbed]"},
           // Times, addresses and ids with colons stay.
           {"12:00:01:250:Loaded\nfe80:0:0:0:1\nhost:port:db:user: x",
            "12:00:01:250:Loaded\nfe80:0:0:0:1\nhost:port:db:user: x"},
       }},
      {"URL user info",
       {
           // The password may hold "@": the host follows the last one.
           {"mongodb://admin:P@ssw0rdKelv2024@db.internal:27017/game",
            "mongodb://[scrubbed]@db.internal:27017/game"},
           {"ftp:// ops:Vilm4@host/x", "ftp:// [scrubbed]@host/x"},
           {"server=https://bob:pw@play.example/x", "server=https://[scrubbed]@play.example/x"},
           {"https://play.example/a@b mail bob@example.com",
            "https://play.example/a@b mail bob@example.com"},
           {"see https:// and mail bob@example.com", "see https:// and mail bob@example.com"},
           // Connection strings without a URL's "//".
           {"url=jdbc:oracle:thin:scott/Vilm4@db.example:1521:orcl dsn=ops:V@w@tcp(db:3306)/game",
            "url=jdbc:oracle:thin:scott/[scrubbed]@db.example:1521:orcl "
            "dsn=ops:[scrubbed]@tcp(db:3306)/game"},
           {"jdbc:oracle:thin:@db.example:1521:orcl at 12:00 mail ops:bob@example.com",
            "jdbc:oracle:thin:@db.example:1521:orcl at 12:00 mail ops:bob@example.com"},
       }},
      {"webhook path",
       {
           {"post https://discord.com/api/webhooks/1234567890/AbCdEfGhIjKlMnOpQrStUv done",
            "post https://discord.com/api/webhooks/[scrubbed] done"},
           {"GET /api/webhooks/status 200", "GET /api/webhooks/status 200"},
       }},
      {"command-line credentials",
       {
           {"curl -u admin:V --user \"bo:V W\" x",
            "curl -u admin:[scrubbed] --user \"bo:[scrubbed]\" x"},
           // A password flag after a user flag with its user.
           {"mysql -uroot -pVilm4Tarsk game; mysql -u root -p1234",
            "mysql -uroot -p[scrubbed] game; mysql -u root -p[scrubbed]"},
           {"docker login -u ops -p Vilm4Tarsk registry.example",
            "docker login -u ops -p [scrubbed] registry.example"},
           {"smbclient //h/s -U ops%Vilm4Tarsk", "smbclient //h/s -U ops%[scrubbed]"},
           {"sqlcmd -S db -U sa -P Vilm4Tarsk; psql -U postgres -p 5432",
            "sqlcmd -S db -U sa -P [scrubbed]; psql -U postgres -p 5432"},
           // Tools whose own flag or place holds the password.
           {"redis-cli -h cache -a Vilm4Tarsk ping", "redis-cli -h cache -a [scrubbed] ping"},
           {"sshpass -p Vilm4Tarsk ssh host; sshpass -pVilm4Tarsk ssh host",
            "sshpass -p [scrubbed] ssh host; sshpass -p[scrubbed] ssh host"},
           {"7z a -pVilm4Tarsk -mhe=on x.7z; unzip -o -P Vilm4Tarsk x.zip",
            "7z a -p[scrubbed] -mhe=on x.7z; unzip -o -P [scrubbed] x.zip"},
           {"7z a -p x.7z files; gzip -P 9 x", "7z a -p x.7z files; gzip -P 9 x"},
           {"htpasswd -b .htpasswd ops Vilm4Tarsk", "htpasswd -b .htpasswd ops [scrubbed]"},
           {"rclone copy a: b: --ftp-pass Vilm4Tarsk", "rclone copy a: b: --ftp-pass [scrubbed]"},
           // Ports, ids, flags without a value, other tools' -a.
           {"docker run -u 1000:1000 -p 8080:80 img", "docker run -u 1000:1000 -p 8080:80 img"},
           {"rsync -u -p src dst; ls -a /tmp; game.exe -u bob -profile x",
            "rsync -u -p src dst; ls -a /tmp; game.exe -u bob -profile x"},
           {"Options: -windowed -shadow-pass 2 -lang en",
            "Options: -windowed -shadow-pass 2 -lang en"},
           // A tool at any line's start; its command ends at ";", "&&", "||",
           // "|" or the line's end, and a flag after its password is another's.
           {"cd /srv\nredis-cli -h db -a Vilm4Tarsk ping\n7z x a.7z -pVilm4Tarsk",
            "cd /srv\nredis-cli -h db -a [scrubbed] ping\n7z x a.7z -p[scrubbed]"},
           {"sshpass -p Vilm4Tarsk ssh h -port 7777 -pass Vq7x9zKe",
            "sshpass -p [scrubbed] ssh h -port 7777 -pass [scrubbed]"},
           {"htpasswd -v f ops && ls -b one two three; unzip -l x.zip | grep -P a b",
            "htpasswd -v f ops && ls -b one two three; unzip -l x.zip | grep -P a b"},
           // Passwords at a place of their own.
           {"steamcmd +force_install_dir /g +login ops Vilm4Tarsk +quit",
            "steamcmd +force_install_dir /g +login ops [scrubbed] +quit"},
           {"net user ops Vilm4Tarsk /add\nnet use Z: \\\\h\\s /user:ops Vilm4Tarsk",
            "net user ops [scrubbed] /add\nnet use Z: \\\\h\\s /user:ops [scrubbed]"},
           {"$p = ConvertTo-SecureString 'Vilm 4' -AsPlainText -Force",
            "$p = ConvertTo-SecureString [scrubbed] -AsPlainText -Force"},
           {"echo 'Vilm4Tarsk' | docker login -u ops --password-stdin",
            "echo [scrubbed] | docker login -u ops --password-stdin"},
           {"lftp -u ops,Vilm4Tarsk sftp://h", "lftp -u ops,[scrubbed] sftp://h"},
           {"steamcmd +login anonymous +quit; net user ops /delete; echo hi | grep -i x",
            "steamcmd +login anonymous +quit; net user ops /delete; echo hi | grep -i x"},
           {"ps -u root,daemon; net user ops *", "ps -u root,daemon; net user ops *"},
           // A flag at the password's place replaced as a long word: the
           // replacement alone, the second time too.
           {"htpasswd -b f ops --ftXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXt/a b",
            "htpasswd -b f ops [scrubbed]/a b"},
           // A tool after a command substitution's backtick.
           {"x=`sshpass -p Vilm4Tarsk ssh h` y=$(redis-cli -a Vilm4Tarsk ping)",
            "x=`sshpass -p [scrubbed] ssh h` y=$(redis-cli -a [scrubbed] ping)"},
           {"ldapsearch -x -D cn=admin -w Vilm4Tarsk -b dc=x\n"
            "ssh-keygen -t ed25519 -N 'Vilm4Tarsk' -f key",
            "ldapsearch -x -D cn=admin -w [scrubbed] -b dc=x\n"
            "ssh-keygen -t ed25519 -N [scrubbed] -f key"},
           {"ldapsearch -x -w -b dc=x; ls -w 80; ssh-keygen -l -f key.pub",
            "ldapsearch -x -w -b dc=x; ls -w 80; ssh-keygen -l -f key.pub"},
           {"xfreerdp /v:h /u:ops /p:Vilm4Tarsk /cert:ignore\n"
            "schtasks /create /tn x /ru ops /rp Vilm4Tarsk /sc daily\nsqlplus scott/Vilm4@orcl",
            "xfreerdp /v:h /u:ops /p:[scrubbed] /cert:ignore\n"
            "schtasks /create /tn x /ru ops /rp [scrubbed] /sc daily\nsqlplus "
            "scott/[scrubbed]@orcl"},
           {"cp /p:x /rp y; sqlplus /nolog; ls scott/tiger@x",
            "cp /p:x /rp y; sqlplus /nolog; ls scott/tiger@x"},
           {"echo Vilm4Tarsk | sudo -S apt update; echo done | sudo -s",
            "echo [scrubbed] | sudo -S apt update; echo done | sudo -s"},
           // A sign-in call's second quoted argument.
           {"ok = login(\"ops\", \"Vilm 4\"); client.signIn('ops', 'V')",
            "ok = login(\"ops\", [scrubbed]); client.signIn('ops', [scrubbed])"},
           {"print(\"a\", \"b\"); login(\"ops\"); blog(\"a\", \"b\")",
            "print(\"a\", \"b\"); login(\"ops\"); blog(\"a\", \"b\")"},
           // A quoted password runs to its closing quote.
           {"sshpass -p 'Ruadh 3 Fenn' ssh h\nredis-cli -a \"Ruadh 3 Fenn\" ping\n"
            "sqlcmd -U sa -P \"Ruadh 3 Fenn\" -d x\nmysql -u root -p'Ruadh 3 Fenn' game\n"
            "7z a -p\"Ruadh 3 Fenn\" x.7z\ndocker login -u ops -p 'Ruadh 3 Fenn' reg\n"
            "mongosh -u ops -p 'Ruadh 3 Fenn' --host h",
            "sshpass -p [scrubbed] ssh h\nredis-cli -a [scrubbed] ping\n"
            "sqlcmd -U sa -P [scrubbed] -d x\nmysql -u root -p[scrubbed] game\n"
            "7z a -p[scrubbed] x.7z\ndocker login -u ops -p [scrubbed] reg\n"
            "mongosh -u ops -p [scrubbed] --host h"},
           {"grep -a 'two words' x; docker run -u ops -p '8080:80' img",
            "grep -a 'two words' x; docker run -u ops -p '8080:80' img"},
           // net use's password after the share, in the documented order.
           {"net use \\\\fs01\\games Vilm4Tarsk /user:ops\n"
            "net use Z: \\\\fs01\\games \"Vilm 4\" /persistent:no",
            "net use \\\\fs01\\games [scrubbed] /user:ops\n"
            "net use Z: \\\\fs01\\games [scrubbed] /persistent:no"},
           {"net use Z: \\\\fs01\\games /delete; net use \\\\fs01\\games * /user:ops",
            "net use Z: \\\\fs01\\games /delete; net use \\\\fs01\\games * /user:ops"},
           // A quoted user argument ends with its line when its quote does not
           // close: the next line is another command.
           {"smbclient -U \"ops:\nls -p x", "smbclient -U \"ops:\nls -p x"},
       }},
      {"key and value",
       {
           // A game console's setting and its value, wherever it stands on
           // its line and whatever the console wrote before it.
           {"rcon_password hunter2; rcon status\nsv_password letmein // join password\n"
            "db_password swordfish \nServerPassword Vilm api_token abc123 x",
            "rcon_password [scrubbed]; rcon status\nsv_password [scrubbed] // join password\n"
            "db_password [scrubbed] \nServerPassword [scrubbed] api_token [scrubbed] x"},
           {"npm config set //registry.npmjs.org/:_authToken Vilm4Tarsk",
            "npm config set //registry.npmjs.org/:_authToken [scrubbed]"},
           {"] rcon_password hunter2\nCmd: sv_password letmein\n> sv_password letmein\n"
            "[Console] rcon_password hunter2",
            "] rcon_password [scrubbed]\nCmd: sv_password [scrubbed]\n> sv_password [scrubbed]\n"
            "[Console] rcon_password [scrubbed]"},
           {"api_token expired; db_password is not set; AccessToken (refreshed), api_token value\n"
            "rcon_password `cat pw.txt` sv_password // none",
            "api_token expired; db_password is not set; AccessToken (refreshed), api_token value\n"
            "rcon_password `cat pw.txt` sv_password // none"},
           // A pair in a long flag's value, however long the word.
           {"kubectl create secret generic x --from-literal=password=Vilm4Tarsk\n"
            "ansible-playbook --extra-vars=ansible_password=Vilm4Tarsk x\n"
            "run --abcdefgh=password=Vilm4Tarsk12 --setting=password=Vilm4Tarsk12",
            "kubectl create secret generic x --from-literal=password=[scrubbed]\n"
            "ansible-playbook --extra-vars=ansible_password=[scrubbed] x\n"
            "run --abcdefgh=password=[scrubbed] --setting=password=[scrubbed]"},
           {"helm --set-string=image.tag=release-2026-12-17-stable --from-literal=mode=fast",
            "helm --set-string=image.tag=release-2026-12-17-stable --from-literal=mode=fast"},
           // A cookie header goes whole, whatever its first cookie's name.
           {"Cookie: PHPSESSID=abc; remember_me=Vq7x\nCookie: JSESSIONID=a; rememberMe=V\n"
            "Cookie: ASP.NET_SessionId=a; .ASPXAUTH=V\nCookie: token=a; SSO=V\n"
            "Cookie: auth=a; steamLoginSecure=V\nCookie: sessionid=a; SSO=V",
            "Cookie: [scrubbed]\nCookie: [scrubbed]\nCookie: [scrubbed]\nCookie: [scrubbed]\n"
            "Cookie: [scrubbed]\nCookie: [scrubbed]"},
           {"Enter cookie: Authorization: V\ncookie jar: 3 entries",
            "Enter cookie: Authorization: [scrubbed]\ncookie jar: 3 entries"},
           // reg query's type word, a registry export's bytes, OpenVPN's
           // inline credentials.
           {"    RefreshToken    REG_SZ    Vilm4 Tarsk\n    HotKey    REG_SZ    F5\n"
            "\"ProxyPassword\"=hex:01,02,03,\\\n  04,05\n\"Password\"=hex(2):41,00,42,00",
            "    RefreshToken    REG_SZ    [scrubbed]\n    HotKey    REG_SZ    F5\n"
            "\"ProxyPassword\"=[scrubbed]\n\"Password\"=[scrubbed]"},
           {"    InstallPath    REG_SZ    C:\\Games\\Tarvenholt\n\"Volume\"=hex:01,02",
            "    InstallPath    REG_SZ    C:\\Games\\Tarvenholt\n\"Volume\"=hex:01,02"},
           {"<auth-user-pass>\nops\nRuadh 3 Fenn\n</auth-user-pass>\n<ca>\nMIIB\n</ca>",
            "<auth-user-pass>\nops\n[scrubbed]\n</auth-user-pass>\n<ca>\nMIIB\n</ca>"},
           {"<auth-user-pass>\nops\n</auth-user-pass>", "<auth-user-pass>\nops\n</auth-user-pass>"},
           // A JSON Web Key's private members, its "kty" before or after them.
           {"{\"kty\":\"RSA\",\"e\":\"AQAB\",\"d\":\"Vilm4\",\"p\":\"Vilm4P\",\"q\":\"Vilm4Q\"}\n"
            "{\"dp\":\"V1\",\"dq\":\"V2\",\"kty\":\"oct\",\"k\":\"V3\",\"qi\":\"V4\"}",
            "{\"kty\":\"RSA\",\"e\":\"AQAB\",\"d\":[scrubbed],\"p\":[scrubbed],\"q\":[scrubbed]}\n"
            "{\"dp\":[scrubbed],\"dq\":[scrubbed],\"kty\":\"oct\",\"k\":[scrubbed],\"qi\":["
            "scrubbed]}"},
           {"{\"p\":\"Paris\",\"q\":\"search\",\"d\":3} {\"kty\":\"EC\",\"x\":\"abc\"}\n"
            "{\"p\":1,\"q\":2,\"kty\":\"x\"}",
            "{\"p\":\"Paris\",\"q\":\"search\",\"d\":3} {\"kty\":\"EC\",\"x\":\"abc\"}\n"
            "{\"p\":1,\"q\":2,\"kty\":\"x\"}"},
           // A TOML multi-line string; a .NET setting's value element.
           {"api_secret = \"\"\"\nVilm4Tarsk\nsecond\"\"\"\nport = 7777\ntitle = \"\"\"A\nB\"\"\"",
            "api_secret = [scrubbed]\nport = 7777\ntitle = \"\"\"A\nB\"\"\""},
           {"<setting name=\"SessionToken\" serializeAs=\"String\">\n  <value>Vilm4</value>\n"
            "</setting>\n<setting name=\"WindowTitle\" serializeAs=\"String\"><value>Main</value>",
            "<setting name=\"SessionToken\" serializeAs=\"String\">\n  <value>[scrubbed]</value>\n"
            "</setting>\n<setting name=\"WindowTitle\" serializeAs=\"String\"><value>Main</value>"},
           // A prompt's key word before a tool leaves the tool's password to it.
           {"Enter password:\tredis-cli -a Vilm4Tarsk ping\nEnter password:\tsshpass -p V ssh h",
            "Enter password:\tredis-cli -a [scrubbed] ping\nEnter password:\tsshpass -p [scrubbed] "
            "ssh h"},
           // A setter's name and its value.
           {"user_pref(\"services.sync.authToken\", \"Vilm4Tarsk\");\n"
            "PlayerPrefs.SetString(\"refreshToken\", \"Vilm4Tarsk\");\n"
            "localStorage.setItem('auth_token', 'Vilm4Tarsk'); psk=Vilm4Tarsk",
            "user_pref(\"services.sync.authToken\", [scrubbed]);\n"
            "PlayerPrefs.SetString(\"refreshToken\", [scrubbed]);\n"
            "localStorage.setItem('auth_token', [scrubbed]); psk=[scrubbed]"},
           {"Log(\"Password\", \"changed ok\")\n"
            "GetString(\"Token\", \"Default\"); Log(\"session\", \"closed\") key_mgmt=WPA-PSK",
            "Log(\"Password\", \"changed ok\")\n"
            "GetString(\"Token\", \"Default\"); Log(\"session\", \"closed\") key_mgmt=WPA-PSK"},
           // What a pair stands in keeps its closing bracket; bindings,
           // yes and no, names of things and scopes are no secrets.
           {"(using password: hunter2) [token=Vilm4Tarsk]",
            "(using password: [scrubbed]) [token=[scrubbed]]"},
           {"Access denied for user 'root'@'localhost' (using password: YES)\n"
            "+ActionMappings=(ActionName=\"Jump\",Key=LeftShift)\n"
            "+AxisMappings=(AxisName=\"MoveForward\",Key=W,Scale=1.0)\n"
            "Session 'GameSession' created",
            "Access denied for user 'root'@'localhost' (using password: YES)\n"
            "+ActionMappings=(ActionName=\"Jump\",Key=LeftShift)\n"
            "+AxisMappings=(AxisName=\"MoveForward\",Key=W,Scale=1.0)\n"
            "Session 'GameSession' created"},
           {"#0 client!UPasswordField::OnCommit+0x10\n"
            "#1 client!FTokenStream::Read+0x22 [C:\\src\\token.cpp:12]\n"
            "  if (kind == TokenKind::Identifier) return;",
            "#0 client!UPasswordField::OnCommit+0x10\n"
            "#1 client!FTokenStream::Read+0x22 [C:\\src\\token.cpp:12]\n"
            "  if (kind == TokenKind::Identifier) return;"},
           // A key word, a blank and a quoted value.
           {"password \"Vilm4Tarsk\" and password 'V'",
            "password [scrubbed] and password [scrubbed]"},
           {"token \"abcDEF123\" secret \"S3cr3t-Value\"", "token [scrubbed] secret [scrubbed]"},
           {"api_key \"k9Xv2LmQ7pRt\" db_password 'Vilm 4'",
            "api_key [scrubbed] db_password [scrubbed]"},
           {"machine h login ops password \"Wend 7 Scarrow\"",
            "machine h login ops password [scrubbed]"},
           {"Unexpected token '<' at 0; Unexpected token 'export'; hostname \"eu-1\"",
            "Unexpected token '<' at 0; Unexpected token 'export'; hostname \"eu-1\""},
           // A quoted name, blanks or tabs, a quoted value.
           {"\"password\"\t\t\"Vilm4\"\n'password' 'V w'\n\"rcon_password\" \"V\"",
            "\"password\"\t\t[scrubbed]\n'password' [scrubbed]\n\"rcon_password\" [scrubbed]"},
           {"\"AccessToken\"  \"k9Xv2LmQ7pRt\"", "\"AccessToken\"  [scrubbed]"},
           {"\"name\"\t\t\"Tarvenholt\"\n\"token\" \"export\"",
            "\"name\"\t\t\"Tarvenholt\"\n\"token\" \"export\""},
           // A key that starts its line: the value runs to the line's end.
           {"[Server]\nServerPassword=word1 word2 44  \nMaxPlayers=8",
            "[Server]\nServerPassword=[scrubbed]  \nMaxPlayers=8"},
           {"password: four words of passphrase\n  - token: a, b; c",
            "password: [scrubbed]\n  - token: [scrubbed]"},
           {"Password=V W;User Id=bob;Server=h", "Password=[scrubbed];User Id=bob;Server=h"},
           {"Key=Ctrl F5_password \"V\" v", "Key=Ctrl F5_password [scrubbed] v"},
           {"HotKey=Ctrl F5\nTitle=A long name, with words",
            "HotKey=Ctrl F5\nTitle=A long name, with words"},
           // An element's text alone on the line after its start tag.
           {"<config>\n  <password>\n    V w\n  </password>\n</config>",
            "<config>\n  <password>\n    [scrubbed]\n  </password>\n</config>"},
           {"<password>\n  <b>x</b>\n</password>\n<HotKey>\n  F5\n</HotKey>",
            "<password>\n  <b>x</b>\n</password>\n<HotKey>\n  F5\n</HotKey>"},
           // An "&" that begins no pair is the value's; an OAuth callback's code.
           {"x password=ab&cd next; a?token=ab&amp;page=2",
            "x password=[scrubbed] next; a?token=[scrubbed]&amp;page=2"},
           {"GET /callback?code=4/0AbCdEf&state=x", "GET /callback?code=[scrubbed]&state=x"},
           {"exit code=3; x?a=1&codes=2", "exit code=3; x?a=1&codes=2"},
           // Other languages' password words; a configuration's directive.
           {"Passwort=Vilm4 mot_de_passe=Vilm4 contrasena=Vilm4 Kennwort: V w",
            "Passwort=[scrubbed] mot_de_passe=[scrubbed] contrasena=[scrubbed] Kennwort: "
            "[scrubbed] w"},
           {"x contrase\xC3\xB1"
            "a=Vilm4 has\xC5\x82o: Vx \xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C=Vx "
            "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89\xEF\xBC\x9AVx la "
            "contrase\xC3\xB1"
            "as=1",
            "x contrase\xC3\xB1"
            "a=[scrubbed] has\xC5\x82o: [scrubbed] "
            "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C=[scrubbed] "
            "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89\xEF\xBC\x9A[scrubbed] la "
            "contrase\xC3\xB1"
            "as=1"},
           {"requirepass Vilm4Tarsk\nmasterauth Vilm4Tarsk\nPassword changed\nport 6379",
            "requirepass [scrubbed]\nmasterauth [scrubbed]\nPassword changed\nport 6379"},
           // A scheme takes no key word after it as its credential.
           {"x token_type=Bearer password \"Vilm4\"",
            "x token_type=[scrubbed] password [scrubbed]"},
           // Booleans and bindings are no secrets.
           {"PasswordProtected=False bHasPassword=false Key=SpaceBar Key=F5",
            "PasswordProtected=False bHasPassword=false Key=SpaceBar Key=F5"},
           {"x key=abc Key=Vilm4Tarsk", "x key=[scrubbed] Key=[scrubbed]"},
           {"x key=Bearer headers={\"Authorization\": \"Token V",
            "x key=[scrubbed] headers={\"Authorization\": [scrubbed]"},
           // The value on the lines after its key.
           {"password: >-\n  Vilm4Tarsk\nnext: 1", "password: >-\n  [scrubbed]\nnext: 1"},
           {"token: |\n  line one\n  line two\nuser: x", "token: |\n  [scrubbed]\nuser: x"},
           {"client_secret = \\\n  Vilm4Tarsk\nnext", "client_secret = \\\n  [scrubbed]\nnext"},
           {"export AWS_SECRET_ACCESS_KEY=\\\nVilm4Tarsk",
            "export AWS_SECRET_ACCESS_KEY=\\\n[scrubbed]"},
           {"db:\n  password: >\n    Vilm4Tarsk\n    second line\n  user: bob",
            "db:\n  password: >\n    [scrubbed]\n  user: bob"},
           {"description: >-\n  A long text\nkeys: |\n  F5",
            "description: >-\n  A long text\nkeys: |\n  F5"},
           // A weak word glued to the word before: its value decides.
           {"CDKey=ABCD-EFGH-IJKL-MNOP cdkey: ABCD-EFGH-IJKL-MNOP licensekey=XK29-PL4M-99QZ",
            "CDKey=[scrubbed] cdkey: [scrubbed] licensekey=[scrubbed]"},
           {"sessionkey=a8f3c9d2e1 masterkey=Vilm4Tarsk authkey=Vilm4Tarsk CD_KEY=ABCD-EFGH",
            "sessionkey=[scrubbed] masterkey=[scrubbed] authkey=[scrubbed] CD_KEY=[scrubbed]"},
           {"HotKey=F5 ConsoleKey=Tilde PlayerSessionCount=3 monkey=1 bypass=1 compass=north",
            "HotKey=F5 ConsoleKey=Tilde PlayerSessionCount=3 monkey=1 bypass=1 compass=north"},
           {"dbpass=Vilm4Tarsk passcode=1234 pw=Vilm4Tarsk",
            "dbpass=[scrubbed] passcode=[scrubbed] pw=[scrubbed]"},
           // Separators of make, LDIF's base64 value.
           {"DB_PASSWORD := Vilm4Tarsk\nAPI_TOKEN ?= Vilm4Tarsk\nuserPassword:: VmlsbTRUYXJzaw==",
            "DB_PASSWORD := [scrubbed]\nAPI_TOKEN ?= [scrubbed]\nuserPassword:: [scrubbed]"},
           {"CFLAGS := -O2\ncount ::= digit", "CFLAGS := -O2\ncount ::= digit"},
           // A scheme's credential is no pair of its own.
           {"token_type=Bearer headers={\"Authorization\": \"Token Vilm4Tarsk\"}",
            "token_type=[scrubbed] headers={\"Authorization\": [scrubbed]}"},
           {"Authorization: Bearer abc.def", "Authorization: [scrubbed]"},
           {"<password><![CDATA[V]]></password>", "<password>[scrubbed]</password>"},
           // A "<" that is no closing tag ends no element, though a value
           // took it.
           {"<Pass>Bearer c< </Pass>", "<Pass>Bearer [scrubbed] </Pass>"},
           {"<cdkey>ABCD-EFGH-IJKL-MNOP</cdkey> <HotKey>F5</HotKey>",
            "<cdkey>[scrubbed]</cdkey> <HotKey>F5</HotKey>"},
       }},
      {"element text after attributes",
       {
           {"<Password type=\"clear\">Vilm4</Password>",
            "<Password type=\"clear\">[scrubbed]</Password>"},
           {"<Pass encoding=\"base64\">VmlsbQ==</Pass>",
            "<Pass encoding=\"base64\">[scrubbed]</Pass>"},
           {"<Password type=\"clear\">\n\tVilm4\n\t</Password>",
            "<Password type=\"clear\">\n\t[scrubbed]\n\t</Password>"},
           {"<Password enc=\"no\"><![CDATA[V W]]></Password>",
            "<Password enc=\"no\">[scrubbed]</Password>"},
           {"<Keyboard layout=\"us\">qwerty</Keyboard> <token type=\"x\"/>",
            "<Keyboard layout=\"us\">qwerty</Keyboard> <token type=\"x\"/>"},
           // A name that only ends in a weak word: its text decides.
           {"<CDKey type=\"retail\">ABCD-EFGH-IJKL-MNOP</CDKey> <HotKey mod=\"ctrl\">F5</HotKey>",
            "<CDKey type=\"retail\">[scrubbed]</CDKey> <HotKey mod=\"ctrl\">F5</HotKey>"},
           // A replacement inside an attribute is read as the second scrub reads it.
           {"<Token e=\"pass \"\"\">V</Token>", "<Token e=\"pass [scrubbed]\">[scrubbed]</Token>"},
       }},
      {"well-known token",
       {
           {"what=sk_live_12345678 rest eyJhbGc.iOiJ", "what=[scrubbed] rest [scrubbed]"},
           {"sk_live_1234567 eyJhbGciOiJIUzI", "sk_live_1234567 eyJhbGciOiJIUzI"},
       }},
      {"key line",
       {
           {kRuleKeyLine, "[scrubbed]"},
           {"\"pem\": \"" + kRuleKeyLine + "\\n" + kRuleKeyLine + "\"",
            "\"pem\": \"[scrubbed]\\n[scrubbed]\""},
           // Asset paths: segments between "/" that read as names.
           {"Loaded Content/Characters/NightWatchKnight/Animations/RunForwardLeftLoop96/Pose2 ok",
            "Loaded Content/Characters/NightWatchKnight/Animations/RunForwardLeftLoop96/Pose2 ok"},
           {"\"path\": \"/Game/Maps/OpenWorld/Cells/Cell0012x0034y0056z0078/StaticMeshActor17\"",
            "\"path\": \"/Game/Maps/OpenWorld/Cells/Cell0012x0034y0056z0078/StaticMeshActor17\""},
           {"LogShaders: /Game/Environment/Foliage/BirchForest/Meshes/BirchTreeLargeVariantB02LOD1 "
            "ready",
            "LogShaders: /Game/Environment/Foliage/BirchForest/Meshes/BirchTreeLargeVariantB02LOD1 "
            "ready"},
       }},
      {"random word",
       {
           {"id 0123456789abcdef0123456789abcdef end", "id [scrubbed] end"},
           {"0123456789abcdef.0123456789abcdef", "0123456789abcdef.0123456789abcdef"},
           // A random name before "=" goes with its value.
           {"abc.de22222222222222222222222222222222tord=hunter12Authori2222222 x",
            "abc.[scrubbed] x"},
           // In a pair only the value is judged.
           {"x=0123456789abcdef0123456789abcdef InputKey=Gamepad_FaceButton_Bottom",
            "x=[scrubbed] InputKey=Gamepad_FaceButton_Bottom"},
           // What a label names public stays: hashes of content, a commit, a
           // crash's GUID, an ssh public key and its fingerprint.
           {"pakchunk0.pak sha256 "
            "3f2a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a09\n"
            "md5: d41d8cd98f00b204e9800998ecf8427e commit 1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b",
            "pakchunk0.pak sha256 "
            "3f2a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a09\n"
            "md5: d41d8cd98f00b204e9800998ecf8427e commit "
            "1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b"},
           {"CrashGUID=UECC-Windows-5F7A3B2C4D8E9F01A2B3C4D5E6F70819_0000",
            "CrashGUID=UECC-Windows-5F7A3B2C4D8E9F01A2B3C4D5E6F70819_0000"},
           {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGb4F2kPq8w7x9Y2mZ3n/L5vT6uR1sQ0pO9iK8jH7gF6d "
            "al@box\n"
            "fingerprint is SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8.",
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGb4F2kPq8w7x9Y2mZ3n/L5vT6uR1sQ0pO9iK8jH7gF6d "
            "al@box\n"
            "fingerprint is SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8."},
           {"SHA-256 3f2a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a09\n"
            "blake3: 3f2a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a09",
            "SHA-256 3f2a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a09\n"
            "blake3: 3f2a9c8e7d6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b7a6f5e4d3c2b1a09"},
           {"build 0123456789abcdef0123456789abcdef; note: 0123456789abcdef0123456789abcdef",
            "build [scrubbed]; note: [scrubbed]"},
       }},
  };
  return cases;
}

// The lines of a text, and the lines joined back into one text.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    if (end == text.size()) return lines;
    at = end + 1;
  }
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t k = 0; k < lines.size(); ++k) text += (k > 0 ? "\n" : "") + lines[k];
  return text;
}

class ScrubRuleTest : public testing::TestWithParam<scrub::SecretRule> {};

// Every row through both entries, the report text's and the log lines', and
// again through each after a scrub, which changes nothing.
TEST_P(ScrubRuleTest, ScrubsItsFormsAndKeepsOrdinaryLines) {
  const auto found = rule_cases().find(GetParam().name);
  ASSERT_NE(found, rule_cases().end()) << "no case table for the rule " << GetParam().name;
  const OwnUser player{"/home/al", "al"};
  auto scrub = [&](std::string_view text) { return scrub_text(scrub_user_paths(text, player)); };
  for (const RuleCase& c : found->second) {
    const std::string once = scrub(c.in);
    EXPECT_EQ(once, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub(once), once) << "input: " << c.in;
    const std::string text = scrub_report_text(c.in, player);
    EXPECT_EQ(text, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub_report_text(text, player), text) << "input: " << c.in;
    const std::string lines = joined(scrub_report_lines(lines_of(c.in), player));
    EXPECT_EQ(lines, c.out) << "input: " << c.in;
    EXPECT_EQ(joined(scrub_report_lines(lines_of(lines), player)), lines) << "input: " << c.in;
  }
}

// Each rule is what its table needs: without it, a row of the table comes
// out otherwise or changes when scrubbed again.
TEST_P(ScrubRuleTest, ItsTableFailsWithoutIt) {
  const auto found = rule_cases().find(GetParam().name);
  ASSERT_NE(found, rule_cases().end());
  std::vector<scrub::SecretRule> others;
  for (const scrub::SecretRule& rule : scrub::secret_rules()) {
    if (rule.name != GetParam().name) others.push_back(rule);
  }
  const OwnUser player{"/home/al", "al"};
  auto scrub = [&](std::string_view text) {
    return scrub::scrub_text_with(scrub_user_paths(text, player), others);
  };
  bool failed = false;
  for (const RuleCase& c : found->second) {
    const std::string once = scrub(c.in);
    failed = failed || once != c.out || scrub(once) != once;
  }
  EXPECT_TRUE(failed) << "every row of " << GetParam().name << " passes without the rule";
}

std::string rule_test_name(const testing::TestParamInfo<scrub::SecretRule>& info) {
  std::string name;
  for (char c : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryRule, ScrubRuleTest,
                         testing::ValuesIn(scrub::secret_rules().begin(),
                                           scrub::secret_rules().end()),
                         rule_test_name);

// Each rule of the user-path scrubber with its own table, for a player
// whose home is /home/al.
const std::map<std::string_view, std::vector<RuleCase>>& path_rule_cases() {
  static const std::map<std::string_view, std::vector<RuleCase>> cases = {
      {"own home",
       {
           {"cd /home/al && ./game; file:///home/al/save.dat",
            "cd /home/<user> && ./game; file:///home/<user>/save.dat"},
           // Doubled separators and current-folder steps are one separator.
           {"/home/./al/x and /home/./././al and //home//al",
            "/home/./<user>/x and /home/./././<user> and //home//<user>"},
           {"/home/./alan/x /home/shared/al https://x.example/home/al/",
            "/home/./alan/x /home/shared/al https://x.example/home/al/"},
       }},
      {"own name after a tilde",
       {
           {"see ~al/notes and ~al.", "see ~<user>/notes and ~<user>."},
           {"~alan/x x~al", "~alan/x x~al"},
       }},
      {"account name as a value",
       {
           {"USER=bob LOGNAME=\"al\" login=al User: al",
            "USER=<user> LOGNAME=\"<user>\" login=<user> User: <user>"},
           {"SUDO_USER=mira sudo_user=x X_USER=bob", "SUDO_USER=<user> sudo_user=x X_USER=bob"},
           {"user=guest login: alan user:user:alan", "user=guest login: alan user:user:alan"},
       }},
      {"profile folder",
       {
           {"C:\\Users\\Mira Vell\\x C:%5CUsers%5CMira%20Vell%5Cx",
            "C:\\Users\\<user>\\x C:%5CUsers%5C<user>%5Cx"},
           {"Users and users; C:\\Users", "Users and users; C:\\Users"},
           {"C:\\Documents and Settings\\Mira Vell\\x \\\\srv\\profiles$\\mira\\x",
            "C:\\Documents and Settings\\<user>\\x \\\\srv\\profiles$\\<user>\\x"},
           {"Documents and Settings; \\\\srv\\profiles\\Default",
            "Documents and Settings; \\\\srv\\profiles\\Default"},
       }},
      {"account named by the system",
       {
           {"sudo: pam_unix(sudo:session): session opened for user mira(uid=1001) by (uid=0)\n"
            "sudo: pam_unix(sudo:session): session opened for user root(uid=0) by mira(uid=1001)\n"
            "systemd[1]: Started Session 3 of User mira.\nsession closed for user mira",
            "sudo: pam_unix(sudo:session): session opened for user <user>(uid=1001) by (uid=0)\n"
            "sudo: pam_unix(sudo:session): session opened for user <user>(uid=0) by "
            "<user>(uid=1001)\nsystemd[1]: Started Session 3 of User <user>.\n"
            "session closed for user <user>"},
           {"uid=1001(mira) gid=1001(mira) groups=1001(mira),27(sudo)",
            "uid=1001(<user>) gid=1001(<user>) groups=1001(<user>),27(sudo)"},
           // A long listing's owner columns, on any line.
           {"-rw-r--r-- 1 mira mira 1234 Dec 17 12:00 save.dat\n"
            "drwxr-xr-x+ 2 mira users 4096 Dec 17 12:00 Games",
            "-rw-r--r-- 1 <user> <user> 1234 Dec 17 12:00 save.dat\n"
            "drwxr-xr-x+ 2 <user> <user> 4096 Dec 17 12:00 Games"},
           {"User settings saved; user interface ready; getpwuid(uid=5) pid=7(game)\n"
            "Session 3 of 5 loaded\n-rw-r--r-- is the mode of 1 file",
            "User settings saved; user interface ready; getpwuid(uid=5) pid=7(game)\n"
            "Session 3 of 5 loaded\n-rw-r--r-- is the mode of 1 file"},
       }},
      {"folder named for the user",
       {
           {"/run/media/mira/Games/SteamLibrary/libclient.so and /media/mira/SSD2/x\n"
            "MAIL=/var/mail/mira file:///var/spool/mail/mira.",
            "/run/media/<user>/Games/SteamLibrary/libclient.so and /media/<user>/SSD2/x\n"
            "MAIL=/var/mail/<user> file:///var/spool/mail/<user>."},
           {"Content/Media/Movies/intro.bk2 /media/cdrom /var/mail x/run/media/a/b",
            "Content/Media/Movies/intro.bk2 /media/cdrom /var/mail x/run/media/a/b"},
       }},
  };
  return cases;
}

class ScrubPathRuleTest : public testing::TestWithParam<scrub::PathRule> {};

TEST_P(ScrubPathRuleTest, ReplacesItsNamesAndKeepsOrdinaryPaths) {
  const auto found = path_rule_cases().find(GetParam().name);
  ASSERT_NE(found, path_rule_cases().end()) << "no case table for the rule " << GetParam().name;
  const OwnUser al{"/home/al", "al"};
  for (const RuleCase& c : found->second) {
    const std::string once = scrub_user_paths(c.in, al);
    EXPECT_EQ(once, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub_user_paths(once, al), once) << "input: " << c.in;
    const std::string text = scrub_report_text(c.in, al);
    EXPECT_EQ(text, c.out) << "input: " << c.in;
    EXPECT_EQ(scrub_report_text(text, al), text) << "input: " << c.in;
    const std::string lines = joined(scrub_report_lines(lines_of(c.in), al));
    EXPECT_EQ(lines, c.out) << "input: " << c.in;
    EXPECT_EQ(joined(scrub_report_lines(lines_of(lines), al)), lines) << "input: " << c.in;
  }
}

std::string path_rule_test_name(const testing::TestParamInfo<scrub::PathRule>& info) {
  std::string name;
  for (char c : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryRule, ScrubPathRuleTest,
                         testing::ValuesIn(scrub::path_rules().begin(), scrub::path_rules().end()),
                         path_rule_test_name);

}  // namespace
}  // namespace zav_launcher
