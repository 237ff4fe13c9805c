// One rebuild of the network profile: the runtime folder, a Pending profile,
// the peer host, the NAT type, then the Ready or Failed profile saved and
// announced. The steps that reach the rest of the client are functions, so
// that the rebuild runs the same in the client and in tests.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/netinfo/nat_detection.h"
#include "core/netinfo/network_profile.h"

namespace pelorvane::core {

class LibP2PManager;

struct ProfileRebuildSteps {
  std::string clientID;
  std::function<WallTime()> now;                             // the system clock when null
  std::function<Result<std::filesystem::path>()> ensureDir;  // EnsureRuntimeBinDir when null
  std::filesystem::path profilePath;  // "config.json" of the runtime folder when empty
  // The client's peer host, created once by the caller (none: no host).
  std::function<LibP2PManager*()> host;
  std::function<NATProfileDetection()> detect;
  std::function<std::pair<NetworkProfile, std::string>(const ProfileInputs&)> prepare;
  // The relay contribution's copy of the profile (the profile itself when null).
  std::function<NetworkProfile(const NetworkProfile&)> applyRelayPolicy;
  std::function<void(std::string_view natType)> setNATType;
  std::function<void()> sendNetworkModel;
  std::function<void()> sendP2PAdvertise;
  std::function<void(std::string_view)> stdLog;     // standard log
  std::function<void(std::string_view)> windowLog;  // the window's log
  std::function<void(std::string_view)> writeLog;   // the user's log file
};

// Start-up, pause and resume of relaying: the whole rebuild.
void RebuildNetworkProfile(const ProfileRebuildSteps& s);
// After a detection: prepare, apply the relay policy, save, announce.
void PersistNetworkProfile(const ProfileRebuildSteps& s, const NATProfileDetection& d);

}  // namespace pelorvane::core
