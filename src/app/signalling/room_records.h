// Records of a room's file offers and of the download requests waiting on
// the sending side.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/json_value.h"

namespace pelorvane::common {
struct DeviceProfilePayload;
}

namespace pelorvane::app {

namespace offer_status {
inline constexpr std::string_view kPreparing = "preparing";
inline constexpr std::string_view kAvailable = "available";
}  // namespace offer_status

// What the room's members may offer: remote offers per member and in all,
// and the size of each text of an offer; more is refused.
inline constexpr size_t kMaxRemoteOffersPerMember = 512;
inline constexpr size_t kMaxRemoteOffers = 2048;
inline constexpr size_t kMaxOfferIDBytes = 256;
inline constexpr size_t kMaxOfferNameBytes = 1024;
inline constexpr size_t kMaxOfferMD5Bytes = 64;
inline constexpr size_t kMaxOfferStatusBytes = 32;

// Download requests waiting on the sending side, in all and per receiver.
inline constexpr size_t kMaxPendingFileReqs = 256;
inline constexpr size_t kMaxPendingFileReqsPerReceiver = 16;

// One offered file, own or remote. The page gets it as JSON with the keys
// in the comments; Path never leaves this client.
struct FileOffer {
  int64_t TransferPolicyVersion = 0;  // "transferPolicyVersion", left out when 0
  std::string ID;                     // "id"
  std::string FileName;               // "fileName"
  int64_t FileSize = 0;               // "fileSize"
  std::string FileMD5;                // "fileMD5", left out when empty
  std::string OwnerID;                // "ownerId"
  std::string Status;                 // "status"
  std::string Path;                   // own offers only

  bool operator==(const FileOffer&) const = default;
};

// The page's form of offers, keys in record order.
nlohmann::ordered_json FileOfferJson(const FileOffer& offer);
nlohmann::ordered_json FileOfferListJson(const std::vector<FileOffer>& offers);
// A device profile as the page reads it (record order; {} when it cannot be encoded).
nlohmann::ordered_json DeviceProfileJson(const common::DeviceProfilePayload& p);

// n bytes of the system's random source as 2n lower-case hex digits (offer
// and request ids); the error "transport session random generation failed".
Result<std::string> RandomHexID(size_t n);

// One download request waiting for the sender to be free.
struct QueuedFileReq {
  std::string OfferID;
  std::string ReceiverID;
  std::string TaskID;          // may be empty
  common::JsonValue Payload;   // the whole request payload (an object)
  TimePoint EnqueuedAt{};
};

}  // namespace pelorvane::app
