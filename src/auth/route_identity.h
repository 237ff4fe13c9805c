// The route identity: per server endpoint, an Ed25519 key derived from this
// installation's route-identity secret, with which the client proves to the
// signalling server that successive room joins come from the same device.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/protected_data.h"

namespace pelorvane::auth {

inline constexpr std::string_view kRouteIdentityLabel = "pelorvane/online-route-device/v1";

class OnlineRouteIdentity {
 public:
  OnlineRouteIdentity(std::filesystem::path path, platform::DataProtection protection)
      : path_(std::move(path)), protection_(std::move(protection)) {}

  const std::filesystem::path& path() const { return path_; }

  // The public key and the signature, each unpadded base64url (43 and 86
  // characters), over the compact JSON array [label, challenge, room,
  // sender]; the key is seeded by HMAC-SHA-256(secret, label "\0" endpoint).
  // Both empty when any argument is empty or the secret cannot be loaded or
  // created (an empty argument touches no file).
  std::pair<std::string, std::string> Sign(std::string_view endpoint, std::string_view challenge,
                                           std::string_view room, std::string_view sender) const;

 private:
  std::filesystem::path path_;
  platform::DataProtection protection_;
};

// The identity of the installation folder scopeDir; none unless both folders
// are absolute. Touches no file.
std::shared_ptr<OnlineRouteIdentity> NewOnlineRouteIdentity(const std::filesystem::path& userConfigDir,
                                                            const std::filesystem::path& scopeDir,
                                                            platform::DataProtection protection);

// The message a route-device proof signs.
std::string RouteDeviceMessage(std::string_view challenge, std::string_view room, std::string_view sender);

}  // namespace pelorvane::auth
