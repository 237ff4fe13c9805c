/*
 * Keeps the negotiation purely in member state: OnMessage records what the peer sent and derives
 * the intersection and digest, the message builders read that state, and Agreed compares the
 * digests.
 */
#include "online/negotiation.h"

#include "online/policy.h"

namespace pelorvane::online {

const Error ErrInvalidPeerPolicy = Error::New("invalid peer transfer policy");

PolicyNegotiation::PolicyNegotiation(Params p) : p_(std::move(p)) {}

OnlinePolicyControl PolicyNegotiation::Hello() const {
  OnlinePolicyControl c;
  c.phase = std::string(kPhaseHello);
  c.transferPolicy = p_.local;
  c.resourceIdentity = p_.resourceIdentity;
  c.fileRouteVersion = p_.fileRoute ? 1 : 0;
  return c;
}

OnlinePolicyControl PolicyNegotiation::Ready() const {
  OnlinePolicyControl c;
  c.phase = std::string(kPhaseReady);
  c.policyDigest = digest_;
  return c;
}

std::vector<OnlinePolicyControl> PolicyNegotiation::OnTick() const {
  std::vector<OnlinePolicyControl> out{Hello()};
  if (peerHello_) out.push_back(Ready());
  return out;
}

Result<std::vector<OnlinePolicyControl>> PolicyNegotiation::OnMessage(const OnlinePolicyControl& m) {
  if (m.phase == kPhaseReady) {
    // Kept even before the peer's hello; it starts to count once that hello has produced digest_.
    peerDigest_ = m.policyDigest;
    return std::vector<OnlinePolicyControl>{};
  }
  if (m.phase != kPhaseHello) return std::vector<OnlinePolicyControl>{};
  if (p_.fileRoute) peerFileRoute_ = m.fileRouteVersion == 1;
  // Refused before the intersection, digest or peerHello_ change.
  if (m.transferPolicy && !m.transferPolicy->Validate()) return Fail(ErrInvalidPeerPolicy);
  const bool same = m.resourceIdentity == p_.resourceIdentity;
  // The downloader's policy goes first on both sides; swapped arguments could give two different
  // digests.
  intersection_ = p_.download ? IntersectOnlinePolicies(p_.local, m.transferPolicy, same)
                              : IntersectOnlinePolicies(m.transferPolicy, p_.local, same);
  digest_ = PolicyDigest(intersection_);
  peerHello_ = true;
  return std::vector<OnlinePolicyControl>{Ready()};
}

// digest_ is empty before the hello, so without peerHello_ an empty peer digest would match.
bool PolicyNegotiation::Agreed() const { return peerHello_ && peerDigest_ && *peerDigest_ == digest_; }

}  // namespace pelorvane::online
