// A peer's public key text and a sealed part fetched from a part store.
// The first byte picks which: even, the rest is a key text that decodes to
// 32 bytes or is refused; odd, the rest is the sealed first part (5 bytes at
// 4 MiB) of a fixed stage, refused for any length but 33 and opened only
// when it authenticates, by copy and in place alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto.h"
#include "fuzz_check.h"
#include "online/part_crypto.h"

using namespace pelorvane;

namespace {

SecretBytes keyFrom(uint8_t first) {
  SecretBytes k(32);
  for (size_t i = 0; i < 32; i++) k.data()[i] = uint8_t(first + i);
  return k;
}

online::OnlinePartCipher& receiver() {
  static online::OnlinePartCipher cipher = [] {
    online::OnlinePartTask task{"task<1>&", "offer-1", 4194309, "d41d8cd98f00b204e9800998ecf8427e"};
    online::OnlineCloudPlan plan;
    plan.AttemptID = "0123456789abcdef0123456789ABCDEF";
    plan.RoleToken = "role-token";
    plan.SHA256 = "3b9c358f36f0a31b6ad3e14f309c7cf198ac9246e8316f9ce543d5b19ac02b80";
    plan.Channel = "mysql";
    plan.ResumeBytes = 4194304;
    plan.PrivateKey = keyFrom(32);
    plan.PeerPublicKey = online::EncodeOnlinePublicKey(*X25519PublicFromPrivate(keyFrom(0)));
    auto c = online::OnlinePartCipher::New(task, plan);
    FUZZ_CHECK(c.has_value());
    return std::move(*c);
  }();
  return cipher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView rest(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto key = online::DecodeOnlinePublicKey(rest.str());
    if (!key) return 0;
    FUZZ_CHECK(rest.size() == 43);
    auto back = online::DecodeOnlinePublicKey(online::EncodeOnlinePublicKey(*key));
    FUZZ_CHECK(back && *back == *key);
    return 0;
  }
  online::OnlinePartCipher& c = receiver();
  const online::OnlinePart part = c.First();
  auto plain = c.Open(part, rest);
  // Opening in place (as the receiving stage does) agrees with Open.
  Bytes copy = rest.ToBytes();
  auto inPlace = c.OpenInPlace(part, copy);
  FUZZ_CHECK(plain.has_value() == inPlace.has_value());
  if (rest.size() != 33) {
    FUZZ_CHECK(!plain && errors::Is(plain.error(), online::ErrDownloadLengthMismatch));
    FUZZ_CHECK(errors::Is(inPlace.error(), online::ErrDownloadLengthMismatch));
    return 0;
  }
  if (!plain) {
    FUZZ_CHECK(errors::Is(plain.error(), online::ErrPartVerificationFailed));
    FUZZ_CHECK(errors::Is(inPlace.error(), online::ErrPartVerificationFailed));
    return 0;
  }
  FUZZ_CHECK(plain->size() == 5 && inPlace->ToBytes() == *plain);
  return 0;
}
