/*
 * Builds, parses and checks STUN messages in their binary form. The Add methods collect attributes
 * in order, and Encode writes them after the header, followed by the optional MESSAGE-INTEGRITY
 * and FINGERPRINT. Decode checks the structure and keeps the raw bytes with the offset of each
 * attribute; the Get methods then interpret single values. Decode does not judge the HMAC or the
 * CRC, so a receiver has to call VerifyIntegrity and VerifyFingerprint itself. Both work on the
 * saved bytes and return false for a message that was built rather than decoded.
 */
#include "core/webrtc/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace pelorvane::core::webrtc::stun {

const Error ErrMalformed = Error::New("malformed STUN message");
const Error ErrNoAttribute = Error::New("STUN attribute missing");

namespace {

// Bounds the work one message can cause: an empty attribute takes just 4 bytes, so a size limit
// alone would let through a great many.
constexpr size_t kMaxAttributes = 128;
// Encode and VerifyFingerprint must apply the same value, or no fingerprint would match.
constexpr uint32_t kFingerprintXor = 0x5354554e;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
void set16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}

// STUN spreads the two class bits among the method bits: class bit 0 lands on bit 4 and class bit
// 1 on bit 8, with the method filling the gaps. Method 1 with class 3 gives 0x0001 | 0x0010 |
// 0x0100 = 0x0111. Decode holds the inverse, so the two must change together.
uint16_t messageType(uint16_t m, uint8_t c) {
  return uint16_t((m & 0x000f) | ((c & 1) << 4) | ((m & 0x0070) << 1) | ((c & 2) << 7) | ((m & 0x0f80) << 2));
}

std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

uint32_t crc(std::span<const uint8_t> data) {
  // The inner call with Z_NULL returns zlib's starting value for a CRC.
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), data.data(), uInt(data.size())));
}

// Types that UnknownRequired does not report. Support for a new type below 0x8000 needs an entry
// here, or messages that carry it will be listed as having an unknown attribute.
bool known(uint16_t t) {
  switch (t) {
    case kMappedAddress: case kUsername: case kMessageIntegrity: case kErrorCode: case kUnknownAttributes:
    case kChannelNumber: case kLifetime: case kXorPeerAddress: case kData_: case kRealm: case kNonce:
    case kXorRelayedAddress: case kRequestedAddressFamily: case kEvenPort: case kRequestedTransport:
    case kDontFragment: case kMessageIntegritySha256: case kUserhash: case kXorMappedAddress:
    case kReservationToken: case kPriority: case kUseCandidate:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A cheap test for telling STUN from other traffic, made before Decode. It is narrower than
// Decode, which accepts first bytes up to 0x3f: method 0x100 encodes to a first byte of at least 4
// and is turned away here. The size is tested first because the cookie is read from bytes 4 to 7.
bool LooksLikeStun(std::span<const uint8_t> d) {
  return d.size() >= kHeaderSize && d[0] < 4 && get32(d.data() + 4) == kMagicCookie;
}

// The key is the 16-byte MD5 of username:realm:password, as STUN defines it. The strings are
// hashed byte for byte with no normalisation, so both ends must use the same spelling and
// encoding.
std::vector<uint8_t> LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string s;
  s.reserve(username.size() + realm.size() + password.size() + 2);
  s.append(username).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> out(16);
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// An empty password gives an empty key, which Encode takes as a request for no MESSAGE-INTEGRITY.
std::vector<uint8_t> ShortTermKey(std::string_view password) { return {password.begin(), password.end()}; }

TransactionId NewTransactionId() {
  TransactionId t;
  if (RAND_bytes(t.data(), int(t.size())) != 1) {
    // RAND_bytes does not fail on a seeded system; keep ids distinct anyway.
    static std::atomic<uint64_t> n{1};
    uint64_t v = n++;
    std::memcpy(t.data(), &v, sizeof v);
  }
  return t;
}

// Copies the value and keeps the order of calls; a repeated type is added again, not replaced.
// Encode writes lengths in 16 bits, so neither a value nor the whole message may outgrow that.
Message& Message::Add(uint16_t type, std::span<const uint8_t> value) {
  attrs_.push_back(Attribute{type, {value.begin(), value.end()}});
  return *this;
}
Message& Message::AddString(uint16_t type, std::string_view v) {
  return Add(type, {reinterpret_cast<const uint8_t*>(v.data()), v.size()});
}
Message& Message::AddU32(uint16_t type, uint32_t v) {
  std::vector<uint8_t> b;
  put32(b, v);
  return Add(type, b);
}
Message& Message::AddU64(uint16_t type, uint64_t v) {
  std::vector<uint8_t> b;
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
  return Add(type, b);
}
Message& Message::AddFlag(uint16_t type) { return Add(type, {}); }

Message& Message::AddAddress(uint16_t type, const SocketAddress& a) {
  std::vector<uint8_t> b;
  // An IPv4-mapped IPv6 address is sent as plain IPv4, family 1 with 4 bytes. The address must be
  // valid, since an empty one would give an attribute that decodeAddress refuses.
  IpAddress ip = a.ip.Unmapped();
  b.push_back(0);
  b.push_back(ip.IsV4() ? 1 : 2);
  put16(b, a.port);
  b.insert(b.end(), ip.bytes(), ip.bytes() + ip.size());
  return Add(type, b);
}

Message& Message::AddXorAddress(uint16_t type, const SocketAddress& a) {
  std::vector<uint8_t> b;
  IpAddress ip = a.ip.Unmapped();
  b.push_back(0);
  b.push_back(ip.IsV4() ? 1 : 2);
  // The port is XORed with the upper half of the cookie. With the standard cookie 0x2112A442, port
  // 3478 (0x0D96) goes out as 0x2C84.
  put16(b, uint16_t(a.port ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  for (int i = 0; i < 4; i++) mask[i] = uint8_t(kMagicCookie >> (24 - 8 * i));
  // IPv6 is masked with the cookie followed by the transaction id, so tid_ must be final before
  // this call; IPv4 uses only the four cookie bytes.
  std::memcpy(mask + 4, tid_.data(), 12);
  for (size_t i = 0; i < ip.size(); i++) b.push_back(ip.bytes()[i] ^ mask[i]);
  return Add(type, b);
}

Message& Message::AddErrorCode(int code, std::string_view reason) {
  // Hundreds and remainder go in separate bytes: 438 becomes 4 and 38. GetErrorCode accepts only
  // classes 3 to 6, so code should lie between 300 and 699.
  std::vector<uint8_t> b{0, 0, uint8_t((code / 100) & 7), uint8_t(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  return Add(kErrorCode, b);
}

Message& Message::AddUnknownAttributes(std::span<const uint16_t> types) {
  std::vector<uint8_t> b;
  for (uint16_t t : types) put16(b, t);
  return Add(kUnknownAttributes, b);
}

std::vector<uint8_t> Message::Encode(std::span<const uint8_t> key, bool fingerprint) const {
  std::vector<uint8_t> b;
  b.reserve(64);
  put16(b, messageType(method_, class_));
  // A placeholder; the length is filled in below, once for each checksum and once at the end.
  put16(b, 0);
  put32(b, kMagicCookie);
  b.insert(b.end(), tid_.begin(), tid_.end());
  for (const auto& a : attrs_) {
    put16(b, a.type);
    // The length field leaves out the padding: a 5-byte value is written with length 5 and
    // followed by three zero bytes. The header and the attribute headers are multiples of 4, so
    // aligning the whole buffer aligns the value.
    put16(b, uint16_t(a.value.size()));
    b.insert(b.end(), a.value.begin(), a.value.end());
    while (b.size() % 4) b.push_back(0);
  }
  if (!key.empty()) {
    // The HMAC covers a header whose length already counts the 24 bytes of MESSAGE-INTEGRITY but
    // not a later FINGERPRINT. With 12 bytes of attributes the buffer holds 32 bytes and the
    // length reads 36.
    set16(b, 2, uint16_t(b.size() - kHeaderSize + 24));
    auto mac = hmacSha1(key, b);
    put16(b, kMessageIntegrity);
    put16(b, 20);
    b.insert(b.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // The CRC likewise counts its own 8 bytes in the length, and it covers MESSAGE-INTEGRITY, so
    // it has to come last. In the same example the buffer is now 56 bytes and the length 44.
    set16(b, 2, uint16_t(b.size() - kHeaderSize + 8));
    uint32_t c = crc(b) ^ kFingerprintXor;
    put16(b, kFingerprint);
    put16(b, 4);
    put32(b, c);
  }
  set16(b, 2, uint16_t(b.size() - kHeaderSize));
  return b;
}

Result<Message> Message::Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize || d.size() > kMaxMessageSize) return Fail(Error::Wrap(ErrMalformed, "bad size"));
  if (d[0] & 0xc0) return Fail(Error::Wrap(ErrMalformed, "not a STUN header"));
  if (get32(d.data() + 4) != kMagicCookie) return Fail(Error::Wrap(ErrMalformed, "no magic cookie"));
  size_t len = get16(d.data() + 2);
  // The length must account for the datagram exactly; bytes left over after the message are an
  // error, so a stream reader has to cut out one message first.
  if (len % 4 || len + kHeaderSize != d.size()) return Fail(Error::Wrap(ErrMalformed, "length mismatch"));
  uint16_t t = get16(d.data());
  Message m;
  m.method_ = uint16_t((t & 0x000f) | ((t & 0x00e0) >> 1) | ((t & 0x3e00) >> 2));
  m.class_ = Class(((t >> 4) & 1) | ((t >> 7) & 2));
  std::memcpy(m.tid_.data(), d.data() + 8, 12);
  size_t off = kHeaderSize;
  bool sawFingerprint = false;
  while (off < d.size()) {
    if (sawFingerprint) return Fail(Error::Wrap(ErrMalformed, "attribute after FINGERPRINT"));
    if (d.size() - off < 4) return Fail(Error::Wrap(ErrMalformed, "truncated attribute header"));
    if (m.attrs_.size() >= kMaxAttributes) return Fail(Error::Wrap(ErrMalformed, "too many attributes"));
    uint16_t at = get16(d.data() + off);
    size_t alen = get16(d.data() + off + 2);
    // Rounds up to a multiple of 4, so 5 becomes 8. In size_t the largest length, 65535, becomes
    // 65536 instead of wrapping to 0 as it would in 16 bits.
    size_t padded = (alen + 3) & ~size_t(3);
    if (d.size() - off - 4 < padded) return Fail(Error::Wrap(ErrMalformed, "truncated attribute"));
    if (at == kFingerprint) {
      // Fixing the sizes of FINGERPRINT and MESSAGE-INTEGRITY here lets the Verify methods read 4
      // and 20 bytes without checking again.
      if (alen != 4) return Fail(Error::Wrap(ErrMalformed, "bad FINGERPRINT"));
      sawFingerprint = true;
    }
    if (at == kMessageIntegrity && alen != 20) return Fail(Error::Wrap(ErrMalformed, "bad MESSAGE-INTEGRITY"));
    // Offset of the attribute's header, stored at the same index as its value; the Verify methods
    // cut raw_ at this point.
    m.attrOffsets_.push_back(off);
    m.attrs_.push_back(Attribute{at, {d.begin() + off + 4, d.begin() + off + 4 + alen}});
    off += 4 + padded;
  }
  // A copy, so later verification does not depend on the caller's buffer.
  m.raw_.assign(d.begin(), d.end());
  return m;
}

// The first attribute of a type wins when it is repeated. The pointer leads into attrs_, so a
// later Add may invalidate it.
const Attribute* Message::Find(uint16_t type) const {
  for (const auto& a : attrs_)
    if (a.type == type) return &a;
  return nullptr;
}

Result<std::string> Message::GetString(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(ErrNoAttribute);
  // The limit counts bytes, not characters, and the text is not checked for valid UTF-8.
  if (a->value.size() > 763) return Fail(Error::Wrap(ErrMalformed, "text attribute too long"));
  return std::string(a->value.begin(), a->value.end());
}

Result<uint32_t> Message::GetU32(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(ErrNoAttribute);
  if (a->value.size() != 4) return Fail(Error::Wrap(ErrMalformed, "bad 32-bit attribute"));
  return get32(a->value.data());
}

Result<uint64_t> Message::GetU64(uint16_t type) const {
  const Attribute* a = Find(type);
  if (!a) return Fail(ErrNoAttribute);
  if (a->value.size() != 8) return Fail(Error::Wrap(ErrMalformed, "bad 64-bit attribute"));
  return uint64_t(get32(a->value.data())) << 32 | get32(a->value.data() + 4);
}

namespace {
// Serves both address forms: a null mask with portMask 0 leaves the bytes as they are. Accepting a
// null attribute lets callers pass the result of Find directly. The size must fit the family
// exactly, 8 bytes for IPv4 and 20 for IPv6.
Result<SocketAddress> decodeAddress(const Attribute* a, const uint8_t* mask, uint16_t portMask) {
  if (!a) return Fail(ErrNoAttribute);
  const auto& v = a->value;
  if (v.size() < 4) return Fail(Error::Wrap(ErrMalformed, "bad address attribute"));
  uint8_t fam = v[1];
  size_t n = fam == 1 ? 4 : fam == 2 ? 16 : 0;
  if (!n || v.size() != 4 + n) return Fail(Error::Wrap(ErrMalformed, "bad address family"));
  SocketAddress out;
  out.port = uint16_t(get16(v.data() + 2) ^ portMask);
  if (n == 4) {
    std::array<uint8_t, 4> b;
    for (int i = 0; i < 4; i++) b[i] = v[4 + i] ^ (mask ? mask[i] : 0);
    out.ip = IpAddress::V4(b);
  } else {
    std::array<uint8_t, 16> b;
    for (int i = 0; i < 16; i++) b[i] = v[4 + i] ^ (mask ? mask[i] : 0);
    out.ip = IpAddress::V6(b);
  }
  return out;
}
}  // namespace

Result<SocketAddress> Message::GetXorAddress(uint16_t type) const {
  uint8_t mask[16];
  for (int i = 0; i < 4; i++) mask[i] = uint8_t(kMagicCookie >> (24 - 8 * i));
  // Same mask as in AddXorAddress, so the address comes out right only with the transaction id of
  // the message that carried it.
  std::memcpy(mask + 4, tid_.data(), 12);
  return decodeAddress(Find(type), mask, uint16_t(kMagicCookie >> 16));
}

Result<SocketAddress> Message::GetAddress(uint16_t type) const { return decodeAddress(Find(type), nullptr, 0); }

Result<Message::ErrorCode> Message::GetErrorCode() const {
  const Attribute* a = Find(kErrorCode);
  if (!a) return Fail(ErrNoAttribute);
  if (a->value.size() < 4 || a->value.size() > 4 + 763) return Fail(Error::Wrap(ErrMalformed, "bad ERROR-CODE"));
  // The upper bits of the class byte are ignored. Bytes 4 and 38 give 438, while a number above 99
  // is refused because it would spill into the next class.
  int cls = a->value[2] & 7, num = a->value[3];
  if (cls < 3 || cls > 6 || num > 99) return Fail(Error::Wrap(ErrMalformed, "bad ERROR-CODE value"));
  return ErrorCode{cls * 100 + num, std::string(a->value.begin() + 4, a->value.end())};
}

Result<std::vector<uint16_t>> Message::GetUnknownAttributes() const {
  const Attribute* a = Find(kUnknownAttributes);
  if (!a) return Fail(ErrNoAttribute);
  if (a->value.size() % 2) return Fail(Error::Wrap(ErrMalformed, "bad UNKNOWN-ATTRIBUTES"));
  std::vector<uint16_t> out;
  for (size_t i = 0; i < a->value.size(); i += 2) out.push_back(get16(a->value.data() + i));
  return out;
}

// STUN requires a receiver to understand types below 0x8000 and lets it ignore the rest. Each
// unknown type is listed once, in order of first appearance, ready for AddUnknownAttributes.
std::vector<uint16_t> Message::UnknownRequired() const {
  std::vector<uint16_t> out;
  for (const auto& a : attrs_)
    if (a.type < 0x8000 && !known(a.type) && std::find(out.begin(), out.end(), a.type) == out.end())
      out.push_back(a.type);
  return out;
}

bool Message::VerifyIntegrity(std::span<const uint8_t> key) const {
  if (raw_.empty()) return false;
  for (size_t i = 0; i < attrs_.size(); i++) {
    if (attrs_[i].type != kMessageIntegrity) continue;
    // The HMAC does not cover what follows it, so anything but FINGERPRINT after it fails the
    // whole check.
    for (size_t j = i + 1; j < attrs_.size(); j++)
      if (attrs_[j].type != kFingerprint) return false;
    size_t off = attrOffsets_[i];
    std::vector<uint8_t> b(raw_.begin(), raw_.begin() + off);
    // Restores the length the sender hashed, which a later FINGERPRINT has since raised. For an
    // attribute at offset 32 that is 32 - 20 + 24 = 36, as in Encode.
    set16(b, 2, uint16_t(off - kHeaderSize + 24));
    auto mac = hmacSha1(key, b);
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of the HMAC matched.
    return CRYPTO_memcmp(mac.data(), attrs_[i].value.data(), 20) == 0;
  }
  return false;
}

bool Message::VerifyFingerprint() const {
  if (attrs_.empty() || attrs_.back().type != kFingerprint || raw_.empty()) return false;
  // FINGERPRINT is the last attribute, so the received length already counts it and, unlike in
  // VerifyIntegrity, the header is used unchanged.
  size_t off = attrOffsets_.back();
  std::vector<uint8_t> b(raw_.begin(), raw_.begin() + off);
  return (crc(b) ^ kFingerprintXor) == get32(attrs_.back().value.data());
}

// Finds the layout that VerifyIntegrity refuses whatever the key, so a caller can tell it from a
// wrong key. A second MESSAGE-INTEGRITY counts as well, because the test runs before seen is set.
bool Message::AttributesAfterIntegrity() const {
  bool seen = false;
  for (const auto& a : attrs_) {
    if (seen && a.type != kFingerprint) return true;
    if (a.type == kMessageIntegrity) seen = true;
  }
  return false;
}

}  // namespace pelorvane::core::webrtc::stun
