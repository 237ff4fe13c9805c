/*
 * Turns the service's JSON into plain structs and the structs back into JSON. Decoders first
 * require an object, then read its fields through text, integer and boolean, and nested arrays
 * mostly through list; one field of the wrong type refuses the whole record. A missing or null
 * field keeps the struct's initial value, so callers cannot tell it from one sent with that value.
 * Types and list sizes are checked here, while status words, times and number ranges are passed on
 * as received. The ToJson functions use ordered_json, which writes keys in the order they are
 * added.
 */
#include "offline/records.h"

#include <nlohmann/json.hpp>

namespace pelorvane::offline {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// The one error for every refused record; DecodeBindChallenge is the exception and returns nullopt
// instead.
const Error ErrBadRecord("offline: malformed service record");

namespace {

// A missing or null key leaves out untouched; any other non-text refuses.
bool text(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the missing-or-null rule of text. Fractions and numbers written as 5.0 are refused,
// because the parser stores them as floating point.
bool integer(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // The parser stores non-negative integers as unsigned, so they are checked before the cast:
  // 9223372036854775807 passes, while 9223372036854775808 is refused instead of turning negative.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return false;
    out = int64_t(u);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

// Only true and false are accepted; 0, 1 and "true" refuse the record.
bool boolean(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Applies decode to each entry and stops at the first failure, so a list is returned whole or not
// at all. Null gives an empty list, but a null entry inside the array is refused by the record
// decoders.
template <class T, class F>
Result<std::vector<T>> list(const json& v, F decode) {
  std::vector<T> out;
  if (v.is_null()) return out;
  // The size is checked before reserve, so an oversized array is refused without allocating room
  // for it.
  if (!v.is_array() || v.size() > kMaxListEntries) return Fail(ErrBadRecord);
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = decode(e);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

bool challengeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// Accepts 16 to 128 characters from the URL-safe base64 alphabet without padding: 15 letters are
// too short, and a single "=" or space refuses the text.
bool ValidChallenge(std::string_view c) {
  if (c.size() < 16 || c.size() > 128) return false;
  for (char ch : c)
    if (!challengeChar(ch)) return false;
  return true;
}

// Only the challenge is required. The two ids are optional, and one of the wrong type is ignored
// rather than refused, unlike in the other decoders.
std::optional<BindChallenge> DecodeBindChallenge(const json& p) {
  if (!p.is_object()) return std::nullopt;
  auto c = p.find("challenge");
  if (c == p.end() || !c->is_string()) return std::nullopt;
  BindChallenge out;
  out.challenge = c->get<std::string>();
  if (!ValidChallenge(out.challenge)) return std::nullopt;
  // The keys request_id and deviceId differ in style; both are looked up exactly as written, so
  // neither may be adjusted to match the other.
  if (auto r = p.find("request_id"); r != p.end() && r->is_string()) out.requestID = r->get<std::string>();
  if (auto d = p.find("deviceId"); d != p.end() && d->is_string()) out.deviceID = d->get<std::string>();
  return out;
}

Result<OfflineRoomDelivery> DecodeDelivery(const json& v) {
  // find on a JSON value that is not an object reports every key as missing, so without this check
  // an array or a number would decode as an empty record. The other decoders check for the same
  // reason.
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineRoomDelivery d;
  if (!text(v, "id", d.ID) || !text(v, "offerId", d.OfferID) || !text(v, "sha256", d.SHA256) ||
      !text(v, "roomKey", d.RoomKey) || !text(v, "fileName", d.FileName) || !integer(v, "sizeBytes", d.SizeBytes) ||
      !text(v, "direction", d.Direction) || !text(v, "status", d.Status) || !text(v, "expiresAt", d.ExpiresAt) ||
      !text(v, "uploadDeadline", d.UploadDeadline) || !text(v, "serverTime", d.ServerTime) ||
      !integer(v, "bytesDone", d.BytesDone))
    return Fail(ErrBadRecord);
  return d;
}

// One malformed delivery refuses the entire list.
Result<std::vector<OfflineRoomDelivery>> DecodeDeliveryList(const json& v) {
  return list<OfflineRoomDelivery>(v, DecodeDelivery);
}

Result<OfflineRoomClaim> DecodeClaim(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineRoomClaim c;
  if (!text(v, "status", c.Status)) return Fail(ErrBadRecord);
  return c;
}

Result<OfflineTransferRequest> DecodeTransferRequest(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineTransferRequest r;
  if (!text(v, "id", r.ID) || !text(v, "roomKey", r.RoomKey) || !text(v, "offerId", r.OfferID) ||
      !text(v, "recipientId", r.RecipientID) || !text(v, "fileName", r.FileName) ||
      !integer(v, "sizeBytes", r.SizeBytes) || !integer(v, "retentionHours", r.RetentionHours) ||
      !text(v, "status", r.Status) || !text(v, "expiresAt", r.ExpiresAt))
    return Fail(ErrBadRecord);
  return r;
}

Result<std::vector<OfflineTransferRequest>> DecodeTransferRequestList(const json& v) {
  return list<OfflineTransferRequest>(v, DecodeTransferRequest);
}

Result<OfflineTransferRequestInput> DecodeTransferRequestInput(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineTransferRequestInput in;
  if (!text(v, "roomKey", in.RoomKey) || !text(v, "offerId", in.OfferID) || !text(v, "recipientId", in.RecipientID) ||
      !integer(v, "retentionHours", in.RetentionHours))
    return Fail(ErrBadRecord);
  return in;
}

// The two optional times are left out when empty, and decoding the result leaves them empty again.
// bytesDone is added after them to keep its place at the end.
ojson ToJson(const OfflineRoomDelivery& d) {
  ojson j = {{"id", d.ID},           {"offerId", d.OfferID},     {"sha256", d.SHA256},
             {"roomKey", d.RoomKey}, {"fileName", d.FileName},   {"sizeBytes", d.SizeBytes},
             {"direction", d.Direction}, {"status", d.Status}, {"expiresAt", d.ExpiresAt}};
  if (!d.UploadDeadline.empty()) j["uploadDeadline"] = d.UploadDeadline;
  if (!d.ServerTime.empty()) j["serverTime"] = d.ServerTime;
  j["bytesDone"] = d.BytesDone;
  return j;
}

// The library turns a list of pairs that each begin with a string into an object, so this yields
// an object with one key and not an array.
ojson ToJson(const OfflineRoomClaim& c) { return {{"status", c.Status}}; }

ojson ToJson(const OfflineTransferRequestInput& in) {
  return {{"roomKey", in.RoomKey},
          {"offerId", in.OfferID},
          {"recipientId", in.RecipientID},
          {"retentionHours", in.RetentionHours}};
}

ojson ToJson(const OfflineTransferRequest& r) {
  return {{"id", r.ID},
          {"roomKey", r.RoomKey},
          {"offerId", r.OfferID},
          {"recipientId", r.RecipientID},
          {"fileName", r.FileName},
          {"sizeBytes", r.SizeBytes},
          {"retentionHours", r.RetentionHours},
          {"status", r.Status},
          {"expiresAt", r.ExpiresAt}};
}

// requestId and sha256 appear only when set, while leaseId and bytesDone are always written, even
// when empty or 0.
ojson ToJson(const OfflineDownloadProgress& p) {
  ojson j = ojson::object();
  if (!p.RequestID.empty()) j["requestId"] = p.RequestID;
  j["leaseId"] = p.LeaseID;
  j["bytesDone"] = p.BytesDone;
  if (!p.SHA256.empty()) j["sha256"] = p.SHA256;
  return j;
}

Result<UploadPlan> DecodeUploadPlan(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  UploadPlan p;
  if (!text(v, "status", p.Status) || !integer(v, "partSize", p.PartSize) || !integer(v, "partCount", p.PartCount))
    return Fail(ErrBadRecord);
  // These entries are bare integers, so they are checked here instead of through list. Missing or
  // null means that no parts are listed, but a null entry refuses the plan, as does one above
  // INT64_MAX; negative numbers pass through.
  auto parts = v.find("uploadedParts");
  if (parts != v.end() && !parts->is_null()) {
    if (!parts->is_array() || parts->size() > kMaxListEntries) return Fail(ErrBadRecord);
    p.UploadedParts.reserve(parts->size());
    for (const auto& e : *parts) {
      if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)))
        return Fail(ErrBadRecord);
      p.UploadedParts.push_back(e.get<int64_t>());
    }
  }
  return p;
}

namespace {

// Reads the fields that both kinds of part grant share. The object check comes first and ends the
// chain, so callers need no check of their own. After a failure p may be partly filled, and both
// callers discard it.
bool signedPart(const json& v, SignedUploadPart& p) {
  return v.is_object() && text(v, "url", p.URL) && integer(v, "offset", p.Offset) && integer(v, "sizeBytes", p.Size) &&
         text(v, "expiresAt", p.ExpiresAt);
}

// Most headers a part grant may name.
constexpr size_t kMaxGrantHeaders = 16;

}  // namespace

Result<SignedUploadPart> DecodeSignedUploadPart(const json& v) {
  SignedUploadPart p;
  if (!signedPart(v, p)) return Fail(ErrBadRecord);
  return p;
}

// Extends the plain part grant with the server time, the uploaded flag and the headers to send. A
// failure in any of them discards the grant.
Result<SharedPartGrant> DecodeSharedPartGrant(const json& v) {
  SharedPartGrant g;
  if (!signedPart(v, g) || !text(v, "serverTime", g.ServerTime) || !boolean(v, "uploaded", g.Uploaded))
    return Fail(ErrBadRecord);
  auto h = v.find("headers");
  if (h != v.end() && !h->is_null()) {
    if (!h->is_object() || h->size() > kMaxGrantHeaders) return Fail(ErrBadRecord);
    // Names and values are copied as they stand. json keeps object keys sorted, so Headers comes
    // out in name order and not in the order sent. Null is refused as a value here, although a
    // null headers field means none.
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) return Fail(ErrBadRecord);
      g.Headers.emplace_back(name, value.get<std::string>());
    }
  }
  return g;
}

Result<StatusReply> DecodeStatusReply(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  StatusReply r;
  if (!text(v, "status", r.Status)) return Fail(ErrBadRecord);
  return r;
}

Result<OfflineSharedFile> DecodeSharedFile(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineSharedFile f;
  if (!text(v, "id", f.ID) || !text(v, "versionId", f.VersionID) || !text(v, "fileName", f.FileName) ||
      !integer(v, "sizeBytes", f.SizeBytes) || !text(v, "sha256", f.SHA256) || !text(v, "status", f.Status) ||
      !boolean(v, "canUpload", f.CanUpload) || !boolean(v, "canRemove", f.CanRemove) ||
      !boolean(v, "uploadedByMe", f.UploadedByMe) || !text(v, "createdAt", f.CreatedAt))
    return Fail(ErrBadRecord);
  return f;
}

namespace {

// Here the id is read from "inviteId", whereas rooms and files use "id".
Result<OfflineSharedInviteInfo> decodeInviteInfo(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineSharedInviteInfo i;
  if (!text(v, "inviteId", i.ID) || !integer(v, "maxUses", i.MaxUses) || !integer(v, "used", i.Used) ||
      !text(v, "expiresAt", i.ExpiresAt))
    return Fail(ErrBadRecord);
  return i;
}

}  // namespace

Result<OfflineSharedRoom> DecodeSharedRoom(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineSharedRoom r;
  if (!text(v, "id", r.ID) || !text(v, "roomKey", r.RoomKey) || !integer(v, "retentionHours", r.RetentionHours) ||
      !text(v, "status", r.Status) || !text(v, "expiresAt", r.ExpiresAt) ||
      !text(v, "uploadDeadline", r.UploadDeadline) || !text(v, "serverTime", r.ServerTime) ||
      !integer(v, "usedBytes", r.UsedBytes) || !integer(v, "fileCount", r.FileCount) ||
      !boolean(v, "isOwner", r.IsOwner) || !boolean(v, "canUpload", r.CanUpload))
    return Fail(ErrBadRecord);
  // Missing and null files both end as an empty list, the first by skipping this block and the
  // second through list. One malformed file or invite refuses the whole room.
  if (auto f = v.find("files"); f != v.end()) {
    auto files = list<OfflineSharedFile>(*f, DecodeSharedFile);
    if (!files) return Fail(files.error());
    r.Files = std::move(*files);
  }
  if (auto i = v.find("invites"); i != v.end()) {
    auto invites = list<OfflineSharedInviteInfo>(*i, decodeInviteInfo);
    if (!invites) return Fail(invites.error());
    r.Invites = std::move(*invites);
  }
  return r;
}

// The refusal carries upwards: a bad file refuses its room, and that room refuses this list.
Result<std::vector<OfflineSharedRoom>> DecodeSharedRoomList(const json& v) {
  return list<OfflineSharedRoom>(v, DecodeSharedRoom);
}

Result<OfflineSharedInvite> DecodeSharedInvite(const json& v) {
  if (!v.is_object()) return Fail(ErrBadRecord);
  OfflineSharedInvite i;
  if (!text(v, "inviteUrl", i.URL) || !text(v, "inviteId", i.ID)) return Fail(ErrBadRecord);
  return i;
}

ojson ToJson(const OfflineSharedFile& f) {
  return {{"id", f.ID},
          {"versionId", f.VersionID},
          {"fileName", f.FileName},
          {"sizeBytes", f.SizeBytes},
          {"sha256", f.SHA256},
          {"status", f.Status},
          {"canUpload", f.CanUpload},
          {"canRemove", f.CanRemove},
          {"uploadedByMe", f.UploadedByMe},
          {"createdAt", f.CreatedAt}};
}

// files is always written, as an empty array when there are none, while invites is left out when
// empty. Unlike in a delivery, uploadDeadline and serverTime are written even when empty.
ojson ToJson(const OfflineSharedRoom& r) {
  ojson files = ojson::array();
  for (const auto& f : r.Files) files.push_back(ToJson(f));
  ojson j = {{"id", r.ID},
             {"roomKey", r.RoomKey},
             {"retentionHours", r.RetentionHours},
             {"status", r.Status},
             {"expiresAt", r.ExpiresAt},
             {"uploadDeadline", r.UploadDeadline},
             {"serverTime", r.ServerTime},
             {"usedBytes", r.UsedBytes},
             {"fileCount", r.FileCount},
             {"isOwner", r.IsOwner},
             {"canUpload", r.CanUpload},
             {"files", std::move(files)}};
  if (!r.Invites.empty()) {
    ojson inv = ojson::array();
    for (const auto& i : r.Invites)
      inv.push_back({{"inviteId", i.ID}, {"maxUses", i.MaxUses}, {"used", i.Used}, {"expiresAt", i.ExpiresAt}});
    j["invites"] = std::move(inv);
  }
  return j;
}

ojson ToJson(const OfflineSharedInvite& i) { return {{"inviteUrl", i.URL}, {"inviteId", i.ID}}; }

}  // namespace pelorvane::offline
