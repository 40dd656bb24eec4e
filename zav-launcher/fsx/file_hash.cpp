/*
 * Computes SHA-256 digests of files and of bytes on their way into a file. A Sha256 owns one
 * OpenSSL context that is initialised on construction; update adds bytes and finish_hex ends the
 * run, after which reset must come before more input. hash_reader drives update from an open file,
 * and sha256_file_hex adds the opening and the finish around it.
 */
#include "zav-launcher/fsx/file_hash.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "zav-release/object_store.h"

namespace zav_launcher {

void Sha256::CtxFree::operator()(void* ctx) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

namespace {

// Fetched once: an implicit fetch on every init takes OpenSSL's global
// provider locks, which serialises hashing threads on small files.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when several threads arrive together; it is
  // not freed, so the pointer stays valid for every context.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }

void Sha256::reset() {
  EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_.get()), sha256_md(), nullptr);
}

void Sha256::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest.data(), &length);
  return zav_release::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

IoResult<FileDigest> sha256_file_hex(const std::filesystem::path& path) {
  auto file = zav_launcher_platform::File::open_read(path);
  if (!file) return std::unexpected(IoError::from(file.error()));
  Sha256 state;
  auto bytes = hash_reader(*file, state);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileDigest{state.finish_hex(), *bytes};
}

IoResult<std::uint64_t> hash_reader(zav_launcher_platform::File& source, Sha256& state) {
  // One buffer per thread: large reads for large files without an allocation
  // per small one.
  constexpr std::size_t kReadSize = 256 * 1024;
  // Later calls on the same thread find old bytes here, which does no harm: only the first *n
  // bytes of each read are hashed.
  thread_local const auto storage = std::make_unique_for_overwrite<std::byte[]>(kReadSize);
  const std::span<std::byte> buffer(storage.get(), kReadSize);
  std::uint64_t total = 0;
  for (;;) {
    auto n = source.read_some(buffer);
    if (!n) return std::unexpected(IoError::from(n.error()));
    // Zero bytes read means end of file, so an empty file gives a count of 0 and the digest of no
    // input.
    if (*n == 0) return total;
    state.update(buffer.first(*n));
    total += *n;
  }
}

IoResult<void> write_all_hashed(HashingWriter& writer, std::span<const std::byte> bytes) {
  if (auto written = writer.file.write_all(bytes); !written) {
    return std::unexpected(IoError::from(written.error()));
  }
  // A failed write has returned by now, so the hash and the count advance together or not at all.
  writer.hash.update(bytes);
  writer.written += bytes.size();
  return {};
}

}  // namespace zav_launcher
