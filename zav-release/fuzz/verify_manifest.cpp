// Fuzzes the whole manifest check. Each input is signed in-process with a
// fixed key, in minisign's prehashed format and with the trusted comment the
// document asks for, so the fuzzer reaches the read, the field and file
// rules, case folding and the canonical test rather than stopping at the
// signature. Inputs whose first byte is '#' are taken as signature texts for a
// fixed valid manifest instead, to fuzz the signature parser.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zav-release/documents.h"
#include "zav-release/json_record.h"
#include "zav-release/object_store.h"

namespace {

using namespace zav_release;

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<unsigned char, 8> key_id{1, 2, 3, 4, 5, 6, 7, 8};
  TrustedKey key;

  Signer() {
    if (sodium_init() < 0) __builtin_trap();
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<unsigned char, 42> raw{'E', 'd'};
    std::copy(key_id.begin(), key_id.end(), raw.begin() + 2);
    std::copy(pk.begin(), pk.end(), raw.begin() + 10);
    std::string line = base64(raw.data(), raw.size());
    while (line.ends_with('=')) line.pop_back();
    auto parsed = parse_public_key_text("untrusted comment: fuzz key\n" + line + "\n");
    if (!parsed) __builtin_trap();
    key = *parsed;
  }

  std::string sign(std::string_view doc, const std::string& comment) const {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), nullptr, 0);
    std::array<unsigned char, 74> sig{'E', 'D'};
    std::copy(key_id.begin(), key_id.end(), sig.begin() + 2);
    crypto_sign_detached(sig.data() + 10, nullptr, digest.data(), digest.size(), sk.data());
    std::string global_message(reinterpret_cast<const char*>(sig.data() + 10), 64);
    global_message += comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk.data());
    return "untrusted comment: fuzz\n" + base64(sig.data(), sig.size()) +
           "\ntrusted comment: " + comment + "\n" + base64(global.data(), global.size()) + "\n";
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

constexpr std::string_view kValidManifest =
    R"({"format":2,"kind":"zav-manifest","release_id":"1.0.0","release_seq":1,)"
    R"("platform":"windows-x86_64","created_unix":5,"min_launcher":1,"entry":"game.exe",)"
    R"("record_sha256":"0000000000000000000000000000000000000000000000000000000000000000",)"
    R"("totals":{"files":1,"bytes":1},"files":[{"path":"game.exe","size":1,)"
    R"("sha256":"0000000000000000000000000000000000000000000000000000000000000000"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Signer& s = signer();

  if (bytes.starts_with('#')) {
    const auto result = verify_manifest(s.key, kValidManifest, bytes.substr(1));
    (void)result;
    return 0;
  }

  // The comment names the document as a lenient reader sees it; where the
  // document does not parse, any comment will do.
  std::string id = "x";
  std::string seq = "1";
  if (const auto parsed = read_strict<Manifest>(bytes)) {
    id = parsed->release_id;
    seq = std::to_string(parsed->release_seq);
  }
  const std::string sha = sha256_hex(bytes);
  const std::string signature = s.sign(bytes, trusted_comment_for("manifest", id, seq, sha));
  const auto result = verify_manifest(s.key, bytes, signature);
  if (!result) {
    (void)result.error().display();
    return 0;
  }
  // What passes is canonical, names itself, and passes again.
  if (canonical_json(result->manifest) != bytes) __builtin_trap();
  if (result->sha256 != sha || result->size != size) __builtin_trap();
  if (result->manifest.files.size() != result->manifest.totals.files) __builtin_trap();
  const auto again = verify_manifest(s.key, bytes, signature);
  if (!again || !(again->manifest == result->manifest)) __builtin_trap();
  return 0;
}
