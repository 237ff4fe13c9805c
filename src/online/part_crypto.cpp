/*
 * Turns a checked stage plan into an AES-256-GCM cipher and seals or opens single parts with it.
 * New runs the key agreement once; the object then holds the key, the identity text and the plan's
 * numbers. Sealing and opening both test the part against those numbers and rebuild its additional
 * data from the identity. A part therefore opens only where the peer's key, identity and part
 * numbers agree with the sealing side's.
 */
#include "online/part_crypto.h"

#include <cstring>
#include <utility>

namespace pelorvane::online {

namespace {

// 32 bytes as unpadded base64url.
constexpr size_t kPublicKeyTextSize = 43;

}  // namespace

std::string EncodeOnlinePublicKey(const X25519PublicKey& key) { return Base64RawURLEncode(key); }

Result<X25519PublicKey> DecodeOnlinePublicKey(std::string_view text) {
  // 32 bytes are 256 bits, at 6 bits a character 42.67, so 43 characters; the padded form of 44 is
  // refused before decoding.
  if (text.size() != kPublicKeyTextSize) return Fail(ErrInvalidVerificationMaterial);
  auto raw = Base64RawURLDecode(text);
  if (!raw || raw->size() != kX25519KeySize) return Fail(ErrInvalidVerificationMaterial);
  X25519PublicKey key;
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

// A difference in any identity field, such as the resume offset, changes the salt and so the key.
// Nothing here notices it: the peers find out when the first part fails to open.
Result<SecretBytes> DeriveOnlinePartKey(ByteView sharedSecret, std::string_view identity, std::string_view label) {
  const Sha256Digest salt = Sha256(ByteView(identity));
  std::string info(label);
  info.append(kPartKeyInfoSuffix);
  return HkdfSha256(sharedSecret, salt, info, kAesGcmKeySize);
}

OnlinePartCipher::OnlinePartCipher(AesGcm aead, std::string identity, std::string channel, int64_t fileSize,
                                   int64_t resumeBytes)
    : aead_(std::move(aead)),
      identity_(std::move(identity)),
      channel_(std::move(channel)),
      fileSize_(fileSize),
      resumeBytes_(resumeBytes) {}

Result<OnlinePartCipher> OnlinePartCipher::New(const OnlinePartTask& task, const OnlineCloudPlan& plan) {
  if (auto st = CheckOnlineCloudPlan(task, plan); !st) return Fail(st.error());
  auto identity = OnlinePartIdentity(task, plan);  // both digests decode, or the material is refused
  if (!identity) return Fail(identity.error());
  if (plan.PrivateKey.size() != kX25519KeySize) return Fail(ErrInvalidVerificationMaterial);
  auto own = X25519PublicFromPrivate(plan.PrivateKey);
  if (!own) return Fail(ErrInvalidVerificationMaterial);
  auto peer = DecodeOnlinePublicKey(plan.PeerPublicKey);
  if (!peer) return Fail(peer.error());
  // A peer key equal to our own would be an agreement of this side with itself, so it is refused
  // before a secret is computed.
  if (ConstantTimeEqual(*peer, *own)) return Fail(ErrInvalidVerificationMaterial);
  auto secret = X25519SharedSecret(plan.PrivateKey, *peer);
  if (!secret) return Fail(ErrInvalidVerificationMaterial);
  const std::string_view label = OnlinePartLabel(plan.Channel);
  auto key = DeriveOnlinePartKey(*secret, *identity, label);
  if (!key) return Fail(ErrInvalidVerificationMaterial);
  auto aead = AesGcm::New(*key);
  if (!aead) return Fail(ErrTransferEncryptionUnavailable);
  return OnlinePartCipher(std::move(*aead), std::move(*identity), plan.Channel, task.FileSize, plan.ResumeBytes);
}

Result<Bytes> OnlinePartCipher::Seal(const OnlinePart& part, ByteView plain) {
  // The sign is tested before the cast, which would turn a negative length into a huge unsigned
  // one.
  if (part.length < 0 || plain.size() != uint64_t(part.length)) {
    return Fail(Error::Format("part {} does not fit the stage", part.index));
  }
  // A part of 1000 bytes gets 1028: nonce at 0 to 11, data at 12 to 1011, tag at 1012 to 1027.
  Bytes out(plain.size() + kPartOverhead);
  if (!plain.empty()) std::memcpy(out.data() + kPartNonceSize, plain.data(), plain.size());
  if (auto st = SealInPlace(part, out); !st) return Fail(st.error());
  return out;
}

Status OnlinePartCipher::SealInPlace(const OnlinePart& part, std::span<uint8_t> sealed) {
  // IsOnlinePart goes first because it also rules out a negative length, which the unsigned sum
  // after it relies on.
  if (!IsOnlinePart(channel_, fileSize_, resumeBytes_, part) ||
      sealed.size() != uint64_t(part.length) + uint64_t(kPartOverhead)) {
    return Fail(Error::Format("part {} does not fit the stage", part.index));
  }
  const auto nonce = sealed.first(kPartNonceSize);
  // The nonce must be new on each call, even for a repeated part: GCM loses its protection when a
  // nonce recurs under one key.
  if (auto st = RandomFill(nonce); !st) return Fail(ErrTransferEncryptionUnavailable);
  const std::string aad = OnlinePartAAD(identity_, part);
  const size_t n = static_cast<size_t>(part.length);
  // Ciphertext replaces the plain bytes here, so sealing the same buffer again needs the plain
  // part filled in first.
  if (!aead_.SealInPlace(nonce, sealed.subspan(kPartNonceSize, n), sealed.subspan(kPartNonceSize + n), aad)) {
    return Fail(ErrTransferEncryptionUnavailable);
  }
  return Ok();
}

Result<Bytes> OnlinePartCipher::Open(const OnlinePart& part, ByteView sealed) {
  // Without the sign test a length of -28 would wrap to a sum of 0 and match an empty buffer.
  if (part.length < 0 || sealed.size() != uint64_t(part.length) + uint64_t(kPartOverhead)) {
    return Fail(ErrDownloadLengthMismatch);
  }
  if (!IsOnlinePart(channel_, fileSize_, resumeBytes_, part)) return Fail(ErrPartVerificationFailed);
  const std::string aad = OnlinePartAAD(identity_, part);
  auto plain = aead_.Open(ByteView(sealed.data(), kPartNonceSize),
                          ByteView(sealed.data() + kPartNonceSize, sealed.size() - kPartNonceSize), aad);
  if (!plain || plain->size() != uint64_t(part.length)) return Fail(ErrPartVerificationFailed);
  return std::move(*plain);
}

Result<ByteView> OnlinePartCipher::OpenInPlace(const OnlinePart& part, std::span<uint8_t> sealed) {
  if (part.length < 0 || sealed.size() != uint64_t(part.length) + uint64_t(kPartOverhead)) {
    return Fail(ErrDownloadLengthMismatch);
  }
  if (!IsOnlinePart(channel_, fileSize_, resumeBytes_, part)) return Fail(ErrPartVerificationFailed);
  const std::string aad = OnlinePartAAD(identity_, part);
  const size_t n = static_cast<size_t>(part.length);
  const auto data = sealed.subspan(kPartNonceSize, n);
  if (!aead_.OpenInPlace(sealed.first(kPartNonceSize), data, sealed.subspan(kPartNonceSize + n), aad)) {
    return Fail(ErrPartVerificationFailed);
  }
  // The view points into the caller's buffer and holds only as long as that buffer lives
  // unchanged.
  return ByteView(data);
}

}  // namespace pelorvane::online
