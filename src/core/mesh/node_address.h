// A node's contact data as one text: "tc1." + unpadded URL-safe base64 of
// the node key, discovery key, pre-shared key and one relay region with one
// node. Only ASCII letters, digits, "-", "_" and "." appear, and the text is
// at most 2,048 bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/mesh/node_key.h"
#include "core/mesh/relay_map.h"

namespace pelorvane::core::mesh {

inline constexpr size_t kMaxAddressText = 2048;

extern const Error ErrBadAddress;  // "invalid mesh node address"

struct NodeAddress {
  NodePublic Node;
  DiscoPublic Disco;
  PreSharedKey PSK;
  std::vector<RelayRegion> Regions;  // exactly one region with one node
};

// Refuses zero keys, other than one region with one node, texts longer than
// a field allows, and an address over kMaxAddressText.
Result<std::string> EncodeNodeAddress(const NodeAddress& addr);
// Strict: the same rules, no trailing bytes, the canonical text only.
Result<NodeAddress> ParseNodeAddress(std::string_view text);

}  // namespace pelorvane::core::mesh
