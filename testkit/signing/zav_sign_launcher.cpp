// Test-only: signs a launcher build the way the release pipeline does here:
// the program's bytes, a detached DER CMS SignedData (SHA-256, the chain, and
// with --tsa an RFC 3161 token over the signature as an unsigned attribute),
// its length as 8 bytes little-endian and the 16-byte magic.
//
//   zav_sign_launcher --in prog --out signed --cert leaf.pem --key leaf.key
//                     --chain chain.pem [--tsa <dir of make_signing_certs.sh>]
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

constexpr char kMagic[] = "ZAV-AUTHENTICODE";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zav_sign_launcher: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* need : {"--in", "--out", "--cert", "--key", "--chain"}) {
    if (!opt.contains(need)) die(std::string("missing ") + need);
  }
  const std::string program = slurp(opt["--in"]);

  BIO* cert_bio = BIO_new_file(opt["--cert"].c_str(), "r");
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO* key_bio = BIO_new_file(opt["--key"].c_str(), "r");
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  if (!cert || !key) die("cannot read the signing certificate or key");
  STACK_OF(X509)* chain = sk_X509_new_null();
  BIO* chain_bio = BIO_new_file(opt["--chain"].c_str(), "r");
  while (X509* c = chain_bio ? PEM_read_bio_X509(chain_bio, nullptr, nullptr, nullptr) : nullptr) {
    sk_X509_push(chain, c);
  }
  ERR_clear_error();

  BIO* content = BIO_new_mem_buf(program.data(), static_cast<int>(program.size()));
  CMS_ContentInfo* cms =
      CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_DETACHED | CMS_BINARY | CMS_PARTIAL);
  if (!cms) die("CMS_sign");
  CMS_SignerInfo* si = CMS_add1_signer(cms, cert, key, EVP_sha256(), CMS_BINARY);
  if (!si) die("CMS_add1_signer");
  for (int i = 0; i < sk_X509_num(chain); ++i) CMS_add1_cert(cms, sk_X509_value(chain, i));
  if (CMS_final(cms, content, nullptr, CMS_DETACHED | CMS_BINARY) != 1) die("CMS_final");

  if (opt.contains("--tsa")) {
    // The token covers the signature value, as an Authenticode timestamp does.
    const std::string dir = opt["--tsa"];
    const std::string work = opt["--out"] + ".ts";
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
    std::ofstream(work + ".sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
    run("openssl ts -query -data " + quoted(work + ".sig") + " -sha256 -cert -no_nonce -out " +
        quoted(work + ".tsq") + " 2>/dev/null");
    run("openssl ts -reply -config " + quoted(dir + "/tsa.cnf") + " -section tsa_config -queryfile " +
        quoted(work + ".tsq") + " -signer " + quoted(dir + "/tsa.pem") + " -inkey " + quoted(dir + "/tsa.key") +
        " -chain " + quoted(dir + "/root.pem") + " -token_out -out " + quoted(work + ".tst") + " 2>/dev/null");
    const std::string token = slurp(work + ".tst");
    std::remove((work + ".sig").c_str());
    std::remove((work + ".tsq").c_str());
    std::remove((work + ".tst").c_str());
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                      static_cast<int>(token.size())) != 1) {
      die("cannot add the timestamp token");
    }
  }

  unsigned char* der = nullptr;
  const int der_length = i2d_CMS_ContentInfo(cms, &der);
  if (der_length <= 0) die("i2d_CMS_ContentInfo");
  std::string out = program;
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_length));
  std::uint64_t length = static_cast<std::uint64_t>(der_length);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(kMagic, 16);
  std::ofstream(opt["--out"], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
  return 0;
}
