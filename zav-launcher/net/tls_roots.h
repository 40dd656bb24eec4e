#pragma once
// The root certificates a TLS client trusts: a file of the caller's checked
// for PEM certificates, or OpenSSL's own default locations.

#include <cstddef>
#include <expected>
#include <string>

namespace zav_launcher {

// The number of PEM certificates in `bytes`, or OpenSSL's text for a faulty one.
std::expected<std::size_t, std::string> count_pem_certificates(const std::string& bytes);

// OpenSSL's default trust file and folder, or what their environment
// variables (SSL_CERT_FILE, SSL_CERT_DIR) name; empty when there is none.
std::string default_trust_file();
std::string default_trust_dir();

}  // namespace zav_launcher
