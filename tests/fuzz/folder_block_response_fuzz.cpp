// A peer's block response: decoded, written back, and handed to the block
// waiters. No crash; a response that decodes writes back to the same, and
// it reaches only the waiter of its own request: an error code as that
// waiter's error, a success answer as its wake-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "folder/sync/block_errors.h"
#include "folder_payload_fuzz.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxBlockMessageBytes + 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ResponsePayload resp;
  if (!decodeRoundTrip(text, resp)) return 0;

  RequestPayload req;
  req.RequestID = "0123456789abcdef0123456789abcdef";
  req.RoomID = "room";
  req.RelPath = "a.txt";
  req.BlockIndex = 1;
  req.FileSHA256 = std::string(64, 'f');
  BlockErrorWaiters w;
  auto [watch, unregister] = w.watchBlock("dev-a", req);
  w.deliverBlockError("room", "dev-a", resp);
  const bool mine = resp.RoomID == "room" && resp.RequestID == req.RequestID && resp.RelPath == req.RelPath &&
                    resp.BlockIndex == req.BlockIndex && resp.FileSHA256 == req.FileSHA256;
  auto err = watch.errors->TryRecv();
  auto ready = watch.ready->TryRecv();
  FUZZ_CHECK(!err || (mine && !resp.Error.empty()));
  FUZZ_CHECK(!ready || (mine && resp.Error.empty()));
  if (mine) FUZZ_CHECK(err.has_value() != ready.has_value());
  unregister();
  FUZZ_CHECK(w.waiting() == 0);
  return 0;
}
