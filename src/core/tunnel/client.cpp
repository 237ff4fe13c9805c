/*
 * Opens connections to a tunnel relay node from the client side. A tunnel dial and a probe start
 * alike: connect over TCP, wrap the socket as a frame connection, then exchange one request and
 * one reply. The dial then hands the open connection to a RelayTunnel, while the probe may move
 * one payload through the node and closes its connection on every return.
 */
#include "core/tunnel/client.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/tunnel/bounds.h"

namespace pelorvane::core::tunnel {

const Error ErrRelayAddrEmpty = Error::New("relay addr is empty");

namespace {

constexpr Duration kDialTimeout = std::chrono::seconds(5);
constexpr Duration kDialHandshakeTimeout = std::chrono::seconds(5);
constexpr Duration kDefaultProbeTimeout = std::chrono::milliseconds(1500);

std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A read or write deadline of now + timeout, cleared on every way out.
struct ScopedDeadline {
  using Setter = void (Underlay::*)(std::optional<TimePoint>);
  Underlay& conn;
  Setter set;
  ScopedDeadline(Underlay& c, Setter s, Duration timeout) : conn(c), set(s) {
    (conn.*set)(std::chrono::steady_clock::now() + timeout);
  }
  // DialRelayNode passes the connection on after the handshake, so a read deadline left behind
  // would fail the tunnel's later reads once it passed.
  ~ScopedDeadline() { (conn.*set)(std::nullopt); }
};

}  // namespace

Result<HandshakeRsp> ClientHandshake(Underlay& conn, Duration timeout, const HandshakeReq& req) {
  const std::string body = EncodeHandshakeReq(req);
  if (auto st = conn.WriteMessage(kMainHandshake, kSubHandshakeReq, asBytes(body)); !st)
    return Fail(Error::Wrap(st.error(), "write handshake"));
  ScopedDeadline deadline(conn, &Underlay::SetReadDeadline, timeout);
  auto f = conn.ReadMessage();
  if (!f) return Fail(Error::Wrap(f.error(), "read handshake rsp"));
  if (f->header.MainType != kMainHandshake) return Failf("unexpected msg type: {}", f->header.MainType);
  // The text view borrows f's buffer, so f has to outlive the decoding.
  auto raw = f->body.span();
  auto rsp = DecodeHandshakeRsp(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  if (!rsp) return Fail(Error::Wrap(rsp.error(), "unmarshal handshake rsp"));
  return *rsp;
}

Result<std::shared_ptr<RelayTunnel>> DialRelayNode(std::string_view address, const HandshakeReq& req) {
  if (address.empty()) return Fail(ErrRelayAddrEmpty);
  auto tcp = DialTcp(address, kDialTimeout);
  if (!tcp) return Fail(tcp.error());
  auto conn = std::make_shared<UnderlayTCP>(std::move(*tcp));
  auto rsp = ClientHandshake(*conn, kDialHandshakeTimeout, req);
  if (!rsp) {
    conn->Close();
    return Fail(rsp.error());
  }
  // A refusal is a successful exchange for ClientHandshake; it becomes an error only here, with
  // the node's reason in the text.
  if (!rsp->ok) {
    conn->Close();
    return Failf("relay handshake rejected: {}", rsp->error);
  }
  return std::make_shared<RelayTunnel>(req.tunnel_id, "relay-node", std::move(conn));
}

ProbeOutcome ProbeRelayNode(std::string_view address, Duration timeout, int64_t probeBytes) {
  if (address.empty()) return {Duration::zero(), ErrRelayAddrEmpty};
  // Each stage gets the whole time-out afresh: with the default, the payload write and the
  // acknowledgement may take 1500 ms each.
  if (timeout < std::chrono::nanoseconds(1)) timeout = kDefaultProbeTimeout;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return Duration(std::chrono::steady_clock::now() - start); };

  auto tcp = DialTcp(address, timeout);
  if (!tcp) return {elapsed(), tcp.error()};
  UnderlayTCP conn(std::move(*tcp));
  // Declared after conn, so it is destroyed first and closes a connection that still exists.
  struct Closer {
    UnderlayTCP& c;
    ~Closer() { c.Close(); }
  } closer{conn};

  HandshakeReq req;
  req.client_id = "probe";
  req.token = "probe";
  req.task_id = "probe";
  req.probe = true;
  req.probe_bytes = probeBytes;
  if (auto rsp = ClientHandshake(conn, timeout, req); !rsp) return {elapsed(), rsp.error()};

  if (probeBytes > 0) {
    static const std::vector<uint8_t> zeros(kMaxProbePayload);
    // A request for 5 MiB sends 1,048,576 bytes, the largest payload NodeProbeFrameBound lets a
    // node read; probe_bytes in the handshake keeps the figure asked for.
    const size_t n = size_t(std::min<int64_t>(probeBytes, int64_t(kMaxProbePayload)));
    // A node that stops reading must not hold the probe beyond its time-out.
    Status sent = [&] {
      ScopedDeadline deadline(conn, &Underlay::SetWriteDeadline, timeout);
      return conn.WriteMessage(kMainData, kSubData, std::span(zeros.data(), n));
    }();
    if (!sent) return {elapsed(), sent.error()};
    Result<Frame> ack = [&] {
      ScopedDeadline deadline(conn, &Underlay::SetReadDeadline, timeout);
      return conn.ReadMessage();
    }();
    if (!ack) return {elapsed(), ack.error()};
    // The acknowledgement is a (1,1) frame without a body, since ClientFrameBound allows none on
    // keep-alives.
    if (ack->header.MainType != kMainKeepAlive || ack->header.SubType != kSubKeepAliveReply)
      return {elapsed(), Error::Format("unexpected probe ack: {}/{}", ack->header.MainType, ack->header.SubType)};
  }
  return {elapsed(), Error()};
}

}  // namespace pelorvane::core::tunnel
