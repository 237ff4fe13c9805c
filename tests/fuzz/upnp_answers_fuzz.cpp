// What a router of the local network answers to the UPnP client: search
// answers, device descriptions, refused actions and error codes. Never
// crashes; every URL taken from an answer is on the host that answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/netinfo/upnp_igd.h"
#include "fuzz_check.h"

using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  if (auto loc = upnp::ParseSSDPAnswer(text, st)) FUZZ_CHECK(loc->size() > 7);
  for (const auto& url : upnp::ParseControlURLs(text, "http://10.0.0.1:5000/d/desc.xml",
                                                "urn:schemas-upnp-org:service:WANIPConnection:1"))
    FUZZ_CHECK(url.size() > 7);
  if (auto loc = upnp::ParseSSDPAnswerFrom(text, st, "10.0.0.1")) FUZZ_CHECK(upnp::URLHost(*loc) == "10.0.0.1");
  for (const auto& s : upnp::ParseServices(text, "http://10.0.0.1:5000/d/desc.xml",
                                           "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                           {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                            "urn:schemas-upnp-org:service:WANIPConnection:2"}))
    FUZZ_CHECK(upnp::URLHost(s.controlURL) == "10.0.0.1");
  FUZZ_CHECK(!upnp::DescribeControlFailure(500, text).empty());
  const int code = upnp::ControlErrorCode(text);
  FUZZ_CHECK(code >= 0 && code <= 9999);
  if (auto port = upnp::ParseReservedPort(text)) FUZZ_CHECK(*port >= 1 && *port <= 65535);
  return 0;
}
