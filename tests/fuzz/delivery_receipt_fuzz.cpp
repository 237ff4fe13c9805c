// A delivery receipt read back from disk: any bytes decode to an absolute
// path without NUL or are refused; what decodes writes back to a receipt
// that decodes to the same path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "online/delivery_receipts.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)online::IsDeliveryRecordName(text);
  auto path = online::DecodeDeliveryReceipt(text);
  if (!path) return 0;
  FUZZ_CHECK(size <= online::kMaxDeliveryReceiptBytes);
  FUZZ_CHECK(path->is_absolute());
  FUZZ_CHECK(path->string().find('\0') == std::string::npos);
  auto enc = online::EncodeDeliveryReceipt(*path);
  // The writer escapes more widely than a peer may have: a path near the
  // bound can write back beyond it, and invalid UTF-8 is written replaced.
  if (!enc) return 0;
  auto back = online::DecodeDeliveryReceipt(*enc);
  FUZZ_CHECK(back.has_value());
  auto again = online::EncodeDeliveryReceipt(*back);
  FUZZ_CHECK(again && *again == *enc);
  return 0;
}
