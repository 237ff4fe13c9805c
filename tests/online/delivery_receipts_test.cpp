/*
 * Checks the helpers behind delivery receipts: the key a delivery is recorded under, the reply
 * that can be given from a record, the record file names and the receipt text. A key built from
 * recorded facts has to equal the one rebuilt from a control message that arrives again, so the
 * tests compare both paths. Expected keys come from hashing literal JSON written out here, which
 * makes a change of field order or escaping show up as a failure.
 */
#include "online/delivery_receipts.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace pelorvane::online {
namespace {

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";
const std::string kMD5 = "d41d8cd98f00b204e9800998ecf8427e";

std::string sha(std::string_view s) { return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

// The key is the SHA-256 of a JSON array, so position alone tells the fields apart. The room
// "room<&>1" must be hashed with its three special characters escaped; hashing them raw would give
// the same delivery a different key.
TEST(DeliveryKey, TheCompactArrayWithTheWritersEscapes) {
  DeliveryKeyFacts f{"room<&>1", "peer-b", "me", kSession, "t1", "o1", 1000, kMD5, kAttempt, "pg", 2};
  const std::string text = "[\"room\\u003c\\u0026\\u003e1\",\"peer-b\",\"me\",\"" + kSession +
                           "\",\"t1\",\"o1\",1000,\"" + kMD5 + "\",\"" + kAttempt + "\",\"pg\",2]";
  EXPECT_EQ(OnlineDeliveryKey(f), sha(text));
  // Zero and empty facts keep their places as 0 and ""; leaving them out would shift the fields
  // after them.
  DeliveryKeyFacts none{"r", "s", "me", kSession, "t1", "o1", 0, "", "", "", 0};
  EXPECT_EQ(OnlineDeliveryKey(none), sha("[\"r\",\"s\",\"me\",\"" + kSession + "\",\"t1\",\"o1\",0,\"\",\"\",\"\",0]"));
}

TEST(DeliveryKey, TheReplayTakesTheFactsFromTheMessage) {
  OnlinePolicyControl c;
  c.phase = "route-query";
  c.sessionID = kSession;
  c.taskID = "t1";
  c.offerID = "o1";
  c.targetClientID = "me";
  c.fileSize = 1000;
  c.fileMD5 = kMD5;
  c.routeAttempt = kAttempt;
  c.routeChannel = "pg";
  c.routeStage = 2;
  DeliveryKeyFacts recorded{"room", "peer-b", "me", kSession, "t1", "o1", 1000, kMD5, kAttempt, "pg", 2};
  // Room and sender are passed in beside the message. The sender counts in the key, so the same
  // message from "mallory" does not match the record made for "peer-b".
  EXPECT_EQ(OnlineDeliveryKey(ReplayKeyFacts("room", "peer-b", c)), OnlineDeliveryKey(recorded));
  EXPECT_NE(OnlineDeliveryKey(ReplayKeyFacts("room", "mallory", c)), OnlineDeliveryKey(recorded));
}

TEST(DeliveryReply, PhaseTable) {
  struct Case {
    const char* phase;
    bool route = false;
    int64_t bytes = 0;
    const char* reply;  // "" for none
  };
  // With fileSize at 1000, pg-committed is answered at 1000 bytes but not at 999. A set
  // routeAttempt silences the pg phases listed with it, while route-query is answered either way.
  const Case cases[] = {
      {"route-query", true, 0, "route-state"}, {"route-query", false, 0, "route-state"},
      {"pg-ready", false, 0, "pg-complete"},   {"pg-progress", false, 7, "pg-complete"},
      {"pg-closed", false, 0, "pg-complete"},  {"pg-failed", false, 0, "pg-complete"},
      {"pg-ready", true, 0, ""},               {"pg-committed", false, 1000, "pg-confirmed"},
      {"pg-committed", false, 999, ""},        {"pg-committed", true, 1000, ""},
      {"hello", false, 0, ""},                 {"ready", false, 0, ""},
      {"route-state", true, 0, ""},            {"pg-complete", false, 0, ""},
      {"pg-confirmed", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + (c.route ? " with a route" : ""));
    OnlinePolicyControl in;
    in.phase = c.phase;
    in.sessionID = kSession;
    in.fileSize = 1000;
    in.bytes = c.bytes;
    if (c.route) in.routeAttempt = kAttempt;
    auto out = StoredDeliveryReply(in);
    ASSERT_EQ(out.has_value(), *c.reply != '\0');
    if (!out) continue;
    EXPECT_EQ(out->phase, c.reply);
    // The reply carries the file size, not the incoming count: pg-progress arrives with 7 bytes
    // and is answered with 1000.
    EXPECT_EQ(out->bytes, 1000);
    EXPECT_EQ(out->sessionID, kSession);
    const bool routeState = out->phase == "route-state";
    EXPECT_EQ(out->routeState, routeState ? "closed" : "");
    EXPECT_EQ(out->routeOutcome, routeState ? "complete" : "");
  }
  // Only the route stage index set is also a route field.
  OnlinePolicyControl staged;
  staged.phase = "pg-ready";
  staged.routeStage = 1;
  EXPECT_FALSE(StoredDeliveryReply(staged));
}

// The stem must be exactly 64 hex digits, in either case: 63 or 65 digits fail, and so does a "g"
// in the last place.
TEST(DeliveryRecordNames, OnlyKeysWithTheirSuffixes) {
  const std::string key(64, 'a');
  EXPECT_TRUE(IsDeliveryRecordName(key + ".json"));
  EXPECT_TRUE(IsDeliveryRecordName(key + ".pending"));
  EXPECT_TRUE(IsDeliveryRecordName(std::string(64, 'F') + ".json"));
  EXPECT_FALSE(IsDeliveryRecordName(key.substr(1) + ".json"));
  EXPECT_FALSE(IsDeliveryRecordName(key + "0.json"));
  EXPECT_FALSE(IsDeliveryRecordName(std::string(63, 'a') + "g.json"));
  EXPECT_FALSE(IsDeliveryRecordName(key + ".tmp"));
  EXPECT_FALSE(IsDeliveryRecordName(key));
  EXPECT_FALSE(IsDeliveryRecordName("notes.json"));
}

TEST(DeliveryReceiptText, EncodeAndDecode) {
  auto text = EncodeDeliveryReceipt("/home/u/Downloads/a&b <1>.pdf");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"/home/u/Downloads/a\\u0026b \\u003c1\\u003e.pdf\"");
  auto back = DecodeDeliveryReceipt(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->string(), "/home/u/Downloads/a&b <1>.pdf");
  EXPECT_FALSE(EncodeDeliveryReceipt("relative/a.pdf"));

  struct Case {
    std::string text;
    bool ok;
  };
  // The last two rows sit on the size limit, which counts the quotes: two quotes, the slash and
  // max - 3 letters make exactly the maximum, and one letter more is refused.
  const Case cases[] = {
      {"\"/a\"", true},
      {" \"/a\" ", true},
      {"\"a\"", false},
      {"\"\"", false},
      {"\"/a\\u0000b\"", false},
      {"[\"/a\"]", false},
      {"{\"path\":\"/a\"}", false},
      {"\"/a\" \"/b\"", false},
      {"\"/a", false},
      {"\"/" + std::string(kMaxDeliveryReceiptBytes - 3, 'x') + "\"", true},
      {"\"/" + std::string(kMaxDeliveryReceiptBytes - 2, 'x') + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(DecodeDeliveryReceipt(c.text).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace pelorvane::online
