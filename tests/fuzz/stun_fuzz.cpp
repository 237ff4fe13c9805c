// STUN decoder: never crashes on any input; every attribute getter copes;
// what it accepts re-encodes to a message with the same attributes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/webrtc/stun.h"
#include "core/webrtc/turn.h"
#include "fuzz_check.h"

using namespace pelorvane::core::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // The framer sees the whole input in a single Append and is drained until Next yields nothing.
  // It runs before the decoder, so input that is no STUN message still exercises it.
  TurnStreamFramer framer;
  if (framer.Append(in))
    while (auto f = framer.Next()) FUZZ_CHECK(!f->empty());

  auto m = stun::Message::Decode(in);
  if (!m) return 0;
  // A STUN header takes 20 bytes and attributes are padded to 4, so an accepted input can have 24
  // bytes but not 22.
  FUZZ_CHECK(size >= stun::kHeaderSize && size % 4 == 0);
  for (uint16_t t : {stun::kXorMappedAddress, stun::kXorPeerAddress, stun::kXorRelayedAddress}) (void)m->GetXorAddress(t);
  (void)m->GetAddress(stun::kMappedAddress);
  (void)m->GetErrorCode();
  (void)m->GetUnknownAttributes();
  (void)m->GetString(stun::kUsername);
  (void)m->GetU32(stun::kPriority);
  (void)m->GetU64(stun::kIceControlling);
  (void)m->UnknownRequired();
  (void)m->VerifyIntegrity(stun::ShortTermKey("key"));
  (void)m->VerifyFingerprint();

  stun::Message copy(stun::Method(m->method()), m->cls(), m->transactionId());
  // Attributes are added in their decoded order, since the loop below compares them by index.
  // Values are copied as they stand, and the copy's integrity and fingerprint are not verified.
  for (const auto& a : m->attributes()) copy.Add(a.type, a.value);
  auto again = stun::Message::Decode(copy.Encode());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->method() == m->method() && again->cls() == m->cls());
  // Equal counts must hold before the loop uses one index for both lists.
  FUZZ_CHECK(again->attributes().size() == m->attributes().size());
  for (size_t i = 0; i < m->attributes().size(); i++) {
    FUZZ_CHECK(again->attributes()[i].type == m->attributes()[i].type);
    FUZZ_CHECK(again->attributes()[i].value == m->attributes()[i].value);
  }
  return 0;
}
