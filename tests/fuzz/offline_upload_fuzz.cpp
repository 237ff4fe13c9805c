// The upload plan, part and room grants, shared rooms and invites, and both
// signed-URL tests over arbitrary bytes: no crash; an accepted plan lays its
// parts inside the file; what the URL tests accept is an https URL on the
// bucket domain; a room decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "offline/records.h"
#include "offline/shared_room.h"
#include "offline/upload.h"

using namespace pelorvane;
using nlohmann::json;

namespace {

constexpr std::string_view kDomain = "oss-test-1.bucket-store.test";

void urlTests(std::string_view url, const offline::SharedPartGrant* grant) {
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  if (offline::ValidSignedPart(url, now + std::chrono::seconds(60), "dlv1", 1, now, kDomain)) {
    FUZZ_CHECK(url.starts_with("https://"));
    FUZZ_CHECK(url.find('#') == std::string_view::npos);
  }
  offline::OfflineSharedFile rec;
  rec.ID = "file1";
  rec.VersionID = "ver1";
  rec.CreatedAt = "2025-01-31T08:30:05Z";
  offline::SharedPartGrant g = grant ? *grant : offline::SharedPartGrant{};
  if (!grant) g.URL = std::string(url);
  if (offline::ValidSharedPart("room1", 0, "1B2M2Y8AsgTpgAmY7PhCfg==", g, now + std::chrono::seconds(60), rec, now,
                               kDomain)) {
    FUZZ_CHECK(g.URL.starts_with("https://"));
    FUZZ_CHECK(g.Headers.size() == 3);
  }
  (void)offline::InviteToken(url, "console.example.test");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // the account client's bound on a reply
  std::string_view text(reinterpret_cast<const char*>(data), size);
  urlTests(text, nullptr);
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  if (auto p = offline::DecodeUploadPlan(v)) {
    for (int64_t fileSize : {int64_t(0), int64_t(250000), int64_t(1) << 33}) {
      if (auto l = offline::CheckDeliveryPlan(*p, fileSize)) {
        FUZZ_CHECK(l->count <= offline::kMaxPartCount);
        FUZZ_CHECK(l->bytesDone <= fileSize);
        if (l->count > 0) FUZZ_CHECK(l->offset(l->count - 1) + l->length(l->count - 1) == fileSize);
      }
      if (auto l = offline::CheckSharedPlan(*p, fileSize, p->PartCount)) FUZZ_CHECK(l->bytesDone <= fileSize);
    }
  }
  if (auto part = offline::DecodeSignedUploadPart(v)) urlTests(part->URL, nullptr);
  if (auto grant = offline::DecodeSharedPartGrant(v)) urlTests(grant->URL, &*grant);
  if (auto room = offline::DecodeSharedRoom(v)) {
    auto again = offline::DecodeSharedRoom(json::parse(offline::ToJson(*room).dump()));
    FUZZ_CHECK(again.has_value() && *again == *room);
    if (auto f = offline::FindSharedFile(*room, "file1")) FUZZ_CHECK(f->SizeBytes <= offline::kMaxSharedFileBytes);
  }
  if (auto list = offline::DecodeSharedRoomList(v)) FUZZ_CHECK(list->size() <= offline::kMaxListEntries);
  if (auto inv = offline::DecodeSharedInvite(v)) (void)offline::InviteToken(inv->URL, "console.example.test");
  return 0;
}
