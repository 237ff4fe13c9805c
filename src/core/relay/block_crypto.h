// Relayed blocks: an X25519 agreement on a per-task block key, AES-256-GCM
// sealing of a block (nonce, ciphertext, tag) and a SHA-256 trailer that
// catches damage on the way before anything is decrypted.
#pragma once

#include <array>
#include <cstdint>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core::relaypath {

inline constexpr size_t kBlockKeySize = 32;
inline constexpr size_t kBlockNonceSize = 12;
inline constexpr size_t kBlockTagSize = 16;
inline constexpr size_t kBlockTrailerSize = 32;
// What sealing adds to a block's bytes.
inline constexpr size_t kSealOverhead = kBlockNonceSize + kBlockTagSize;

// Fixed errors, recognisable through errors::Is also when wrapped with a length.
extern const Error ErrBlockKeySize;          // "encryption key must be 32 bytes (AES-256)"
extern const Error ErrCiphertextTooShort;    // "ciphertext too short for GCM nonce"
extern const Error ErrBlockTooShortForHash;  // "block too short for hash trailer"
extern const Error ErrBlockHashMismatch;     // "block hash mismatch"

struct BlockKeyPair {
  SecretBytes private_key;  // 32 random bytes, used as an X25519 scalar
  std::array<uint8_t, 32> public_key;
};

Result<BlockKeyPair> GenerateX25519Keypair();
// SHA-256 of the X25519 shared secret; both ends derive the same key. A
// low-order peer key (an all-zero secret) is refused.
Result<SecretBytes> DeriveSharedKey(ByteView privateKey, ByteView peerPublicKey);

// nonce || ciphertext || tag, n + 28 bytes for n plaintext bytes.
Result<Bytes> EncryptBlock(ByteView key, ByteView plaintext);
// Opens what EncryptBlock made; an authentication failure is ErrAuthFailed.
Result<Bytes> DecryptBlock(ByteView key, ByteView body);

// data || SHA-256(data), in a new buffer.
Bytes WrapBlockWithHash(ByteView data);
// The block without its trailer, a view into block, once the trailer matches.
Result<ByteView> UnwrapAndVerifyBlock(ByteView block);

}  // namespace pelorvane::core::relaypath
