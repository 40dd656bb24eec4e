// The report scrubber on the shapes that cost most: key words embedded again
// and again in one long name, keys before long space runs, runs of markers,
// tokens, long words and hexadecimal letters, and ordinary log lines. Each
// shape is timed at 64 KiB, 256 KiB and 1 MiB (or the sizes given) and shown
// as time per byte; a linear scrubber keeps it flat, and the last column is
// the largest size's time per byte over the smallest's (about 1 when linear).
//
// scrub_bench [--quick] [--sizes-kib A,B,...] [--only TEXT] [--entry NAME]
//   --quick: one round instead of three; --only: shapes whose name holds TEXT;
//   --entry: time one entry alone: "paths" (scrub_user_paths), "report"
//   (scrub_report_text), "text" (scrub_text) or "lines" (scrub_report_lines
//   on the text's lines, as a log's tail is scrubbed); both whole scrubs when
//   not given.
// The same source builds against an earlier scrubber, so two builds can be
// run side by side.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if __has_include("zav-launcher/report/scrub/scrub.h")
#include "zav-launcher/report/scrub/scrub.h"
#else
#include "zav-launcher/report/scrub.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string repeat_to(const std::string& piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> list = {
      {"_token repeated", [](std::size_t n) { return repeat_to("_token", n); }},
      {"_password_ then spaces",
       [](std::size_t n) { return repeat_to("_password", n / 2) + std::string(n - n / 2, ' '); }},
      {"_key then spaces and =",
       [](std::size_t n) {
         return repeat_to("_key", n / 2) + std::string(n - n / 2 - 1, ' ') + "=";
       }},
      {"_secret= then spaces",
       [](std::size_t n) {
         return repeat_to("_secret", n / 2) + "=" + std::string(n - n / 2 - 1, ' ');
       }},
      {"token=\" unclosed", [](std::size_t n) { return repeat_to("token=\"x ", n); }},
      {"bearer bearer", [](std::size_t n) { return repeat_to("bearer ", n); }},
      {"sessionId camel", [](std::size_t n) { return repeat_to("sessionIdToken", n); }},
      {"one long word", [](std::size_t n) { return repeat_to("aB3", n); }},
      {"eyJ tokens", [](std::size_t n) { return repeat_to("eyJ.", n); }},
      {"/home/ markers", [](std::size_t n) { return repeat_to("/home/", n); }},
      {"\\Users\\ escaped", [](std::size_t n) { return repeat_to("\\\\Users\\\\", n); }},
      {"%2Fhome%2F encoded", [](std::size_t n) { return repeat_to("%2Fhome%2F", n); }},
      {"/root/root", [](std::size_t n) { return repeat_to("/root", n); }},
      {"~ tildes", [](std::size_t n) { return repeat_to("~", n); }},
      {"multi-byte text", [](std::size_t n) { return repeat_to("\xE2\x82\xAC token ", n); }},
      {"\"x_token quoted members", [](std::size_t n) { return repeat_to("\"x_token\"", n); }},
      {"long member then _key\"",
       [](std::size_t n) { return "\"" + repeat_to("a-b.c_", n - 5) + "key\":"; }},
      {"\\\"password\\\": escaped",
       [](std::size_t n) { return repeat_to("\\\"password\\\":", n); }},
      {"token%3D encoded", [](std::size_t n) { return repeat_to("token%3Dx%2", n); }},
      {"cookie pairs", [](std::size_t n) { return "Cookie: " + repeat_to("a=b; ", n - 8); }},
      {"://user runs", [](std::size_t n) { return repeat_to("://a:b", n); }},
      {"=eyJ tokens", [](std::size_t n) { return repeat_to("=eyJ", n); }},
      {"0x hex then key",
       [](std::size_t n) { return repeat_to("0x", 2) + repeat_to("f", n - 8) + "key=v"; }},
      {"0xfkey glued", [](std::size_t n) { return repeat_to("0xfkey", n); }},
      {"/home/ name with blanks",
       [](std::size_t n) { return "/home/" + repeat_to("a b-c ", n - 6); }},
      {"-I/srv flags", [](std::size_t n) { return repeat_to("-I/srv/people/", n); }},
      {"--password flags", [](std::size_t n) { return repeat_to(" --password", n); }},
      {"-authtoken values", [](std::size_t n) { return repeat_to(" -authtoken x", n); }},
      {"BEGIN labels cut short",
       [](std::size_t n) { return repeat_to("-----BEGIN PRIVATE KEY ---", n); }},
      {"BEGIN without END",
       [](std::size_t n) { return "-----BEGIN PRIVATE KEY-----" + repeat_to("-----END ", n); }},
      {"<password> unclosed", [](std::size_t n) { return repeat_to("<password>x", n); }},
      {"%25 encoded again", [](std::size_t n) { return repeat_to("%25", n - 10) + "26token=x"; }},
      {"&quot; members", [](std::size_t n) { return repeat_to("&quot;password&quot;:", n); }},
      {"Digest parameters",
       [](std::size_t n) { return "Authorization: Digest " + repeat_to("a=\"b c\", ", n - 22); }},
      {"USER= pairs", [](std::size_t n) { return repeat_to("USER=a ", n); }},
      {"home glued", [](std::size_t n) { return repeat_to("x/root\\root", n); }},
      {"hex letters", [](std::size_t n) { return repeat_to("abcdefABCDEF", n); }},
      {"0x then hex letters", [](std::size_t n) { return "0x" + repeat_to("fedcba", n - 2); }},
      {"%2 then hex letters",
       [](std::size_t n) { return repeat_to("%2", n / 2) + repeat_to("e", n - n / 2); }},
      {"sig= repeated", [](std::size_t n) { return repeat_to("sig=", n); }},
      {"sig=\" unclosed", [](std::size_t n) { return repeat_to("sig=\"", n); }},
      {"password spaced", [](std::size_t n) { return repeat_to("password x=", n); }},
      {"webhooks segments", [](std::size_t n) { return repeat_to("/webhooks", n); }},
      {"key=\"name\" fields", [](std::size_t n) { return repeat_to("key=\"DbPassword\" ", n); }},
      {"next-line keys", [](std::size_t n) { return repeat_to("password:\n ", n); }},
      {"Private-Lines", [](std::size_t n) { return repeat_to("Private-Lines: 99999\n", n); }},
      {"own home spellings", [](std::size_t n) { return repeat_to("&#47;home&#47;%252F", n); }},
      {"Users names with blanks",
       [](std::size_t n) { return "C:\\Users\\" + repeat_to("a b ", n - 9); }},
      {"escaped quotes", [](std::size_t n) { return "password=\"" + repeat_to("\\\"", n - 10); }},
      {"END lines without BEGIN",
       [](std::size_t n) { return repeat_to("-----END PRIVATE KEY-----\n", n); }},
      {"key lines with /",
       [](std::size_t n) {
         return repeat_to("MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj/MrE\n",
                          n);
       }},
      {"name: then key names", [](std::size_t n) { return repeat_to("- name: API_TOKEN\n", n); }},
      {"Users names with brackets",
       [](std::size_t n) { return "C:%5CUsers%5C" + repeat_to("Mira%20(Admin) ", n - 13); }},
      {"-u pairs", [](std::size_t n) { return repeat_to(" -u a:b", n); }},
      {"keys as values", [](std::size_t n) { return repeat_to("password: ", n); }},
      {"doubled separators", [](std::size_t n) { return repeat_to("//root/", n); }},
      {"key word suffixes", [](std::size_t n) { return repeat_to("_secretkeyhashvalue", n); }},
      {"user: repeated", [](std::size_t n) { return repeat_to("user:", n); }},
      {"login= repeated", [](std::size_t n) { return repeat_to("login=", n); }},
      {"\"token\"> repeated", [](std::size_t n) { return repeat_to("\"token\">", n); }},
      {"block markers judged",
       [](std::size_t n) { return repeat_to("HotKey: |\n  ", n); }},
      {"element attributes", [](std::size_t n) { return repeat_to("<Password a=\"<Pass b=", n); }},
      {"CDATA sections unclosed",
       [](std::size_t n) { return repeat_to("<password><![CDATA[x", n); }},
      {"password tools", [](std::size_t n) { return repeat_to("7z -p unzip -P ", n); }},
      {"-u then -p flags", [](std::size_t n) { return repeat_to(" -u a -p -u -p", n); }},
      {"line-start keys with blanks",
       [](std::size_t n) { return repeat_to("ServerPassword=word1 word2;x y\n", n); }},
      {"one line-start key, long line",
       [](std::size_t n) { return "password=" + repeat_to("a b;c ", n - 9); }},
      {"quoted names and values",
       [](std::size_t n) { return repeat_to("\"password\"\t\"V w\" \"token\" \"", n); }},
      {"commands on one line",
       [](std::size_t n) { return repeat_to("echo 'x | 7z -pV && net user a b; ", n); }},
      {"echo before --password-stdin",
       [](std::size_t n) { return repeat_to("echo x ", n - 18) + "--password-stdin"; }},
      {"steamcmd logins", [](std::size_t n) { return repeat_to("steamcmd +login a ", n); }},
      {"labels before words",
       [](std::size_t n) { return repeat_to("0123456789abcdef0123456789abcdef.", n); }},
      {"sha256 labels", [](std::size_t n) { return repeat_to("sha256 0123456789abcdef0123456789abcdef ", n); }},
      {"pairs in long words",
       [](std::size_t n) { return repeat_to("Key=0123456789abcdef0123456789abcdef ", n); }},
      {"login( calls", [](std::size_t n) { return repeat_to("login(\"a\", \"b", n); }},
      {"<password> then lines", [](std::size_t n) { return repeat_to("<password>\n x\n", n); }},
      {"& inside a value", [](std::size_t n) { return "x password=" + repeat_to("a&b", n - 11); }},
      {"colon lines", [](std::size_t n) { return repeat_to("h.x:1:db:ops:", n); }},
      {"judged keys before a bracket",
       [](std::size_t n) { return repeat_to("/HotKey:", n - 1) + ")"; }},
      {"console settings", [](std::size_t n) { return repeat_to("] rcon_password ", n); }},
      {"setter calls", [](std::size_t n) { return repeat_to("f(\"token\", \"", n); }},
      {"scopes", [](std::size_t n) { return repeat_to("UPasswordField::", n); }},
      {"mount folders", [](std::size_t n) { return repeat_to("/run/media/", n); }},
      {"JSON Web Key members",
       [](std::size_t n) { return repeat_to("{\"kty\":1,\"p\":\"d\":\"q\"", n); }},
      {"members after one kty",
       [](std::size_t n) { return "{\"kty\":1," + repeat_to("\"p\":\"", n - 10); }},
      {"TOML strings unclosed", [](std::size_t n) { return repeat_to("a_secret = \"\"\"x", n); }},
      {"setting names", [](std::size_t n) { return repeat_to("<setting name=\"Token\" ", n); }},
      {"sqlplus users", [](std::size_t n) { return repeat_to("sqlplus a/", n); }},
      {"colon runs", [](std::size_t n) { return repeat_to("a:b", n); }},
      // A game log names the player's home on its lines: only the path
      // scrub changes them.
      {"log with home paths",
       [](std::size_t n) {
         const std::string& home = zav_launcher::own_user().home;
         return repeat_to(
             "[12:00:01.250] LogInit: Loaded " + (home.size() > 1 ? home : "/home/player") +
                 "/.local/share/Tarvenholt/Saved/Config/Game.ini (3.2 ms)\n"
                 "[12:00:01.251] LogStreaming: Loaded /Game/Maps/OpenWorld/Cell_12 in 3.2 ms "
                 "(PlayerSessionCount=3, HotKey=F5, render.pass=16)\n"
                 "[12:00:01.252] LogShaders: cache at "
                 "C:\\Users\\Mira\\AppData\\Local\\Tarvenholt\\Shaders.bin\n",
             n);
       }},
      // A client's crash text whose one line holds a secret.
      {"crash text with one secret",
       [](std::size_t n) {
         return "Detail: sign-in failed for token=Vq7x9zKe2mPa\n" +
                repeat_to("Exception ACCESS_VIOLATION at 0x00007FF6A1B2C3D4, process 4242\n"
                          "Thread: RenderThread 3, frame 88231\n"
                          "Note: texture pool 512 MiB in use, streaming took 3.2 ms\n",
                          n - 46);
       }},
      {"ordinary log lines",
       [](std::size_t n) {
         return repeat_to(
             "[12:00:01.250] LogStreaming: Loaded /Game/Maps/OpenWorld/Cell_12 in 3.2 ms "
             "(PlayerSessionCount=3, HotKey=F5, render.pass=16)\n",
             n);
       }},
  };
  return list;
}

std::size_t scrub_once(const std::string& text, std::string_view entry) {
  if (entry == "paths") return zav_launcher::scrub_user_paths(text).size();
  if (entry == "report") return zav_launcher::scrub_report_text(text).size();
  if (entry == "text") return zav_launcher::scrub_text(text).size();
  if (entry == "lines") {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(std::string_view(text).substr(at, end - at));
      at = end + 1;
    }
    std::size_t size = 0;
    for (const std::string& line : zav_launcher::scrub_report_lines(lines)) size += line.size();
    return size;
  }
  const std::string out = zav_launcher::scrub_report_text(text);
  const std::string whole = zav_launcher::scrub_text(zav_launcher::scrub_user_paths(text));
  if (out.size() > whole.size() + 1) std::fprintf(stderr, "impossible sizes\n");
  return whole.size();
}

double seconds_of(const std::string& text, int rounds, std::string_view entry) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const std::size_t size = scrub_once(text, entry);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (size == 0 && !text.empty()) std::fprintf(stderr, "nothing scrubbed\n");
    best = std::min(best, took);
  }
  return best;
}

std::vector<std::size_t> sizes_from(const char* list) {
  std::vector<std::size_t> sizes;
  const char* at = list;
  for (char* end = nullptr;; at = end + 1) {
    const unsigned long kib = std::strtoul(at, &end, 10);
    if (end == at || kib == 0) return {};
    sizes.push_back(kib * 1024);
    if (*end != ',') break;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<std::size_t> sizes = {64 * 1024, 256 * 1024, 1024 * 1024};
  const char* only = "";
  std::string_view entry;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) rounds = 1;
    if (std::strcmp(argv[i], "--sizes-kib") == 0 && i + 1 < argc) sizes = sizes_from(argv[++i]);
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--entry") == 0 && i + 1 < argc) entry = argv[++i];
  }
  if (sizes.empty()) return 2;
  std::printf("| shape |");
  for (std::size_t size : sizes) std::printf(" %zu KiB ns/B |", size / 1024);
  std::printf(" last / first |\n|---|");
  for (std::size_t k = 0; k <= sizes.size(); ++k) std::printf("---|");
  std::printf("\n");
  double worst_ratio = 0;
  const char* worst_shape = "";
  for (const Shape& shape : shapes()) {
    if (std::strstr(shape.name, only) == nullptr) continue;
    std::vector<double> per_byte;
    std::printf("| %s |", shape.name);
    for (std::size_t size : sizes) {
      per_byte.push_back(seconds_of(shape.make(size), rounds, entry) * 1e9 /
                         static_cast<double>(size));
      std::printf(" %.1f |", per_byte.back());
    }
    const double ratio = per_byte.front() > 0 ? per_byte.back() / per_byte.front() : 0.0;
    if (ratio > worst_ratio) {
      worst_ratio = ratio;
      worst_shape = shape.name;
    }
    std::printf(" %.2f |\n", ratio);
    std::fflush(stdout);
  }
  std::printf("\nlargest growth of time per byte: %.2f (%s)\n", worst_ratio, worst_shape);
  return 0;
}
