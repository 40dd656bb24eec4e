#include "zav-launcher/net/url.h"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_launcher {
namespace {

using Fail = std::unexpected<std::string>;

// The schemes browsers treat as special: they always have a host and a path
// that starts with "/", and a backslash counts as a slash.
struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 5> kSpecialSchemes{
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& special : kSpecialSchemes) {
    if (special.name == scheme) return &special;
  }
  return nullptr;
}

using zav_portable::hex_digit_value;
using zav_portable::is_ascii_alpha;
using zav_portable::is_ascii_digit;
using zav_portable::is_ascii_hex_digit;

enum class EncodeSet { Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Existing escapes are kept as they are; every other byte of the set is
// escaped with upper-case digits.
std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += zav_portable::upper_hex_digit(c >> 4);
      out += zav_portable::upper_hex_digit(c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// --- Hosts -----------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> pieces{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const Fail invalid("invalid IPv6 address");
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return invalid;
    p += 2;
    compress = ++piece_index;
  }
  while (p < input.size()) {
    if (piece_index == 8) return invalid;
    if (at(p) == ':') {
      if (compress != -1) return invalid;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return invalid;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return invalid;
      int numbers_seen = 0;
      while (p < input.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return invalid;
          }
        }
        if (!is_ascii_digit(at(p))) return invalid;
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return invalid;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return invalid;
          ++p;
        }
        pieces[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(
            pieces[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return invalid;
    } else if (p < input.size()) {
      return invalid;
    }
    pieces[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(piece_index)],
                pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid;
  }

  // Serialise with the longest run of two or more zero pieces compressed.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer,
                                   static_cast<unsigned>(pieces[static_cast<std::size_t>(i)]), 16);
    (void)ec;
    out.append(buffer, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// An IPv4 part as browsers read it: decimal, 0x hex or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (base == 16 && is_ascii_hex_digit(c)) {
      digit = hex_digit_value(c);
    } else if (base != 16 && c >= '0' && c < '0' + base) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX >> 5)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

bool ends_in_a_number(std::string_view host) {
  std::string_view last = host;
  if (last.ends_with('.')) last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  if (zav_portable::all_ascii_digits(last)) return true;
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  const Fail invalid("invalid IPv4 address");
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return invalid;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return invalid;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// International names are taken only where every reading agrees: the UTS #46
// mapping browsers use, and the older IDNA 2003 one that other tools (the
// publishing tool among them) still apply. They part over the characters
// IDNA 2003 drops or folds differently (sharp s, final sigma, joiners, soft
// hyphen, variation selectors), the fillers UTS #46 no longer takes, the
// ideographs whose decomposition was corrected after Unicode 3.2, characters
// IDNA 2003 does not know (assigned later), and right-to-left names, whose
// rules changed. A name with any of these is refused rather than sent to a
// host it was not meant for.
constexpr std::array<UChar32, 25> kReadDifferently{
    0x00AD, 0x00DF, 0x034F,  0x03C2,  0x115F,  0x1160,  0x17B4, 0x17B5, 0x1806,
    0x180B, 0x180C, 0x180D,  0x200B,  0x200C,  0x200D,  0x2060, 0x3164, 0xF951,
    0xFEFF, 0xFFA0, 0x2F868, 0x2F874, 0x2F91F, 0x2F95F, 0x2F9BF};

bool assigned_by_unicode_3_2(UChar32 c) {
  UVersionInfo age;
  u_charAge(c, age);
  return age[0] != 0 && (age[0] < 3 || (age[0] == 3 && age[1] <= 2));
}

bool read_differently(UChar32 c) {
  return (c >= 0xFE00 && c <= 0xFE0F) ||
         std::find(kReadDifferently.begin(), kReadDifferently.end(), c) != kReadDifferently.end();
}

// A character of a name as the host finally has it: a letter, mark or digit
// of a left-to-right script.
bool agreed_name_character(UChar32 c) {
  switch (u_charType(c)) {
    case U_LOWERCASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
      break;
    default:
      return false;
  }
  switch (u_charDirection(c)) {
    case U_RIGHT_TO_LEFT:
    case U_RIGHT_TO_LEFT_ARABIC:
    case U_ARABIC_NUMBER:
      return false;
    default:
      return true;
  }
}

// Every non-ASCII character of `text` passes `accept`; invalid UTF-8 fails.
template <typename Accept>
bool every_wide_character(std::string_view text, Accept accept) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
    if (c >= 0x80 && !accept(c)) return false;
  }
  return true;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const Fail invalid("invalid international domain name");
  if (!every_wide_character(
          domain, [](UChar32 c) { return assigned_by_unicode_3_2(c) && !read_differently(c); })) {
    return invalid;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status);
  if (U_FAILURE(status)) return invalid;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t length =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  // The name as the host has it, to judge its characters (an "xn--" label
  // given in ASCII included).
  UIDNAInfo unicode_info = UIDNA_INFO_INITIALIZER;
  std::string unicode(out.size() * 4 + 64, '\0');
  int32_t unicode_length = 0;
  if (U_SUCCESS(status)) {
    unicode_length =
        uidna_nameToUnicodeUTF8(idna, out.data(), length, unicode.data(),
                                static_cast<int32_t>(unicode.size()), &unicode_info, &status);
  }
  uidna_close(idna);
  // Label length limits are not enforced by browsers; everything else is.
  constexpr uint32_t kIgnored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || ((info.errors | unicode_info.errors) & ~kIgnored) != 0) return invalid;
  out.resize(static_cast<std::size_t>(length));
  unicode.resize(static_cast<std::size_t>(unicode_length));
  if (out.empty()) return invalid;
  if (!every_wide_character(unicode, [](UChar32 c) {
        return assigned_by_unicode_3_2(c) && !read_differently(c) && agreed_name_character(c);
      })) {
    return invalid;
  }
  return out;
}

bool is_forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
         c == 0x7F;
}

// Characters a domain may hold by the browsers' rules that the HTTP client
// refuses in a host name: a URL with one is never requested.
bool is_unsendable_domain_char(unsigned char c) {
  return std::string_view("!\"$&'()*+,;=`{}").find(static_cast<char>(c)) != std::string_view::npos;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // Opaque host: kept as written, control bytes escaped.
    for (char c : input) {
      auto u = static_cast<unsigned char>(c);
      if (u != '%' && is_forbidden_domain_char(u)) return Fail("invalid domain character");
    }
    return percent_encode(input, EncodeSet::Fragment);
  }
  if (input.empty()) return Fail("empty host");
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
      return Fail("invalid domain character");
    }
  }
  for (char c : *ascii) {
    if (is_unsendable_domain_char(static_cast<unsigned char>(c))) {
      return Fail("domain character a request cannot carry");
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths -----------------------------------------------------------------

bool is_single_dot(std::string_view segment) {
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
  const std::string lower = zav_portable::ascii_lowercase(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

std::string normalize_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  // A path that does not start with a slash still gets one for the special
  // schemes, which always have a path.
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) input.remove_prefix(1);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    bool end = i == input.size();
    if (!end && input[i] != '/' && !(special && input[i] == '\\')) continue;
    std::string_view segment = input.substr(start, i - start);
    start = i + 1;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
  }
  std::string path;
  for (const auto& segment : segments) {
    path += '/';
    path += segment;
  }
  if (path.empty()) path = "/";
  return path;
}

// The C0 controls and the space, which a URL loses at either end.
constexpr std::string_view kC0ControlOrSpace(
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
    33);

std::string trim_and_strip(std::string_view text) {
  text = zav_portable::trim(text, kC0ControlOrSpace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

std::expected<Url, std::string> parse_absolute(std::string_view input) {
  // Scheme.
  std::size_t colon = 0;
  if (input.empty() || !is_ascii_alpha(input[0])) return Fail("relative URL without a base");
  while (colon < input.size() &&
         (zav_portable::is_ascii_alnum(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return Fail("relative URL without a base");
  Url url;
  url.scheme = zav_portable::ascii_lowercase(input.substr(0, colon));
  std::string_view rest = input.substr(colon + 1);
  const SpecialScheme* special = special_scheme(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = percent_encode(rest.substr(question + 1),
                               special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  bool has_authority = special || (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/');
  if (!has_authority) {
    // A URL without a host ("mailto:x", "data:..."): the rest is its path.
    url.path = percent_encode(rest, EncodeSet::Fragment);
    return url;
  }
  std::size_t slashes = 0;
  while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
  rest.remove_prefix(special ? slashes : 2);
  std::size_t authority_end = 0;
  while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto separator = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, separator), EncodeSet::Userinfo);
    if (separator != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(separator + 1), EncodeSet::Userinfo);
    }
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  std::size_t bracket = authority.rfind(']');
  std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
    has_port = true;
  }
  if (host_text.empty() && (special || url.has_credentials() || has_port)) {
    return Fail("empty host");
  }
  if (!host_text.empty()) {
    auto host = parse_host(host_text, special != nullptr);
    if (!host) return std::unexpected(host.error());
    url.host = *host;
  }
  if (has_port && !port_text.empty()) {
    const auto port = zav_portable::parse_digits(port_text, 65535);
    if (!port) return Fail("invalid port number");
    if (!(special && special->default_port == *port)) url.port = static_cast<std::uint16_t>(*port);
  }
  if (special || !path.empty()) url.path = normalize_path(path, special != nullptr);
  return url;
}

std::string authority_prefix(const Url& url) {
  std::string out = url.scheme + "://";
  if (url.has_credentials()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += '@';
  }
  out += url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  return out;
}

}  // namespace

std::string Url::serialize() const {
  std::string out;
  bool has_authority = special_scheme(scheme) != nullptr || !host.empty();
  out = has_authority ? authority_prefix(*this) : scheme + ":";
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<std::string> unservable_base_url(const Url& url) {
  std::string_view host = url.host;
  if (!host.starts_with('[')) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.starts_with('.') || host.ends_with('.') ||
        host.find("..") != std::string_view::npos) {
      return "empty domain label";
    }
  }
  const std::string& path = url.path;
  for (std::size_t at = path.find('%'); at != std::string::npos; at = path.find('%', at + 1)) {
    if (at + 2 >= path.size() || !zav_portable::is_ascii_hex_digit(path[at + 1]) ||
        !zav_portable::is_ascii_hex_digit(path[at + 2]) ||
        (path[at + 1] == '0' && path[at + 2] == '0')) {
      return "invalid percent escape in the path";
    }
  }
  return std::nullopt;
}

std::string with_final_slash(std::string_view base_url) {
  std::string out(base_url);
  if (out.ends_with('\\')) out.pop_back();
  if (!out.ends_with('/')) out.push_back('/');
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  return parse_absolute(trim_and_strip(text));
}

std::expected<Url, std::string> join_url(const Url& base, std::string_view reference) {
  std::string ref = trim_and_strip(reference);
  bool special = special_scheme(base.scheme) != nullptr;
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // An absolute reference stands alone.
  if (auto absolute = parse_absolute(ref); absolute) {
    bool same_special_without_slashes =
        special && absolute->scheme == base.scheme &&
        !(ref.size() > base.scheme.size() + 1 && is_slash(ref[base.scheme.size() + 1]));
    if (!same_special_without_slashes) return absolute;
    // "http:path" against an http base is relative to that base.
    ref = ref.substr(base.scheme.size() + 1);
  } else if (absolute.error() != "relative URL without a base") {
    return absolute;
  }
  if (special_scheme(base.scheme) == nullptr && base.host.empty()) {
    return Fail("relative URL with a cannot-be-a-base base");
  }
  std::string prefix = authority_prefix(base);
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) {
    return parse_absolute(base.scheme + ":" + ref);
  }
  if (!ref.empty() && is_slash(ref[0])) return parse_absolute(prefix + ref);
  std::string query = base.query ? "?" + *base.query : "";
  if (ref.empty()) return parse_absolute(prefix + base.path + query);
  if (ref[0] == '?') return parse_absolute(prefix + base.path + ref);
  if (ref[0] == '#') return parse_absolute(prefix + base.path + query + ref);
  std::string directory = base.path.substr(0, base.path.rfind('/') + 1);
  if (directory.empty()) directory = "/";
  return parse_absolute(prefix + directory + ref);
}

}  // namespace zav_launcher
