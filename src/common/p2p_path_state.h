// The observed path of a room peer connection as its session reports it:
// the record the peer session publishes and the transfer tasks keep.
#pragma once

#include <cstdint>
#include <string>

namespace pelorvane::common {

struct P2PPathState {
  uint64_t Generation = 0;  // 0: not from a manager (or no connection yet)
  uint64_t Revision = 0;
  std::string Route;  // "p2p", "relay", "unknown"
  std::string Protocol;
  std::string ICEProtocol;
  std::string RelayProtocol;
  std::string Phase;  // "connecting", "active", "disconnected", "failed", "closed", "completed"
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
  std::string Source;

  bool operator==(const P2PPathState&) const = default;
};

}  // namespace pelorvane::common
