// Test-only: signs a launcher build the way the release pipeline does here:
// the program's bytes, a detached DER CMS SignedData (SHA-256, the chain, and
// with --tsa an RFC 3161 token over the signature as an unsigned attribute),
// its length as 8 bytes little-endian and the 16-byte magic. The token comes
// from a test timestamping authority made with OpenSSL's API.
//
//   zav_sign_launcher --in prog --out signed --cert leaf.pem --key leaf.key --chain chain.pem
//       [--tsa <dir of make_signing_certs.sh> [--tsa-name tsa|other-tsa]
//        [--tsa-time 20200601000000Z] [--tsa-over other]]
//       [--junk timestamp|countersignature] [--attributes none]
//   --tsa-over other   the token covers other bytes than the signature
//   --junk             a 5-byte attribute of that kind, no token
//   --attributes none  no signed attributes: the signature is over the program itself
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

constexpr char kMagic[] = "ZAV-AUTHENTICODE";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zav_sign_launcher: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Through the stream buffer in blocks: a character at a time takes most of a
// signing run in the sanitizer build.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

X509* read_cert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) die("cannot read " + path);
  return cert;
}

EVP_PKEY* read_key(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!key) die("cannot read " + path);
  return key;
}

STACK_OF(X509) * read_certs(const std::string& path) {
  STACK_OF(X509)* certs = sk_X509_new_null();
  BIO* bio = BIO_new_file(path.c_str(), "r");
  while (X509* c = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr)
    sk_X509_push(certs, c);
  BIO_free(bio);
  ERR_clear_error();
  return certs;
}

int fixed_time(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  *sec = *static_cast<long*>(data);
  *usec = 0;
  return 1;
}

// An RFC 3161 token over `data`, signed by the authority `name` of `dir`, at
// `when` (seconds since 1970; 0: now).
std::string timestamp_token(const std::string& data, const std::string& dir,
                            const std::string& name, long when) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  X509_ALGOR* algorithm = X509_ALGOR_new();
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  TS_MSG_IMPRINT_set_algo(imprint, algorithm);  // copies it
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest);
  TS_REQ* request = TS_REQ_new();
  TS_REQ_set_version(request, 1);
  TS_REQ_set_msg_imprint(request, imprint);
  TS_REQ_set_cert_req(request, 1);
  BIO* query = BIO_new(BIO_s_mem());
  if (i2d_TS_REQ_bio(query, request) != 1) die("timestamp request");

  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  X509* cert = read_cert(dir + "/" + name + ".pem");
  EVP_PKEY* key = read_key(dir + "/" + name + ".key");
  STACK_OF(X509)* chain = read_certs(dir + "/" + name + "-chain.pem");
  ASN1_OBJECT* policy = OBJ_txt2obj("1.2.3.4.1", 1);
  if (TS_RESP_CTX_set_signer_cert(ctx, cert) != 1 || TS_RESP_CTX_set_signer_key(ctx, key) != 1 ||
      TS_RESP_CTX_set_certs(ctx, chain) != 1 || TS_RESP_CTX_set_def_policy(ctx, policy) != 1 ||
      TS_RESP_CTX_add_md(ctx, EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx, EVP_sha256()) != 1) {
    die("timestamping authority " + name);
  }
  if (when != 0) TS_RESP_CTX_set_time_cb(ctx, fixed_time, &when);
  TS_RESP* response = TS_RESP_create_response(ctx, query);
  if (!response ||
      ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response))) != 0) {
    die("timestamp response");
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(TS_RESP_get_token(response), &der);
  if (length <= 0) die("timestamp token");
  std::string token(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  TS_RESP_free(response);
  TS_RESP_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  sk_X509_pop_free(chain, X509_free);
  ASN1_OBJECT_free(policy);
  BIO_free(query);
  TS_REQ_free(request);
  TS_MSG_IMPRINT_free(imprint);
  return token;
}

long parse_time(const std::string& text) {
  ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_new();
  std::tm tm{};
  if (ASN1_GENERALIZEDTIME_set_string(time, text.c_str()) != 1 || ASN1_TIME_to_tm(time, &tm) != 1) {
    die("bad --tsa-time " + text);
  }
  ASN1_GENERALIZEDTIME_free(time);
  return static_cast<long>(::timegm(&tm));
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* need : {"--in", "--out", "--cert", "--key", "--chain"}) {
    if (!opt.contains(need)) die(std::string("missing ") + need);
  }
  const std::string program = slurp(opt["--in"]);
  X509* cert = read_cert(opt["--cert"]);
  EVP_PKEY* key = read_key(opt["--key"]);
  STACK_OF(X509)* chain = read_certs(opt["--chain"]);

  BIO* content = BIO_new_mem_buf(program.data(), static_cast<int>(program.size()));
  CMS_ContentInfo* cms =
      CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL);
  if (!cms) die("CMS_sign");
  const unsigned signer_flags = CMS_BINARY | (opt["--attributes"] == "none" ? CMS_NOATTR : 0);
  CMS_SignerInfo* si = CMS_add1_signer(cms, cert, key, EVP_sha256(), signer_flags);
  if (!si) die("CMS_add1_signer");
  for (int i = 0; i < sk_X509_num(chain); ++i) CMS_add1_cert(cms, sk_X509_value(chain, i));
  if (CMS_final(cms, content, nullptr, CMS_DETACHED | CMS_BINARY) != 1) die("CMS_final");

  if (opt.contains("--tsa")) {
    // The token covers the signature value, as an Authenticode timestamp does.
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    std::string covered(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value)));
    if (opt["--tsa-over"] == "other") covered[0] = static_cast<char>(covered[0] ^ 1);
    const std::string name = opt.contains("--tsa-name") ? opt["--tsa-name"] : "tsa";
    const long when = opt.contains("--tsa-time") ? parse_time(opt["--tsa-time"]) : 0;
    const std::string token = timestamp_token(covered, opt["--tsa"], name, when);
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                      token.data(), static_cast<int>(token.size())) != 1) {
      die("cannot add the timestamp token");
    }
  }
  if (opt.contains("--junk")) {
    const int nid = opt["--junk"] == "countersignature" ? NID_pkcs9_countersignature
                                                        : NID_id_smime_aa_timeStampToken;
    if (CMS_unsigned_add1_attr_by_NID(si, nid, V_ASN1_OCTET_STRING, "junk!", 5) != 1)
      die("cannot add the junk");
  }

  unsigned char* der = nullptr;
  const int der_length = i2d_CMS_ContentInfo(cms, &der);
  if (der_length <= 0) die("i2d_CMS_ContentInfo");
  std::string out = program;
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_length));
  std::uint64_t length = static_cast<std::uint64_t>(der_length);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(kMagic, 16);
  std::ofstream(opt["--out"], std::ios::binary)
      .write(out.data(), static_cast<std::streamsize>(out.size()));
  // A signed launcher is a program: executable for whoever may read it, as a
  // linker leaves its output.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(opt["--out"].c_str(), 0777 & ~mask) != 0) die("cannot make --out executable");
  return 0;
}
