/*
 * Proves a device's identity for a route by signing a challenge with an Ed25519 key. The key is
 * not stored: Sign derives its seed from the installation secret and the endpoint, so the same
 * secret and endpoint give the same public key, while another endpoint gives a different one.
 */
#include "auth/route_identity.h"

#include <nlohmann/json.hpp>

#include "auth/installation_secret.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace pelorvane::auth {

// The JSON array keeps the fields apart: room "ab" with sender "c" and room "a" with sender "bc"
// yield different messages.
std::string RouteDeviceMessage(std::string_view challenge, std::string_view room, std::string_view sender) {
  nlohmann::json msg = nlohmann::json::array(
      {std::string(kRouteIdentityLabel), std::string(challenge), std::string(room), std::string(sender)});
  auto text = EncodeCompact(msg);
  return text ? std::move(*text) : std::string();
}

std::pair<std::string, std::string> OnlineRouteIdentity::Sign(std::string_view endpoint, std::string_view challenge,
                                                              std::string_view room,
                                                              std::string_view sender) const {
  // Every failure in Sign gives a pair of empty strings, never a key without its signature.
  if (path_.empty() || endpoint.empty() || challenge.empty() || room.empty() || sender.empty()) return {};
  auto secret = LoadOrCreateInstallationSecret(path_, protection_);
  if (!secret) return {};
  std::string info(kRouteIdentityLabel);
  info.push_back('\0');
  info.append(endpoint);
  Sha256Digest mac = HmacSha256(*secret, info);
  SecretBytes seed(mac);
  // The seed holds its own copy, so the plain digest is wiped at once.
  SecureWipe(mac.data(), mac.size());
  const std::string message = RouteDeviceMessage(challenge, room, sender);
  auto pub = Ed25519PublicFromSeed(seed);
  auto sig = Ed25519Sign(seed, message);
  if (message.empty() || !pub || !sig) return {};
  return {Base64RawURLEncode(*pub), Base64RawURLEncode(*sig)};
}

std::shared_ptr<OnlineRouteIdentity> NewOnlineRouteIdentity(const std::filesystem::path& userConfigDir,
                                                            const std::filesystem::path& scopeDir,
                                                            platform::DataProtection protection) {
  // Relative directories give a null pointer, which callers must check for.
  if (!userConfigDir.is_absolute() || !scopeDir.is_absolute()) return nullptr;
  return std::make_shared<OnlineRouteIdentity>(RouteIdentitySecretPath(userConfigDir, scopeDir),
                                               std::move(protection));
}

}  // namespace pelorvane::auth
