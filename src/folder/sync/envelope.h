// The folder peer envelope: every folder-sync message between devices of a
// room, carried as the payload of one signalling message whose kind names
// the envelope's type. The payload stays undecoded JSON text until
// DecodePayload.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "folder/sync/peer_payloads.h"

namespace pelorvane::folder {

using MessageType = std::string;

inline constexpr std::string_view kTypeIndex = "index";
inline constexpr std::string_view kTypeIndexUpdate = "index_update";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeClusterConfig = "cluster_config";

inline constexpr uint16_t kProtocolVersion = 2;

// "folder: unsupported protocol version", detailed "%w: got=%d want=%d".
extern const Error ErrUnsupportedProtocolVersion;

struct MessageEnvelope {
  uint16_t ProtocolVer = 0;  // "protocol_ver"
  MessageType Type;          // "type"
  std::string RoomID;        // "room_id"
  std::string FromDevice;    // "from_device"
  std::string ToDevice;      // "to_device", left out when empty (every device)
  std::string Payload;       // "payload": compact JSON text, "null" when absent
};

// ProtocolVer 2 and the payload encoded; fails on an empty room or sender.
template <class P>
Result<MessageEnvelope> NewEnvelope(std::string_view type, std::string_view roomID, std::string_view fromDevice,
                                    std::string_view toDevice, const P& payload);
Result<MessageEnvelope> newEnvelopeRaw(std::string_view type, std::string_view roomID, std::string_view fromDevice,
                                       std::string_view toDevice, Result<std::string> payload);

template <class P>
Result<MessageEnvelope> NewEnvelope(std::string_view type, std::string_view roomID, std::string_view fromDevice,
                                    std::string_view toDevice, const P& payload) {
  return newEnvelopeRaw(type, roomID, fromDevice, toDevice, MarshalPayload(payload));
}

// Checks the version, then decodes the payload into target; a decoding
// error is returned unchanged.
Status DecodePayload(const MessageEnvelope* env, IndexPayload* target);
Status DecodePayload(const MessageEnvelope* env, ClusterConfigPayload* target);
Status DecodePayload(const MessageEnvelope* env, RequestPayload* target);
Status DecodePayload(const MessageEnvelope* env, ResponsePayload* target);

// The signalling kind of an envelope type.
Result<std::string> envelopeTypeToSignal(std::string_view type);

// The envelope as one compact JSON object.
Result<std::string> MarshalEnvelope(const MessageEnvelope& env);

// The envelope in the "payload" of a received signalling message. Structure
// only: the version is checked when the payload is decoded. The text form
// reads the object in one pass and copies the payload's value as compact
// text, so its cost is about the size of the input; the generic form
// encodes the value first. Refused: no payload, a repeated key, a wrong
// type, nesting beyond kMaxEnvelopeDepth.
Result<MessageEnvelope> ParseSignalFolderSync(const nlohmann::json* payload);
Result<MessageEnvelope> ParseSignalFolderSyncText(std::string_view payloadJSON);

// Largest room socket frame, the signalling message that carries one
// envelope: receivers read no larger.
inline constexpr size_t kMaxEnvelopeFrameBytes = size_t{64} << 20;

inline constexpr int kMaxEnvelopeDepth = kMaxPayloadDepth + 1;
// Largest envelope text read (the room socket bounds its frames first).
inline constexpr size_t kMaxEnvelopeBytes = kMaxIndexPayloadBytes + 64 * 1024;

}  // namespace pelorvane::folder
