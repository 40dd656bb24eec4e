#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zav_launcher {

// The sidecar "<sha256>.part.json" of a partial download: where its bytes came
// from and the validator of the 200 answer that started it.
struct PartMeta {
  std::string url;
  std::optional<std::string> etag;  // only an ETag of visible ASCII and tab is kept
  std::uint64_t size = 0;

  friend bool operator==(const PartMeta&, const PartMeta&) = default;
};

// {"url":...,"etag":...,"size":...}: compact, keys in this order, no line end.
std::string part_meta_json(const PartMeta& meta);

// Strict: exactly these keys (etag may be missing), each once, nothing after.
std::optional<PartMeta> parse_part_meta(std::string_view bytes);

}  // namespace zav_launcher
