// The report scrubber on the shapes that cost most: key words embedded again
// and again in one long name, keys before long space runs, runs of markers,
// tokens, long words and hexadecimal letters. Each shape is timed at 64 KiB
// and at the large size (4 MiB); a linear scrubber takes about as many times
// as long for the second as the sizes differ (64 for 4 MiB), and the table's
// last column gives that ratio divided by the size ratio (about 1 when linear).
//
// scrub_bench [--quick] [--large-kib N]
//   --quick: one round instead of three; --large-kib: the large size (4096)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zav-launcher/report/scrub.h"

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
  };
  return list;
}

double seconds_of(const std::string& text, int rounds) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const std::string out = zav_launcher::scrub_report_text(text);
    const std::string whole = zav_launcher::scrub_text(zav_launcher::scrub_user_paths(text));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (out.size() > whole.size() + 1) std::fprintf(stderr, "impossible sizes\n");
    best = std::min(best, took);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::size_t large_kib = 4096;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) rounds = 1;
    if (std::strcmp(argv[i], "--large-kib") == 0 && i + 1 < argc) large_kib = std::stoul(argv[++i]);
  }
  const std::size_t small = 64 * 1024;
  const std::size_t large = large_kib * 1024;
  const double sizes = static_cast<double>(large_kib) / 64.0;
  std::printf("| shape | 64 KiB ms | %zu KiB ms | ratio / size ratio |\n|---|---|---|---|\n",
              large_kib);
  double worst = 0;
  for (const Shape& shape : shapes()) {
    const double a = seconds_of(shape.make(small), rounds);
    const double b = seconds_of(shape.make(large), rounds);
    worst = std::max(worst, b);
    std::printf("| %s | %.2f | %.2f | %.2f |\n", shape.name, a * 1e3, b * 1e3,
                a > 0 ? b / a / sizes : 0.0);
  }
  std::printf("\nslowest %zu KiB shape: %.1f ms (both scrubbers, whole text)\n", large_kib,
              worst * 1e3);
  return 0;
}
