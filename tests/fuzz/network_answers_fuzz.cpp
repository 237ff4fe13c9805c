// Answers of the services the network checks ask: the public IP of
// /api/myip and the geolocation service's record. No input crashes; a
// refused answer leaves what it was to fill untouched.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/netinfo/network_assessment.h"
#include "core/netinfo/public_ip.h"
#include "fuzz_check.h"

using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string ip = DecodePublicIPAnswer(body);
  FUZZ_CHECK(ip.size() <= body.size());
  if (!ip.empty()) FUZZ_CHECK(ip.front() != ' ' && ip.back() != ' ');

  NetworkAssessment a;
  a.PublicIP = "kept";
  if (!DecodeGeolocationAnswer(body, a)) FUZZ_CHECK(a.PublicIP == "kept" && a.Country.empty());
  return 0;
}
