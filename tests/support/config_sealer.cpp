/*
 * Reads the public key a client offered, then seals a DSN that only the holder of the matching
 * private key can open. An ephemeral X25519 exchange gives a shared secret, HKDF turns it into the
 * AES-GCM key, and the room and client are bound in as authenticated data. Each step returns early
 * with the error of the one that failed.
 */
#include "support/config_sealer.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace pelorvane::testsupport {

namespace {
constexpr std::string_view kLabel = "pelorvane/ptcp-config/v1";
}

Result<X25519PublicKey> OfferedConfigKey(const common::SignalMessage& join) {
  const nlohmann::json& p = join.payload.get();
  if (!p.is_object()) return Fail("join carries no payload object");
  auto text = GetString(p, "ptcp_config_key_v1");
  if (!text) return Fail(text.error());
  auto raw = Base64RawURLDecode(*text);
  if (!raw) return Fail(raw.error());
  // Checked before the copy, as the target array has a fixed size and a longer input would run
  // past it.
  if (raw->size() != kX25519KeySize) return Fail("offered key is not 32 bytes");
  X25519PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

Result<common::PTCPConfigEnvelope> SealConfig(ByteView clientPublicKey, std::string_view roomKey,
                                              std::string_view clientID, std::string_view dsn) {
  auto eph = X25519Generate();
  if (!eph) return Fail(eph.error());
  auto shared = X25519SharedSecret(eph->private_key, clientPublicKey);
  if (!shared) return Fail(shared.error());
  auto salt = RandomBytes(32);
  if (!salt) return Fail(salt.error());
  auto key = HkdfSha256(*shared, *salt, kLabel, 32);
  if (!key) return Fail(key.error());
  auto nonce = RandomBytes(kAesGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  JsonWriter aad;
  // The opener has to rebuild this text byte for byte, as in
  // ["pelorvane/ptcp-config/v1","r1","c1"]. The JSON quoting keeps room "ab" with client "c" apart
  // from "a" with "bc".
  aad.BeginArray().String(kLabel).String(roomKey).String(clientID).EndArray();
  auto aadText = aad.Finish();
  if (!aadText) return Fail(aadText.error());
  auto sealed = AesGcmSeal(*key, *nonce, dsn, *aadText);
  if (!sealed) return Fail(sealed.error());
  common::PTCPConfigEnvelope env;
  env.v = 1;
  env.key.assign(eph->public_key.begin(), eph->public_key.end());
  env.salt = std::move(*salt);
  // The nonce goes in front of the sealed bytes, so the opener splits off the first
  // kAesGcmNonceSize bytes.
  env.ciphertext = std::move(*nonce);
  env.ciphertext.insert(env.ciphertext.end(), sealed->begin(), sealed->end());
  return env;
}

}  // namespace pelorvane::testsupport
