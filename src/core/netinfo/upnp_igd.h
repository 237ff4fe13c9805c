// The UPnP Internet Gateway Device client of port mapping: SSDP discovery on
// the local network, the device description and the AddPortMapping action.
// Every answer from the network is bounded in size before it is parsed.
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

// The LOCATION of a search answer for searchTarget: a "200" answer whose ST
// is the target; nullopt for anything else.
std::optional<std::string> ParseSSDPAnswer(std::string_view datagram, std::string_view searchTarget);

// The control URLs of every service of serviceType in a device description
// fetched from location, made absolute (http only).
std::vector<std::string> ParseControlURLs(std::string_view descriptionXML, std::string_view location,
                                          std::string_view serviceType);

// The UPnP error of a refused action ("<code> <description>"), or the HTTP
// status when the answer has none.
std::string DescribeControlFailure(int httpStatus, std::string_view body);

// Locations answering a search for searchTarget until ctx ends, or a short
// while after the first answer.
Result<std::vector<std::string>> Discover(const Context& ctx, std::string_view searchTarget);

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
Status AddPortMapping(const Context& ctx, const std::string& controlURL, std::string_view serviceType,
                      const AddPortMappingArgs& args);

// The control URLs of serviceType on every device found for deviceType.
Result<std::vector<std::string>> FindServices(const Context& ctx, std::string_view deviceType,
                                              std::string_view serviceType);

}  // namespace pelorvane::core::upnp
