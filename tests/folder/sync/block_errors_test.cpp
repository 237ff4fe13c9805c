// Block error answers reach only the waiter of their request.
#include <gtest/gtest.h>

#include "folder/store/basic_filesystem.h"
#include "folder/sync/block_errors.h"

namespace pelorvane::folder {
namespace {

// Thirty-two hex digits make a well-formed request ID, so a dropped answer in the cases below is
// put down to the field that case changes, not to the ID.
const std::string kID(32, 'a');

// The waiter is registered from these fields, and answer() repeats the same five values. Change
// one here and it must change there too, or the delivering cases stop matching.
RequestPayload request() {
  RequestPayload r;
  r.RequestID = kID;
  r.RoomID = "room";
  r.RelPath = "a.txt";
  r.BlockIndex = 2;
  r.FileSHA256 = "f";
  return r;
}

ResponsePayload answer(std::string code) {
  ResponsePayload r;
  r.RequestID = kID;
  r.RoomID = "room";
  r.RelPath = "a.txt";
  r.BlockIndex = 2;
  r.FileSHA256 = "f";
  r.Error = std::move(code);
  return r;
}

TEST(BlockErrors, CodesAndRefusals) {
  struct Case {
    const char* name;
    ResponsePayload resp;
    std::string peer;
    const char* want;  // nullptr: nothing delivered
  } cases[] = {
      {"file_unavailable", answer("file_unavailable"), "p", "source could not provide the file"},
      {"file_busy", answer("file_busy"), "p", "file is in use or changing"},
      {"content_not_ready", answer("content_not_ready"), "p", "同步传输尚未准备完成，请稍后重试"},
      {"content_unavailable", answer("content_unavailable"), "p", "同步传输暂不可用，请稍后重试"},
      {"no error code", answer(""), "p", nullptr},
      {"another peer", answer("file_busy"), "q", nullptr},
      {"another room", [] { auto r = answer("x"); r.RoomID = "other"; return r; }(), "p", nullptr},
      {"bad request id", [] { auto r = answer("x"); r.RequestID = "zz"; return r; }(), "p", nullptr},
      {"another block", [] { auto r = answer("x"); r.BlockIndex = 3; return r; }(), "p", nullptr},
  };
  // Each case gets its own waiter set, so an answer that was refused or delivered in one case
  // can't show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockErrorWaiters w;
    auto [q, unregister] = w.watchBlockError("p", request());
    // The room and the sending peer are passed beside the payload. The "another peer" case changes
    // only this argument, while "another room" changes only the payload's RoomID.
    w.deliverBlockError("room", c.peer, c.resp);
    auto got = q->TryRecv();
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Message(), c.want);
    } else {
      EXPECT_FALSE(got);
    }
    unregister();
    EXPECT_EQ(w.waiting(), 0u);
  }
}

TEST(BlockErrors, LateAnswerIsDroppedAndOneSlotHoldsTheFirst) {
  BlockErrorWaiters w;
  auto [q, unregister] = w.watchBlockError("p", request());
  w.deliverBlockError("room", "p", answer("file_busy"));
  // The slot already holds file_busy, so this second code is lost instead of queued or overwriting
  // the first.
  w.deliverBlockError("room", "p", answer("file_unavailable"));
  EXPECT_EQ(q->TryRecv()->Message(), "file is in use or changing");
  EXPECT_FALSE(q->TryRecv());
  unregister();
  w.deliverBlockError("room", "p", answer("file_busy"));  // no waiter: dropped
  EXPECT_FALSE(q->TryRecv());
  EXPECT_EQ(w.waiting(), 0u);
  // An unregister of a replaced waiter leaves the newer one in place.
  auto [q1, un1] = w.watchBlockError("p", request());
  auto [q2, un2] = w.watchBlockError("p", request());
  // Both watches use the same peer and request, so the second took the place of the first. If un1
  // removed by key alone, it would drop the live waiter and the count would be 0.
  un1();
  EXPECT_EQ(w.waiting(), 1u);
  un2();
}

}  // namespace
}  // namespace pelorvane::folder
