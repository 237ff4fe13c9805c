/*
 * Runs one OpenSSL TLS 1.3 session between two memory BIOs, without touching a socket. New sets up
 * a pre-shared key session for either side, a server with a certificate, or a client that accepts
 * one pinned certificate. The owner feeds received ciphertext, calls Handshake until it is true,
 * then Read and Write. After each step it should drain TakeOutput and send the result, since a
 * handshake step or a read can produce output too. The OpenSSL callbacks reach the session's
 * options through the Impl.
 */
#include "core/mesh/tls_pipe.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/crypto.h"

namespace pelorvane::core::mesh {

const Error ErrRelayCertificate("mesh relay certificate does not match its node");

namespace {

constexpr unsigned char kPskIdentity[] = "pelorvane-mesh-1";
// Leaves out the terminating zero, giving 16 bytes.
constexpr size_t kPskIdentityLen = sizeof kPskIdentity - 1;
// TLS_AES_128_GCM_SHA256: the suite of the pre-shared key's session.
constexpr unsigned char kPskCipher[] = {0x13, 0x01};

// Takes the earliest queued error and clears the rest, so that a later call does not report them.
// Only the text after the last colon is kept.
std::string sslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "tls failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  // "error:0A000119:SSL routines::decryption failed or bad record mac": keep the reason.
  std::string s = buf;
  auto pos = s.rfind(':');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

// The static is initialised once, even with several threads, so all sessions share one index.
int appIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

// Callbacks hold a raw pointer to this object. It lives on the heap, so moving the unique_ptr into
// TlsPipe leaves its address unchanged.
struct TlsPipe::Impl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
  TlsOptions opt;
  // Set by verifyPin so that fail can return ErrRelayCertificate instead of OpenSSL's general
  // verification error.
  bool certMismatch = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (opt.psk) SecureWipe(opt.psk->data(), opt.psk->size());
  }

  static Impl* of(SSL* s) { return static_cast<Impl*>(SSL_get_ex_data(s, appIndex())); }

  // Presents the external key as a TLS 1.3 session, which needs a secret, a cipher and a version.
  // The caller owns the result; null means that a step failed.
  SSL_SESSION* pskSession(SSL* s) {
    const SSL_CIPHER* c = SSL_CIPHER_find(s, kPskCipher);
    if (!c) return nullptr;
    SSL_SESSION* sess = SSL_SESSION_new();
    if (!sess) return nullptr;
    if (!SSL_SESSION_set1_master_key(sess, opt.psk->data(), opt.psk->size()) || !SSL_SESSION_set_cipher(sess, c) ||
        !SSL_SESSION_set_protocol_version(sess, TLS1_3_VERSION)) {
      SSL_SESSION_free(sess);
      return nullptr;
    }
    return sess;
  }

  static int useSession(SSL* s, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    Impl* self = of(s);
    *sess = nullptr;
    SSL_SESSION* made = self->pskSession(s);
    if (!made) return 0;
    // md is null when no hash has been settled yet. If one is settled and differs from the suite's
    // hash, the key cannot be used, and the made session is freed because OpenSSL never receives
    // it.
    if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(made))) {
      SSL_SESSION_free(made);
      return 1;  // no usable key for this hash
    }
    *id = kPskIdentity;
    *idlen = kPskIdentityLen;
    *sess = made;
    return 1;
  }

  static int findSession(SSL* s, const unsigned char* id, size_t idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    // An unknown identity is not an error in itself: returning 1 with no session lets the
    // handshake go on without the key. It cannot complete that way, as New loads no certificate
    // when a key is set.
    if (idlen != kPskIdentityLen || std::memcmp(id, kPskIdentity, idlen) != 0) return 1;
    *sess = of(s)->pskSession(s);
    return *sess ? 1 : 0;
  }

  // Replaces OpenSSL's whole chain check, so issuer, host name and validity dates play no part.
  // The certificate's DER is hashed and the resulting name compared with the expected one; with no
  // expected name, the certificate is refused.
  static int verifyPin(X509_STORE_CTX* store, void* arg) {
    Impl* self = static_cast<Impl*>(arg);
    if (self->opt.insecure) return 1;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which is why OPENSSL_free follows on both
    // outcomes.
    int len = cert ? i2d_X509(cert, &der) : -1;
    bool ok = false;
    if (len > 0) {
      std::string name = "sha256-raw:" + Sha256Hex(ByteView(der, size_t(len)));
      ok = self->opt.relayCertName && ConstantTimeEqual(ByteView(name), ByteView(*self->opt.relayCertName));
    }
    OPENSSL_free(der);
    if (!ok) {
      self->certMismatch = true;
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    }
    return ok ? 1 : 0;
  }

  Error fail(std::string_view what) {
    if (certMismatch) {
      ERR_clear_error();
      return ErrRelayCertificate;
    }
    return Error::Format("mesh tls {}: {}", what, sslReason());
  }
};

TlsPipe::TlsPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsPipe::~TlsPipe() = default;

Result<std::unique_ptr<TlsPipe>> TlsPipe::New(const TlsOptions& options) {
  auto impl = std::make_unique<Impl>();
  Impl* m = impl.get();
  m->opt = options;
  ERR_clear_error();
  m->ctx = SSL_CTX_new(options.server ? TLS_server_method() : TLS_client_method());
  if (!m->ctx) return Fail(m->fail("context"));
  SSL_CTX_set_min_proto_version(m->ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(m->ctx, TLS1_3_VERSION);
  // With tickets and the session cache off, a reused session can only stem from the pre-shared
  // key, and Handshake relies on that.
  SSL_CTX_set_options(m->ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(m->ctx, 0);
  SSL_CTX_set_session_cache_mode(m->ctx, SSL_SESS_CACHE_OFF);
  if (options.psk) {
    // The single suite matches kPskCipher, so the hash of the handshake fits the key's session.
    SSL_CTX_set_ciphersuites(m->ctx, "TLS_AES_128_GCM_SHA256");
    if (options.server) {
      SSL_CTX_set_psk_find_session_callback(m->ctx, &Impl::findSession);
    } else {
      SSL_CTX_set_psk_use_session_callback(m->ctx, &Impl::useSession);
      // Without the key the server could only offer a certificate: refuse it.
      SSL_CTX_set_verify(m->ctx, SSL_VERIFY_PEER, nullptr);
    }
  } else if (options.server) {
    BIO* cb = BIO_new_mem_buf(options.certPem.data(), int(options.certPem.size()));
    BIO* kb = BIO_new_mem_buf(options.keyPem.data(), int(options.keyPem.size()));
    X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(m->ctx, cert) == 1 && SSL_CTX_use_PrivateKey(m->ctx, key) == 1;
    // The context holds its own references, so the local ones are released on success and failure
    // alike; the free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) return Fail(m->fail("certificate"));
  } else {
    SSL_CTX_set_ciphersuites(m->ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_verify(m->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(m->ctx, &Impl::verifyPin, m);
  }
  m->ssl = SSL_new(m->ctx);
  m->in = BIO_new(BIO_s_mem());
  m->out = BIO_new(BIO_s_mem());
  if (!m->ssl || !m->in || !m->out) {
    // The BIOs belong to ssl only after SSL_set_bio. Until then they must be freed here, as the
    // destructor does not touch them.
    BIO_free(m->in);
    BIO_free(m->out);
    return Fail(m->fail("session"));
  }
  // An empty BIO then means "try again later". If it returned 0, OpenSSL would take a pause in the
  // input for the end of the stream.
  BIO_set_mem_eof_return(m->in, -1);
  BIO_set_mem_eof_return(m->out, -1);
  SSL_set_bio(m->ssl, m->in, m->out);
  // Must be set before the handshake starts, because the pre-shared key callbacks find their Impl
  // through it.
  SSL_set_ex_data(m->ssl, appIndex(), m);
  if (options.server) {
    SSL_set_accept_state(m->ssl);
  } else {
    SSL_set_connect_state(m->ssl);
  }
  return std::unique_ptr<TlsPipe>(new TlsPipe(std::move(impl)));
}

// The BIO copies the bytes, so the caller may reuse its buffer. They are processed only by a later
// Handshake or Read.
void TlsPipe::Feed(ByteView data) {
  if (!data.empty()) BIO_write(impl_->in, data.data(), int(data.size()));
}

size_t TlsPipe::Buffered() const { return BIO_ctrl_pending(impl_->in); }

Result<bool> TlsPipe::Handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(impl_->ssl);
  if (r == 1) {
    // A stream is authenticated by the pre-shared key alone: refuse any other handshake.
    if (impl_->opt.psk && !SSL_session_reused(impl_->ssl)) return Fail("mesh tls handshake: pre-shared key not used");
    return true;
  }
  int e = SSL_get_error(impl_->ssl, r);
  // The input has run dry, which is no failure: feed more and call again. Output may be waiting in
  // the meantime.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
  return Fail(impl_->fail("handshake"));
}

Result<TlsPipe::ReadResult> TlsPipe::Read(std::span<uint8_t> out) {
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_read_ex(impl_->ssl, out.data(), out.size(), &n);
  if (r == 1) return ReadResult{n, false};
  int e = SSL_get_error(impl_->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return ReadResult{};
  if (e == SSL_ERROR_ZERO_RETURN) return ReadResult{0, true};
  return Fail(impl_->fail("read"));
}

// The output BIO grows as needed, so the data goes in whole or the call fails. Long data becomes
// several records: 20000 bytes make one of 16384 and one of 3616.
Status TlsPipe::Write(ByteView data) {
  if (data.empty()) return Ok();
  ERR_clear_error();
  size_t n = 0;
  if (SSL_write_ex(impl_->ssl, data.data(), data.size(), &n) != 1 || n != data.size()) return Fail(impl_->fail("write"));
  return Ok();
}

Status TlsPipe::ShutdownWrite() {
  ERR_clear_error();
  // A result of 0 means that our close_notify is queued and the peer's has not come yet, so only a
  // negative value is a failure.
  if (SSL_shutdown(impl_->ssl) < 0) return Fail(impl_->fail("shutdown"));
  return Ok();
}

size_t TlsPipe::Pending() const { return BIO_ctrl_pending(impl_->out); }

size_t TlsPipe::TakeOutput(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  // BIO_read gives -1 when nothing is waiting, which is reported as 0 bytes.
  int n = BIO_read(impl_->out, out.data(), int(out.size()));
  return n > 0 ? size_t(n) : 0;
}

}  // namespace pelorvane::core::mesh
