// The report outbox's files on disk (record files, the schedule state), the
// report bodies it takes in and the server's acknowledgement of a batch: the first byte picks the decoder. Whatever
// decodes writes back to bytes that decode the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "reports/outbox_record.h"
#include "reports/outbox_store.h"
#include "reports/outbox_worker.h"

using namespace pelorvane;
using namespace pelorvane::reports;

namespace {
const std::vector<std::string> kBatch{std::string(64, 'a'), std::string(64, 'b')};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto r = DecodeOutboxRecord(in)) {
        FUZZ_CHECK(ValidOutboxID(r->id) && ValidOutboxID(r->server));
        auto bytes = EncodeOutboxRecord(*r);
        FUZZ_CHECK(bytes.has_value());
        auto back = DecodeOutboxRecord(*bytes);
        FUZZ_CHECK(back.has_value() && *back == *r);
      }
      break;
    case 1:
      if (auto s = DecodeOutboxState(in)) {
        auto back = DecodeOutboxState(EncodeOutboxState(*s));
        FUZZ_CHECK(back.has_value() && *back == *s);
      }
      break;
    case 2:
      if (auto ack = DecodeBatchAck(in, kBatch)) {
        FUZZ_CHECK(ack->retryAfter >= std::chrono::seconds(60) && ack->retryAfter <= std::chrono::seconds(1800));
        FUZZ_CHECK(ack->acknowledged.size() <= kBatch.size());
      }
      break;
    default:
      if (auto r = TransferReportRecord(std::string(64, 'a'), in)) {
        FUZZ_CHECK(r->payload.size() <= kMaxReportBytes);
        auto again = TransferReportRecord(r->server, r->payload);
        FUZZ_CHECK(again.has_value() && again->id == r->id && again->payload == r->payload);
        FUZZ_CHECK(CompactOutboxRecord(r->id, r->server, r->payload).has_value());
      }
      break;
  }
  return 0;
}
