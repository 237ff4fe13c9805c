// The JSON records of a tunnel connection's first exchange: the client's
// request and the node's reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::core::tunnel {

struct HandshakeReq {
  std::string client_id;
  uint64_t tunnel_id = 0;
  uint64_t peer_tunnel = 0;
  std::string token;  // a secret: never logged
  std::string task_id;
  bool probe = false;       // left out when false
  int64_t probe_bytes = 0;  // left out when 0

  bool operator==(const HandshakeReq&) const = default;
};

struct HandshakeRsp {
  bool ok = false;
  uint64_t peer_tunnel_id = 0;
  std::string error;  // left out when empty

  bool operator==(const HandshakeRsp&) const = default;
};

// Compact JSON with the keys in record order and every integer exact.
std::string EncodeHandshakeReq(const HandshakeReq& req);
std::string EncodeHandshakeRsp(const HandshakeRsp& rsp);

// Reads an object of at most 64 KiB: keys match without regard to letter
// case (an exact match wins), unknown keys are ignored, null leaves a field
// as it is; a value of the wrong type, or anything but an object (or null),
// is an error.
Result<HandshakeReq> DecodeHandshakeReq(std::string_view text);
Result<HandshakeRsp> DecodeHandshakeRsp(std::string_view text);

}  // namespace pelorvane::core::tunnel
