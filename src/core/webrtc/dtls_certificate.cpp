// The connection's own certificate and the fingerprints of certificates.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

#include "core/webrtc/dtls_internal.h"

namespace pelorvane::core::webrtc {

std::string sslErrors(std::string_view fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

const EVP_MD* digestFor(std::string_view algorithm) {
  std::string a;
  for (char c : algorithm) a += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  if (a == "sha-1") return EVP_sha1();
  return nullptr;
}

namespace {

std::string hexFingerprint(const unsigned char* md, unsigned n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i) s += ':';
    s += kHex[md[i] >> 4];
    s += kHex[md[i] & 15];
  }
  return s;
}

}  // namespace

Result<std::string> certDigest(X509* cert, const EVP_MD* md) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (X509_digest(cert, md, buf, &n) != 1) return Fail(sslErrors("dtls: certificate digest failed"));
  return hexFingerprint(buf, n);
}

// ---------------------------------------------------------------- certificate

DtlsCertificate::~DtlsCertificate() = default;

Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::Generate() {
  ERR_clear_error();
  auto keys = std::make_unique<Keys>();
  keys->pkey = EVP_EC_gen("P-256");
  if (!keys->pkey) return Fail(sslErrors("dtls: key generation failed"));
  keys->cert = X509_new();
  if (!keys->cert) return Fail(sslErrors("dtls: certificate allocation failed"));
  X509* x = keys->cert;
  bool ok = X509_set_version(x, 2) == 1;
  BIGNUM* serial = BN_new();
  ok = ok && serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
  BN_free(serial);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -86400) && X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("pelorvane"), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, keys->pkey) == 1 &&
       X509_sign(x, keys->pkey, EVP_sha256()) > 0;
  if (!ok) return Fail(sslErrors("dtls: certificate creation failed"));
  auto fp = certDigest(x, EVP_sha256());
  if (!fp) return Fail(fp.error());
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->keys_ = std::move(keys);
  c->fingerprint_ = std::move(*fp);
  return c;
}

Result<std::string> NormalizeFingerprint(const DtlsFingerprint& fp) {
  const EVP_MD* md = digestFor(fp.algorithm);
  if (!md) return Failf("dtls: unsupported fingerprint algorithm {:?}", fp.algorithm);
  size_t want = static_cast<size_t>(EVP_MD_get_size(md));
  std::string out;
  size_t bytes = 0;
  std::string_view v = fp.value;
  for (size_t i = 0; i < v.size();) {
    if (i + 2 > v.size() || !std::isxdigit(static_cast<unsigned char>(v[i])) ||
        !std::isxdigit(static_cast<unsigned char>(v[i + 1])))
      return Fail("dtls: malformed fingerprint");
    if (bytes) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(v[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(v[i + 1])));
    ++bytes;
    i += 2;
    if (i < v.size()) {
      if (v[i] != ':' || i + 1 == v.size()) return Fail("dtls: malformed fingerprint");
      ++i;
    }
  }
  if (bytes != want) return Fail("dtls: fingerprint has the wrong length");
  return out;
}

}  // namespace pelorvane::core::webrtc
