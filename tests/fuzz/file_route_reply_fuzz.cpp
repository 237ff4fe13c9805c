// The server's file route replies: any input decodes or is refused without
// crashing; what decodes is within its bound, writes back to a text that
// decodes the same, and goes through the matching, the close decision and
// the lease safely.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "online/file_route.h"

using namespace pelorvane;
using namespace pelorvane::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ParseJson(text, 4 * kMaxFileRouteReplyBytes);
  if (!v) return 0;
  const FileRouteReplyScope scope{"room", "t1", "0123456789abcdef0123456789abcdef"};
  (void)ReceiveFileRouteReply("server", "room", *v, scope);
  auto r = DecodeFileRouteReply(*v);
  if (!r) return 0;
  FUZZ_CHECK(EncodeCompact(*v)->size() <= kMaxFileRouteReplyBytes);
  auto enc = EncodeFileRouteReply(*r);
  FUZZ_CHECK(enc.has_value());
  // Ours leaves out what is empty, so it is never longer than theirs
  // except where they left out "session_id", "task_id" or "state".
  auto back = DecodeFileRouteReplyText(*enc);
  FUZZ_CHECK(back || errors::Is(back.error(), ErrFileRouteReplyTooLarge));
  if (back) FUZZ_CHECK(*back == *r);

  FileRouteRequest open;
  open.command = "open";
  open.requestID = r->requestID;
  open.attemptID = r->attemptID;
  auto verdict = MatchFileRouteReply(open, *r);
  FUZZ_CHECK(verdict != ReplyVerdict::Discard);
  FUZZ_CHECK((verdict == ReplyVerdict::Wait) == (r->state == kRouteStatePending));
  (void)IsStopReply(*r);
  (void)ValidateFileRoutePlan(r->channels, std::span<const std::string_view>{}, r->delivered);

  FileRouteLease lease(TimePoint{}, *r);
  FUZZ_CHECK(lease.Deadline() - TimePoint{} <= std::chrono::seconds(kMaxLeaseSeconds));
  FUZZ_CHECK(lease.Wait(TimePoint{}) <= lease.Left(TimePoint{}));
  if (lease.OnRenewReply(TimePoint{}, *r)) FUZZ_CHECK(lease.Left(TimePoint{}) >= std::chrono::seconds(1));
  auto d = DecideStageClose({{false, {}}, *r, false, false, true, false});
  FUZZ_CHECK(!d.done || d.err || r->state != kRouteStateClosed || !r->delivered);
  return 0;
}
