// STUN and TURN URIs (RFC 7064, RFC 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::core::webrtc {

struct StunUri {
  enum class Scheme { Stun, Stuns, Turn, Turns };
  Scheme scheme = Scheme::Stun;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;
  std::string transport;  // "udp" or "tcp"

  bool IsTurn() const { return scheme == Scheme::Turn || scheme == Scheme::Turns; }
  bool IsSecure() const { return scheme == Scheme::Stuns || scheme == Scheme::Turns; }
  std::string_view SchemeName() const;
  // "turn:host:port?transport=tcp" form.
  std::string ToString() const;
};

extern const Error ErrBadStunUri;  // "invalid STUN/TURN URI"

// Default ports 3478 (stun, turn) and 5349 (stuns, turns); transport UDP for
// stun and turn unless "?transport=tcp", TCP for the secure schemes. Refuses
// empty hosts, hosts holding "@", "/" or brackets, port 0 and texts over 1024 bytes.
Result<StunUri> ParseStunUri(std::string_view text);

}  // namespace pelorvane::core::webrtc
