/*
 * Checks how two peers settle on one transfer policy and how stored control messages are replayed
 * to a peer that repeats itself. Policies are reduced to fixed digests first; then two
 * PolicyNegotiation objects pass hello and ready messages to each other in memory until both hold
 * the same digest. Session ids and the receipt store are tested apart from that, and the receipt
 * tests pass the time in as a value, so a five-minute limit needs no waiting.
 */
#include "online/negotiation.h"

#include <gtest/gtest.h>

#include "online/policy.h"
#include "online/test_policy.h"
#include "online/receipts.h"
#include "online/session.h"

#include <nlohmann/json.hpp>

namespace pelorvane::online {
namespace {

using common::TransferPolicy;
using common::TransferResourcePolicy;

TransferPolicy policy(uint64_t revision = 1) { return online::testing::ValidPolicy(revision); }

// The digests are written out as literals because two peers compare them as text: a change in how
// a policy is turned into bytes would stop them from agreeing, and has to show up here. No policy,
// a policy without a resource list and one with an empty list must give three different values.
TEST(PolicyDigest, Golden) {
  TransferPolicy absent = policy();
  absent.resources.reset();
  TransferPolicy empty = policy();
  empty.resources = std::vector<TransferResourcePolicy>{};
  // 2^53 - 1 for the revision and 2^40 for the size limit below both exceed 32 bits, so a digest
  // path that narrowed either number would give another hash.
  TransferPolicy max = policy(9007199254740991ULL);
  max.pg_size_limit_bytes = 1099511627776LL;
  max.resources = std::vector<TransferResourcePolicy>{{"pg-default", "pg", true}, {"mysql-east", "mysql", false}};
  EXPECT_EQ(PolicyDigest(nullptr), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_EQ(PolicyDigest(&absent), "c3b2e7712980663b028d3388876c012a2f67508440c7d2f95fc3b8544a3494f9");
  EXPECT_EQ(PolicyDigest(&empty), "aa2cdd0c65a7c77f90babf6d0e288e3f7c7587d38d74dae733cb2d91d134d894");
  EXPECT_EQ(PolicyDigest(&max), "b358da47410a9762ef3da6bc3ce7377dd32153bc75df49a9641d0a7b2f416a9e");
  // The absent and the empty list survive the intersection.
  EXPECT_EQ(PolicyDigest(IntersectOnlinePolicies(absent, policy())), PolicyDigest(&absent));
  EXPECT_EQ(PolicyDigest(IntersectOnlinePolicies(empty, absent)), PolicyDigest(&empty));
}

TEST(PolicyDigest, ResourceIdentity) {
  EXPECT_EQ(ResourceIdentity("0123456789abcdef0123456789abcdef", "postgres://u:p@h/db"),
            "dffc968436f7c577674d043a24e2a5e8f1a83c6d3921fee50f362ed72bd651de");
  EXPECT_EQ(ResourceIdentity("0123456789abcdef0123456789abcdef", ""),
            "0e43346138f44311ed73562ad4d97d1a223f98548b5ce763690cbb2eb04e523e");
}

TEST(PolicyDigest, DifferingIdentitiesDisableOnlyPG) {
  TransferPolicy p = policy();
  // The third argument tells whether both sides named the same resource. The policies are equal
  // and the last check repeats the call with true, so PG going off can come from nothing but this
  // flag.
  auto got = IntersectOnlinePolicies(p, p, false);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->PGEnabled());
  EXPECT_TRUE(got->PionEnabled());
  EXPECT_TRUE(IntersectOnlinePolicies(p, p, true)->PGEnabled());
}

// Two state machines talking to each other: what one returns the other gets.
struct Pair {
  PolicyNegotiation down, up;
  // The first flag makes a side the downloader, the last one says it has a file route of its own,
  // which only down has. The identities default to one text, so the resource check passes unless a
  // test hands in two different ones.
  Pair(std::optional<TransferPolicy> dl, std::optional<TransferPolicy> ul, std::string dlID = "same",
       std::string ulID = "same")
      : down({true, std::move(dl), std::move(dlID), true}), up({false, std::move(ul), std::move(ulID), false}) {}
  // The answers come back through a parameter because ASSERT_TRUE needs a function returning void.
  // A failed assertion leaves only this function: run() goes on with the answers gathered so far,
  // and the test is still marked as failed.
  static void deliver(PolicyNegotiation& to, const std::vector<OnlinePolicyControl>& msgs,
                      std::vector<OnlinePolicyControl>& answers) {
    for (const auto& m : msgs) {
      auto r = to.OnMessage(m);
      ASSERT_TRUE(r) << r.error().Message();
      answers.insert(answers.end(), r->begin(), r->end());
    }
  }
  // Hellos at once, then ticks until both agree (at most n rounds).
  bool run(int n = 4) {
    std::vector<OnlinePolicyControl> toUp{down.Hello()}, toDown{up.Hello()};
    for (int i = 0; i < n && !(down.Agreed() && up.Agreed()); ++i) {
      // Answers wait in new lists until the next round, so a side never sees a reply to something
      // sent in the same round. Round 1 delivers the hellos and gathers the readies, round 2
      // delivers those, and the default of 4 rounds leaves some to spare.
      std::vector<OnlinePolicyControl> nextUp, nextDown;
      deliver(up, toUp, nextDown);
      deliver(down, toDown, nextUp);
      // Both ticks run after the deliveries, so what they repeat already reflects the messages of
      // this round.
      auto t1 = down.OnTick(), t2 = up.OnTick();
      nextUp.insert(nextUp.end(), t1.begin(), t1.end());
      nextDown.insert(nextDown.end(), t2.begin(), t2.end());
      toUp = std::move(nextUp);
      toDown = std::move(nextDown);
    }
    return down.Agreed() && up.Agreed();
  }
};

TEST(Negotiation, EqualPoliciesAgreeOnOneDigest) {
  // The sides differ on purpose: revision 3 against 7, and a limit of 100 on the uploader alone.
  // An intersection with revision 3 and limit 100 is therefore a merge, with the downloader's
  // fields as the base and the tighter limit taken from the other side.
  TransferPolicy dl = policy(3), ul = policy(7);
  ul.pg_size_limit_bytes = 100;
  Pair p(dl, ul);
  ASSERT_TRUE(p.run());
  EXPECT_EQ(p.down.Ready().policyDigest, p.up.Ready().policyDigest);
  ASSERT_TRUE(p.down.Intersection());
  EXPECT_EQ(p.down.Intersection()->revision, 3u) << "the downloader's policy is the base on both sides";
  EXPECT_EQ(p.up.Intersection(), p.down.Intersection());
  EXPECT_EQ(p.down.Intersection()->pg_size_limit_bytes, 100);
  EXPECT_EQ(p.down.PeerFileRoute(), false);
  EXPECT_FALSE(p.up.PeerFileRoute()) << "asked only with a file route of its own";
}

TEST(Negotiation, DifferingIdentitiesDisablePG) {
  Pair p(policy(), policy(), "a", "b");
  ASSERT_TRUE(p.run());
  EXPECT_FALSE(p.down.Intersection()->PGEnabled());
  EXPECT_TRUE(p.up.Intersection()->PionEnabled());
}

TEST(Negotiation, OneSideWithoutPolicyAgreesOnNull) {
  Pair p(policy(), std::nullopt);
  ASSERT_TRUE(p.run());
  // A missing policy is a result and not a failure: both sides settle on the digest of a null
  // policy and hold no intersection.
  EXPECT_EQ(p.down.Ready().policyDigest, PolicyDigest(nullptr));
  EXPECT_FALSE(p.down.Intersection());
  EXPECT_FALSE(p.up.Intersection());
}

TEST(Negotiation, ReadyBeforeHelloDoesNotEnd) {
  PolicyNegotiation n({true, policy(), "id", false});
  OnlinePolicyControl ready;
  ready.phase = "ready";
  // This is the digest n works out itself once it has the hello, so the message is a correct one
  // that only came too early.
  ready.policyDigest = PolicyDigest(IntersectOnlinePolicies(policy(), policy()));
  ASSERT_TRUE(n.OnMessage(ready));
  EXPECT_FALSE(n.Agreed());
  EXPECT_EQ(n.OnTick().size(), 1u) << "only the hello before the peer's hello";
  OnlinePolicyControl hello;
  hello.phase = "hello";
  hello.transferPolicy = policy();
  hello.resourceIdentity = "id";
  auto answers = n.OnMessage(hello);
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)[0].phase, "ready");
  EXPECT_TRUE(n.Agreed()) << "the earlier ready matches once the hello is processed";
  // Agreement does not silence the ticks. Two messages go out where one did before the peer's
  // hello, which lets a peer that missed one of them catch up.
  EXPECT_EQ(n.OnTick().size(), 2u);
}

TEST(Negotiation, InvalidPeerPolicyAndOtherPhases) {
  PolicyNegotiation n({false, policy(), "id", false});
  OnlinePolicyControl other;
  // A phase of a later stage is no error for the negotiation; it gives an empty list of answers
  // and leaves the state alone.
  other.phase = "pg-ready";
  EXPECT_TRUE(n.OnMessage(other)->empty());
  OnlinePolicyControl hello;
  hello.phase = "hello";
  hello.transferPolicy = policy();
  // One unsupported field makes the whole policy invalid. The hello then fails with an error
  // instead of being taken as a peer without a policy, which would have ended in agreement on
  // null.
  hello.transferPolicy->schema_version = 2;
  auto r = n.OnMessage(hello);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidPeerPolicy));
  EXPECT_EQ(r.error().Message(), "invalid peer transfer policy");
}

TEST(Sessions, RequestedSessionID) {
  using nlohmann::json;
  const std::string id = "0123456789ABCDEF0123456789abcdef";
  EXPECT_EQ(RequestedSessionID(json{{"online_policy_version", 1}, {"online_session_id", id}}), id);
  // The JSON library stores 1 and 1.0 as different number types, so the version check has to
  // accept both. The text "1" further down is still refused.
  EXPECT_EQ(RequestedSessionID(json{{"online_policy_version", 1.0}, {"online_session_id", id}}), id);
  EXPECT_FALSE(RequestedSessionID(json{{"online_policy_version", 2}, {"online_session_id", id}}));
  EXPECT_FALSE(RequestedSessionID(json{{"online_policy_version", "1"}, {"online_session_id", id}}));
  // Dropping the first character leaves 31, one short of a session id.
  EXPECT_FALSE(RequestedSessionID(json{{"online_policy_version", 1}, {"online_session_id", id.substr(1)}}));
  EXPECT_FALSE(RequestedSessionID(json{{"online_session_id", id}}));
  auto s = NewSessionID();
  ASSERT_TRUE(s);
  EXPECT_TRUE(ValidOnlineSession(*s));
  // Lower-casing a new id must change nothing, while an id from a request may be in mixed case and
  // comes back as it was sent. The cast is needed because std::tolower is undefined for negative
  // char values.
  EXPECT_EQ(*s, [&] {
    std::string l = *s;
    for (auto& c : l) c = char(std::tolower(static_cast<unsigned char>(c)));
    return l;
  }());
  TransferPolicy p = policy();
  auto sess = NewOnlinePolicySession(*s, &p, "dsn", 1);
  EXPECT_EQ(sess->inbox->Capacity(), kInboxCapacity);
  EXPECT_TRUE(sess->fileRoute);
  EXPECT_FALSE(NewOnlinePolicySession(*s, nullptr, "", 0)->fileRoute);
}

// Gives the fields that identify a transfer fixed values, so a stored and an incoming message
// differ only in phase until a case changes one more thing.
OnlinePolicyControl msg(std::string phase) {
  OnlinePolicyControl c;
  c.phase = std::move(phase);
  c.sessionID = "0123456789abcdef0123456789abcdef";
  c.taskID = "t";
  c.offerID = "o";
  c.fileSize = 9;
  c.fileMD5 = "m";
  c.routeAttempt = "fedcba9876543210fedcba9876543210";
  c.routeChannel = "pg";
  c.routeStage = 1;
  return c;
}

TEST(Receipts, ReplayTable) {
  const TimePoint t0{};
  struct Case {
    const char* rule;
    std::string stored, incoming;
    std::function<void(OnlinePolicyControl&)> change;  // of the incoming one
    std::string group = "room", sender = "peer";
    Duration later{};
    bool replay;
  };
  // A stored phase answers only the phases it is paired with: pg-committed answers a repeated
  // pg-complete but not pg-failed. The ids are compared letter by letter, so upper case counts as
  // another session. The last two rows fix the lifetime: an age of 299 s still replays, 300 s does
  // not.
  const Case cases[] = {
      {"pg-complete after pg-committed", "pg-committed", "pg-complete", nullptr, "room", "peer", {}, true},
      {"pg-committed after pg-confirmed", "pg-confirmed", "pg-committed", nullptr, "room", "peer", {}, true},
      {"pg-failed after pg-closed", "pg-closed", "pg-failed", nullptr, "room", "peer", {}, true},
      {"route-query after route-state", "route-state", "route-query", nullptr, "room", "peer", {}, true},
      {"other pair", "pg-committed", "pg-failed", nullptr, "room", "peer", {}, false},
      {"another stage index", "route-state", "route-query", [](auto& m) { m.routeStage = 2; }, "room", "peer", {},
       false},
      {"another channel", "route-state", "route-query", [](auto& m) { m.routeChannel = "pion"; }, "room", "peer", {},
       false},
      {"another size", "pg-committed", "pg-complete", [](auto& m) { m.fileSize = 10; }, "room", "peer", {}, false},
      {"upper-case session", "pg-committed", "pg-complete",
       [](auto& m) { m.sessionID = "0123456789ABCDEF0123456789ABCDEF"; }, "room", "peer", {}, false},
      {"another room", "pg-committed", "pg-complete", nullptr, "room-2", "peer", {}, false},
      {"another sender", "pg-committed", "pg-complete", nullptr, "room", "mallory", {}, false},
      {"299 s later", "pg-committed", "pg-complete", nullptr, "room", "peer", std::chrono::seconds(299), true},
      {"300 s later", "pg-committed", "pg-complete", nullptr, "room", "peer", std::chrono::seconds(300), false},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps a receipt of one row from answering the next.
    ReceiptStore store;
    OnlinePolicyControl stored = msg(c.stored);
    // Replay() gets the message and no key, so the receipt has to be stored under the key it
    // derives: the route attempt for route-state, the session id for the others. With another size
    // the key still hits, and the refusal comes from comparing the fields.
    const std::string key = c.stored == "route-state" ? RouteReceiptKey(stored.routeAttempt) : stored.sessionID;
    store.Remember(key, "room", "peer", stored, t0);
    OnlinePolicyControl in = msg(c.incoming);
    if (c.change) c.change(in);
    auto got = store.Replay(in, c.group, c.sender, t0 + c.later);
    EXPECT_EQ(got.has_value(), c.replay) << c.rule;
    if (got) {
      EXPECT_EQ(*got, stored) << c.rule;
    }
  }
}

TEST(Receipts, AtMost128AndExpiredOnesGo) {
  ReceiptStore store;
  const TimePoint t0{};
  // All 200 keys differ, so the limit can be kept only by dropping receipts, not by overwriting
  // them.
  for (int i = 0; i < 200; ++i) store.Remember("k" + std::to_string(i), "room", "peer", msg("pg-closed"),
                                                t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(store.Size(), kMaxReceipts);
  // The youngest of the earlier receipts is from 0.199 s, so at 400 s all are well past 300 s.
  // Storing a new one clears them out, and it alone is left.
  store.Remember("late", "room", "peer", msg("pg-closed"), t0 + std::chrono::seconds(400));
  EXPECT_EQ(store.Size(), 1u);
}

}  // namespace
}  // namespace pelorvane::online
