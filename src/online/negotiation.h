// The policy negotiation of one session as a state machine without clock or
// socket: the caller sends what it returns, feeds it the peer's messages and
// its own ticks, and asks whether both sides agree.
//
// Each side announces its policy and resource identity ("hello"); on the
// peer's hello both compute the same intersection (the downloader's policy
// is the base) and confirm it by digest ("ready"). Agreement: the peer's
// hello was processed and the peer's latest "ready" carries the digest of
// this side's intersection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/transfer_policy.h"
#include "online/control.h"

namespace pelorvane::online {

extern const Error ErrInvalidPeerPolicy;  // "invalid peer transfer policy"

class PolicyNegotiation {
 public:
  struct Params {
    bool download = false;  // this side downloads (its policy is the base)
    std::optional<common::TransferPolicy> local;
    std::string resourceIdentity;
    bool fileRoute = false;  // this side's session supports the file route
  };
  explicit PolicyNegotiation(Params p);

  // The first message, sent at once.
  OnlinePolicyControl Hello() const;
  // Every tick: the hello again, and a "ready" once the peer's hello was processed.
  std::vector<OnlinePolicyControl> OnTick() const;
  // A message of the peer: a hello is answered with a "ready"; other phases
  // change nothing. ErrInvalidPeerPolicy for a hello whose policy is invalid.
  Result<std::vector<OnlinePolicyControl>> OnMessage(const OnlinePolicyControl& m);

  bool Agreed() const;
  // The final "ready" with the matched digest.
  OnlinePolicyControl Ready() const;
  // The intersection so far (none before the peer's hello, or without a
  // common policy).
  const std::optional<common::TransferPolicy>& Intersection() const { return intersection_; }
  // Whether the peer's hello carried "file_route_version" 1 (none before it).
  std::optional<bool> PeerFileRoute() const { return peerFileRoute_; }
  bool PeerHelloProcessed() const { return peerHello_; }

 private:
  Params p_;
  bool peerHello_ = false;
  std::optional<common::TransferPolicy> intersection_;
  std::string digest_;                       // of intersection_
  std::optional<std::string> peerDigest_;    // of the latest peer "ready"
  std::optional<bool> peerFileRoute_;
};

}  // namespace pelorvane::online
