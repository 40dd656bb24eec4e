/*
 * Checks a signature appended to a program file and reports who made it. The file is read whole
 * and split from its end into magic, signature length, CMS structure and content; the CMS
 * signature is verified over the content, a timestamp token that holds is looked for, and the
 * signer's chain is built for that time or for now. The chain is anchored in certificates the
 * signature itself carries, so success shows intact content and a consistent chain, not a known
 * root. The root's thumbprint is returned for that decision. Timestamp tokens, in contrast, are
 * checked against the machine's own roots.
 */
#include "zav-launcher-platform/authenticode.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "zav-launcher-platform/file.h"
#include "zav-portable/ascii.h"
#include "zav-portable/text.h"

namespace zav_launcher_platform {

namespace {

// The codes WinVerifyTrust answers with for the same situations.
constexpr std::uint32_t kNoSignature = 0x800B0100;   // TRUST_E_NOSIGNATURE
// Stands for every failure of CMS_verify, not only for a digest that differs.
constexpr std::uint32_t kBadDigest = 0x80096010;     // TRUST_E_BAD_DIGEST
constexpr std::uint32_t kChaining = 0x800B010A;      // CERT_E_CHAINING
constexpr std::uint32_t kExpired = 0x800B0101;       // CERT_E_EXPIRED
// A Win32 error as an HRESULT is 0x80070000 plus its number: 2 gives 0x80070002, and 30 (0x1E)
// gives the read fault below.
constexpr std::uint32_t kFileNotFound = 0x80070002;  // HRESULT of ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kAccessDenied = 0x80070005;  // HRESULT of ERROR_ACCESS_DENIED
constexpr std::uint32_t kReadFault = 0x8007001E;     // HRESULT of ERROR_READ_FAULT
// The fixed tail of a signed file: an 8-byte length, then the magic as the last bytes.
constexpr std::size_t kTrailer = 8 + kSignatureMagic.size();

// Pads the code to eight hex digits, so kNoSignature becomes "WinVerifyTrust: 0x800B0100". It also
// empties OpenSSL's per-thread error queue, so that entries from the failed step are not taken for
// those of a later call.
std::string trust_error(std::uint32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "WinVerifyTrust: 0x%08X", code);
  ERR_clear_error();
  return text;
}

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
// For CMS_get1_certs, which hands out a reference to each certificate: the certificates are
// released together with the stack.
struct CertsFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
// For CMS_get0_signers, whose certificates still belong to the CMS structure: only the stack is
// freed, as releasing the certificates here would free them twice.
struct SignersFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct TstInfoFree {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
struct TsVerifyFree {
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
};

// Keeps a missing file and a refused one apart; any other failure to open or read becomes
// kReadFault.
std::expected<std::string, std::uint32_t> read_whole(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) {
    if (file.error() == std::errc::no_such_file_or_directory) return std::unexpected(kFileNotFound);
    if (file.error() == std::errc::permission_denied) return std::unexpected(kAccessDenied);
    return std::unexpected(kReadFault);
  }
  auto bytes = file->read_up_to(SIZE_MAX);
  if (!bytes) return std::unexpected(kReadFault);
  return std::move(*bytes);
}

// Takes the first subject field that is present, converts to UTF-8 and is not empty, in the order
// common name, organization, unit, e-mail. An empty result means that none did, and the caller
// then rejects the signer.
std::string display_name(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid :
       {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index < 0) continue;
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    if (length < 0) continue;
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // The reader's buffer holds 255 characters and a terminator.
    name.resize(zav_portable::first_utf8_characters(name, 255).size());
    if (!name.empty()) return name;
  }
  return {};
}

// Lists the extended key usages as dotted numbers (the final argument 1 asks for no names), so
// code signing reads "1.3.6.1.5.5.7.3.3". A certificate without the extension gives an empty list.
std::vector<std::string> key_usages(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  if (!eku) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    char text[256];
    const int n = OBJ_obj2txt(text, sizeof text, sk_ASN1_OBJECT_value(eku.get(), i), 1);
    // OBJ_obj2txt returns the length the full text needs, even when it had to cut it; an
    // identifier that did not fit is left out rather than listed truncated.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof text)
      out.emplace_back(text, static_cast<std::size_t>(n));
  }
  return out;
}

// The time an RFC 3161 token vouches for, when the token holds: its own
// signature, its authority's chain to a root this machine trusts (OpenSSL's
// default locations, SSL_CERT_FILE and SSL_CERT_DIR honoured) checked at that
// time, as a timestamp outlives its authority's certificate, and its imprint
// over the signer's signature bytes. Anything else is no timestamp.
std::optional<std::time_t> verified_timestamp(const ASN1_TYPE* value,
                                              const ASN1_OCTET_STRING* signature) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE || signature == nullptr)
    return std::nullopt;
  // For a SEQUENCE the ASN1_TYPE holds the complete encoding, header included, so it can go to the
  // decoder as it is.
  const unsigned char* der = ASN1_STRING_get0_data(value->value.sequence);
  std::unique_ptr<PKCS7, Pkcs7Free> token(
      d2i_PKCS7(nullptr, &der, ASN1_STRING_length(value->value.sequence)));
  if (!token) return std::nullopt;
  std::unique_ptr<TS_TST_INFO, TstInfoFree> info(PKCS7_to_TS_TST_INFO(token.get()));
  const ASN1_GENERALIZEDTIME* generated = info ? TS_TST_INFO_get_time(info.get()) : nullptr;
  std::tm tm{};
  if (generated == nullptr || ASN1_TIME_to_tm(generated, &tm) != 1) return std::nullopt;
  // The token's time is in UTC; mktime would read it as local time and shift it by the zone's
  // offset.
  const std::time_t when = ::timegm(&tm);

  std::unique_ptr<TS_VERIFY_CTX, TsVerifyFree> ctx(TS_VERIFY_CTX_new());
  if (!ctx) return std::nullopt;
  X509_STORE* roots = X509_STORE_new();
  if (roots == nullptr) return std::nullopt;
  // Handing the store over before anything else can fail lets the early returns below free it
  // through the context.
  TS_VERIFY_CTX_set_store(ctx.get(), roots);  // the context owns it from here
  if (X509_STORE_set_default_paths(roots) != 1) return std::nullopt;
  // The time goes into the store's parameters, which the verification inside TS_RESP_verify_token
  // inherits.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(roots), when);
  BIO* covered = BIO_new_mem_buf(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature));
  if (covered == nullptr) return std::nullopt;
  TS_VERIFY_CTX_set_data(ctx.get(), covered);  // owned by the context too
  // TS_VFY_DATA makes OpenSSL hash the bytes in `covered` and compare the result with the token's
  // imprint, which ties the token to this one signature. Policy, nonce and authority name are not
  // checked.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return std::nullopt;
  return when;
}

}  // namespace

// The order of the steps matters: the signature is verified before its signers are read, and the
// timestamp is settled before the chain is built, because it sets the time the chain is judged at.
std::expected<AuthenticodeSigner, std::string> read_authenticode_signer(
    const std::filesystem::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(trust_error(bytes.error()));
  const std::string& data = *bytes;
  // The size test comes first, since the subtractions here and below would wrap around on a
  // shorter file.
  if (data.size() < kTrailer ||
      std::string_view(data).substr(data.size() - kSignatureMagic.size()) != kSignatureMagic) {
    return std::unexpected(trust_error(kNoSignature));
  }
  std::uint64_t sig_length = 0;
  // The length is stored little-endian, so the loop starts at the highest byte: 10 02 00 00 00 00
  // 00 00 gives 0x02 and then 0x0210, which is 528.
  for (int i = 7; i >= 0; --i) {
    sig_length =
        (sig_length << 8) |
        static_cast<unsigned char>(data[data.size() - kTrailer + static_cast<std::size_t>(i)]);
  }
  // Bounding the length by what precedes the trailer keeps content_length from wrapping. The bound
  // is compared by subtraction, because adding kTrailer to a huge sig_length could overflow.
  if (sig_length == 0 || sig_length > data.size() - kTrailer)
    return std::unexpected(trust_error(kNoSignature));
  const std::size_t content_length = data.size() - kTrailer - static_cast<std::size_t>(sig_length);

  // The BIO reads straight from `bytes` without copying, so the file's data must stay alive and
  // unchanged until verification is over.
  std::unique_ptr<BIO, BioFree> content(
      BIO_new_mem_buf(data.data(), static_cast<int>(content_length)));
  if (!content) return std::unexpected(trust_error(kBadDigest));
  // The region must be exactly one DER structure: the decoder stops at the
  // structure's own end, and a byte after it would sit outside the signature.
  const auto* region = reinterpret_cast<const unsigned char*>(data.data() + content_length);
  // The decoder advances this pointer past what it consumed, which is why the start is kept
  // separately in `region`.
  const unsigned char* cursor = region;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(sig_length)));
  if (!cms || cursor != region + sig_length ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    return std::unexpected(trust_error(kNoSignature));
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  std::unique_ptr<STACK_OF(X509), CertsFree> certs(CMS_get1_certs(cms.get()));
  if (!infos || sk_CMS_SignerInfo_num(infos) < 1 || !certs || sk_X509_num(certs.get()) < 1) {
    return std::unexpected("signature has no signer chain");
  }

  // The signature over the program's bytes; the chain is checked below.
  std::unique_ptr<X509_STORE, StoreFree> empty(X509_STORE_new());
  // CMS_BINARY keeps OpenSSL from translating line endings, which would change the hashed bytes.
  // The empty store is enough because the signers' chains are not checked in this call.
  if (CMS_verify(cms.get(), nullptr, empty.get(), content.get(), nullptr,
                 CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return std::unexpected(trust_error(kBadDigest));
  }
  // The signers are known only after a successful CMS_verify, which matches each signer entry with
  // its certificate.
  std::unique_ptr<STACK_OF(X509), SignersFree> signers(CMS_get0_signers(cms.get()));
  X509* leaf =
      signers && sk_X509_num(signers.get()) > 0 ? sk_X509_value(signers.get(), 0) : nullptr;
  if (!leaf) return std::unexpected("signature has no signer chain");

  // A sound timestamp token fixes the moment the leaf must have been valid;
  // without one the leaf must be valid now.
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
  std::optional<std::time_t> timestamp;
  // Each search resumes after the last index found, starting from -1, and ends at the first token
  // that holds. A token that fails is passed over and does not fail the signature.
  for (int at = CMS_unsigned_get_attr_by_NID(info, NID_id_smime_aa_timeStampToken, -1);
       at >= 0 && !timestamp;
       at = CMS_unsigned_get_attr_by_NID(info, NID_id_smime_aa_timeStampToken, at)) {
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(info, at);
    for (int i = 0; i < X509_ATTRIBUTE_count(attribute) && !timestamp; ++i) {
      timestamp = verified_timestamp(X509_ATTRIBUTE_get0_type(attribute, i),
                                     CMS_SignerInfo_get0_signature(info));
    }
  }

  // The chain may only end at a self-signed certificate that it carries;
  // whether that root is the right one is the pin's question.
  std::unique_ptr<X509_STORE, StoreFree> anchors(X509_STORE_new());
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    X509* cert = sk_X509_value(certs.get(), i);
    // The argument 1 also checks the certificate's signature with its own key; equal subject and
    // issuer names alone do not make an anchor. The store takes its own reference.
    if (X509_self_signed(cert, 1) == 1) X509_STORE_add_cert(anchors.get(), cert);
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  // The carried certificates are passed as untrusted helpers for building the path; only those in
  // `anchors` can end it.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors.get(), leaf, certs.get()) != 1) {
    return std::unexpected(trust_error(kChaining));
  }
  // Without this call OpenSSL uses the current time. With it, a certificate that has expired since
  // is still accepted if it was valid at the stamped moment.
  if (timestamp) X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), *timestamp);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    // The dates of every certificate in the chain count, so an expired issuer also gives kExpired.
    const bool out_of_date =
        error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
    return std::unexpected(trust_error(out_of_date ? kExpired : kChaining));
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (!chain || sk_X509_num(chain) < 1) return std::unexpected("signature has no signer chain");
  // The chain runs from the leaf at index 0 to the root at the end; for a self-signed leaf both
  // are the same certificate.
  X509* root = sk_X509_value(chain, sk_X509_num(chain) - 1);

  AuthenticodeSigner signer;
  signer.display_name = display_name(leaf);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int sha1_length = 0;
  if (signer.display_name.empty() || X509_digest(root, EVP_sha1(), sha1, &sha1_length) != 1 ||
      sha1_length != 20) {
    ERR_clear_error();
    return std::unexpected("signer certificate is unreadable");
  }
  // Two digits for each of the 20 bytes make 40 characters: 0x3F adds "3" and then "F". The second
  // call passes the whole byte, so the digit depends on its low four bits.
  for (unsigned i = 0; i < sha1_length; ++i) {
    signer.root_thumbprint += zav_portable::upper_hex_digit(sha1[i] >> 4);
    signer.root_thumbprint += zav_portable::upper_hex_digit(sha1[i]);
  }
  signer.key_usages = key_usages(leaf);
  signer.timestamped = timestamp.has_value();
  // Even a successful run can leave errors queued, for example from a timestamp token that was
  // passed over.
  ERR_clear_error();
  return signer;
}

}  // namespace zav_launcher_platform
