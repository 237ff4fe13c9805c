// Folder API replies and the device handshake cache: arbitrary bytes as a
// reply body (through the client's envelope and data decoding, with a
// status from the first byte) and as the cache file never crash; what
// decodes encodes again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "folder/store/folder_records.h"
#include "folder/store/server_client.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

namespace {
class BytesDoer : public HTTPDoer {
 public:
  int status = 200;
  std::string body;
  Result<http::Response> Do(const Context&, const http::Request&) override {
    http::Response r;
    r.status = status;
    r.body = body;
    return r;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kStatuses[] = {200, 201, 204, 302, 400, 401, 404, 409, 500, 502};
  auto doer = std::make_shared<BytesDoer>();
  doer->status = kStatuses[data[0] % 10];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  doer->body = std::string(in);
  const ServerClient client("https://127.0.0.1", doer);
  const Context ctx = Context::Background();

  if (auto r = client.Handshake(ctx, HandshakeRequest{.machine_id = "m"}); r) {
    auto text = EncodeHandshakeResponse(*r);
    FUZZ_CHECK(text.has_value());
    auto again = DecodeHandshakeResponse(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*EncodeHandshakeResponse(*again) == *text);
  } else if (auto se = AsServerError(r.error())) {
    FUZZ_CHECK(se->HTTPStatus == doer->status);
  }
  (void)client.ListRooms(ctx, true);
  (void)client.ListDevices(ctx);
  (void)client.CreateRoom(ctx, "d", "n");

  if (auto c = DecodeLocalCache(in); c) {
    auto text = EncodeLocalCache(*c);
    FUZZ_CHECK(text.has_value());
    auto again = DecodeLocalCache(IndentJson(*text));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*EncodeLocalCache(*again) == *text);
  }
  (void)ParseDeviceBandwidthBps(in);
  return 0;
}
