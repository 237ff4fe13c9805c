// The records of the offline service's delivery and request calls, and the
// server's binding challenge, with their decoders. The decoders take JSON the
// account client has already bounded (1 MiB); a wrong type anywhere refuses
// the whole reply, a missing key leaves its field empty, null is an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace pelorvane::offline {

// A reply that does not have the record's shape.
extern const Error ErrBadRecord;  // "offline: malformed service record"

// Most entries a list reply may hold.
inline constexpr size_t kMaxListEntries = 10000;

struct OfflineRoomDelivery {
  std::string ID;              // "id"
  std::string OfferID;         // "offerId"
  std::string SHA256;          // "sha256"
  std::string RoomKey;         // "roomKey"
  std::string FileName;        // "fileName"
  int64_t SizeBytes = 0;       // "sizeBytes"
  std::string Direction;       // "direction": "received" or "sent"
  std::string Status;          // "status"
  std::string ExpiresAt;       // "expiresAt"
  std::string UploadDeadline;  // "uploadDeadline", omitted when empty
  std::string ServerTime;      // "serverTime", omitted when empty
  int64_t BytesDone = 0;       // "bytesDone"
  friend bool operator==(const OfflineRoomDelivery&, const OfflineRoomDelivery&) = default;
};

struct OfflineRoomClaim {
  std::string Status;  // "status"
};

struct OfflineTransferRequestInput {
  std::string RoomKey;      // "roomKey"
  std::string OfferID;      // "offerId"
  std::string RecipientID;  // "recipientId"
  int64_t RetentionHours = 0;  // "retentionHours"
};

struct OfflineTransferRequest {
  std::string ID;           // "id"
  std::string RoomKey;      // "roomKey"
  std::string OfferID;      // "offerId"
  std::string RecipientID;  // "recipientId"
  std::string FileName;     // "fileName"
  int64_t SizeBytes = 0;    // "sizeBytes"
  int64_t RetentionHours = 0;  // "retentionHours"
  std::string Status;       // "status": "pending", "approved", "rejected"
  std::string ExpiresAt;    // "expiresAt"
  friend bool operator==(const OfflineTransferRequest&, const OfflineTransferRequest&) = default;
};

// The body of a progress report.
struct OfflineDownloadProgress {
  std::string RequestID;  // "requestId", omitted when empty
  std::string LeaseID;    // "leaseId"
  int64_t BytesDone = 0;  // "bytesDone"
  std::string SHA256;     // "sha256", omitted when empty
};

// The payload of "offline_bind_challenge" when it is a JSON object whose
// "challenge" is 16 to 128 characters of A-Z, a-z, 0-9, "_", "-"; the
// request id and device are empty unless they are texts.
struct BindChallenge {
  std::string challenge;
  std::string requestID;  // "request_id"
  std::string deviceID;   // "deviceId"
};
std::optional<BindChallenge> DecodeBindChallenge(const nlohmann::json& payload);
bool ValidChallenge(std::string_view challenge);

Result<OfflineRoomDelivery> DecodeDelivery(const nlohmann::json& v);
Result<std::vector<OfflineRoomDelivery>> DecodeDeliveryList(const nlohmann::json& v);
Result<OfflineRoomClaim> DecodeClaim(const nlohmann::json& v);
Result<OfflineTransferRequest> DecodeTransferRequest(const nlohmann::json& v);
Result<std::vector<OfflineTransferRequest>> DecodeTransferRequestList(const nlohmann::json& v);

// The records as the service and the page spell them, keys in record order.
nlohmann::ordered_json ToJson(const OfflineRoomDelivery& d);
nlohmann::ordered_json ToJson(const OfflineRoomClaim& c);
nlohmann::ordered_json ToJson(const OfflineTransferRequestInput& in);
nlohmann::ordered_json ToJson(const OfflineTransferRequest& r);
nlohmann::ordered_json ToJson(const OfflineDownloadProgress& p);


// ---- uploads: the plan, a delivery part and a room part grant ----

struct UploadPlan {
  std::string Status;                  // "status"
  int64_t PartSize = 0;                // "partSize"
  int64_t PartCount = 0;               // "partCount"
  std::vector<int64_t> UploadedParts;  // "uploadedParts"
};

struct SignedUploadPart {
  std::string URL;        // "url"
  int64_t Offset = 0;     // "offset"
  int64_t Size = 0;       // "sizeBytes"
  std::string ExpiresAt;  // "expiresAt", RFC 3339
};

struct SharedPartGrant : SignedUploadPart {
  std::string ServerTime;                                   // "serverTime", may be empty
  std::vector<std::pair<std::string, std::string>> Headers;  // "headers", in reply order
  bool Uploaded = false;                                    // "uploaded"
};

// A "status" reply (completion, removal, revocation).
struct StatusReply {
  std::string Status;
};

Result<UploadPlan> DecodeUploadPlan(const nlohmann::json& v);
Result<SignedUploadPart> DecodeSignedUploadPart(const nlohmann::json& v);
Result<SharedPartGrant> DecodeSharedPartGrant(const nlohmann::json& v);
Result<StatusReply> DecodeStatusReply(const nlohmann::json& v);

// ---- shared rooms ----

struct OfflineSharedFile {
  std::string ID;         // "id"
  std::string VersionID;  // "versionId"
  std::string FileName;   // "fileName"
  int64_t SizeBytes = 0;  // "sizeBytes"
  std::string SHA256;     // "sha256"
  std::string Status;     // "status"
  bool CanUpload = false;     // "canUpload"
  bool CanRemove = false;     // "canRemove"
  bool UploadedByMe = false;  // "uploadedByMe"
  std::string CreatedAt;      // "createdAt", RFC 3339
  friend bool operator==(const OfflineSharedFile&, const OfflineSharedFile&) = default;
};

struct OfflineSharedInviteInfo {
  std::string ID;         // "inviteId"
  int64_t MaxUses = 0;    // "maxUses"
  int64_t Used = 0;       // "used"
  std::string ExpiresAt;  // "expiresAt"
  friend bool operator==(const OfflineSharedInviteInfo&, const OfflineSharedInviteInfo&) = default;
};

struct OfflineSharedInvite {
  std::string URL;  // "inviteUrl"
  std::string ID;   // "inviteId"
};

struct OfflineSharedRoom {
  std::string ID;              // "id"
  std::string RoomKey;         // "roomKey"
  int64_t RetentionHours = 0;  // "retentionHours"
  std::string Status;          // "status"
  std::string ExpiresAt;       // "expiresAt"
  std::string UploadDeadline;  // "uploadDeadline"
  std::string ServerTime;      // "serverTime"
  int64_t UsedBytes = 0;       // "usedBytes"
  int64_t FileCount = 0;       // "fileCount"
  bool IsOwner = false;        // "isOwner"
  bool CanUpload = false;      // "canUpload"
  std::vector<OfflineSharedFile> Files;          // "files"
  std::vector<OfflineSharedInviteInfo> Invites;  // "invites", left out when empty
  friend bool operator==(const OfflineSharedRoom&, const OfflineSharedRoom&) = default;
};

Result<OfflineSharedFile> DecodeSharedFile(const nlohmann::json& v);
Result<OfflineSharedRoom> DecodeSharedRoom(const nlohmann::json& v);
Result<std::vector<OfflineSharedRoom>> DecodeSharedRoomList(const nlohmann::json& v);
Result<OfflineSharedInvite> DecodeSharedInvite(const nlohmann::json& v);
nlohmann::ordered_json ToJson(const OfflineSharedFile& f);
nlohmann::ordered_json ToJson(const OfflineSharedRoom& r);
nlohmann::ordered_json ToJson(const OfflineSharedInvite& i);

// The page's argument of RequestOfflineRoomTransfer.
Result<OfflineTransferRequestInput> DecodeTransferRequestInput(const nlohmann::json& v);

}  // namespace pelorvane::offline
