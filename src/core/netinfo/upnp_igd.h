// The UPnP Internet Gateway Device client of port mapping: SSDP discovery on
// the local network, the device description and the port mapping actions.
// Every answer from the network is bounded in size before it is parsed. A
// search answer counts only when its LOCATION names the host that sent it,
// and only control URLs on that host are used, so a bystander on the LAN can
// never point the client at a third host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorvane::core::upnp {

inline constexpr size_t kMaxSSDPAnswer = 2048;
inline constexpr size_t kMaxSSDPAnswers = 16;
inline constexpr size_t kMaxDescriptionBytes = 64 * 1024;
inline constexpr size_t kMaxControlAnswerBytes = 16 * 1024;
inline constexpr std::string_view kSSDPAddress = "239.255.255.250";
inline constexpr uint16_t kSSDPPort = 1900;
// ConflictInMappingEntry: the external port is taken.
inline constexpr int kConflictInMappingEntry = 718;
// NoSuchEntryInArray: nothing to delete.
inline constexpr int kNoSuchEntryInArray = 714;

// The LOCATION of a search answer for searchTarget: a "200" answer whose ST
// is the target; nullopt for anything else.
std::optional<std::string> ParseSSDPAnswer(std::string_view datagram, std::string_view searchTarget);
// The same, only when the LOCATION's host is the literal address sender.
std::optional<std::string> ParseSSDPAnswerFrom(std::string_view datagram, std::string_view searchTarget,
                                               std::string_view sender);

// The host of an http URL ("" when it is not one).
std::string URLHost(std::string_view url);

struct Service {
  std::string controlURL;   // absolute, on the description's host
  std::string serviceType;  // as the description names it

  bool operator==(const Service&) const = default;
};

// The services of the given types in a device description fetched from
// location, in the order of the types (so version 1 before version 2), made
// absolute (http only) and only on location's host. With deviceType set,
// a description that holds no device of that type gives none.
std::vector<Service> ParseServices(std::string_view descriptionXML, std::string_view location,
                                   std::string_view deviceType, const std::vector<std::string>& serviceTypes);
// The control URLs of one service type (any device type).
std::vector<std::string> ParseControlURLs(std::string_view descriptionXML, std::string_view location,
                                          std::string_view serviceType);

// The UPnP error of a refused action ("UPnP error <code> <description>"),
// or the HTTP status when the answer has none.
std::string DescribeControlFailure(int httpStatus, std::string_view body);
// The UPnP error code of a refused action, 0 when it has none.
int ControlErrorCode(std::string_view body);

// The NewReservedPort of an AddAnyPortMapping answer (1-65535).
std::optional<int> ParseReservedPort(std::string_view body);

// A location answering a search, with the host that answered.
struct Answer {
  std::string location;
  std::string sender;

  bool operator==(const Answer&) const = default;
};
// Answers to a search for searchTarget until ctx ends, or a short while
// after the first answer. The search goes to the SSDP multicast group, or
// to unicast (an IPv4 address) alone when given. Answers whose LOCATION
// names another host are dropped.
Result<std::vector<Answer>> Discover(const Context& ctx, std::string_view searchTarget, std::string_view unicast = "");

struct AddPortMappingArgs {
  std::string remoteHost;
  int externalPort = 0;
  std::string protocol;
  int internalPort = 0;
  std::string internalClient;
  bool enabled = true;
  std::string description;
  uint32_t leaseSeconds = 0;
};
// AddPortMapping; on a version 2 service whose answer is
// ConflictInMappingEntry, AddAnyPortMapping. The external port granted.
Result<int> AddPortMapping(const Context& ctx, const Service& service, const AddPortMappingArgs& args);
// DeletePortMapping; a mapping the router no longer holds is no error.
Status DeletePortMapping(const Context& ctx, const Service& service, std::string_view protocol, int externalPort);

// The services of the types on every device of deviceType found, with the
// host that answered for each.
struct FoundService {
  Service service;
  std::string router;
};
Result<std::vector<FoundService>> FindServices(const Context& ctx, std::string_view deviceType,
                                               const std::vector<std::string>& serviceTypes,
                                               std::string_view unicast = "");

}  // namespace pelorvane::core::upnp
