// Fuzzes the release document reads: the probe and its gate, the strict
// reads of both records, the canonical round trip, and the value skipper
// against nlohmann's acceptance of the same bytes.
#include "zav-release/json_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "zav-release/records.h"

namespace {

using namespace zav_release;

template <class T>
void round_trip(std::string_view bytes) {
  const auto record = read_strict<T>(bytes);
  if (!record) return;
  const std::string canonical = canonical_json(*record);
  const auto again = read_strict<T>(canonical);
  if (!again || !(*again == *record)) __builtin_trap();
  if (!is_canonical(canonical, *record)) __builtin_trap();
  if (is_canonical(bytes, *record) != (canonical == bytes)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)read_probe(bytes);
  (void)probe_gate(bytes, kChannelKind);
  (void)probe_gate(bytes, kManifestKind);
  round_trip<Channel>(bytes);
  round_trip<Manifest>(bytes);

  // Well-formed JSON is exactly what both readers accept. nlohmann takes a
  // NUL byte for the end of its input, so those inputs are not compared.
  if (bytes.find('\0') != std::string_view::npos) return 0;
  JsonReader r(bytes);
  const bool ours = r.skip_value() && r.finish();
  if (ours != nlohmann::json::accept(bytes)) {
    // nlohmann also refuses numbers beyond a double's range (65e+655); the
    // grammar, and the skipper, take them.
    try {
      const auto parsed = nlohmann::json::parse(bytes);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      if (ours && std::strstr(e.what(), "number overflow") != nullptr) return 0;
    }
    __builtin_trap();
  }
  return 0;
}
