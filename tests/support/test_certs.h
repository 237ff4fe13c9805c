// A test CA and a server certificate it issued for 127.0.0.1, localhost, any
// extra IP addresses and any further DNS names asked for (wildcards such as
// "*.bucket.test" included), made afresh (P-256), as PEM texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorvane::testing {

struct TestCertificates {
  std::string caCert, serverCert, serverKey;
};

std::optional<TestCertificates> MakeTestCertificates(const std::vector<std::string>& extraIPs = {},
                                                     const std::vector<std::string>& extraDNSNames = {});

// A self-signed server certificate (P-256) for the given DNS names and IP
// addresses, valid from notBeforeUnix to notAfterUnix, as PEM text.
std::optional<std::string> MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                                     const std::vector<std::string>& ips, int64_t notBeforeUnix,
                                                     int64_t notAfterUnix);

// The same with its private key (PEM), for a server that presents it.
struct SelfSignedCertificate {
  std::string cert, key;
};
std::optional<SelfSignedCertificate> MakeSelfSignedCertificateWithKey(const std::vector<std::string>& dnsNames,
                                                                      const std::vector<std::string>& ips,
                                                                      int64_t notBeforeUnix, int64_t notAfterUnix);

}  // namespace pelorvane::testing
