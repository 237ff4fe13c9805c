// A peer's folder envelope as it arrives in a signalling payload: read in
// one pass, then its payload decoded into every payload type. No crash; an
// envelope that reads writes back to one that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "folder/sync/envelope.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = ParseSignalFolderSyncText(text);
  if (!env) return 0;
  auto again = MarshalEnvelope(*env);
  FUZZ_CHECK(again.has_value());
  auto back = ParseSignalFolderSyncText(*again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Payload == env->Payload && back->Type == env->Type && back->RoomID == env->RoomID &&
             back->FromDevice == env->FromDevice && back->ToDevice == env->ToDevice &&
             back->ProtocolVer == env->ProtocolVer);
  env->ProtocolVer = kProtocolVersion;
  IndexPayload idx;
  if (DecodePayload(&*env, &idx)) {
    FUZZ_CHECK(idx.Files.size() + idx.Skipped <= kMaxIndexEntries);
    for (const auto& f : idx.Files) FUZZ_CHECK(checkFileInfo(f).empty());
  }
  ClusterConfigPayload cc;
  (void)DecodePayload(&*env, &cc);
  RequestPayload req;
  if (DecodePayload(&*env, &req)) {
    RequestPayload req2;
    FUZZ_CHECK(UnmarshalPayload(*MarshalPayload(req), req2).has_value() && req2 == req);
  }
  ResponsePayload resp;
  if (DecodePayload(&*env, &resp)) {
    ResponsePayload resp2;
    FUZZ_CHECK(UnmarshalPayload(*MarshalPayload(resp), resp2).has_value() && resp2 == resp);
  }
  return 0;
}
