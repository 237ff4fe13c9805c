// Relay regions and relay nodes: where a mesh node meets its peers.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelorvane::core::mesh {

// The relay presented a certificate other than the one its node names.
extern const Error ErrRelayCertificate;  // "mesh relay certificate does not match its node"

struct RelayNode {
  std::string Name;
  int RegionID = 0;
  std::string HostName;  // an IP address literal (no name is resolved)
  std::string IPv4;      // an IPv4 literal, or "none"
  std::string IPv6;      // an IPv6 literal, or "none"
  int DERPPort = 0;      // the relay's TLS port
  int STUNPort = -1;     // -1: no STUN
  // "sha256-raw:" + 64 lower-case hex of SHA-256 over the relay's
  // certificate (DER): the one certificate the relay connection accepts.
  std::string CertName;
  // Accept any relay certificate. Only for tests; peers refuse such nodes.
  bool InsecureForTests = false;
  friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

struct RelayRegion {
  int RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  std::vector<RelayNode> Nodes;
  friend bool operator==(const RelayRegion&, const RelayRegion&) = default;
};

}  // namespace pelorvane::core::mesh
