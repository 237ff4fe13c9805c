// Port forwarding on the home router: NAT-PMP first, then the UPnP Internet
// Gateway Device services (IGD1, IGD2, IGD2 over PPP), keeping every mapping
// that succeeds and every failure as a text. Each mapping comes with the
// lease that renews or deletes it (PortMappingKeeper holds them).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_payloads.h"

namespace pelorvane::core {

struct NetworkProfile;

inline constexpr uint32_t kPortMappingLeaseSeconds = 7200;
inline constexpr auto kUPnPKindTimeout = std::chrono::seconds(2);
// Destination of the route lookup that finds the default gateway (nothing is sent).
inline constexpr std::string_view kRouteProbeAddress = "1.1.1.1";

struct PortMappingResult {
  std::string Protocol;    // "TCP" or "UDP"
  std::string InternalIP;
  int Internal = 0;
  int External = 0;
  std::string GatewayIP;    // NAT-PMP: the gateway; UPnP: the router that holds it
  std::string Device;      // "NAT-PMP", "IGD1", "IGD2" or "IGD2-PPP"
  std::string Method;      // "NAT-PMP" or "UPnP"
  int64_t TTLSeconds = 0;

  bool operator==(const PortMappingResult&) const = default;
};

// A mapping with what renews and deletes it.
struct PortMappingLease {
  PortMappingResult mapping;
  std::string controlURL;   // UPnP: the service that holds it
  std::string serviceType;

  bool operator==(const PortMappingLease&) const = default;
};

struct PortMappingOutcome {
  std::vector<PortMappingResult> mappings;  // sorted
  std::vector<std::string> failures;        // in the order they arose
  std::vector<PortMappingLease> leases;     // one per mapping, in its order
};

struct PortMappingSpec {
  std::string protocol;
  std::string internalIP;
  int internalPort = 0;
  int externalPort = 0;
  uint32_t leaseSeconds = 0;
  std::string description;
};

// By method, then protocol, then external port.
std::vector<PortMappingResult> SortedPortMappings(std::vector<PortMappingResult> mappings);

// The port of "host:port" for the protocol ("tcp" when empty); service names
// work as well as numbers.
Result<int> ParseListenPort(std::string_view listenAddr, std::string_view protocol);
Result<PortMappingSpec> PreparePortMappingSpec(std::string_view protocol, std::string_view internalIP,
                                               int internalPort, uint32_t leaseSeconds,
                                               std::string_view description);

// "host:port" of a multiaddress for "tcp" or "udp"; wildcard hosts become
// localIP ("" when that is "Unknown"). Empty when the address has no port for
// the protocol.
std::string ExtractListenAddr(std::string_view multiaddr, std::string_view protocol, std::string_view localIP);
std::string ExtractListenAddr(std::string_view multiaddr, std::string_view protocol);  // GetLocalIP()

// What could be mapped for the profile's listen addresses; absent when nothing.
std::optional<common::PortMappingPayload> CollectPortMappingInfo(const NetworkProfile* p, std::string_view localIP);
std::optional<common::PortMappingPayload> CollectPortMappingInfo(const NetworkProfile* p);  // GetLocalIP()

// "<protocol> <internal> -> <external> via <method> at <router>".
std::string DescribeMapping(const PortMappingResult& m);

// The default route's gateway from the kernel's routing table.
Result<std::string> DiscoverGatewayIP();

// One UPnP service kind tried.
struct UPnPKind {
  std::string attempt;                    // "UPnP-IGD1", ...
  std::string device;                     // "IGD1", ...
  std::string deviceType;                 // searched over SSDP
  std::vector<std::string> serviceTypes;  // the connection service: version 1, then 2
};
const std::vector<UPnPKind>& UPnPKinds();

struct MappingAttempt {
  std::string device;  // attempt name
  Error err;
  std::optional<PortMappingResult> mapping;
};
// "upnp mapping failed: <name>: <error>; ..." or "no UPnP IGD available".
Error BuildUPnPFailure(const std::vector<MappingAttempt>& attempts);

// The steps, replaceable in tests.
struct PortMapper {
  std::function<std::string()> localIP;                 // GetLocalIP when null
  std::function<Result<std::string>()> gateway;         // DiscoverGatewayIP when null
  std::shared_ptr<Clock> clock;                         // Clock::Real() when null
  // The UPnP search goes to this address alone instead of the multicast
  // group (a gateway named by the settings).
  std::string ssdpUnicast;

  Result<PortMappingResult> TryNATPMP(const Context& ctx, const PortMappingSpec& request,
                                      std::string_view gateway) const;
  Result<PortMappingResult> TryUPnP(const Context& ctx, const PortMappingSpec& request, std::string_view gateway) const;
  Result<PortMappingLease> TryUPnPLease(const Context& ctx, const PortMappingSpec& request) const;

  // The same mapping asked again at the router that holds it.
  Result<PortMappingLease> Renew(const Context& ctx, const PortMappingLease& lease) const;
  // Removes it there (NAT-PMP lifetime 0, UPnP DeletePortMapping).
  Status Delete(const Context& ctx, const PortMappingLease& lease) const;

  PortMappingOutcome Ensure(const Context& ctx, std::string_view protocol, int internalPort,
                            std::string_view description) const;
  // Description "Pelorvane-<protocol in lower case>-<Unix seconds>".
  PortMappingOutcome MapPortsForListener(const Context& ctx, std::string_view listenAddr,
                                         std::string_view protocol) const;
};

PortMappingOutcome MapPortsForListener(const Context& ctx, std::string_view listenAddr, std::string_view protocol);
PortMappingOutcome EnsureNATPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                                        std::string_view description);

}  // namespace pelorvane::core
