/*
 * Reduces a transfer policy and a connection string to SHA-256 text that can be compared in place
 * of the inputs, and intersects two policies. PolicyDigestText fixes the bytes PolicyDigest
 * hashes, so key order and list order are part of the digest. IntersectOnlinePolicies learns from
 * its caller, through sameResourceIdentity, whether the identities matched.
 */
#include "online/policy.h"

#include "base/crypto.h"
#include "base/json.h"

namespace pelorvane::online {

std::string PolicyDigestText(const common::TransferPolicy* p) {
  if (!p) return "null";
  JsonWriter w;
  w.BeginObject();
  w.Key("schema_version").Int(p->schema_version);
  w.Key("revision").Uint(p->revision);
  w.Key("pg_size_limit_bytes").Int(p->pg_size_limit_bytes);
  w.Key("channel_order").BeginArray();
  for (const auto& c : p->channel_order) w.String(c);
  w.EndArray();
  w.Key("resources");
  if (!p->resources) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : *p->resources)
      w.BeginObject().Field("id", r.id).Field("kind", r.kind).Field("enabled", r.enabled).EndObject();
    w.EndArray();
  }
  w.EndObject();
  // Only plain members are written: the writer cannot fail here.
  return w.str();
}

std::string PolicyDigest(const common::TransferPolicy* p) { return Sha256Hex(PolicyDigestText(p)); }

std::string ResourceIdentity(std::string_view sessionID, std::string_view dsn) {
  std::string s;
  // Room for the whole text up front keeps the appends from reallocating, which would leave a copy
  // of the DSN outside the buffer wiped below.
  s.reserve(sessionID.size() + 1 + dsn.size());
  s.append(sessionID).append(":").append(dsn);
  std::string out = Sha256Hex(s);
  SecureWipe(s);
  return out;
}

std::optional<common::TransferPolicy> IntersectOnlinePolicies(const std::optional<common::TransferPolicy>& base,
                                                              const std::optional<common::TransferPolicy>& other,
                                                              bool sameResourceIdentity) {
  auto out = common::IntersectTransferPolicies(base, other);
  // Entries are disabled rather than removed; an absent list stays absent.
  if (out && !sameResourceIdentity && out->resources) {
    for (auto& r : *out->resources)
      if (r.kind == common::kResourceKindPG) r.enabled = false;
  }
  return out;
}

}  // namespace pelorvane::online
