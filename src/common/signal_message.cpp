/*
 * Turns the text frames of the signalling socket into SignalMessage records and back. Decoding
 * checks size, then JSON syntax, then shape, and leaves the payload for the parser of its kind.
 * Parsing does not look at who sent a message, so SenderAllowed is a separate step for the
 * receiver.
 */
#include "common/signal_message.h"

#include <algorithm>

#include "common/record_codec.h"

namespace pelorvane::common {

const Error ErrSignalFrameTooLarge = Error::New("signal message exceeds limits");
const Error ErrInvalidSignalFrame = Error::New("invalid signal message");

PV_RECORD_CODEC(SignalMessage,  //
                F("type", &SignalMessage::type), F("group_key", &SignalMessage::group_key),
                F("sender_id", &SignalMessage::sender_id), F("payload", &SignalMessage::payload))

bool IsServerOnlyKind(std::string_view type) {
  static constexpr std::string_view kinds[] = {"config", "transport_plugin_config", "file_route_reply",
                                               "relay_admission_response", "offline_bind_challenge"};
  return std::find(std::begin(kinds), std::end(kinds), type) != std::end(kinds);
}

bool SenderAllowed(const SignalMessage& msg) { return !IsServerOnlyKind(msg.type) || msg.sender_id == kServerSenderID; }

Result<SignalMessage> ParseSignalMessage(std::string_view frame, size_t maxBytes) {
  // A frame of exactly maxBytes still passes; testing the size first keeps an oversized frame
  // apart from a malformed one and avoids parsing it.
  if (frame.size() > maxBytes) return Fail(ErrSignalFrameTooLarge);
  auto parsed = ParseJson(frame, maxBytes);
  // The detail goes in front so that callers can still match ErrInvalidSignalFrame.
  if (!parsed) return Fail(Error::Wrap(ErrInvalidSignalFrame, parsed.error().Message()));
  // Well-formed JSON such as [] or 3 gets this far and stops here.
  if (!parsed->is_object()) return Fail(ErrInvalidSignalFrame);
  SignalMessage msg;
  if (auto st = DecodeJson(*parsed, msg); !st) return Fail(Error::Wrap(ErrInvalidSignalFrame, st.error().Message()));
  return msg;
}

Result<std::string> EncodeSignalMessage(const SignalMessage& msg) { return EncodeJson(msg); }

Result<std::string> EncodeSignalFrame(const SignalMessage& msg) {
  auto text = EncodeJson(msg);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

}  // namespace pelorvane::common
