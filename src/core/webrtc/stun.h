// STUN message coding (RFC 8489) with the TURN (RFC 8656) and ICE (RFC 8445)
// attributes: encode, decode with bounds checks, integrity and fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core::webrtc {

namespace stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxMessageSize = 65535 + kHeaderSize;

enum Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

enum Attr : uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kUnknownAttributes = 0x000A,
  kChannelNumber = 0x000C,
  kLifetime = 0x000D,
  kXorPeerAddress = 0x0012,
  kData_ = 0x0013,
  kRealm = 0x0014,
  kNonce = 0x0015,
  kXorRelayedAddress = 0x0016,
  kRequestedAddressFamily = 0x0017,
  kEvenPort = 0x0018,
  kRequestedTransport = 0x0019,
  kDontFragment = 0x001A,
  kMessageIntegritySha256 = 0x001C,
  kUserhash = 0x001E,
  kXorMappedAddress = 0x0020,
  kReservationToken = 0x0022,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kSoftware = 0x8022,
  kAlternateServer = 0x8023,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

// Quick checks on raw bytes (RFC 7983 demultiplexing).
bool LooksLikeStun(std::span<const uint8_t> data);   // first byte 0..3, 20+ bytes, magic cookie
inline bool IsDtls(std::span<const uint8_t> d) { return !d.empty() && d[0] >= 20 && d[0] <= 63; }
inline bool IsChannelData(std::span<const uint8_t> d) { return !d.empty() && d[0] >= 64 && d[0] <= 79; }

// Long-term credential key: MD5(username ":" realm ":" password).
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password);
// Short-term key: the password itself.
std::vector<uint8_t> ShortTermKey(std::string_view password);

extern const Error ErrMalformed;      // "malformed STUN message"
extern const Error ErrNoAttribute;    // "STUN attribute missing"

using TransactionId = std::array<uint8_t, 12>;
TransactionId NewTransactionId();

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

class Message {
 public:
  Message() = default;
  Message(Method method, Class cls, TransactionId tid) : method_(method), class_(cls), tid_(tid) {}
  static Message Request(Method m) { return Message(m, kRequest, NewTransactionId()); }

  uint16_t method() const { return method_; }
  Class cls() const { return class_; }
  const TransactionId& transactionId() const { return tid_; }
  const std::vector<Attribute>& attributes() const { return attrs_; }

  // Building (attributes in call order; integrity and fingerprint last).
  Message& Add(uint16_t type, std::span<const uint8_t> value);
  Message& AddString(uint16_t type, std::string_view value);
  Message& AddU32(uint16_t type, uint32_t v);
  Message& AddU64(uint16_t type, uint64_t v);
  Message& AddFlag(uint16_t type);
  Message& AddXorAddress(uint16_t type, const SocketAddress& a);
  Message& AddAddress(uint16_t type, const SocketAddress& a);
  Message& AddErrorCode(int code, std::string_view reason);
  Message& AddUnknownAttributes(std::span<const uint16_t> types);

  // Encodes; with a key, appends MESSAGE-INTEGRITY; with fingerprint, FINGERPRINT.
  std::vector<uint8_t> Encode(std::span<const uint8_t> integrityKey = {}, bool fingerprint = false) const;

  // Decodes one whole message. Refuses wrong headers, lengths that do not
  // match, truncated or unpadded attributes, and attributes after
  // FINGERPRINT; keeps the raw bytes for integrity checks.
  static Result<Message> Decode(std::span<const uint8_t> data);

  // Reading. First attribute of the type.
  const Attribute* Find(uint16_t type) const;
  bool Has(uint16_t type) const { return Find(type) != nullptr; }
  Result<std::string> GetString(uint16_t type) const;
  Result<uint32_t> GetU32(uint16_t type) const;
  Result<uint64_t> GetU64(uint16_t type) const;
  Result<SocketAddress> GetXorAddress(uint16_t type) const;
  Result<SocketAddress> GetAddress(uint16_t type) const;
  struct ErrorCode {
    int code = 0;
    std::string reason;
  };
  Result<ErrorCode> GetErrorCode() const;
  Result<std::vector<uint16_t>> GetUnknownAttributes() const;

  // Comprehension-required attributes (type < 0x8000) this codec does not know.
  std::vector<uint16_t> UnknownRequired() const;

  // MESSAGE-INTEGRITY (HMAC-SHA1) over the received bytes; only
  // FINGERPRINT may follow it.
  bool VerifyIntegrity(std::span<const uint8_t> key) const;
  // True when FINGERPRINT is present and right.
  bool VerifyFingerprint() const;
  // Where MESSAGE-INTEGRITY is followed by anything but FINGERPRINT.
  bool AttributesAfterIntegrity() const;

 private:
  uint16_t method_ = 0;
  Class class_ = kRequest;
  TransactionId tid_{};
  std::vector<Attribute> attrs_;
  std::vector<uint8_t> raw_;           // decoded bytes
  std::vector<size_t> attrOffsets_;    // offset of each attribute header in raw_
};

}  // namespace stun
}  // namespace pelorvane::core::webrtc
