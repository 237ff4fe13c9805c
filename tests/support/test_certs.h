// A test CA and a server certificate it issued for 127.0.0.1 and localhost,
// made afresh (P-256), as PEM texts.
#pragma once

#include <optional>
#include <string>

namespace pelorvane::testing {

struct TestCertificates {
  std::string caCert, serverCert, serverKey;
};

std::optional<TestCertificates> MakeTestCertificates();

}  // namespace pelorvane::testing
