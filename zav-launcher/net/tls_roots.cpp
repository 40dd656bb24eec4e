#include "zav-launcher/net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "zav-launcher-platform/folder.h"

namespace zav_launcher {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string openssl_error_text() {
  char buf[256];
  ERR_error_string_n(ERR_peek_last_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string default_location(const char* env_name, const char* fallback) {
  const char* from_env = std::getenv(env_name);
  std::string path = from_env != nullptr ? from_env : fallback;
  const bool there =
      zav_launcher_platform::entry_status(path, zav_launcher_platform::LinkPolicy::kFollow)
          .has_value();
  return there ? path : std::string();
}

}  // namespace

std::expected<std::size_t, std::string> count_pem_certificates(const std::string& bytes) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioDeleter> bio(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return std::unexpected(openssl_error_text());
  std::size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  const unsigned long e = ERR_peek_last_error();
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    return std::unexpected(openssl_error_text());
  }
  ERR_clear_error();
  return count;
}

std::string default_trust_file() {
  return default_location(X509_get_default_cert_file_env(), X509_get_default_cert_file());
}

std::string default_trust_dir() {
  return default_location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
}

}  // namespace zav_launcher
