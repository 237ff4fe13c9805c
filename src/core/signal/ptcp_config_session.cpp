/*
 * Offers a one-time X25519 public key in a join and later turns the envelope sealed to it into the
 * DSN. offer stores the private key that Open needs, so Open gives an empty text before a
 * successful offer, after Reset, and once an envelope has been opened. The origin sits beside the
 * key but is set separately, and one mutex guards both.
 */
#include "core/signal/ptcp_config_session.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace pelorvane::core {

namespace {
constexpr size_t kSaltSize = 32;
constexpr size_t kKeySize = 32;
}  // namespace

// Open feeds these bytes into the AES-GCM tag check, so a change of order, spacing or escaping on
// one side alone makes every envelope fail to open.
std::string PTCPConfigAdditionalData(std::string_view roomKey, std::string_view clientID) {
  std::string out = "[";
  AppendJsonString(out, kPTCPConfigLabel);
  out.push_back(',');
  AppendJsonString(out, roomKey);
  out.push_back(',');
  AppendJsonString(out, clientID);
  out.push_back(']');
  return out;
}

void PTCPConfigSession::Reset() {
  std::lock_guard lk(mu_);
  privateKey_.reset();
  origin_.clear();
}

void PTCPConfigSession::SetOrigin(std::string origin) {
  std::lock_guard lk(mu_);
  origin_ = std::move(origin);
}

std::string PTCPConfigSession::VerifiedHTTPSOrigin() const {
  std::lock_guard lk(mu_);
  return origin_;
}

bool PTCPConfigSession::HasKey() const {
  std::lock_guard lk(mu_);
  return privateKey_.has_value();
}

common::SignalMessage PTCPConfigSession::offer(const common::SignalMessage& join) {
  const nlohmann::json& payload = join.payload.get();
  if (join.type != "join" || join.group_key.empty() || join.sender_id.empty() ||
      !(payload.is_null() || payload.is_object()))
    return join;
  auto pair = X25519Generate();
  if (!pair) return join;
  nlohmann::json extended = payload.is_object() ? payload : nlohmann::json::object();
  extended[std::string(kPTCPConfigKeyMember)] = Base64RawURLEncode(pair->public_key);
  common::SignalMessage out = join;
  out.payload = common::JsonValue(std::move(extended));
  // Key generation and the payload copy are finished by now, so the lock covers only the store.
  std::lock_guard lk(mu_);
  privateKey_ = std::move(pair->private_key);
  return out;
}

std::string PTCPConfigSession::Open(const common::PTCPConfigEnvelope* env, std::string_view roomKey,
                                    std::string_view clientID) {
  std::lock_guard lk(mu_);
  if (!privateKey_ || !env || env->v != 1 || env->salt.size() != kSaltSize || roomKey.empty() || clientID.empty())
    return {};
  if (env->key.size() != kX25519KeySize) return {};
  auto shared = X25519SharedSecret(*privateKey_, env->key);
  if (!shared) return {};
  auto key = HkdfSha256(*shared, env->salt, kPTCPConfigLabel, kKeySize);
  if (!key) return {};
  // The ciphertext is nonce, sealed bytes and tag in one run. A length equal to nonce plus tag
  // would mean an empty DSN; it is refused, as callers read an empty result as failure.
  if (env->ciphertext.size() <= kAesGcmNonceSize + kAesGcmTagSize) return {};
  ByteView ct(env->ciphertext);
  ByteView nonce(ct.data(), kAesGcmNonceSize);
  ByteView sealed(ct.data() + kAesGcmNonceSize, ct.size() - kAesGcmNonceSize);
  std::string aad = PTCPConfigAdditionalData(roomKey, clientID);
  auto plain = AesGcmOpen(*key, nonce, sealed, aad);
  if (!plain) return {};
  std::string dsn(plain->begin(), plain->end());
  SecureWipe(*plain);
  // Reached only after the tag check has passed, so a damaged or mismatched envelope does not use
  // up the key.
  privateKey_.reset();  // one opening per offered key
  return dsn;
}

std::string VerifiedHTTPSOrigin(const PTCPConfigSession* session) {
  return session ? session->VerifiedHTTPSOrigin() : std::string();
}

}  // namespace pelorvane::core
