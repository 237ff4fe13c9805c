#include "core/webrtc/dtls_records.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <cstring>

#include "base/crypto.h"

namespace pelorvane::core::webrtc {

namespace {

constexpr uint16_t kDtls12 = 0xfefd;
constexpr uint16_t kEpoch = 1;
constexpr size_t kSalt = 4;
constexpr size_t kExplicitNonce = 8;
constexpr size_t kTag = 16;
constexpr uint64_t kMaxSeq = (uint64_t(1) << 48) - 1;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put48(uint8_t* p, uint64_t v) {
  for (int i = 5; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// One direction's cipher and the parameter that hands it a record's
// additional data, made once per key: each record only fills aad (the
// provider copies it) and passes the same parameter, with no parameter
// built, looked up or read back per record.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t aad[13] = {};
  OSSL_PARAM aadParam[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  CipherCtx() { aadParam[0] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, sizeof aad); }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  // The record mode's additional data; the tag length it answers is the
  // suite's (16), so nothing is read back.
  bool setAad() { return EVP_CIPHER_CTX_set_params(ctx, aadParam) == 1; }
};

}  // namespace

bool ReadDtlsRecordHeader(std::span<const uint8_t> d, DtlsRecordHeader* h) {
  if (d.size() < kDtlsRecordHeader) return false;
  const uint8_t* p = d.data();
  h->type = p[0];
  h->version = static_cast<uint16_t>(p[1] << 8 | p[2]);
  h->epoch = static_cast<uint16_t>(p[3] << 8 | p[4]);
  h->seq = 0;
  for (int i = 5; i < 11; ++i) h->seq = h->seq << 8 | p[i];
  h->length = static_cast<uint16_t>(p[11] << 8 | p[12]);
  return d.size() - kDtlsRecordHeader >= h->length;
}

struct DtlsRecordProtection::Impl {
  CipherCtx seal, open;
  uint8_t writeSalt[kSalt] = {};
  uint8_t readSalt[kSalt] = {};
  uint64_t writeSeq = 0;
  // Replay window: the highest sequence number that authenticated and a
  // bit for each of the 64 below it (bit 0 is the highest).
  bool seen = false;
  uint64_t highest = 0;
  uint64_t window = 0;
  ~Impl() {
    SecureWipe(writeSalt, sizeof writeSalt);
    SecureWipe(readSalt, sizeof readSalt);
  }
};

DtlsRecordProtection::DtlsRecordProtection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DtlsRecordProtection::~DtlsRecordProtection() = default;

std::unique_ptr<DtlsRecordProtection> DtlsRecordProtection::FromSession(SSL* ssl, bool client) {
  if (!ssl || SSL_version(ssl) != DTLS1_2_VERSION || SSL_session_reused(ssl)) return nullptr;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  SSL_SESSION* session = SSL_get_session(ssl);
  if (!suite || !session) return nullptr;
  const char* cipherName;
  size_t keyLen;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      cipherName = "AES-128-GCM";
      keyLen = 16;
      break;
    case NID_aes_256_gcm:
      cipherName = "AES-256-GCM";
      keyLen = 32;
      break;
    default: return nullptr;
  }
  const EVP_MD* prfDigest = SSL_CIPHER_get_handshake_digest(suite);
  if (!prfDigest) return nullptr;

  // key_block = PRF(master_secret, "key expansion", server_random + client_random):
  // the client's write key, the server's, then their implicit nonces.
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  size_t masterLen = SSL_SESSION_get_master_key(session, master, sizeof master);
  static constexpr char kLabel[] = "key expansion";
  uint8_t seed[sizeof kLabel - 1 + 64];
  std::memcpy(seed, kLabel, sizeof kLabel - 1);
  if (SSL_get_server_random(ssl, seed + sizeof kLabel - 1, 32) != 32 ||
      SSL_get_client_random(ssl, seed + sizeof kLabel - 1 + 32, 32) != 32 || masterLen == 0) {
    SecureWipe(master, sizeof master);
    return nullptr;
  }
  uint8_t block[2 * 32 + 2 * kSalt];
  size_t blockLen = 2 * keyLen + 2 * kSalt;
  bool ok = false;
  if (EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr)) {
    if (EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf)) {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(prfDigest)), 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLen),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
          OSSL_PARAM_construct_end()};
      ok = EVP_KDF_derive(kctx, block, blockLen, params) == 1;
      EVP_KDF_CTX_free(kctx);
    }
    EVP_KDF_free(kdf);
  }
  SecureWipe(master, sizeof master);
  if (!ok) {
    SecureWipe(block, sizeof block);
    return nullptr;
  }
  const uint8_t* clientKey = block;
  const uint8_t* serverKey = block + keyLen;
  const uint8_t* clientSalt = block + 2 * keyLen;
  const uint8_t* serverSalt = clientSalt + kSalt;

  auto impl = std::make_unique<Impl>();
  std::memcpy(impl->writeSalt, client ? clientSalt : serverSalt, kSalt);
  std::memcpy(impl->readSalt, client ? serverSalt : clientSalt, kSalt);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName, nullptr);
  impl->seal.ctx = EVP_CIPHER_CTX_new();
  impl->open.ctx = EVP_CIPHER_CTX_new();
  // The record layer's own mode of the cipher: the implicit part of the
  // nonce set once, the explicit part made per record (sealing) or taken
  // from it (opening), and each record one call.
  ok = cipher && impl->seal.ctx && impl->open.ctx &&
       EVP_EncryptInit_ex(impl->seal.ctx, cipher, nullptr, client ? clientKey : serverKey, nullptr) == 1 &&
       EVP_DecryptInit_ex(impl->open.ctx, cipher, nullptr, client ? serverKey : clientKey, nullptr) == 1 &&
       EVP_CIPHER_CTX_ctrl(impl->seal.ctx, EVP_CTRL_GCM_SET_IV_FIXED, kSalt, impl->writeSalt) == 1 &&
       EVP_CIPHER_CTX_ctrl(impl->open.ctx, EVP_CTRL_GCM_SET_IV_FIXED, kSalt, impl->readSalt) == 1;
  EVP_CIPHER_free(cipher);
  SecureWipe(block, sizeof block);
  if (!ok) return nullptr;
  return std::unique_ptr<DtlsRecordProtection>(new DtlsRecordProtection(std::move(impl)));
}

void DtlsRecordProtection::SetNextWriteSeq(uint64_t seq) {
  if (seq > impl_->writeSeq) impl_->writeSeq = seq;
}

bool DtlsRecordProtection::Seal(uint8_t type, std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  auto& s = *impl_;
  if (s.writeSeq > kMaxSeq || plaintext.size() > 16384) return false;
  const uint64_t seq = s.writeSeq;
  const size_t at = out.size();
  const size_t bodyLen = kExplicitNonce + plaintext.size() + kTag;
  out.resize(at + kDtlsRecordHeader + bodyLen);
  uint8_t* h = out.data() + at;
  h[0] = type;
  put16(h + 1, kDtls12);
  put16(h + 3, kEpoch);
  put48(h + 5, seq);
  put16(h + 11, static_cast<uint16_t>(bodyLen));
  // The length this mode expects counts the explicit nonce (it takes it
  // off for the authenticated data).
  uint8_t* aad = s.seal.aad;
  std::memcpy(aad, h + 3, 8);
  aad[8] = type;
  put16(aad + 9, kDtls12);
  put16(aad + 11, static_cast<uint16_t>(kExplicitNonce + plaintext.size()));
  // In place: explicit nonce (made by the cipher), plaintext, tag.
  uint8_t* body = h + kDtlsRecordHeader;
  std::memcpy(body + kExplicitNonce, plaintext.data(), plaintext.size());
  bool ok = s.seal.setAad() && EVP_Cipher(s.seal.ctx, body, body, static_cast<unsigned>(bodyLen)) > 0;
  if (!ok) {
    out.resize(at);
    return false;
  }
  ++s.writeSeq;
  return true;
}

std::optional<size_t> DtlsRecordProtection::Open(const DtlsRecordHeader& h, std::span<const uint8_t> record,
                                                 std::span<uint8_t> out) {
  auto& s = *impl_;
  // Too old for the window, or seen already.
  if (s.seen && h.seq <= s.highest) {
    uint64_t back = s.highest - h.seq;
    if (back >= 64 || (s.window >> back) & 1) return std::nullopt;
  }
  auto n = Decrypt(h, record, out);
  if (!n) return std::nullopt;
  if (!s.seen || h.seq > s.highest) {
    uint64_t shift = s.seen ? h.seq - s.highest : 64;
    s.window = shift >= 64 ? 1 : (s.window << shift) | 1;
    s.highest = h.seq;
    s.seen = true;
  } else {
    s.window |= uint64_t(1) << (s.highest - h.seq);
  }
  return n;
}

std::optional<size_t> DtlsRecordProtection::Decrypt(const DtlsRecordHeader& h, std::span<const uint8_t> record,
                                                    std::span<uint8_t> out) {
  auto& s = *impl_;
  if (h.epoch != kEpoch || h.length < kExplicitNonce + kTag || record.size() < kDtlsRecordHeader + h.length)
    return std::nullopt;
  const size_t ctLen = h.length - kExplicitNonce - kTag;
  if (out.size() < h.length) return std::nullopt;
  // In place, in out: the cipher reads the explicit nonce, checks the tag
  // and leaves the plaintext after the nonce.
  std::memcpy(out.data(), record.data() + kDtlsRecordHeader, h.length);
  uint8_t* aad = s.open.aad;
  std::memcpy(aad, record.data() + 3, 8);
  aad[8] = h.type;
  put16(aad + 9, h.version);
  put16(aad + 11, h.length);
  bool ok = s.open.setAad() && EVP_Cipher(s.open.ctx, out.data(), out.data(), h.length) > 0;
  if (!ok) return std::nullopt;
  std::memmove(out.data(), out.data() + kExplicitNonce, ctLen);
  return ctLen;
}

}  // namespace pelorvane::core::webrtc
