// A test CA and a server certificate it issued for 127.0.0.1, localhost, any
// extra IP addresses and any further DNS names asked for (wildcards such as
// "*.bucket.test" included), made afresh (P-256), as PEM texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelorvane::testing {

struct TestCertificates {
  std::string caCert, serverCert, serverKey;
};

std::optional<TestCertificates> MakeTestCertificates(const std::vector<std::string>& extraIPs = {},
                                                     const std::vector<std::string>& extraDNSNames = {});

}  // namespace pelorvane::testing
