// A valid server policy for the online route tests.
#pragma once

#include "common/transfer_policy.h"

namespace pelorvane::online::testing {

// Both bound resources enabled, the database limit at 500 MiB.
inline common::TransferPolicy ValidPolicy(uint64_t revision = 1) {
  common::TransferPolicy p;
  p.schema_version = 1;
  p.revision = revision;
  p.pg_size_limit_bytes = 524288000;
  p.channel_order = {"pg", "pion", "p2p", "peer_relay", "server_relay"};
  p.resources = std::vector<common::TransferResourcePolicy>{{"pg-default", "pg", true}, {"pion-default", "pion", true}};
  return p;
}

}  // namespace pelorvane::online::testing
