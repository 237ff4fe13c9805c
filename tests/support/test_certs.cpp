/*
 * Builds short-lived X.509 certificates with OpenSSL and hands them back as PEM strings. One path
 * makes a CA and a server certificate signed by it; the other makes a single self-signed server
 * certificate with a validity period given by the caller. In both, names, key and extensions are
 * filled in first and the signature comes last, since it covers all of them. The OpenSSL objects
 * live only inside the functions here, and the PEM texts are copied out before they are freed.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pelorvane::testing {

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the extension code both certificates: "hash" is computed from the subject's
  // public key and "keyid" is taken from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // A value OpenSSL cannot parse yields null, and the certificate is then made without that
  // extension. X509_add_ext stores a copy, so ext is freed here.
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, long serial,
              const std::string& altNames = {}) {
  X509* c = X509_new();
  // Versions are encoded from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  // No issuer means a self-signed CA. Its subject key identifier needs the public key set above,
  // and the authority key identifier of a certificate it issues is copied from that, so the CA has
  // to be complete first.
  if (!issuer) {
    addExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c, iss, NID_key_usage, "critical,digitalSignature");
    addExt(c, iss, NID_ext_key_usage, "serverAuth");
    addExt(c, iss, NID_subject_alt_name, altNames.c_str());
    addExt(c, iss, NID_authority_key_identifier, "keyid");
  }
  X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

std::string certPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  // p points into the BIO's own buffer, so the text is copied into s before BIO_free.
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and can be loaded without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

std::optional<std::string> MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                                     const std::vector<std::string>& ips, int64_t notBeforeUnix,
                                                     int64_t notAfterUnix) {
  auto c = MakeSelfSignedCertificateWithKey(dnsNames, ips, notBeforeUnix, notAfterUnix);
  if (!c) return std::nullopt;
  return std::move(c->cert);
}

std::optional<SelfSignedCertificate> MakeSelfSignedCertificateWithKey(const std::vector<std::string>& dnsNames,
                                                                      const std::vector<std::string>& ips,
                                                                      int64_t notBeforeUnix, int64_t notAfterUnix) {
  EVP_PKEY* key = newKey();
  if (!key) return std::nullopt;
  std::string alt;
  for (const auto& n : dnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 3);
  ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(notBeforeUnix));
  ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(notAfterUnix));
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("node"), -1, -1, 0);
  X509_set_issuer_name(c, name);
  addExt(c, c, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, c, NID_key_usage, "critical,digitalSignature");
  addExt(c, c, NID_ext_key_usage, "serverAuth");
  if (!alt.empty()) addExt(c, c, NID_subject_alt_name, alt.c_str());
  std::optional<SelfSignedCertificate> pem;
  // A failed signature leaves pem empty, so the caller gets nullopt; both objects are freed either
  // way.
  if (X509_sign(c, key, EVP_sha256()) > 0) pem = SelfSignedCertificate{certPem(c), keyPem(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return pem;
}

std::optional<TestCertificates> MakeTestCertificates(const std::vector<std::string>& extraIPs,
                                                     const std::vector<std::string>& extraDNSNames) {
  EVP_PKEY* caKey = newKey();
  EVP_PKEY* srvKey = newKey();
  if (!caKey || !srvKey) {
    // EVP_PKEY_free accepts null, so whichever key was made is released without a check.
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(srvKey);
    return std::nullopt;
  }
  X509* ca = newCert(caKey, "Pelorvane Test CA", nullptr, nullptr, 1);
  std::string alt = "IP:127.0.0.1,DNS:localhost";
  for (const auto& ip : extraIPs) alt += ",IP:" + ip;
  for (const auto& n : extraDNSNames) {
    // A comma separates entries in OpenSSL's list, so a name containing one would be split into
    // several; such names, and empty ones, are left out.
    if (n.empty() || n.find_first_of(", \t\r\n") != std::string::npos) continue;
    alt += ",DNS:" + n;
  }
  // The serial differs from the CA's because both certificates carry the same issuer name, and
  // issuer plus serial must identify one certificate.
  X509* srv = newCert(srvKey, "127.0.0.1", ca, caKey, 2, alt);
  TestCertificates p{certPem(ca), certPem(srv), keyPem(srvKey)};
  X509_free(srv);
  X509_free(ca);
  EVP_PKEY_free(srvKey);
  EVP_PKEY_free(caKey);
  return p;
}

}  // namespace pelorvane::testing
