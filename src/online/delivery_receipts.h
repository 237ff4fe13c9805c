// Delivery receipts: what a receiver writes before it installs a file
// received under a negotiated online policy, so that it can still answer
// the sender about that session after a retry or a restart. A receipt is
// "<key>.json" in the receipt folder, its content the destination path as
// one JSON string; the key is the SHA-256 of the transfer's facts seen from
// the receiver's side. This part holds the key, the reply table and the
// receipt's text; the files are the App's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "online/control.h"

namespace pelorvane::online {

inline constexpr size_t kMaxDeliveryReceiptBytes = 16384;
inline constexpr std::chrono::seconds kDeliveryReceiptMaxAge{604800};
inline constexpr std::string_view kDeliveryReceiptSuffix = ".json";
inline constexpr std::string_view kDeliveryPendingSuffix = ".pending";

extern const Error ErrDeliveryDestinationUnavailable;  // "delivery receipt destination unavailable"
extern const Error ErrDeliveryReceiptInvalid;          // "invalid delivery receipt"

// The eleven facts of a receipt's key, in key order.
struct DeliveryKeyFacts {
  std::string room;
  std::string sender;  // the sending peer
  std::string self;    // the receiving client
  std::string sessionID;
  std::string taskID;
  std::string offerID;
  int64_t fileSize = 0;
  std::string fileMD5;
  std::string routeAttempt;
  std::string routeChannel;
  int64_t routeStage = 0;
};

// The facts of an incoming control message from sender in room.
DeliveryKeyFacts ReplayKeyFacts(std::string_view room, std::string_view sender, const OnlinePolicyControl& c);
// Lower-case hexadecimal SHA-256 of the compact JSON array of the facts.
std::string OnlineDeliveryKey(const DeliveryKeyFacts& f);

// The answer a receipt gives to an incoming message (bytes = its size), or
// none when its phase asks for none.
std::optional<OnlinePolicyControl> StoredDeliveryReply(const OnlinePolicyControl& in);

// 64 hexadecimal characters followed by ".json" or ".pending".
bool IsDeliveryRecordName(std::string_view name);

// The receipt's text: the absolute destination as one JSON string.
Result<std::string> EncodeDeliveryReceipt(const std::filesystem::path& dest);
// At most 16 KiB holding one JSON string that is an absolute path (no NUL).
Result<std::filesystem::path> DecodeDeliveryReceipt(std::string_view text);

}  // namespace pelorvane::online
