// The network profile: this client's description of itself as a network
// peer (NAT type, reachability, measured bandwidth, relay offer, preferred
// transport modes), kept as "config.json" in the runtime folder and sent to
// the room as "network_model" and "p2p_advertise". Also the normalised names
// of NAT types and reachability.
//
// core/netinfo: what this client knows of its network: NAT type detection and
// binding checks, public IP, assessment, bandwidth history, port mapping
// (NAT-PMP, UPnP IGD), the peer host and the network profile built from them.
// The start-up probe of core/startup builds into the same library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "core/netinfo/network_assessment.h"

namespace pelorvane::core {

inline constexpr const char* kNetworkProfileFile = "config.json";
inline constexpr size_t kMaxNetworkProfileBytes = 256 * 1024;
inline constexpr auto kPendingProfileValidity = std::chrono::minutes(10);
inline constexpr auto kReadyProfileValidity = std::chrono::hours(24);
inline constexpr auto kProfileAssessmentBudget = std::chrono::seconds(9);

inline constexpr std::string_view kProfilePending = "Pending";
inline constexpr std::string_view kProfileReady = "Ready";
inline constexpr std::string_view kProfileFailed = "Failed";

inline constexpr std::string_view kModeDirectP2P = "DirectP2P";
inline constexpr std::string_view kModePeerRelay = "PeerRelay";
inline constexpr std::string_view kModePGRelay = "PGRelay";

inline constexpr std::string_view kProfileReadyMessage = "network profile ready";
inline constexpr std::string_view kDetectionUnknownMessage = "nat detection returned unknown";

struct PeerProfile {
  std::string ClientID;
  std::string PeerID;                    // omitted when empty
  std::vector<std::string> ListenAddrs;  // omitted when empty
};

struct NetworkMetrics {
  std::string NATType;
  std::string AutoNATReachability;
  std::string PublicIP;
  std::string STUNServer;
  bool STUNReachable = false;
  std::string TURNServer;
  bool TURNReachable = false;
  std::string Country;
  std::string Province;
  std::string City;
  std::string District;
  double UpBandwidthMbps = 0;
  double UpBandwidthActiveMbps = 0;
  double UpBandwidthHistoryMbps = 0;
  double DownBandwidthMbps = 0;
  int64_t LatencyMs = 0;
  std::string LastDetectionServer;
  std::string LastDetectionMessage;
  // Filled only in the copy sent as "network_model", from the punch session.
  std::string PunchNATClass;
  int64_t PunchBasePort = 0;
  int64_t PunchStep = 0;
  int64_t PunchProbedAt = 0;
  std::string PunchSessionID;
  uint64_t PunchGeneration = 0;
  int64_t PunchSampleCount = 0;
  std::string PunchConfidence;
};

struct RelayProfile {
  bool CanRelay = false;
  bool AutoEligible = false;
  int64_t RelayScore = 0;
  int64_t MaxSlots = 0;
  int64_t UsedSlots = 0;
  int64_t ReservationTTLSeconds = 0;
  bool ShareBandwidth = false;
  int64_t ShareBandwidthMbps = 0;
  int64_t IdleBandwidthMbps = 0;
  int64_t ActiveBandwidthMbps = 0;
  bool AlwaysRelay = false;
  std::string WindowStart;
  std::string WindowEnd;
  std::string RelayType;
  std::string RelayListenAddr;
};

struct FeatureFlags {
  bool DirectTransferEnabled = false;
  bool RelayEnabled = false;
  bool FolderSyncEnabled = false;
  bool TunnelEnabled = false;
};

struct NetworkProfile {
  int64_t Version = 1;
  std::string Status;                   // Pending, Ready or Failed
  std::optional<WallTime> GeneratedAt;  // unset is written as the zero time
  std::optional<WallTime> ExpiresAt;
  PeerProfile Peer;
  NetworkMetrics Network;
  RelayProfile Relay;
  std::vector<std::string> TransportPriority;
  FeatureFlags Flags;

  // Status exactly Ready and the expiry unset or not passed.
  bool IsReady(WallTime now) const;
};

// Absent profiles are never ready.
bool IsProfileReady(const NetworkProfile* p, WallTime now);

// ---- names and scores

std::string NormalizeNATTypeName(std::string_view t);
std::string NormalizeReachability(std::string_view r);
std::string InferReachability(std::string_view r, std::string_view natType, std::string_view publicIP,
                              bool stunReachable);
int64_t CalculateRelayScore(std::string_view natType, std::string_view reachability, double upMbps);

// Known modes only, first occurrence kept, "PGRelay" appended when missing.
std::vector<std::string> NormalizeTransportPriority(const std::vector<std::string>& modes);

// Handshake time-out of a direct connection.
Duration RecommendedP2PHandshakeTimeout(const NetworkProfile* p, int relayPeers);

// ---- building

NetworkProfile BuildNetworkProfile(std::string_view clientID, std::string_view natType, std::string_view server,
                                   std::string_view message, WallTime now);
NetworkProfile BuildPendingNetworkProfile(std::string_view clientID, WallTime now);
// A profile built from nothing when p is absent; the measurements stay.
NetworkProfile MarkProfileFailed(std::optional<NetworkProfile> p, std::string_view reason, WallTime now);

// What the peer-to-peer host tells about itself.
struct PeerHostFacts {
  bool ready = false;
  std::string peerID;
  std::vector<std::string> listenAddrs;
  std::string reachability;
};

struct ProfileInputs {
  std::string clientID;
  std::string natType;
  std::string server;  // as the detection reported it ("cached" for a cached type)
  Error finalErr;      // every detection attempt failed
  PeerHostFacts host;
};

// The profile from the detection, the host and the measurements, and the
// reason text ("network profile ready" or why it failed). No input or output.
std::pair<NetworkProfile, std::string> ComposeNetworkProfile(const ProfileInputs& in,
                                                             const NetworkAssessment& assessment,
                                                             double upHistoryMbps, WallTime now);

struct ProfileMeasureOptions {
  // The STUN server the assessment probes (the detection server unless that
  // is "cached"); "host:port".
  std::string stunServer;
  std::string turnEndpoint;  // "host:port" of the public TURN server
  AssessmentOptions assessment;
  std::filesystem::path bandwidthHistoryPath;  // the runtime folder's when empty
  std::shared_ptr<Clock> clock;                // Clock::Real() when null
};

// Measures (assessment within budget, 9 s when not positive; upload history
// of the newest 5 samples of 72 hours) and composes the profile.
std::pair<NetworkProfile, std::string> PrepareNetworkProfile(const Context& ctx, const ProfileInputs& in,
                                                             Duration budget, const ProfileMeasureOptions& options);

// ---- the file

// Indented by two spaces; times RFC 3339 in local time.
std::string EncodeNetworkProfile(const NetworkProfile& p);
// Bounded, and the priority normalised.
Result<NetworkProfile> DecodeNetworkProfile(std::string_view json);

std::filesystem::path GetRuntimeNetworkProfilePath();
// The read error as is (ErrNotExist for a missing file), or the decode error.
Result<NetworkProfile> LoadNetworkProfileFromPath(const std::filesystem::path& path);
// "network profile is nil" without p; normalises p's priority, creates the
// folder (0755) and replaces the file whole (0644).
Status SaveNetworkProfileToPath(const std::filesystem::path& path, NetworkProfile* p);
Result<NetworkProfile> LoadRuntimeNetworkProfile();
Status SaveRuntimeNetworkProfile(NetworkProfile* p);

// ---- messages (pure)

common::SignalMessage BuildP2PAdvertiseMessage(std::string_view roomKey, std::string_view senderID,
                                               std::string_view clientID, const NetworkProfile& p, bool relayOptIn,
                                               const std::optional<common::PortMappingPayload>& portMapping,
                                               WallTime now, std::string_view raceToken);
common::SignalMessage BuildP2PAdvertiseMessageAuto(std::string_view roomKey, std::string_view senderID,
                                                   std::string_view clientID, const NetworkProfile& p,
                                                   bool relayOptIn, WallTime now);
common::SignalMessage BuildNetworkModelMessage(std::string_view roomKey, std::string_view clientID,
                                               const NetworkProfile& p, bool relayOptIn, WallTime now);

}  // namespace pelorvane::core
