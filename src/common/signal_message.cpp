#include "common/signal_message.h"

#include "common/record_codec.h"

namespace pelorvane::common {

const Error ErrSignalFrameTooLarge = Error::New("signal message exceeds limits");
const Error ErrInvalidSignalFrame = Error::New("invalid signal message");

PV_RECORD_CODEC(SignalMessage,  //
                F("type", &SignalMessage::type), F("group_key", &SignalMessage::group_key),
                F("sender_id", &SignalMessage::sender_id), F("payload", &SignalMessage::payload))

Result<SignalMessage> ParseSignalMessage(std::string_view frame, size_t maxBytes) {
  if (frame.size() > maxBytes) return Fail(ErrSignalFrameTooLarge);
  auto parsed = ParseJson(frame, maxBytes);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), ErrInvalidSignalFrame.Own()));
  if (!parsed->is_object()) return Fail(ErrInvalidSignalFrame);
  SignalMessage msg;
  if (auto st = DecodeJson(*parsed, msg); !st) return Fail(Error::Wrap(st.error(), ErrInvalidSignalFrame.Own()));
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
