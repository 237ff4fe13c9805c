/*
 * Provides the key agreement, encryption and hash trailer for blocks. Each side generates an
 * X25519 pair and derives the same AES key from its private key and the peer's public key; that
 * key then goes to EncryptBlock and DecryptBlock. The trailer functions are independent of the
 * key, and the caller chooses how to combine the two layers. Nothing is stored between calls.
 */
#include "core/relay/block_crypto.h"

#include <algorithm>
#include <cstring>

namespace pelorvane::core::relaypath {

const Error ErrBlockKeySize = Error::New("encryption key must be 32 bytes (AES-256)");
const Error ErrCiphertextTooShort = Error::New("ciphertext too short for GCM nonce");
const Error ErrBlockTooShortForHash = Error::New("block too short for hash trailer");
const Error ErrBlockHashMismatch = Error::New("block hash mismatch");

namespace {

Error keySizeError(size_t got) { return Error::Detailed(ErrBlockKeySize, fmt::format("got {} bytes", got)); }

}  // namespace

Result<BlockKeyPair> GenerateX25519Keypair() {
  BlockKeyPair out{SecretBytes(kBlockKeySize), {}};
  if (auto st = RandomFill(out.private_key.span()); !st) return Fail(Error::Wrap(st.error(), "private key read"));
  auto pub = X25519PublicFromPrivate(out.private_key);
  if (!pub) return Fail(Error::Wrap(pub.error(), "curve25519 base mul"));
  out.public_key = *pub;
  return out;
}

Result<SecretBytes> DeriveSharedKey(ByteView privateKey, ByteView peerPublicKey) {
  if (privateKey.size() != kX25519KeySize) {
    return Failf("private key must be {} bytes, got {}", kX25519KeySize, privateKey.size());
  }
  if (peerPublicKey.size() != kX25519KeySize) {
    return Failf("peer public key must be {} bytes, got {}", kX25519KeySize, peerPublicKey.size());
  }
  auto shared = X25519SharedSecret(privateKey, peerPublicKey);
  if (!shared) return Fail(Error::Wrap(shared.error(), "curve25519 ECDH"));
  // The raw ECDH result is hashed to get the 32 key bytes, so both sides must apply this same step
  // to agree on a key.
  Sha256Digest d = Sha256(*shared);
  SecretBytes key(ByteView(d.data(), d.size()));
  // The digest is the key itself, so this plain local copy is wiped before returning.
  SecureWipe(d.data(), d.size());
  return key;
}

Result<Bytes> EncryptBlock(ByteView key, ByteView plaintext) {
  if (key.size() != kBlockKeySize) return Fail(keySizeError(key.size()));
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(Error::Wrap(gcm.error(), "cipher setup"));
  uint8_t nonce[kBlockNonceSize];
  // A new nonce is drawn for every block, because repeating one under the same key breaks GCM's
  // confidentiality and authentication.
  if (auto st = RandomFill(nonce); !st) return Fail(Error::Wrap(st.error(), "nonce read"));
  auto sealed = gcm->Seal(ByteView(nonce, sizeof nonce), plaintext);
  if (!sealed) return Fail(Error::Wrap(sealed.error(), "gcm seal"));
  Bytes out(kBlockNonceSize + sealed->size());
  // The nonce is not secret and goes in front of the sealed data, where DecryptBlock expects it.
  std::memcpy(out.data(), nonce, kBlockNonceSize);
  std::copy(sealed->begin(), sealed->end(), out.begin() + kBlockNonceSize);
  return out;
}

Result<Bytes> DecryptBlock(ByteView key, ByteView body) {
  if (key.size() != kBlockKeySize) return Fail(keySizeError(key.size()));
  // This bound keeps the subtraction below from wrapping. A body of exactly the nonce size passes
  // and hands Open an empty sealed part.
  if (body.size() < kBlockNonceSize) return Fail(ErrCiphertextTooShort);
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(Error::Wrap(gcm.error(), "cipher setup"));
  return gcm->Open(ByteView(body.data(), kBlockNonceSize),
                   ByteView(body.data() + kBlockNonceSize, body.size() - kBlockNonceSize));
}

Bytes WrapBlockWithHash(ByteView data) {
  Bytes out(data.size() + kBlockTrailerSize);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes. The
  // result is then the trailer alone.
  if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
  Sha256Digest d = Sha256(data);
  // This copies the whole digest, so kBlockTrailerSize must not be smaller than it.
  std::memcpy(out.data() + data.size(), d.data(), d.size());
  return out;
}

Result<ByteView> UnwrapAndVerifyBlock(ByteView block) {
  if (block.size() < kBlockTrailerSize) {
    return Fail(Error::Detailed(ErrBlockTooShortForHash, fmt::format("{} bytes", block.size())));
  }
  ByteView data(block.data(), block.size() - kBlockTrailerSize);
  Sha256Digest d = Sha256(data);
  if (!ConstantTimeEqual(ByteView(d.data(), d.size()), ByteView(block.data() + data.size(), kBlockTrailerSize))) {
    return Fail(ErrBlockHashMismatch);
  }
  // The result is a view into block, not a copy, so the caller must keep block's memory alive and
  // unchanged while using it.
  return data;
}

}  // namespace pelorvane::core::relaypath
