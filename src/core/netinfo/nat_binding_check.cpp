/*
 * Classifies the NAT by asking STUN servers which address they see for one UDP socket. The first
 * exchange gives a mapped address; if it equals the socket's own address there is no translation.
 * Otherwise the same socket is pointed at a second server address, and a different mapping there
 * means a symmetric NAT. Failures of the first exchange are returned as errors, while failures of
 * the second only leave the label to be chosen from the local address.
 */
#include "core/netinfo/nat_binding_check.h"

#include <array>
#include <cstring>

#include "core/p2p/host_resolve.h"
#include "core/netinfo/stun_mapped_address.h"
#include "core/netinfo/udp_conn.h"

namespace pelorvane::core {

using webrtc::IpAddress;
using webrtc::SocketAddress;

namespace {

constexpr size_t kReceiveBuffer = 1024;
// The magic cookie of the STUN header, sent in bytes 4 to 7 of a request and expected at the same
// place in the first answer.
constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// Binding Request without attributes; transaction ID byte i is the Unix time
// in nanoseconds (+ i when offset) modulo 256.
std::array<uint8_t, 20> bindingRequest(Clock& clock, bool offset) {
  // The first four bytes are the message type 0x0001 and a length of zero; the transaction ID
  // fills bytes 8 to 19.
  std::array<uint8_t, 20> r{0x00, 0x01, 0x00, 0x00, kCookie[0], kCookie[1], kCookie[2], kCookie[3]};
  for (size_t i = 0; i < 12; i++) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
    r[8 + i] = uint8_t(uint64_t(ns) + (offset ? i : 0));
  }
  return r;
}

Result<SocketAddress> mappedAddress(std::span<const uint8_t> attrs) {
  // The XOR form is preferred because some NATs rewrite plain addresses they find in a payload;
  // older servers send only the plain form.
  if (auto x = ParseXORMappedAddress(attrs)) return x;
  return ParseMappedAddress(attrs);
}

// A second server address: the answer's OTHER-ADDRESS, else the first
// alternate that resolves to another address than the first server's.
std::optional<SocketAddress> secondAddress(const Context& ctx, std::span<const uint8_t> attrs,
                                           const SocketAddress& first, const std::vector<std::string>& alternates) {
  if (auto other = ParseOtherAddress(attrs); other && !other->ip.IsUnspecified() && other->port != 0 &&
                                             *other != first)
    return *other;
  for (const auto& alt : alternates) {
    if (ctx.Done()) break;
    auto addr = ResolveHostPort(ctx, alt);
    // The same address family is required because the existing socket is to be reconnected to this
    // address.
    if (addr && addr->ip.IsV4() == first.ip.IsV4() && *addr != first) return *addr;
  }
  return std::nullopt;
}

// The mapped address the second server sees from the same socket.
std::optional<SocketAddress> secondMapping(const Context& ctx, UdpConn& conn, const SocketAddress& to,
                                           const BindingCheckOptions& opts) {
  // The comparison means something only from the same socket: a new one would have another local
  // port and so another mapping even behind a cone NAT.
  if (!conn.Reconnect(to)) return std::nullopt;
  auto [readCtx, cancel] = WithTimeout(ctx, opts.readTimeout);
  ScopedCancel guard(cancel);
  auto req = bindingRequest(*ctx.clock(), true);
  if (!conn.Write(req)) return std::nullopt;
  std::array<uint8_t, kReceiveBuffer> buf{};
  for (;;) {
    auto n = conn.Read(readCtx, buf);
    if (!n) return std::nullopt;
    // Checked before the comparison below, which reads up to byte 20.
    if (*n < 20) return std::nullopt;
    // A late copy of the first answer may still be queued on the socket.
    if (std::memcmp(buf.data() + 8, req.data() + 8, 12) != 0) continue;
    auto m = mappedAddress(std::span(buf.data() + 20, *n - 20));
    if (!m) return std::nullopt;
    return *m;
  }
}

}  // namespace

bool IsPrivateAddress(const IpAddress& addr) {
  // An IPv4-mapped IPv6 address is judged by the IPv4 address inside it.
  IpAddress ip = addr.Unmapped();
  const uint8_t* b = ip.bytes();
  // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
  if (ip.IsV4()) return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  if (ip.IsV6()) return (b[0] & 0xFE) == 0xFC;
  return false;
}

Result<std::string> CheckNATTypeRFC5780(const Context& ctx, std::string_view server,
                                        const std::vector<std::string>& alternates, const BindingCheckOptions& opts) {
  std::unique_ptr<UdpConn> conn;
  SocketAddress serverAddr;
  {
    // The dial context ends with this block; the socket and the server's address are kept for both
    // exchanges.
    auto [dialCtx, cancel] = WithTimeout(ctx, opts.dialTimeout);
    ScopedCancel guard(cancel);
    auto addr = ResolveHostPort(dialCtx, server);
    if (!addr) return Failf("连接STUN服务器失败: {}", addr.error());
    auto c = UdpConn::Dial(*addr);
    if (!c) return Failf("连接STUN服务器失败: {}", c.error());
    conn = std::move(*c);
    serverAddr = *addr;
  }
  auto [readCtx, cancelRead] = WithTimeout(ctx, opts.readTimeout);
  ScopedCancel readGuard(cancelRead);

  auto req = bindingRequest(*ctx.clock(), false);
  if (auto st = conn->Write(req); !st) return Failf("发送STUN请求失败: {}", st.error());
  std::array<uint8_t, kReceiveBuffer> buf{};
  auto n = conn->Read(readCtx, buf);
  if (!n) return Failf("读取STUN响应失败: {}", n.error());
  // The header must be complete before its type and cookie are read and before 20 is subtracted
  // from the length.
  if (*n < 20) return Fail("STUN响应数据不完整");
  if (buf[0] != 0x01 || buf[1] != 0x01) return Fail("无效的STUN响应类型");
  if (std::memcmp(buf.data() + 4, kCookie, 4) != 0) return Fail("无效的Magic Cookie");
  // attrs is a view into buf, which must stay unchanged until secondAddress has searched it for
  // OTHER-ADDRESS.
  std::span<const uint8_t> attrs(buf.data() + 20, *n - 20);
  auto mapped = mappedAddress(attrs);
  if (!mapped) return Failf("解析映射地址失败: {}", mapped.error());

  const SocketAddress local = conn->LocalAddress();
  if (mapped->ip == local.ip.Unmapped() && mapped->port == local.port) return std::string(kNATOpenInternet);

  std::optional<SocketAddress> second;
  {
    auto [altCtx, cancel] = WithTimeout(ctx, opts.dialTimeout);
    ScopedCancel guard(cancel);
    second = secondAddress(altCtx, attrs, serverAddr, alternates);
  }
  if (second) {
    // For example, port 40000 seen by the first server and 40001 by the second means the NAT picks
    // a mapping per destination.
    if (auto again = secondMapping(ctx, *conn, *second, opts); again && *again != *mapped)
      return std::string(kNATSymmetric);
  }
  // Reached with equal mappings and also when no second mapping could be had, so these two labels
  // rest only on whether the local address is private.
  return std::string(IsPrivateAddress(local.ip) ? kNATCone : kNATRestricted);
}

}  // namespace pelorvane::core
