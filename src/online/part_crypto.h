// Sealing of the parts of one part-store stage: both peers agree on a key
// through X25519 and HKDF-SHA256 bound to the stage's identity text, and
// each part travels as nonce (12) | AES-256-GCM ciphertext | tag (16) under
// the additional data of its index, offset and length.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "online/part_plan.h"

namespace pelorvane::online {

inline constexpr std::string_view kPartKeyInfoSuffix = "/part-encryption";

// A public key as unpadded base64url, and back (exactly 32 bytes).
std::string EncodeOnlinePublicKey(const X25519PublicKey& key);
Result<X25519PublicKey> DecodeOnlinePublicKey(std::string_view text);

// The cipher and identity of one stage. Not thread-safe.
class OnlinePartCipher {
 public:
  // Checks the plan (CheckOnlineCloudPlan) and the verification material,
  // agrees on the key and keys AES-256-GCM; nothing is read or sent.
  static Result<OnlinePartCipher> New(const OnlinePartTask& task, const OnlineCloudPlan& plan);

  const std::string& identity() const { return identity_; }
  std::string_view label() const { return OnlinePartLabel(channel_); }
  OnlinePart First() const { return FirstOnlinePart(channel_, fileSize_, resumeBytes_); }
  OnlinePart Next(const OnlinePart& p) const { return NextOnlinePart(channel_, fileSize_, p); }

  // part must be one of the stage's parts (IsOnlinePart) and plain exactly
  // part.length bytes; the result is length + 28 bytes under a fresh random
  // nonce.
  Result<Bytes> Seal(const OnlinePart& part, ByteView plain);
  // sealed must be exactly part.length + 28 bytes (ErrDownloadLengthMismatch,
  // checked first); a part off the plan or a failed authentication is
  // ErrPartVerificationFailed.
  Result<Bytes> Open(const OnlinePart& part, ByteView sealed);

  // The same without a copy: sealed is part.length + 28 bytes with the plain
  // part at kPartNonceSize; the nonce and the tag are written around it.
  Status SealInPlace(const OnlinePart& part, std::span<uint8_t> sealed);
  // Opens sealed where it is (checked as by Open) and gives the plain part
  // inside it; after a failure its bytes are of no use.
  Result<ByteView> OpenInPlace(const OnlinePart& part, std::span<uint8_t> sealed);

 private:
  OnlinePartCipher(AesGcm aead, std::string identity, std::string channel, int64_t fileSize, int64_t resumeBytes);

  AesGcm aead_;
  std::string identity_;
  std::string channel_;
  int64_t fileSize_ = 0;
  int64_t resumeBytes_ = 0;
};

// The stage key: HKDF-SHA256 of the shared secret with salt SHA-256(identity)
// and info label + "/part-encryption", 32 bytes.
Result<SecretBytes> DeriveOnlinePartKey(ByteView sharedSecret, std::string_view identity, std::string_view label);

}  // namespace pelorvane::online
