// What two peers compare to agree on one transfer policy: the policy digest,
// the resource identity of the database resources, and the intersection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/transfer_policy.h"

namespace pelorvane::online {

// The compact JSON the digest is taken over: keys "schema_version",
// "revision", "pg_size_limit_bytes", "channel_order", "resources" (each
// {"id","kind","enabled"}); an absent list is null, an empty one []; no
// policy is null.
std::string PolicyDigestText(const common::TransferPolicy* policy);
// Lower-case hexadecimal SHA-256 of PolicyDigestText.
std::string PolicyDigest(const common::TransferPolicy* policy);
inline std::string PolicyDigest(const std::optional<common::TransferPolicy>& p) {
  return PolicyDigest(p ? &*p : nullptr);
}

// Lower-case hexadecimal SHA-256 of sessionID ":" dsn: peers given the same
// connection string get the same identity; the string itself stays here.
std::string ResourceIdentity(std::string_view sessionID, std::string_view dsn);

// The intersection of the two policies (none when either is absent or
// invalid; base is always the downloader's); with differing resource
// identities every resource of kind "pg" is disabled in it.
std::optional<common::TransferPolicy> IntersectOnlinePolicies(const std::optional<common::TransferPolicy>& base,
                                                              const std::optional<common::TransferPolicy>& other,
                                                              bool sameResourceIdentity = true);

}  // namespace pelorvane::online
