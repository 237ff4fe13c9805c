/*
 * Exercises the session that offers a public key in a join and later opens the one database
 * address sealed to that key. Each test offers through a join, has the test sealer play the server
 * by reading the key back out of that join, and hands the envelope to Open. Opening works once per
 * offered key, while a failed attempt leaves the key in place. The room and client given to Open
 * must be those used for sealing.
 */
#include "core/signal/ptcp_config_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "support/config_sealer.h"

namespace pelorvane::core {
namespace {

using common::JsonValue;
using common::PTCPConfigEnvelope;
using common::SignalMessage;
using nlohmann::json;

// The characters &, < and > are there on purpose: they are escaped in the additional data, so
// sealing and opening only agree if both sides escape them alike.
constexpr std::string_view kRoom = "room&<1>";
constexpr std::string_view kClient = "client-a";
constexpr std::string_view kDSN = "postgres://u:p@db.example:5432/chunks?sslmode=verify-full";

struct Offered {
  PTCPConfigSession session;
  SignalMessage join;
};

// A session that offered its key in a join carrying a device profile.
void offerJoin(Offered& o) {
  // The join is built here and filled into the caller's object because ASSERT_TRUE can only be
  // used in a function that returns void.
  SignalMessage join{"join", std::string(kRoom), std::string(kClient),
                     JsonValue(json{{"device_profile", {{"hostname", "box"}, {"display_name", ""}}}})};
  o.join = o.session.offer(join);
  ASSERT_TRUE(o.session.HasKey());
  EXPECT_EQ(join.payload->size(), 1u) << "the caller's payload is not changed";
}

PTCPConfigEnvelope seal(const Offered& o, std::string_view room = kRoom, std::string_view client = kClient) {
  auto key = testsupport::OfferedConfigKey(o.join);
  EXPECT_TRUE(key) << key.error().Message();
  auto env = testsupport::SealConfig(*key, room, client, kDSN);
  EXPECT_TRUE(env) << env.error().Message();
  return *env;
}

TEST(PTCPConfigSession, OfferAddsAnUnpaddedKeyToACopy) {
  Offered o;
  offerJoin(o);
  const json& p = o.join.payload.get();
  ASSERT_TRUE(p.contains("device_profile"));
  std::string key = p.at("ptcp_config_key_v1");
  // 43 characters are what 32 bytes take in base64 without padding; with the closing '=' it would
  // be 44.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find('='), std::string::npos);

  struct Case {
    const char* name;
    SignalMessage msg;
  };
  // A key is only offered in a join that names both room and sender and whose payload is an object
  // or absent. Otherwise the message comes back equal and no key is made, so HasKey stays false.
  const Case unchanged[] = {
      {"not a join", {"leave", "g", "c", {}}},
      {"no room", {"join", "", "c", {}}},
      {"no sender", {"join", "g", "", {}}},
      {"text payload", {"join", "g", "c", JsonValue(json("x"))}},
  };
  for (const auto& c : unchanged) {
    PTCPConfigSession s;
    EXPECT_EQ(s.offer(c.msg), c.msg) << c.name;
    EXPECT_FALSE(s.HasKey()) << c.name;
  }
  PTCPConfigSession bare;
  auto withKey = bare.offer({"join", "g", "c", {}});
  EXPECT_TRUE(withKey.payload->contains("ptcp_config_key_v1")) << "an absent payload becomes an object";
}

TEST(PTCPConfigSession, OpensOnceAndOnlyItsOwnEnvelope) {
  Offered o;
  offerJoin(o);
  PTCPConfigEnvelope env = seal(o);
  EXPECT_EQ(o.session.Open(env, kRoom, kClient), kDSN);
  EXPECT_FALSE(o.session.HasKey());
  EXPECT_EQ(o.session.Open(env, kRoom, kClient), "") << "replay after a successful opening";
  // This envelope is freshly sealed to the same offered key, so it fails because the key was used
  // up, not because the envelope was seen before.
  EXPECT_EQ(o.session.Open(seal(o), kRoom, kClient), "") << "a second config on the same socket";
}

TEST(PTCPConfigSession, FailuresGiveEmptyAndKeepTheKey) {
  struct Case {
    const char* name;
    std::function<void(PTCPConfigEnvelope&)> change;
    std::string_view room = kRoom;
    std::string_view client = kClient;
  };
  const Case cases[] = {
      {"wrong room", [](PTCPConfigEnvelope&) {}, "room&<2>"},
      {"wrong client", [](PTCPConfigEnvelope&) {}, kRoom, "client-b"},
      {"empty room", [](PTCPConfigEnvelope&) {}, ""},
      {"version 2", [](PTCPConfigEnvelope& e) { e.v = 2; }},
      {"16-byte salt", [](PTCPConfigEnvelope& e) { e.salt.resize(16); }},
      {"31-byte key", [](PTCPConfigEnvelope& e) { e.key.resize(31); }},
      {"all-zero key", [](PTCPConfigEnvelope& e) { e.key.assign(32, 0); }},
      {"ciphertext of 28 bytes", [](PTCPConfigEnvelope& e) { e.ciphertext.resize(28); }},
      {"truncated box", [](PTCPConfigEnvelope& e) { e.ciphertext.pop_back(); }},
      {"changed byte", [](PTCPConfigEnvelope& e) { e.ciphertext[14] ^= 1; }},
      {"changed salt", [](PTCPConfigEnvelope& e) { e.salt[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    Offered o;
    offerJoin(o);
    PTCPConfigEnvelope env = seal(o);
    // The damage is done to a copy, so the intact envelope can show afterwards that the failed
    // attempt did not use up the key. A new session per case keeps the cases independent.
    PTCPConfigEnvelope bad = env;
    c.change(bad);
    EXPECT_EQ(o.session.Open(bad, c.room, c.client), "") << c.name;
    EXPECT_TRUE(o.session.HasKey()) << c.name;
    EXPECT_EQ(o.session.Open(env, kRoom, kClient), kDSN) << c.name << ": the good envelope still opens";
  }

  Offered o;
  offerJoin(o);
  EXPECT_EQ(o.session.Open(nullptr, kRoom, kClient), "");
  PTCPConfigSession neverOffered;  // a plain ws socket never offers a key
  EXPECT_EQ(neverOffered.Open(seal(o), kRoom, kClient), "");

  Offered other;
  offerJoin(other);
  EXPECT_EQ(o.session.Open(seal(other), kRoom, kClient), "") << "sealed to another session's key";
}

TEST(PTCPConfigSession, AdditionalDataEscapesAsPayloadsDo) {
  // The additional data is a JSON array of a fixed label, the room and the client. It is compared
  // byte for byte, since a different spelling of the same JSON would make authentication fail.
  EXPECT_EQ(PTCPConfigAdditionalData("a&b<c>", "id\u2028"),
            "[\"pelorvane/ptcp-config/v1\",\"a\\u0026b\\u003cc\\u003e\",\"id\\u2028\"]");
}

TEST(PTCPConfigSession, ResetAndOrigin) {
  Offered o;
  offerJoin(o);
  o.session.SetOrigin("https://signal.example:50010");
  EXPECT_EQ(VerifiedHTTPSOrigin(&o.session), "https://signal.example:50010");
  EXPECT_EQ(VerifiedHTTPSOrigin(nullptr), "");
  // Reset drops the key and the recorded origin together, so neither carries over to the next
  // connection.
  o.session.Reset();
  EXPECT_FALSE(o.session.HasKey());
  EXPECT_EQ(o.session.VerifiedHTTPSOrigin(), "");
}

}  // namespace
}  // namespace pelorvane::core
