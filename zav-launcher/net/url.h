#pragma once
// URLs as the publisher writes them: the distribution's base and website URLs,
// the feed's story links, the ingest endpoint and the launcher's own release
// host. Parsing follows the WHATWG URL rules for the special schemes (http,
// https): scheme and host lower-cased, international host names through UTS #46
// to ASCII, the default port dropped, dot segments resolved and percent-encoding
// normalised, so two spellings of one URL serialise to the same text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded as serialised; empty when none
  std::string password;                 // percent-encoded as serialised; empty when none
  std::string host;                     // ASCII, lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;    // absent for none or the scheme's default
  std::string path;                     // "/" at least for http(s)
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  // The whole URL in its normal form.
  std::string serialize() const;
  // "scheme://host[:port]" (no credentials, path, query or fragment).
  std::string origin() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
};

// Parses an absolute URL. The error is the parser's reason, lower case, e.g.
// "relative URL without a base", "empty host", "invalid port number",
// "invalid international domain name", "invalid domain character".
std::expected<Url, std::string> parse_url(std::string_view text);

// Why common servers refuse every request under a parsed base URL that a
// browser still takes, or nothing: "empty domain label" ("a..b.example"; one
// final dot is the root's) and "invalid percent escape in the path" (a "%"
// without two hex digits after it, or "%00").
std::optional<std::string> unservable_base_url(const Url& url);

// A release host's base URL with its final slash, the form every document's
// URL is built on: a final backslash, which an https URL reads as a slash,
// becomes one, and a slash is added when the text ends in neither.
std::string with_final_slash(std::string_view base_url);

// Resolves `reference` (absolute, or relative to `base`) as a browser would.
std::expected<Url, std::string> join_url(const Url& base, std::string_view reference);

}  // namespace zav_launcher
