/*
 * Both ends of an exchange in which a node shows a relay that it holds the private half of its
 * key. The relay makes a challenge with NewRegisterChallenge, sends its encoded public part and
 * keeps the IssuedChallenge. The node decodes it, answers and sends the encoded request, which the
 * relay decodes and hands to VerifyRegisterProof with the kept challenge. Both ends derive the
 * proof through proofOf, so any change to its inputs or their order must reach both at once.
 */
#include "core/mesh/relay_register.h"

#include <cstring>

#include "core/mesh/relay_frame.h"

namespace pelorvane::core::mesh {

namespace {

constexpr std::string_view kProofInfo = "pelorvane mesh register v1";

// The info is the 26-byte label, then the node key, then the relay key, 90 bytes in all. The parts
// have fixed lengths, so they need no separators.
Result<KeyBytes> proofOf(ByteView shared, const RegisterChallenge& c, const PublicKey& node) {
  Bytes info(kProofInfo.begin(), kProofInfo.end());
  info.insert(info.end(), node.bytes.begin(), node.bytes.end());
  info.insert(info.end(), c.relayKey.bytes.begin(), c.relayKey.bytes.end());
  auto okm = HkdfSha256(shared, ByteView(c.nonce.data(), c.nonce.size()), info, kKeySize);
  if (!okm) return Fail(okm.error());
  KeyBytes out;
  std::memcpy(out.data(), okm->data(), kKeySize);
  return out;
}

bool zero(const KeyBytes& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

Result<IssuedChallenge> NewRegisterChallenge() {
  auto pair = X25519Generate();
  if (!pair) return Fail(pair.error());
  auto nonce = RandomBytes(kKeySize);
  if (!nonce) return Fail(nonce.error());
  IssuedChallenge out;
  // The secret stays beside the challenge, and EncodeChallengePayload never sees it.
  out.secret = std::move(pair->private_key);
  std::memcpy(out.challenge.relayKey.bytes.data(), pair->public_key.data(), kKeySize);
  std::memcpy(out.challenge.nonce.data(), nonce->data(), kKeySize);
  return out;
}

Bytes EncodeChallengePayload(const RegisterChallenge& c) {
  Bytes out(c.relayKey.bytes.begin(), c.relayKey.bytes.end());
  out.insert(out.end(), c.nonce.begin(), c.nonce.end());
  return out;
}

Result<RegisterChallenge> DecodeChallengePayload(ByteView payload) {
  // The exact length keeps both copies below inside the payload: bytes 0 to 31 are the key, 32 to
  // 63 the nonce.
  if (payload.size() != kChallengePayloadSize) return Fail(ErrBadFrame);
  RegisterChallenge c;
  std::memcpy(c.relayKey.bytes.data(), payload.data(), kKeySize);
  std::memcpy(c.nonce.data(), payload.data() + kKeySize, kKeySize);
  if (c.relayKey.IsZero() || zero(c.nonce)) return Fail(ErrBadFrame);
  return c;
}

Result<RegisterRequest> AnswerRegisterChallenge(const NodePrivate& node, const RegisterChallenge& c) {
  auto shared = X25519SharedSecret(node.Secret(), ByteView(c.relayKey.bytes.data(), kKeySize));
  if (!shared) return Fail(Error::Wrap(shared.error(), "mesh relay challenge"));
  auto proof = proofOf(*shared, c, node.Public());
  if (!proof) return Fail(proof.error());
  return RegisterRequest{node.Public(), *proof};
}

Bytes EncodeRegisterPayload(const RegisterRequest& r) {
  Bytes out(r.node.bytes.begin(), r.node.bytes.end());
  out.insert(out.end(), r.proof.begin(), r.proof.end());
  return out;
}

Result<RegisterRequest> DecodeRegisterPayload(ByteView payload) {
  if (payload.size() != kRegisterPayloadSize) return Fail(ErrBadFrame);
  RegisterRequest r;
  std::memcpy(r.node.bytes.data(), payload.data(), kKeySize);
  std::memcpy(r.proof.data(), payload.data() + kKeySize, kKeySize);
  // Only the key is tested here. An all-zero proof decodes and is left to the comparison in
  // VerifyRegisterProof.
  if (r.node.IsZero()) return Fail(ErrBadFrame);
  return r;
}

bool VerifyRegisterProof(const IssuedChallenge& issued, const RegisterRequest& r) {
  if (issued.secret.size() != kKeySize || r.node.IsZero()) return false;
  auto shared = X25519SharedSecret(issued.secret, ByteView(r.node.bytes.data(), kKeySize));
  if (!shared) return false;  // a low-order key gives no agreement
  // The nonce and relay key come from the kept challenge, not from the request, so an answer to
  // another challenge gives a different value.
  auto want = proofOf(*shared, issued.challenge, r.node);
  return want && ConstantTimeEqual(ByteView(want->data(), kKeySize), ByteView(r.proof.data(), kKeySize));
}

}  // namespace pelorvane::core::mesh
