// The server's transfer policy (which online channels exist, their order, the
// database size limit and the transfer resources) and the object names the
// server assigns to a file for the database route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::common {

// Channel names.
inline constexpr std::string_view kChannelPG = "pg";
inline constexpr std::string_view kChannelPion = "pion";
inline constexpr std::string_view kChannelP2P = "p2p";
inline constexpr std::string_view kChannelPeerRelay = "peer_relay";
inline constexpr std::string_view kChannelServerRelay = "server_relay";
inline constexpr std::string_view kTransferChannels[] = {kChannelPG, kChannelPion, kChannelP2P, kChannelPeerRelay,
                                                         kChannelServerRelay};

// Resource kinds and the two bound resources.
inline constexpr std::string_view kResourceKindPG = "pg";
inline constexpr std::string_view kResourceKindPion = "pion";
inline constexpr std::string_view kResourceKindMySQL = "mysql";
inline constexpr std::string_view kResourcePGDefault = "pg-default";
inline constexpr std::string_view kResourcePionDefault = "pion-default";

inline constexpr uint64_t kMaxPolicyRevision = 9007199254740991ULL;  // 2^53 - 1
inline constexpr int64_t kMaxPGSizeLimitBytes = 1099511627776LL;     // 2^40
inline constexpr size_t kMaxPolicyResources = 64;

extern const Error ErrPolicyVersionOrLimit;   // "invalid transfer policy version or size limit"
extern const Error ErrPolicyChannelOrder;     // "invalid transfer policy channel order"
extern const Error ErrPolicyTooManyResources; // "too many transfer policy resources"
extern const Error ErrPolicyResourceID;       // "invalid transfer policy resource ID"
extern const Error ErrPolicyResourceKind;     // "unsupported transfer policy resource kind"
extern const Error ErrPolicyResourceBinding;  // "transfer policy resource kind does not match its binding"
extern const Error ErrPolicyActiveResource;   // "unsupported active transfer policy resource"

struct TransferResourcePolicy {
  std::string id;
  std::string kind;
  bool enabled = false;

  bool operator==(const TransferResourcePolicy&) const = default;
};

// Every key is always written. An absent resource list (JSON null) and an
// empty one ([]) stay apart through decoding, copying and intersection: the
// policy digest of the online routes tells them apart.
struct TransferPolicy {
  int64_t schema_version = 0;
  uint64_t revision = 0;
  int64_t pg_size_limit_bytes = 0;
  std::vector<std::string> channel_order;
  std::optional<std::vector<TransferResourcePolicy>> resources;

  bool operator==(const TransferPolicy&) const = default;

  Status Validate() const;
  // An independent copy (the lists are copied too).
  TransferPolicy Clone() const { return *this; }
  bool PGEnabled() const;
  bool PionEnabled() const;
  // True when the policy is valid and its first resource with this id and
  // kind is enabled.
  bool resourceEnabled(std::string_view id, std::string_view kind) const;
};

// Validate for a policy that may be absent (absent is invalid).
Status ValidateTransferPolicy(const TransferPolicy* policy);
inline Status ValidateTransferPolicy(const std::optional<TransferPolicy>& policy) {
  return ValidateTransferPolicy(policy ? &*policy : nullptr);
}

// The policy two peers agree on: none when either is absent or invalid; else
// a copy of base with the smaller size limit, in which a resource stays
// enabled only when other enables one with the same id and kind. Resources
// are never added or removed. The downloader's policy is always the base.
std::optional<TransferPolicy> IntersectTransferPolicies(const TransferPolicy* base, const TransferPolicy* other);
inline std::optional<TransferPolicy> IntersectTransferPolicies(const std::optional<TransferPolicy>& base,
                                                               const std::optional<TransferPolicy>& other) {
  return IntersectTransferPolicies(base ? &*base : nullptr, other ? &*other : nullptr);
}

// At most 96 bytes of valid UTF-8, every character a Unicode letter, a
// Unicode decimal digit, "-" or "_". The empty text passes.
bool ValidPublicBusinessName(std::string_view name);
// Storage name "[business-]<uuid4>" and part name "[business-]<other uuid4>.d",
// UUIDs in their canonical lower-case version-4 form.
bool ValidStoragePair(std::string_view storage, std::string_view part);

}  // namespace pelorvane::common
