// The server's side of the sealed database configuration: reads the key a
// client offered in its join and seals a DSN to it, the room and the client.
#pragma once

#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"

namespace pelorvane::testsupport {

// The `ptcp_config_key_v1` member of a join payload, decoded.
Result<X25519PublicKey> OfferedConfigKey(const common::SignalMessage& join);

// A fresh ephemeral key, salt and nonce for every call.
Result<common::PTCPConfigEnvelope> SealConfig(ByteView clientPublicKey, std::string_view roomKey,
                                              std::string_view clientID, std::string_view dsn);

}  // namespace pelorvane::testsupport
