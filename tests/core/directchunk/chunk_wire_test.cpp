/*
 * Checks the JSON messages that peers exchange about chunks, and the set of received chunk indexes
 * kept beside them. The encoders are held to exact text, since a peer parses what they write.
 * DecodeMessage takes a payload and the file's chunk count, and has two ways to say no: no message
 * at all, or a message whose refused field is set. The last two tests cover ChunkSet, first by
 * hand and then by comparing its request window with a plain list on random states. Random input
 * comes from fixed seeds, so a failure repeats on the next run.
 */
#include "core/directchunk/chunk_wire.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/json.h"
#include "core/directchunk/chunk_set.h"
#include "core/resume/resume_window.h"

namespace pelorvane::core::directchunk {
namespace {

// A chunk message is the JSON writer's text of {"idx","data"}, whatever
// buffer it is written into before.
TEST(ChunkWire, ChunkTextIsTheJsonWritersIntoAnyBuffer) {
  std::mt19937 rng(7);
  // Starts non-empty and is carried through all the cases, so EncodeChunkInto must replace old
  // text, not append to it. Each new idx also goes from a full chunk back to an empty one, which
  // would show a leftover tail.
  std::string reused = "left over from an earlier message";
  for (int64_t idx : {int64_t(0), int64_t(9), int64_t(10), int64_t(65535), int64_t(1) << 40}) {
    // Lengths 0 to 3 walk through the base64 padding: 1 byte ends in "==", 2 bytes in "=", and 0
    // or 3 bytes have none.
    for (size_t len : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(64), size_t(kChunkSize - 1),
                       size_t(kChunkSize)}) {
      Bytes data(len);
      for (auto& b : data) b = uint8_t(rng());
      JsonWriter w;
      w.BeginObject().Key("idx").Int(idx).Key("data").Bytes(data).EndObject();
      EXPECT_EQ(EncodeChunk(idx, data), w.str()) << idx << " " << len;
      EncodeChunkInto(reused, idx, data);
      EXPECT_EQ(reused, w.str()) << idx << " " << len;
    }
  }
}

TEST(ChunkWire, EncodesTheMessagesPeersSpeak) {
  EXPECT_EQ(EncodeChunk(3, ByteView("hello")), R"({"idx":3,"data":"aGVsbG8="})");
  EXPECT_EQ(EncodeEnd(), R"({"idx":-1,"end":true})");
  EXPECT_EQ(EncodeMissing({1, 4}, false), R"({"missing_chunks":[1,4]})");
  EXPECT_EQ(EncodeMissing({0}, true), R"({"missing_chunks":[0],"repair":"hash_mismatch"})");
  EXPECT_EQ(EncodeAllReceived(), R"({"all_received":true})");
  EXPECT_EQ(ChunkCount(0), 0);
  EXPECT_EQ(ChunkCount(2 * kChunkSize), 2);
  // One byte past two full chunks needs a third. That chunk, index 2, is 1 byte long, and index 3
  // lies past the end, so its length is 0.
  EXPECT_EQ(ChunkCount(2 * kChunkSize + 1), 3);
  EXPECT_EQ(ChunkLength(2 * kChunkSize + 1, 2), 1);
  EXPECT_EQ(ChunkLength(2 * kChunkSize + 1, 3), 0);
}

// Rows are filled by position and may stop early, so the member order matters and the trailing
// flags default to false. A row with ok true and refused true is a readable JSON object whose
// content was turned down.
struct DecodeCase {
  const char* name;
  std::string payload;
  bool ok;
  std::optional<int64_t> index;
  std::optional<std::vector<int64_t>> missing;
  bool end = false;
  bool allReceived = false;
  bool repair = false;
  bool refused = false;
};

TEST(ChunkWire, DecodesWithinBounds) {
  const std::string full(kMaxChunkDataChars, 'A');
  // The padding alone fills the message limit, so the JSON around it pushes the payload over.
  const std::string pad(kMaxMessageBytes, ' ');
  // Decoded with a count of 5, so valid indexes are 0 to 4. In "missing filtered", 3.7 is cut to 3
  // and -0.5 to 0, 4 stays, and -1, 10000, the text and the null are dropped without refusing the
  // list. A chunk's own idx is stricter: 2.0 passes but 2.5 is refused.
  const std::vector<DecodeCase> cases = {
      {"chunk", R"({"idx":3,"data":"aGVsbG8="})", true, 3},
      {"whole float index", R"({"idx":2.0,"data":"AA=="})", true, 2},
      {"fractional index", R"({"idx":2.5,"data":"AA=="})", true, {}, {}, false, false, false, true},
      {"index at the count", R"({"idx":5,"data":"AA=="})", true, {}, {}, false, false, false, true},
      {"negative index without end", R"({"idx":-1,"data":"AA=="})", true, {}, {}, false, false, false, true},
      {"data not text", R"({"idx":1,"data":7})", true, {}, {}, false, false, false, true},
      {"bad padding", R"({"idx":1,"data":"A==="})", true, {}, {}, false, false, false, true},
      {"unpadded", R"({"idx":1,"data":"AA"})", true, {}, {}, false, false, false, true},
      {"data longer than a chunk", R"({"idx":1,"data":")" + full + R"("})", true, {}, {}, false, false, false,
       true},
      {"end", R"({"idx":-1,"end":true})", true, {}, {}, true},
      {"end false is no end", R"({"idx":-1,"end":false})", true, {}, {}, false, false, false, true},
      {"missing filtered", R"({"missing_chunks":[3.7,-1,10000,"x",null,-0.5,4]})", true, {},
       std::vector<int64_t>{3, 0, 4}},
      {"repair", R"({"missing_chunks":[1],"repair":"hash_mismatch"})", true, {}, std::vector<int64_t>{1}, false,
       false, true},
      {"all received", R"({"all_received":true})", true, {}, {}, false, true},
      {"all received as text", R"({"all_received":"true"})", true},
      {"unknown keys", R"({"x":1})", true},
      {"array", "[1,2]", false},
      {"not JSON", "idx", false},
      {"oversized", R"({"all_received":true,"pad":")" + pad + R"("})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeMessage(ByteView(c.payload), 5);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->index, c.index);
    EXPECT_EQ(m->missing, c.missing);
    EXPECT_EQ(m->end, c.end);
    EXPECT_EQ(m->allReceived, c.allReceived);
    EXPECT_EQ(m->repair, c.repair);
    EXPECT_EQ(bool(m->refused), c.refused);
  }
  // The table sees just that decoding failed; this pins which error an oversized message gives.
  auto big = DecodeMessage(ByteView(R"({"all_received":true,"pad":")" + pad + R"("})"), 5);
  EXPECT_TRUE(errors::Is(big.error(), ErrMessageTooLarge));
}

// A chunk as the encoder writes it takes a shorter way than other JSON
// texts of the same message: both ways must agree.
TEST(ChunkWire, AChunkAsEncodedDecodesLikeAnyOtherSpelling) {
  struct Case {
    const char* exact;
    const char* spelled;  // the same message another way
  } cases[] = {
      {R"({"idx":3,"data":"aGVsbG8="})", R"({ "idx": 3, "data": "aGVsbG8=" })"},
      {R"({"idx":0,"data":""})", R"({"data":"","idx":0})"},
      {R"({"idx":4,"data":"aGVsbG8="})", R"({"idx":4.0,"data":"aGVsbG8="})"},     // beyond the file: refused
      {R"({"idx":3,"data":"aGVsbG8"})", R"({"idx":3, "data":"aGVsbG8"})"},       // unpadded: refused
      {R"({"idx":3,"data":"aGVs\u0062G8="})", R"({"idx":3,"data":"aGVsbG8="})"},  // an escape: the full decoder's
      {R"({"idx":03,"data":"aGVsbG8="})", R"({"idx":03,"data":"aGVsbG8="})"},    // not JSON
  };
  for (const auto& c : cases) {
    // With a count of 4, index 3 is the last valid one and index 4 the first refused.
    auto a = DecodeMessage(ByteView(c.exact), 4);
    auto b = DecodeMessage(ByteView(c.spelled), 4);
    ASSERT_EQ(bool(a), bool(b)) << c.exact;
    if (!a) continue;
    EXPECT_EQ(a->index, b->index) << c.exact;
    EXPECT_EQ(a->data, b->data) << c.exact;
    EXPECT_EQ(bool(a->refused), bool(b->refused)) << c.exact;
  }
}

TEST(ChunkWire, RefusesAnOverlongRequestList) {
  // The entries are all the same index, so the limit counts entries, not distinct chunks.
  std::vector<int64_t> many(kMaxMissingChunks + 1, 1);
  auto m = DecodeMessage(ByteView(EncodeMissing(many, false)), 5);
  ASSERT_TRUE(m);
  // An overlong list is dropped whole, not cut to the limit, while the message itself still
  // decodes.
  EXPECT_FALSE(m->missing);
  EXPECT_TRUE(errors::Is(m->refused, ErrMissingList));
  many.pop_back();
  m = DecodeMessage(ByteView(EncodeMissing(many, false)), 5);
  ASSERT_TRUE(m && m->missing);
  EXPECT_EQ(m->missing->size(), kMaxMissingChunks);
}

TEST(ChunkSet, KeepsRunsAndThePrefix) {
  ChunkSet s;
  EXPECT_TRUE(s.Insert(2));
  EXPECT_TRUE(s.Insert(0));
  EXPECT_FALSE(s.Insert(2));
  // Holding 0 and 2 gives a prefix of 1, because chunk 1 is absent. Inserting 1 joins both sides
  // and the prefix jumps to 3.
  EXPECT_EQ(s.ContiguousPrefix(), 1);
  EXPECT_TRUE(s.Insert(1));
  EXPECT_EQ(s.ContiguousPrefix(), 3);
  EXPECT_TRUE(s.Insert(5));
  EXPECT_EQ(s.Count(), 4);
  EXPECT_EQ(s.Indexes(), (std::vector<int64_t>{0, 1, 2, 5}));
  std::vector<int64_t> missing;
  // The bound is exclusive: 6 is reported, 7 is not.
  s.ForEachMissing(7, [&](int64_t j) {
    missing.push_back(j);
    return true;
  });
  EXPECT_EQ(missing, (std::vector<int64_t>{3, 4, 6}));
  EXPECT_TRUE(s.Contains(5) && !s.Contains(4) && !s.Contains(6));
}

// The window over runs chooses exactly what the flat rule chooses.
TEST(ChunkSet, WindowMatchesTheFlatRule) {
  std::mt19937 rng(7);
  const WallTime now = WallTime(std::chrono::seconds(1700000000));
  for (int round = 0; round < 300; ++round) {
    const int64_t total = 1 + int64_t(rng() % 200);
    ChunkSet set;
    std::vector<int64_t> done;
    std::map<int64_t, WallTime> last;
    std::map<int64_t, int64_t> retries;
    for (int64_t j = 0; j < total; ++j) {
      // About a quarter of the indexes are done, a quarter were requested before, with 1 to 8
      // retries up to 20 seconds ago, and the rest have no entry in either map. The set and the
      // list must get the same indexes, or the comparison below means nothing.
      switch (rng() % 4) {
        case 0:
          set.Insert(j);
          done.push_back(j);
          break;
        case 1:
          retries[j] = 1 + int64_t(rng() % 8);
          last[j] = now - std::chrono::milliseconds(rng() % 20000);
          break;
        default:
          break;
      }
    }
    // The window can exceed the total, so rounds with fewer missing chunks than the window allows
    // occur too.
    const int64_t window = 1 + int64_t(rng() % 16);
    EXPECT_EQ(MissingChunkWindow(set, total, window, now, last, retries),
              BuildMissingChunkWindow(done, total, window, now, &last, &retries));
  }
}

}  // namespace
}  // namespace pelorvane::core::directchunk
