// A folder peer payload read from fuzz input: false when it does not
// decode; one that decodes must write back to text that reads the same.
#pragma once

#include <string_view>

#include "folder/sync/peer_payloads.h"
#include "fuzz_check.h"

template <class P>
bool decodeRoundTrip(std::string_view text, P& out) {
  if (!pelorvane::folder::UnmarshalPayload(text, out)) return false;
  auto again = pelorvane::folder::MarshalPayload(out);
  FUZZ_CHECK(again.has_value());
  P back;
  FUZZ_CHECK(pelorvane::folder::UnmarshalPayload(*again, back).has_value() && back == out);
  return true;
}
