// A test CA and a server certificate it issued for 127.0.0.1 and localhost,
// (and any extra IP addresses), made afresh (P-256), as PEM texts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelorvane::testing {

struct TestCertificates {
  std::string caCert, serverCert, serverKey;
};

std::optional<TestCertificates> MakeTestCertificates(const std::vector<std::string>& extraIPs = {});

}  // namespace pelorvane::testing
