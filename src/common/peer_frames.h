// What a room member's frames may carry: the one check of a file name that a
// peer chose, and the member a frame is addressed to.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "common/signal_message.h"

namespace pelorvane::common {

extern const Error ErrPeerFileName;  // "file name holds a control character"

// The one check of a file name that a peer chose, on every way from the peer
// to the disk (its offer, a later offer under the same id, the name a
// download is saved under): refuses NUL and every other control character
// (U+0000..U+001F, U+007F..U+009F), which would make the name shown and the
// name used differ.
Status CheckPeerFileName(std::string_view name);

// A frame meant for one member carries it as "target_client_id": in the
// envelope beside the four keys (for "offer", "answer" and "candidate",
// whose payload is a text) or in an object payload. The server delivers
// such a frame to that member only.
inline constexpr std::string_view kTargetKey = "target_client_id";
// The message as EncodeSignalMessage writes it, with the envelope target
// after the four keys when target is not empty.
Result<std::string> EncodeSignalMessageTo(const SignalMessage& msg, std::string_view target);
// The member a frame text is addressed to: its envelope target, else the
// "target_client_id" text of an object payload; empty for the whole room or
// a frame that does not decode.
std::string FrameTarget(std::string_view frame);
// The envelope target alone.
std::string EnvelopeTarget(std::string_view frame);

}  // namespace pelorvane::common
