#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "zav-launcher-platform/file.h"
#include "zav-launcher/fsx/io_error.h"

namespace zav_launcher {

// A running SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  // Starts over, as if newly made; also makes a spent state usable again.
  void reset();
  void update(std::span<const std::byte> bytes);
  // The digest as 64 lowercase hexadecimal digits; the state is spent afterwards.
  std::string finish_hex();

 private:
  struct CtxFree {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, CtxFree> ctx_;
};

struct FileDigest {
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t bytes = 0;
};

// The SHA-256 of a regular file and the number of bytes hashed.
IoResult<FileDigest> sha256_file_hex(const std::filesystem::path& path);

// Feeds everything left in `source` into `state` in 256 KiB reads; returns the
// number of bytes fed.
IoResult<std::uint64_t> hash_reader(zav_launcher_platform::File& source, Sha256& state);

// A destination file whose digest and byte count cover exactly what reached it.
struct HashingWriter {
  zav_launcher_platform::File file;
  Sha256 hash;
  std::uint64_t written = 0;
};

// Writes all bytes; a write that accepts nothing fails with
// "failed to write whole buffer".
IoResult<void> write_all_hashed(HashingWriter& writer, std::span<const std::byte> bytes);

}  // namespace zav_launcher
