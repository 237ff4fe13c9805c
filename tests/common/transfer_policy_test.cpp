/*
 * Tests the transfer policy and the object names used for storage. validPolicy builds the
 * reference policy, and the tests change parts of it and look at Validate, the enabled questions,
 * Clone or IntersectTransferPolicies. Validation underlies the rest, since an invalid policy
 * enables nothing and cannot be intersected. The last test checks pairs of storage and part names
 * and the business name that may stand before their UUIDs.
 */
#include "common/transfer_policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace pelorvane::common {
namespace {

// The cases rely on the positions here: resource 0 is pg-default, 1 is pion-default, 2 is
// mysql-east, and channel 0 is pion. The mysql entry is disabled because an enabled one is
// refused. The size limit, 500 << 20, is 524288000 bytes.
TransferPolicy validPolicy() {
  TransferPolicy p;
  p.schema_version = 1;
  p.revision = 1;
  p.pg_size_limit_bytes = 500 << 20;
  p.channel_order = {"pion", "pg", "p2p", "peer_relay", "server_relay"};
  p.resources = std::vector<TransferResourcePolicy>{
      {"pg-default", "pg", true}, {"pion-default", "pion", true}, {"mysql-east", "mysql", false}};
  return p;
}

TEST(TransferPolicy, ValidateTable) {
  struct Case {
    const char* rule;
    std::function<void(TransferPolicy&)> change;
    const Error* err;
  };
  // The numeric limits are tested on both sides, such as 2^53 - 1 and 2^53 for the revision. A
  // channel order must hold the five names once each, in any order: replacing channel 0 with pg
  // leaves five entries, but pg is there twice and pion is gone.
  const Case cases[] = {
      {"valid", [](TransferPolicy&) {}, nullptr},
      {"schema 2", [](TransferPolicy& p) { p.schema_version = 2; }, &ErrPolicyVersionOrLimit},
      {"revision 0", [](TransferPolicy& p) { p.revision = 0; }, &ErrPolicyVersionOrLimit},
      {"revision 2^53-1", [](TransferPolicy& p) { p.revision = 9007199254740991ULL; }, nullptr},
      {"revision 2^53", [](TransferPolicy& p) { p.revision = 9007199254740992ULL; }, &ErrPolicyVersionOrLimit},
      {"size limit 0", [](TransferPolicy& p) { p.pg_size_limit_bytes = 0; }, &ErrPolicyVersionOrLimit},
      {"size limit 2^40", [](TransferPolicy& p) { p.pg_size_limit_bytes = 1099511627776LL; }, nullptr},
      {"size limit 2^40+1", [](TransferPolicy& p) { p.pg_size_limit_bytes = 1099511627777LL; },
       &ErrPolicyVersionOrLimit},
      {"four channels", [](TransferPolicy& p) { p.channel_order.pop_back(); }, &ErrPolicyChannelOrder},
      {"pg twice", [](TransferPolicy& p) { p.channel_order[0] = "pg"; }, &ErrPolicyChannelOrder},
      {"unknown channel", [](TransferPolicy& p) { p.channel_order[4] = "mysql"; }, &ErrPolicyChannelOrder},
      {"any order",
       [](TransferPolicy& p) { p.channel_order = {"server_relay", "peer_relay", "p2p", "pion", "pg"}; }, nullptr},
      {"64 resources",
       [](TransferPolicy& p) {
         // The loop stops on the list size and not on i: three resources are there already, so r0
         // to r60 are added.
         for (int i = 0; p.resources->size() < 64; ++i) p.resources->push_back({"r" + std::to_string(i), "pg", false});
       },
       nullptr},
      {"65 resources",
       [](TransferPolicy& p) {
         // Here r0 to r61 join the three, one more than allowed.
         for (int i = 0; p.resources->size() < 65; ++i) p.resources->push_back({"r" + std::to_string(i), "pg", false});
       },
       &ErrPolicyTooManyResources},
      {"upper-case id", [](TransferPolicy& p) { (*p.resources)[2].id = "MySQL"; }, &ErrPolicyResourceID},
      {"49-character id", [](TransferPolicy& p) { (*p.resources)[2].id = std::string(49, 'a'); }, &ErrPolicyResourceID},
      {"48-character id", [](TransferPolicy& p) { (*p.resources)[2].id = "0" + std::string(47, '_'); }, nullptr},
      {"id starting with -", [](TransferPolicy& p) { (*p.resources)[2].id = "-x"; }, &ErrPolicyResourceID},
      {"duplicate id", [](TransferPolicy& p) { (*p.resources)[2].id = "pg-default"; }, &ErrPolicyResourceID},
      {"unknown kind", [](TransferPolicy& p) { (*p.resources)[2].kind = "s3"; }, &ErrPolicyResourceKind},
      {"enabled mysql", [](TransferPolicy& p) { (*p.resources)[2].enabled = true; }, &ErrPolicyActiveResource},
      {"pg-default of kind pion, disabled",
       [](TransferPolicy& p) { (*p.resources)[0] = {"pg-default", "pion", false}; }, &ErrPolicyResourceBinding},
      {"pion-default of kind mysql",
       [](TransferPolicy& p) { (*p.resources)[1] = {"pion-default", "mysql", false}; }, &ErrPolicyResourceBinding},
      {"first failure wins",
       [](TransferPolicy& p) {
         (*p.resources)[0].kind = "s3";
         (*p.resources)[1].id = "BAD";
       },
       &ErrPolicyResourceKind},
  };
  for (const auto& c : cases) {
    // A new policy for each case keeps one edit from leaking into the next.
    TransferPolicy p = validPolicy();
    c.change(p);
    auto st = p.Validate();
    if (!c.err) {
      EXPECT_TRUE(st) << c.rule << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.rule;
      EXPECT_TRUE(errors::Is(st.error(), *c.err)) << c.rule << ": " << st.error().Message();
    }
  }
  // A null policy is answered with an ordinary validation error, the one for version or limit.
  EXPECT_TRUE(errors::Is(ValidateTransferPolicy(nullptr).error(), ErrPolicyVersionOrLimit));
}

TEST(TransferPolicy, EnabledQuestionsNeedAValidPolicy) {
  TransferPolicy p = validPolicy();
  EXPECT_TRUE(p.PGEnabled());
  EXPECT_TRUE(p.PionEnabled());
  // A yes needs an enabled entry with that id and that kind: mysql-east matches but is off, and
  // pg-default is on but not of kind pion.
  EXPECT_FALSE(p.resourceEnabled("mysql-east", "mysql"));
  EXPECT_FALSE(p.resourceEnabled("pg-default", "pion"));
  (*p.resources)[1].enabled = false;
  EXPECT_FALSE(p.PionEnabled());
  p.channel_order.pop_back();
  EXPECT_FALSE(p.PGEnabled()) << "an invalid policy enables nothing";

  TransferPolicy a = validPolicy();
  // Changing the channel list and a resource in the copy must leave the source as it was, so the
  // two may not share either list.
  TransferPolicy b = a.Clone();
  b.channel_order[0] = "x";
  (*b.resources)[0].enabled = false;
  EXPECT_EQ(a, validPolicy());
}

TEST(TransferPolicy, IntersectionKeepsBaseAndEnablesOnlyWhatBothEnable) {
  TransferPolicy base = validPolicy();
  // The other policy differs in revision, limit and order, disables pion and leaves mysql-east
  // out. The result takes the smaller limit, 100, but keeps the revision, order and three
  // resources of the base.
  TransferPolicy other = validPolicy();
  other.revision = 9;
  other.pg_size_limit_bytes = 100;
  other.channel_order = {"server_relay", "peer_relay", "p2p", "pion", "pg"};
  other.resources = std::vector<TransferResourcePolicy>{{"pg-default", "pg", true}, {"pion-default", "pion", false}};
  auto got = IntersectTransferPolicies(&base, &other);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->revision, base.revision);
  EXPECT_EQ(got->channel_order, base.channel_order);
  EXPECT_EQ(got->pg_size_limit_bytes, 100);
  ASSERT_EQ(got->resources->size(), 3u) << "resources are never added or removed";
  EXPECT_TRUE(got->PGEnabled());
  EXPECT_FALSE(got->PionEnabled());
  EXPECT_EQ(base, validPolicy()) << "the base is not changed";

  // An invalid or null second policy gives no result instead of falling back to the base.
  other.schema_version = 2;
  EXPECT_FALSE(IntersectTransferPolicies(&base, &other));
  EXPECT_FALSE(IntersectTransferPolicies(&base, nullptr));
}

TEST(ObjectNames, StoragePairTable) {
  const std::string u1 = "3f2b8c1e-9a4d-4c6b-8e2f-1a2b3c4d5e6f";
  const std::string u2 = "0b7c9d2e-1f3a-4b5c-9d6e-7f8091a2b3c4";
  const std::string v1uuid = "3f2b8c1e-9a4d-1c6b-8e2f-1a2b3c4d5e6f";
  const std::string badVariant = "3f2b8c1e-9a4d-4c6b-1e2f-1a2b3c4d5e6f";
  std::string upper = u2;
  // The cast is needed because std::toupper is undefined for negative char values other than EOF.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string storage, part;
    bool want;
  };
  // A storage name is an optional business name with a dash, then a lower-case version 4 UUID; the
  // part name repeats the prefix with a different UUID and ends in .d. v1uuid has 1 as its version
  // digit, and badVariant has 1 where u1 has the variant digit 8. A prefix of 96 letters passes
  // and one of 97 does not.
  const Case cases[] = {
      {u1, u2 + ".d", true},
      {u1, u1 + ".d", false},
      {u1, u2, false},
      {u1, upper + ".d", false},
      {v1uuid, u2 + ".d", false},
      {u1, badVariant + ".d", false},
      {"-" + u1, "-" + u2 + ".d", false},
      {"a-" + u1, "a-" + u2 + ".d", true},
      {"报表_2024-" + u1, "报表_2024-" + u2 + ".d", true},
      {"a-" + u1, "b-" + u2 + ".d", false},
      {"a b-" + u1, "a b-" + u2 + ".d", false},
      {"a.b-" + u1, "a.b-" + u2 + ".d", false},
      {"a/b-" + u1, "a/b-" + u2 + ".d", false},
      {std::string(96, 'x') + "-" + u1, std::string(96, 'x') + "-" + u2 + ".d", true},
      {std::string(97, 'x') + "-" + u1, std::string(97, 'x') + "-" + u2 + ".d", false},
      {"ax" + u1, "ax" + u2 + ".d", false},
      {"", ".d", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidStoragePair(c.storage, c.part), c.want) << c.storage << " / " << c.part;

  // The empty name is valid by itself, yet a storage name that starts with a bare dash is refused
  // in the table above.
  EXPECT_TRUE(ValidPublicBusinessName(""));
  EXPECT_TRUE(ValidPublicBusinessName("٣Ab_-"));  // an Arabic-Indic decimal digit
  EXPECT_FALSE(ValidPublicBusinessName("Ⅻ"));     // a letter-like number, not a decimal digit
  EXPECT_FALSE(ValidPublicBusinessName("\xff"));
}

}  // namespace
}  // namespace pelorvane::common
