// The one envelope of the signalling socket: a message kind, the room key,
// the sender's id and a payload.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/json_value.h"

namespace pelorvane::common {

using SignalType = std::string;

// The sender id of the signalling server's own messages.
inline constexpr std::string_view kServerSenderID = "server";

// Largest frame the decoder accepts (a "config" may carry a 256 KiB plugin
// catalog besides its other members).
inline constexpr size_t kMaxSignalFrameBytes = 1 << 20;

extern const Error ErrSignalFrameTooLarge;  // "signal message exceeds limits"
extern const Error ErrInvalidSignalFrame;   // "invalid signal message"

// Written with exactly these four keys, always all of them; a missing
// payload is written as null.
struct SignalMessage {
  SignalType type;
  std::string group_key;
  std::string sender_id;
  JsonValue payload;

  bool operator==(const SignalMessage&) const = default;
};

// Kinds accepted only from the sender "server": "config",
// "transport_plugin_config", "file_route_reply", "relay_admission_response",
// "offline_bind_challenge".
bool IsServerOnlyKind(std::string_view type);
// False when a server-only kind comes from any sender but exactly "server".
bool SenderAllowed(const SignalMessage& msg);

// Decodes one text frame. Keys match without regard to letter case, unknown
// keys are ignored, the payload stays a generic value.
Result<SignalMessage> ParseSignalMessage(std::string_view frame, size_t maxBytes = kMaxSignalFrameBytes);

// Compact JSON of the envelope without the trailing line feed.
Result<std::string> EncodeSignalMessage(const SignalMessage& msg);

// The frame as this client writes it: compact JSON and one line feed.
Result<std::string> EncodeSignalFrame(const SignalMessage& msg);

}  // namespace pelorvane::common
