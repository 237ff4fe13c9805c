/*
 * Checks a transfer policy, merges the policies of two peers and checks the object names given to
 * a file. Validation stops at the first broken rule, and the merge and the enabled queries run it
 * first, so an invalid policy yields no merge and no enabled resource. The name checks are
 * independent of the policy code.
 */
#include "common/transfer_policy.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/uuid.h"
#include "common/record_codec.h"

namespace pelorvane::common {

const Error ErrPolicyVersionOrLimit = Error::New("invalid transfer policy version or size limit");
const Error ErrPolicyChannelOrder = Error::New("invalid transfer policy channel order");
const Error ErrPolicyTooManyResources = Error::New("too many transfer policy resources");
const Error ErrPolicyResourceID = Error::New("invalid transfer policy resource ID");
const Error ErrPolicyResourceKind = Error::New("unsupported transfer policy resource kind");
const Error ErrPolicyResourceBinding = Error::New("transfer policy resource kind does not match its binding");
const Error ErrPolicyActiveResource = Error::New("unsupported active transfer policy resource");

PV_RECORD_CODEC(TransferResourcePolicy,  //
                F("id", &TransferResourcePolicy::id), F("kind", &TransferResourcePolicy::kind),
                F("enabled", &TransferResourcePolicy::enabled))

PV_RECORD_CODEC(TransferPolicy,  //
                F("schema_version", &TransferPolicy::schema_version), F("revision", &TransferPolicy::revision),
                F("pg_size_limit_bytes", &TransferPolicy::pg_size_limit_bytes),
                F("channel_order", &TransferPolicy::channel_order), F("resources", &TransferPolicy::resources))

namespace {

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9][a-z0-9_-]{0,47}$
bool validResourceID(std::string_view id) {
  // The empty test comes first because id[0] and begin() + 1 need at least one character.
  if (id.empty() || id.size() > 48 || !isLowerOrDigit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return isLowerOrDigit(c) || c == '_' || c == '-'; });
}

bool isChannel(std::string_view name) {
  return std::find(std::begin(kTransferChannels), std::end(kTransferChannels), name) != std::end(kTransferChannels);
}

// No pairing exists for the mysql kind, so a mysql resource may be listed but a policy that
// enables it is refused.
bool isBound(const TransferResourcePolicy& r) {
  return (r.id == kResourcePGDefault && r.kind == kResourceKindPG) ||
         (r.id == kResourcePionDefault && r.kind == kResourceKindPion);
}

}  // namespace

Status ValidateTransferPolicy(const TransferPolicy* p) {
  if (!p || p->schema_version != 1 || p->revision == 0 || p->revision > kMaxPolicyRevision ||
      p->pg_size_limit_bytes < 1 || p->pg_size_limit_bytes > kMaxPGSizeLimitBytes)
    return Fail(ErrPolicyVersionOrLimit);

  // Five entries, each a known name and none repeated, means that every channel appears exactly
  // once, in any order.
  if (p->channel_order.size() != std::size(kTransferChannels)) return Fail(ErrPolicyChannelOrder);
  for (size_t i = 0; i < p->channel_order.size(); ++i) {
    const auto& name = p->channel_order[i];
    if (!isChannel(name)) return Fail(ErrPolicyChannelOrder);
    if (std::find(p->channel_order.begin(), p->channel_order.begin() + i, name) != p->channel_order.begin() + i)
      return Fail(ErrPolicyChannelOrder);
  }

  // An absent list validates like an empty one; the static vector gives the reference something
  // that outlives this statement.
  static const std::vector<TransferResourcePolicy> kNone;
  const auto& resources = p->resources ? *p->resources : kNone;
  if (resources.size() > kMaxPolicyResources) return Fail(ErrPolicyTooManyResources);
  for (size_t i = 0; i < resources.size(); ++i) {
    const auto& r = resources[i];
    bool seen = std::any_of(resources.begin(), resources.begin() + i,
                            [&](const TransferResourcePolicy& e) { return e.id == r.id; });
    if (!validResourceID(r.id) || seen) return Fail(ErrPolicyResourceID);
    if (r.kind != kResourceKindPG && r.kind != kResourceKindPion && r.kind != kResourceKindMySQL)
      return Fail(ErrPolicyResourceKind);
    // Both default ids are tied to one kind: "pg-default" of kind "mysql" fails here. Another id,
    // such as "pg-two" of kind "pg", passes while disabled and fails at the next test when
    // enabled.
    if ((r.id == kResourcePGDefault && r.kind != kResourceKindPG) ||
        (r.id == kResourcePionDefault && r.kind != kResourceKindPion))
      return Fail(ErrPolicyResourceBinding);
    if (r.enabled && !isBound(r)) return Fail(ErrPolicyActiveResource);
  }
  return Ok();
}

Status TransferPolicy::Validate() const { return ValidateTransferPolicy(this); }

bool TransferPolicy::resourceEnabled(std::string_view id, std::string_view kind) const {
  // Validates on each call, since the fields are public and can change in between. Ids are unique
  // in a valid policy, so at most one entry matches.
  if (!Validate() || !resources) return false;
  for (const auto& r : *resources)
    if (r.id == id && r.kind == kind) return r.enabled;
  return false;
}

bool TransferPolicy::PGEnabled() const { return resourceEnabled(kResourcePGDefault, kResourceKindPG); }
bool TransferPolicy::PionEnabled() const { return resourceEnabled(kResourcePionDefault, kResourceKindPion); }

std::optional<TransferPolicy> IntersectTransferPolicies(const TransferPolicy* base, const TransferPolicy* other) {
  if (!ValidateTransferPolicy(base) || !ValidateTransferPolicy(other)) return std::nullopt;
  // Revision and channel order come from base alone, so swapping the arguments can change the
  // result. Size limits of 100 and 40 give 40.
  TransferPolicy out = base->Clone();
  out.pg_size_limit_bytes = std::min(base->pg_size_limit_bytes, other->pg_size_limit_bytes);
  if (!out.resources) return out;
  for (auto& r : *out.resources) {
    // With no list in other, each resource ends up disabled but stays listed.
    r.enabled = r.enabled && other->resources &&
                std::any_of(other->resources->begin(), other->resources->end(), [&](const auto& o) {
                  return o.enabled && o.id == r.id && o.kind == r.kind;
                });
  }
  return out;
}

bool ValidPublicBusinessName(std::string_view name) {
  if (name.size() > 96 || !utf8::Valid(name)) return false;
  for (size_t i = 0; i < name.size();) {
    auto d = utf8::DecodeRune(name.substr(i));
    char32_t r = d.rune;
    if (!(utf8::IsLetter(r) || utf8::IsDigit(r) || r == U'-' || r == U'_')) return false;
    i += d.size;
  }
  return true;
}

bool ValidStoragePair(std::string_view storage, std::string_view part) {
  constexpr size_t kUUIDLen = 36;
  constexpr std::string_view kSuffix = ".d";
  if (!part.ends_with(kSuffix)) return false;
  std::string_view q = part.substr(0, part.size() - kSuffix.size());
  // Equal lengths of at least 36 keep lead from wrapping below zero and make the substr calls fit
  // both names. Identical names are refused, which with the equal prefix tested next forces the
  // two UUIDs to differ.
  if (q == storage || storage.size() < kUUIDLen || q.size() != storage.size()) return false;
  size_t lead = storage.size() - kUUIDLen;
  if (q.substr(0, lead) != storage.substr(0, lead)) return false;
  if (storage.size() > kUUIDLen) {
    // lead is at least 1 here, so lead - 1 is a valid index. The shortest prefix is one character
    // and a dash, 38 bytes in all; a dash followed by a UUID has 37 and is refused, as
    // ValidPublicBusinessName would accept the empty name.
    if (storage[lead - 1] != '-' || storage.size() < kUUIDLen + 2) return false;
    if (!ValidPublicBusinessName(storage.substr(0, lead - 1))) return false;
  }
  return IsCanonicalUUIDv4(storage.substr(lead)) && IsCanonicalUUIDv4(q.substr(lead));
}

}  // namespace pelorvane::common
