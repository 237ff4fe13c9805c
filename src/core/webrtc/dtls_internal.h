// What the DTLS transport (dtls.cpp) and its certificate and fingerprint
// code (dtls_certificate.cpp) share. Included by those files only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/webrtc/dtls.h"

namespace pelorvane::core::webrtc {

struct DtlsCertificate::Keys {
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(pkey);
  }
};

// The text of the OpenSSL error queue (emptied), or fallback.
std::string sslErrors(std::string_view fallback);
// The digest of a fingerprint algorithm ("sha-256", ...; any case), or null.
const EVP_MD* digestFor(std::string_view algorithm);
// The certificate's digest in the fingerprint's text form.
Result<std::string> certDigest(X509* cert, const EVP_MD* md);

}  // namespace pelorvane::core::webrtc
