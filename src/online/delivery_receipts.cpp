/*
 * Derives the name under which a finished transfer is remembered, the answer that such a record
 * gives to a repeated control message, and the text stored in it. ReplayKeyFacts and
 * OnlineDeliveryKey lead from an incoming message to the key, and StoredDeliveryReply builds the
 * answer. All of it is computed from the arguments, without touching the disk.
 */
#include "online/delivery_receipts.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "base/crypto.h"
#include "base/json.h"

namespace pelorvane::online {

const Error ErrDeliveryDestinationUnavailable = Error::New("delivery receipt destination unavailable");
const Error ErrDeliveryReceiptInvalid = Error::New("invalid delivery receipt");

namespace {

bool noRouteFields(const OnlinePolicyControl& c) {
  return c.routeAttempt.empty() && c.routeChannel.empty() && c.routeStage == 0;
}

}  // namespace

// The message's target is the receiver itself, hence its place as self. The initializer is
// positional and must follow the member order of DeliveryKeyFacts.
DeliveryKeyFacts ReplayKeyFacts(std::string_view room, std::string_view sender, const OnlinePolicyControl& c) {
  return {std::string(room), std::string(sender), c.targetClientID, c.sessionID, c.taskID, c.offerID,
          c.fileSize,        c.fileMD5,           c.routeAttempt,   c.routeChannel, c.routeStage};
}

// JSON quoting keeps neighbouring facts apart, so "ab","c" and "a","bc" hash differently. Empty
// and zero facts keep their place; changing the order or form would make existing receipts
// unfindable.
std::string OnlineDeliveryKey(const DeliveryKeyFacts& f) {
  JsonWriter w;
  w.BeginArray()
      .String(f.room)
      .String(f.sender)
      .String(f.self)
      .String(f.sessionID)
      .String(f.taskID)
      .String(f.offerID)
      .Int(f.fileSize)
      .String(f.fileMD5)
      .String(f.routeAttempt)
      .String(f.routeChannel)
      .Int(f.routeStage)
      .EndArray();
  const std::string& text = w.str();
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Starts from a copy, so the reply carries the same session, task and offer. The phases it
// produces (route-state, pg-complete, pg-confirmed) get no reply themselves, so two receipt
// holders cannot answer each other endlessly.
std::optional<OnlinePolicyControl> StoredDeliveryReply(const OnlinePolicyControl& in) {
  OnlinePolicyControl out = in;
  out.bytes = in.fileSize;
  if (in.phase == kPhaseRouteQuery) {
    out.phase = std::string(kPhaseRouteState);
    out.routeState = "closed";
    out.routeOutcome = "complete";
    return out;
  }
  if (in.phase == kPhasePGReady || in.phase == kPhasePGProgress || in.phase == kPhasePGClosed ||
      in.phase == kPhasePGFailed) {
    if (!noRouteFields(in)) return std::nullopt;
    out.phase = std::string(kPhasePGComplete);
    return out;
  }
  // A commit is confirmed only for the full size: with fileSize 1000 and bytes 999 there is no
  // reply.
  if (in.phase == kPhasePGCommitted) {
    if (!noRouteFields(in) || in.bytes != in.fileSize) return std::nullopt;
    out.phase = std::string(kPhasePGConfirmed);
    return out;
  }
  return std::nullopt;
}

bool IsDeliveryRecordName(std::string_view name) {
  std::string_view rest;
  if (name.ends_with(kDeliveryReceiptSuffix)) {
    rest = name.substr(0, name.size() - kDeliveryReceiptSuffix.size());
  } else if (name.ends_with(kDeliveryPendingSuffix)) {
    rest = name.substr(0, name.size() - kDeliveryPendingSuffix.size());
  } else {
    return false;
  }
  if (rest.size() != 64) return false;
  // Either letter case passes. The cast matters because isxdigit is undefined for a negative char.
  for (char c : rest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<std::string> EncodeDeliveryReceipt(const std::filesystem::path& dest) {
  const std::string text = dest.string();
  if (!dest.is_absolute() || text.find('\0') != std::string::npos) return Fail(ErrDeliveryDestinationUnavailable);
  std::string out;
  AppendJsonString(out, text);
  // The limit counts the quotes and escapes too, so a path of 16382 plain characters is the
  // longest that fits.
  if (out.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryDestinationUnavailable);
  return out;
}

Result<std::filesystem::path> DecodeDeliveryReceipt(std::string_view text) {
  if (text.size() > kMaxDeliveryReceiptBytes) return Fail(ErrDeliveryReceiptInvalid);
  auto v = ParseJson(text, kMaxDeliveryReceiptBytes);
  if (!v || !v->is_string()) return Fail(ErrDeliveryReceiptInvalid);
  const std::string& s = v->get_ref<const std::string&>();
  std::filesystem::path p(s);
  if (s.empty() || s.find('\0') != std::string::npos || !p.is_absolute()) return Fail(ErrDeliveryReceiptInvalid);
  return p;
}

}  // namespace pelorvane::online
