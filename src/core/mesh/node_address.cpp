/*
 * Turns a NodeAddress into one line of text and back. EncodeNodeAddress checks the value with
 * validShape, writes the fields through Writer and puts the prefix in front of the base64 text;
 * ParseNodeAddress takes them out through Reader and ends with the same validShape. The bytes
 * carry no field tags, so the order of the writes and the order of the reads must change together.
 */
#include "core/mesh/node_address.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"

namespace pelorvane::core::mesh {

const Error ErrBadAddress("invalid mesh node address");

namespace {

constexpr std::string_view kPrefix = "tc1.";
constexpr size_t kMaxField = 255;
constexpr uint8_t kFlagInsecure = 1;

// The size limit matters as much as the characters: Writer::str keeps a length in one byte, where
// 256 would wrap to 0. An empty string passes.
bool printable(std::string_view s) {
  return s.size() <= kMaxField && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

class Writer {
 public:
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    u8(uint8_t(v >> 8));
    u8(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void bytes(ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
  // Does not check the length itself; EncodeNodeAddress runs validShape first, which holds every
  // string to kMaxField.
  void str(std::string_view s) {
    u8(uint8_t(s.size()));
    bytes(ByteView(s));
  }
  Bytes out;
};

// Each read checks the bytes left before it touches them and returns false when they run short. A
// failed read may already have moved pos_, so a caller stops at the first false.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool u8(uint8_t& v) {
    if (pos_ + 1 > in_.size()) return false;
    v = in_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    uint8_t a, b;
    if (!u8(a) || !u8(b)) return false;
    v = uint16_t(a << 8 | b);
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = uint32_t(a) << 16 | b;
    return true;
  }
  bool key(KeyBytes& k) {
    if (pos_ + kKeySize > in_.size()) return false;
    std::memcpy(k.data(), in_.data() + pos_, kKeySize);
    pos_ += kKeySize;
    return true;
  }
  bool str(std::string& s) {
    uint8_t n;
    if (!u8(n) || pos_ + n > in_.size()) return false;
    s.assign(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return printable(s);
  }
  bool done() const { return pos_ == in_.size(); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

bool validNode(const RelayNode& n) {
  return printable(n.Name) && printable(n.HostName) && printable(n.IPv4) && printable(n.IPv6) &&
         printable(n.CertName) && n.RegionID >= 0 && n.DERPPort >= 1 && n.DERPPort <= 65535 && n.STUNPort >= -1 &&
         n.STUNPort <= 65535;
}

// The counts are checked before Regions[0] and Nodes[0] are indexed, here and in
// EncodeNodeAddress, which relies on this check.
bool validShape(const NodeAddress& a) {
  if (a.Node.IsZero() || a.Disco.IsZero() || a.PSK.IsZero()) return false;
  if (a.Regions.size() != 1 || a.Regions[0].Nodes.size() != 1) return false;
  const RelayRegion& r = a.Regions[0];
  return r.RegionID >= 0 && printable(r.RegionCode) && printable(r.RegionName) && validNode(r.Nodes[0]);
}

}  // namespace

Result<std::string> EncodeNodeAddress(const NodeAddress& a) {
  if (!validShape(a)) return Fail(ErrBadAddress);
  const RelayRegion& r = a.Regions[0];
  const RelayNode& n = r.Nodes[0];
  Writer w;
  w.bytes(a.Node.bytes);
  w.bytes(a.Disco.bytes);
  w.bytes(a.PSK.bytes);
  w.u8(1);
  w.u32(uint32_t(r.RegionID));
  w.str(r.RegionCode);
  w.str(r.RegionName);
  w.u8(1);
  w.str(n.Name);
  w.u32(uint32_t(n.RegionID));
  w.str(n.HostName);
  w.str(n.IPv4);
  w.str(n.IPv6);
  w.u16(uint16_t(n.DERPPort));
  // A STUNPort of -1 is allowed and travels as 0xFFFFFFFF; the parser's cast through int32_t turns
  // it back into -1.
  w.u32(uint32_t(int32_t(n.STUNPort)));
  w.str(n.CertName);
  w.u8(n.InsecureForTests ? kFlagInsecure : 0);
  std::string text = std::string(kPrefix) + Base64RawURLEncode(w.out);
  // The buffer holds the pre-shared key in the clear. The returned text still carries that key, so
  // it needs the same care.
  SecureWipe(w.out);
  // Valid fields can still be too long together: seven strings of 255 characters make 1,905 bytes,
  // which is 2,544 characters with the prefix.
  if (text.size() > kMaxAddressText) return Fail(Error::Detailed(ErrBadAddress, "too long"));
  return text;
}

Result<NodeAddress> ParseNodeAddress(std::string_view text) {
  if (text.size() > kMaxAddressText || !text.starts_with(kPrefix)) return Fail(ErrBadAddress);
  auto raw = Base64RawURLDecode(text.substr(kPrefix.size()));
  if (!raw) return Fail(ErrBadAddress);
  Reader rd(*raw);
  NodeAddress a;
  RelayRegion r;
  RelayNode n;
  uint8_t regions = 0, nodes = 0, flags = 0;
  uint32_t regionID = 0, nodeRegionID = 0, stun = 0;
  uint16_t derp = 0;
  // The && chain reads in wire order and stops at the first failure. Unknown flag bits and
  // trailing bytes are refused, and the INT32_MAX limits keep the region IDs from turning negative
  // in the casts below.
  bool ok = rd.key(a.Node.bytes) && rd.key(a.Disco.bytes) && rd.key(a.PSK.bytes) && rd.u8(regions) && regions == 1 &&
            rd.u32(regionID) && rd.str(r.RegionCode) && rd.str(r.RegionName) && rd.u8(nodes) && nodes == 1 &&
            rd.str(n.Name) && rd.u32(nodeRegionID) && rd.str(n.HostName) && rd.str(n.IPv4) && rd.str(n.IPv6) &&
            rd.u16(derp) && rd.u32(stun) && rd.str(n.CertName) && rd.u8(flags) && (flags & ~kFlagInsecure) == 0 &&
            rd.done() && regionID <= INT32_MAX && nodeRegionID <= INT32_MAX;
  // Wiped before ok is looked at, so refused input is cleared too. Reader has copied every field
  // out, so nothing below points into these bytes.
  SecureWipe(*raw);
  if (!ok) return Fail(ErrBadAddress);
  r.RegionID = int(regionID);
  n.RegionID = int(nodeRegionID);
  n.DERPPort = derp;
  n.STUNPort = int(int32_t(stun));
  n.InsecureForTests = flags & kFlagInsecure;
  r.Nodes.push_back(std::move(n));
  a.Regions.push_back(std::move(r));
  // Catches what the reads let through: zero keys, a DERPPort of 0 and a STUNPort outside -1 to
  // 65535.
  if (!validShape(a)) return Fail(ErrBadAddress);
  return a;
}

}  // namespace pelorvane::core::mesh
