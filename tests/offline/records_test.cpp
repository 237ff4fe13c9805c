// The decoders of the offline service's replies and of the binding challenge.
#include "offline/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pelorvane::offline {
namespace {

using nlohmann::json;

// Works on its own copy of j, so the record passed in stays good for the next case. The key is
// added if it is missing.
json with(json j, const char* key, json v) {
  j[key] = std::move(v);
  return j;
}

TEST(OfflineRecords, Challenge) {
  const std::string ok16 = "abcdefghijklmnop";
  struct Case {
    const char* name;
    json payload;
    bool taken;
  };
  // The length limits are tested on both sides, 16 and 128 taken, 15 and 129 refused. The rows
  // with a dot, a space or an accented letter have 16 or 17 bytes, so only the character can be
  // the reason. The other keys are optional.
  const Case cases[] = {
      {"16 characters", {{"challenge", ok16}, {"request_id", "R"}, {"deviceId", "m"}}, true},
      {"128 characters", {{"challenge", std::string(128, 'A')}}, true},
      {"every allowed kind", {{"challenge", "AZaz09_-AZaz09_-"}}, true},
      {"15 characters", {{"challenge", ok16.substr(1)}}, false},
      {"129 characters", {{"challenge", std::string(129, 'A')}}, false},
      {"a dot", {{"challenge", "abcdefghijklmno."}}, false},
      {"a space", {{"challenge", "abcdefgh ijklmnop"}}, false},
      {"non-ASCII", {{"challenge", "abcdefghijklmno\xc3\xa9"}}, false},
      {"a number", {{"challenge", 1234567890123456789}}, false},
      {"missing", {{"request_id", "R"}}, false},
      {"not an object", json::array({ok16}), false},
      {"null", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeBindChallenge(c.payload).has_value(), c.taken);
  }
  // Ids that are not texts stay empty, so they never match a binding.
  auto c = DecodeBindChallenge({{"challenge", ok16}, {"request_id", 5}, {"deviceId", json::array()}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->requestID, "");
  EXPECT_EQ(c->deviceID, "");
}

TEST(OfflineRecords, DeliveryList) {
  // The key "extra" is one the decoder does not know: it is ignored, and it is absent from the
  // output below.
  json one = {{"id", "d-1"},          {"offerId", "o"},       {"sha256", std::string(64, 'a')},
              {"roomKey", "r"},       {"fileName", "a.bin"},  {"sizeBytes", 10},
              {"direction", "received"}, {"status", "ready"}, {"expiresAt", "t"},
              {"bytesDone", 4},       {"extra", {{"x", 1}}}};
  auto list = DecodeDeliveryList(json::array({one}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].SizeBytes, 10);
  EXPECT_EQ((*list)[0].BytesDone, 4);
  // Omitted when empty; the record order holds.
  EXPECT_EQ(ToJson((*list)[0]).dump(),
            R"({"id":"d-1","offerId":"o","sha256":")" + std::string(64, 'a') +
                R"(","roomKey":"r","fileName":"a.bin","sizeBytes":10,"direction":"received","status":"ready","expiresAt":"t","bytesDone":4})");
  // A null reply is an empty list, not an error.
  auto empty = DecodeDeliveryList(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One bad entry refuses the whole list, even beside a good one. The bytesDone value is 2^64 - 1,
  // which is a valid JSON number but does not fit a signed 64-bit field; it must be refused, not
  // wrapped to -1.
  const std::pair<const char*, json> refused[] = {
      {"an object", one},
      {"a size as text", json::array({with(one, "sizeBytes", "10")})},
      {"a fractional size", json::array({with(one, "sizeBytes", 1.5)})},
      {"a size past 64 bits", json::array({with(one, "bytesDone", 18446744073709551615ull)})},
      {"an id as number", json::array({with(one, "id", 7)})},
      {"an entry not an object", json::array({one, "x"})},
      {"too many entries", json(std::vector<json>(kMaxListEntries + 1, json::object()))},
  };
  for (const auto& [name, v] : refused) {
    SCOPED_TRACE(name);
    auto r = DecodeDeliveryList(v);
    ASSERT_FALSE(r);
    // Every kind of bad input gives the same error, so callers have a single one to test for.
    EXPECT_TRUE(r.error().Same(ErrBadRecord));
  }
}

TEST(OfflineRecords, Requests) {
  json r = {{"id", "req_1"},     {"roomKey", "room"}, {"offerId", "o"},     {"recipientId", "m"},
            {"fileName", "f"},   {"sizeBytes", 3},    {"retentionHours", 24}, {"status", "pending"},
            {"expiresAt", "t"}};
  auto list = DecodeTransferRequestList(json::array({r}));
  ASSERT_TRUE(list);
  // Parsed back into a json object, whose keys are sorted, so this compares the fields and not
  // their order. The string comparisons below do check the order.
  EXPECT_EQ(json::parse(ToJson((*list)[0]).dump()), r);
  // Numbers written as text are not converted.
  EXPECT_FALSE(DecodeTransferRequestList(json::array({with(r, "retentionHours", "24")})));
  auto in = DecodeTransferRequestInput({{"roomKey", "room"}, {"offerId", "o"}, {"recipientId", "m"}, {"retentionHours", 168}});
  ASSERT_TRUE(in);
  EXPECT_EQ(ToJson(*in).dump(), R"({"roomKey":"room","offerId":"o","recipientId":"m","retentionHours":168})");
  // With requestId and sha256 unset, only the lease and the byte count are written.
  OfflineDownloadProgress p{"", "lease", 5, ""};
  EXPECT_EQ(ToJson(p).dump(), R"({"leaseId":"lease","bytesDone":5})");
  // Set in the opposite order to the output: requestId still comes first and sha256 last, because
  // the position is fixed by the record.
  p.SHA256 = "ab";
  p.RequestID = "q";
  EXPECT_EQ(ToJson(p).dump(), R"({"requestId":"q","leaseId":"lease","bytesDone":5,"sha256":"ab"})");
}

}  // namespace
}  // namespace pelorvane::offline
