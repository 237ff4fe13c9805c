// Transfer requests of a room's offers and their approval: the owner proves
// the file on disk is still the offered one before its digest is sent.
#include <nlohmann/json.hpp>

#include "app/offline/offline_rooms.h"
#include "auth/http_client.h"
#include "auth/auth_errors.h"
#include "base/http_client.h"
#include "offline/grant.h"
#include "offline/proof.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

// Creates, lists and decides transfer requests. Creating and listing go through
// offlineBoundRequest and so need the room binding; a review looks the request up in a fresh list,
// then rejects it or passes it to approveOfflineRequest. The generation read at the start of a
// review goes with the decision, so it is tied to the identity that began it.
const Error ErrRequestChanged("申请内容已变化，请刷新房间");
const Error ErrRequestID("申请编号无效");
const Error ErrRequestGone("申请已失效，请刷新房间");
const Error ErrOfferChanged("原文件已撤回或发生变化");
const Error ErrApprovalChanged("房间、账号或文件已变化，请重新确认");

}  // namespace

Result<offline::OfflineTransferRequest> OfflineRooms::RequestOfflineRoomTransfer(
    const offline::OfflineTransferRequestInput& in) {
  // ToJson yields the ordered JSON type; the round trip through text gives the plain type the
  // request functions take.
  json body = json::parse(offline::ToJson(in).dump());
  json out;
  if (Status st = offlineBoundRequest(in.RoomKey, "POST", "requests", &body, &out); !st) return Fail(st.error());
  auto r = offline::DecodeTransferRequest(out);
  // The reply must repeat what was asked: a request for 24 hours answered with 48 is refused as
  // changed.
  if (!r || !offline::IsOfflineID(r->ID) || r->RoomKey != in.RoomKey || r->OfferID != in.OfferID ||
      r->RecipientID != in.RecipientID || r->RetentionHours != in.RetentionHours)
    return Fail(ErrRequestChanged);
  return r;
}

Result<std::vector<offline::OfflineTransferRequest>> OfflineRooms::ListOfflineRoomRequests(std::string_view room) {
  json out;
  // Escaping keeps a room key such as "a&b" one parameter, sent as "a%26b".
  if (Status st = offlineBoundRequest(room, "GET", "requests?roomKey=" + http::QueryEscape(room), nullptr, &out); !st)
    return Fail(st.error());
  auto list = offline::DecodeTransferRequestList(out);
  if (!list) return Fail(auth::ErrOfflineUnavailable);
  return list;
}

Result<offline::OfflineTransferRequest> OfflineRooms::ReviewOfflineRoomRequest(std::string_view id, bool approve) {
  auto http = host_->AccountHTTP();
  if (!offline::IsOfflineID(id) || !http) return Fail(ErrRequestID);
  const uint64_t g = http->OfflineGeneration();
  // Looks in the room joined now, so a request of a room left meanwhile counts as gone.
  auto list = ListOfflineRoomRequests(host_->CurrentRoom());
  if (!list) return Fail(list.error());
  // Points into list, which must stay alive until the approval below has returned.
  const offline::OfflineTransferRequest* found = nullptr;
  for (const auto& r : *list) {
    if (r.ID == id) {
      found = &r;
      break;
    }
  }
  if (!found) return Fail(ErrRequestGone);
  if (approve) return approveOfflineRequest(g, *found);
  json out;
  if (Status st = http->OfflineRequestAt(offlineLifetime(), g, "POST",
                                         "/api/pv/offline/requests/" + std::string(id) + "/reject", nullptr, &out);
      !st)
    return Fail(st.error());
  auto r = offline::DecodeTransferRequest(out);
  if (!r) return Fail(auth::ErrOfflineUnavailable);
  return r;
}

std::optional<FileOffer> OfflineRooms::offlineOwnedOffer(std::string_view room, std::string_view offerID) {
  auto o = host_->OwnOffer(room, offerID);
  // An offer without a path has no file to read, and one in preparation is not final yet.
  if (!o || o->Path.empty() || o->Status == "preparing") return std::nullopt;
  return o;
}

Result<offline::OfflineTransferRequest> OfflineRooms::approveOfflineRequest(
    uint64_t g, const offline::OfflineTransferRequest& req) {
  auto offer = offlineOwnedOffer(req.RoomKey, req.OfferID);
  // Name and size are compared first, which spares hashing a file that is plainly not the
  // requested one.
  if (!offer || !offline::IsOfflineID(req.ID) || req.FileName != offer->FileName || req.SizeBytes != offer->FileSize)
    return Fail(ErrOfferChanged);
  auto http = host_->AccountHTTP();
  auto [ctx, cancel] = http->OfflineContext(offlineLifetime(), g);
  // Cancels the context on every way out, including the early error returns.
  struct CancelOnExit {
    std::function<void()> fn;
    ~CancelOnExit() { fn(); }
  } onExit{cancel};
  auto digest = offline::FileDigest(ctx, offer->Path, offer->FileSize, offer->FileMD5);
  if (!digest) return Fail(digest.error());
  // Hashing a large file takes time, in which the room, offer or identity may change. The whole
  // offer is compared again so that the digest sent belongs to what was approved.
  auto again = offlineOwnedOffer(req.RoomKey, req.OfferID);
  if (!again || !(*again == *offer) || http->OfflineGeneration() != g) return Fail(ErrApprovalChanged);
  json body = {{"sha256", *digest}};
  json out;
  if (Status st = http->OfflineRequestAt(ctx, g, "POST", "/api/pv/offline/requests/" + req.ID + "/approve", &body,
                                         &out);
      !st)
    return Fail(st.error());
  auto r = offline::DecodeTransferRequest(out);
  if (!r) return Fail(auth::ErrOfflineUnavailable);
  return r;
}

}  // namespace pelorvane::app
