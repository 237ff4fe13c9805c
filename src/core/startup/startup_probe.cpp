/*
 * Checks STUN and TURN servers by real exchanges and folds the outcomes into one state per channel
 * and one for the whole network. ProbeStartupNetwork cleans the endpoint lists and runs both
 * channels at once; each channel gives every endpoint its own task and time limit and gathers the
 * results in a queue. A STUN check is one Binding request and answer, a TURN check an allocation
 * whose answers a reader thread filters before the client sees them. Errors stay Error values
 * until ErrorState names them, and CombineEndpointResults then picks the channel's state.
 */
#include "core/startup/startup_probe.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include "base/chan.h"
#include "base/json.h"
#include "base/task.h"
#include "base/utf8.h"
#include "common/signal_payloads.h"
#include "core/p2p/host_resolve.h"
#include "core/startup/startup_probe_internal.h"
#include "core/netinfo/udp_conn.h"
#include "core/webrtc/packet_socket.h"
#include "core/webrtc/stream_conn.h"
#include "core/webrtc/stun.h"
#include "core/webrtc/turn.h"

namespace pelorvane::core {

using namespace webrtc;

const Error ErrNetworkProbeFailed = Error::New("network probe failed");
const Error ErrNetworkProbeNotVerified = Error::New("network probe transport not verified");

namespace {

constexpr size_t kMaxUriBytes = 1024;
// Sizes the UDP read buffer and bounds the part of a stream answer that follows the header.
constexpr size_t kMaxStunAnswerBytes = 4096;
constexpr size_t kTurnReadBuffer = 65535;

Error probeFailed(std::string_view why) { return Error::Wrap(ErrNetworkProbeFailed, std::string(why)); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool deadlineExpired(const Context& ctx) {
  auto d = ctx.Deadline();
  // Asks the clock directly, so a deadline counts as expired from its exact moment even if the
  // context has not been marked done yet.
  return d && !(ctx.clock()->Now() < *d);
}

// ---- STUN Binding exchange ----

Status checkBindingAnswer(const stun::TransactionId& tid, std::span<const uint8_t> answer) {
  auto m = stun::Message::Decode(answer);
  if (!m) return Fail(probeFailed("answer is not STUN"));
  if (m->method() != stun::kBinding || m->cls() != stun::kSuccess) return Fail(probeFailed("not a Binding success"));
  // Ties the answer to this request. A stray answer fails the check at once, as the callers do not
  // read again for a better one.
  if (m->transactionId() != tid) return Fail(probeFailed("answer to another transaction"));
  auto mapped = m->GetXorAddress(stun::kXorMappedAddress);
  if (!mapped) return Fail(probeFailed("no usable XOR-MAPPED-ADDRESS"));
  if (!mapped->ip.Valid() || mapped->ip.IsUnspecified() || mapped->port == 0)
    return Fail(probeFailed("unusable mapped address"));
  return Ok();
}

Status bindingOverUdp(const Context& ctx, UdpConn& conn) {
  stun::Message req = stun::Message::Request(stun::kBinding);
  if (auto st = conn.Write(req.Encode()); !st) return st;
  std::vector<uint8_t> buf(kMaxStunAnswerBytes);
  // One request and one read, with no resend: a lost datagram leaves the read waiting until ctx
  // ends.
  auto n = conn.Read(ctx, buf);
  if (!n) return Fail(n.error());
  return checkBindingAnswer(req.transactionId(), std::span(buf.data(), *n));
}

Status readFull(const Context& ctx, StreamConn& conn, std::span<uint8_t> out) {
  size_t got = 0;
  // A stream may hand over fewer bytes than asked for, so reading goes on until the span is full.
  // An empty span succeeds without a read, which covers an answer with no attributes.
  while (got < out.size()) {
    auto n = conn.Read(ctx, out.subspan(got));
    if (!n) return Fail(n.error());
    got += *n;
  }
  return Ok();
}

Status bindingOverStream(const Context& ctx, StreamConn& conn) {
  stun::Message req = stun::Message::Request(stun::kBinding);
  if (auto st = conn.WriteAll(ctx, req.Encode()); !st) return st;
  std::vector<uint8_t> answer(stun::kHeaderSize);
  if (auto st = readFull(ctx, conn, answer); !st) return st;
  // Bytes 2 and 3 of the header hold the length of what follows it, high byte first: 0x01 0x04
  // means 260 more bytes. The limit is checked before the buffer grows, so a peer cannot make it
  // large.
  size_t len = size_t(answer[2]) << 8 | answer[3];
  if (len > kMaxStunAnswerBytes) return Fail(probeFailed("answer too long"));
  answer.resize(stun::kHeaderSize + len);
  if (auto st = readFull(ctx, conn, std::span(answer).subspan(stun::kHeaderSize)); !st) return st;
  return checkBindingAnswer(req.transactionId(), answer);
}

Result<std::unique_ptr<StreamConn>> dialStream(const Context& ctx, const StunUri& u, const SocketAddress& addr,
                                               const StartupProbeOptions& opts) {
  // Secure URIs take the TLS path, where the host name goes along with the address already
  // resolved.
  if (!u.IsSecure()) return DialTcp(ctx, addr);
  NetDialer dialer(NetDialerOptions{opts.extraCAFile});
  return dialer.Dial(ctx, DialTarget{u.host, addr, true});
}

// ---- STUN check of one endpoint ----

// answered: when the exchange ended, before the connection closes.
Status probeStartupSTUN(const Context& ctx, const std::string& endpoint, const StartupProbeOptions& opts,
                        TimePoint* answered) {
  auto u = probe_internal::ParseEndpointURI(endpoint, "stun");
  if (!u) return Fail(u.error());
  // A TURN URI in the STUN list is reported as unverified rather than failed, since nothing was
  // tried.
  if (u->IsTurn()) return Fail(ErrNetworkProbeNotVerified);
  const bool tcp = u->transport == "tcp";
  if (u->IsSecure() && !tcp) return Fail(ErrNetworkProbeNotVerified);  // DTLS
  auto ips = ResolveHost(ctx, u->host);
  if (!ips) return Fail(ips.error());
  // Only the first resolved address is tried; the others are no fallback.
  SocketAddress addr{ips->front().Unmapped(), u->port};
  if (!tcp) {
    auto conn = UdpConn::Dial(addr);
    if (!conn) return Fail(conn.error());
    // The time is taken whether the exchange worked or not. Earlier returns leave it untouched,
    // which tells the caller that no exchange ended.
    Status st = bindingOverUdp(ctx, **conn);
    *answered = ctx.clock()->Now();
    return st;
  }
  auto conn = dialStream(ctx, *u, addr, opts);
  if (!conn) return Fail(conn.error());
  Status st = bindingOverStream(ctx, **conn);
  *answered = ctx.clock()->Now();
  return st;
}

// ---- TURN check of one endpoint ----

// Sits between the socket and the TURN client: only Allocate answers pass,
// and a success only after a challenge and with a verified integrity.
class AllocateGate {
 public:
  AllocateGate(std::string_view user, std::string_view credential) : user_(user), credential_(credential) {}
  // A false here ends the reader and closes the connection, so a refused packet from the server
  // ends the whole check instead of being skipped.
  bool Admit(std::span<const uint8_t> packet) {
    auto m = stun::Message::Decode(packet);
    if (!m || m->method() != stun::kAllocate) return false;
    if (m->cls() == stun::kSuccess) {
      // Attributes behind the integrity value are not covered by it, and an empty realm means that
      // no challenge has come yet.
      if (m->AttributesAfterIntegrity() || realm_.empty()) return false;
      const stun::Attribute* mi = m->Find(stun::kMessageIntegrity);
      // MESSAGE-INTEGRITY is an HMAC-SHA1, which is 20 bytes long.
      if (!mi || mi->value.size() != 20) return false;
      return m->VerifyIntegrity(stun::LongTermKey(user_, realm_, credential_));
    }
    if (m->cls() == stun::kError) {
      auto ec = m->GetErrorCode();
      if (!ec) return false;
      // 401 asks for credentials and 438 reports a stale nonce. Both must bring a realm and a
      // nonce, and the newest realm is the one used to verify a later success. Other error codes
      // pass unchanged so that the client can report them.
      if (ec->code == 401 || ec->code == 438) {
        auto realm = m->GetString(stun::kRealm);
        auto nonce = m->GetString(stun::kNonce);
        if (!realm || realm->empty() || !nonce || nonce->empty()) return false;
        realm_ = *realm;
      }
      return true;
    }
    return false;  // requests and indications
  }

 private:
  std::string user_, credential_, realm_;
};

Status probeStartupTURN(const Context& ctx, const std::string& endpoint, std::string_view user,
                        std::string_view credential, const StartupProbeOptions& opts, TimePoint* answered) {
  auto u = probe_internal::ParseEndpointURI(endpoint, "turn");
  if (!u) return Fail(u.error());
  if (!u->IsTurn()) return Fail(ErrNetworkProbeNotVerified);
  const bool tcp = u->transport == "tcp";
  if (u->IsSecure() && !tcp) return Fail(ErrNetworkProbeNotVerified);  // DTLS
  auto ips = ResolveHost(ctx, u->host);
  if (!ips) return Fail(ips.error());
  // An IPv4-mapped IPv6 address counts as IPv4 here. The UDP socket below is bound to an IPv4
  // address and could not reach an IPv6 server.
  auto v4 = std::find_if(ips->begin(), ips->end(), [](const IpAddress& ip) { return ip.Unmapped().IsV4(); });
  if (v4 == ips->end()) return Fail(ErrNetworkProbeNotVerified);
  const SocketAddress server{v4->Unmapped(), u->port};

  std::shared_ptr<UdpSocket> udp;
  std::shared_ptr<StreamConn> stream;
  if (!tcp) {
    auto s = UdpSocket::Bind(SocketAddress{IpAddress::V4({0, 0, 0, 0}), 0});
    if (!s) return Fail(s.error());
    udp = *s;
  } else {
    auto c = dialStream(ctx, *u, server, opts);
    if (!c) return Fail(c.error());
    stream = std::move(*c);
  }

  TurnClientConfig cfg;
  cfg.username = std::string(user);
  cfg.password = std::string(credential);
  cfg.stream = tcp;
  cfg.clock = ctx.clock();
  // The allocation is released as soon as it is judged, so there is nothing to keep alive.
  cfg.autoRefresh = false;
  // The endpoint's own limit ends the exchange; a shorter request limit
  // would report a silent server as failed rather than timed out.
  cfg.requestTimeout = opts.endpointTimeout;
  TurnClient::Writer writer;
  if (udp) {
    writer = [udp, server](std::span<const uint8_t> b) { return udp->SendTo(server, b); };
  } else {
    // Holds its own copy of ctx, so writes on the stream are bounded by the endpoint's limit as
    // well.
    writer = [stream, ctx](std::span<const uint8_t> b) { return stream->WriteAll(ctx, b); };
  }
  auto client = std::make_shared<TurnClient>(cfg, std::move(writer));
  // May run from the reader, from the context's hook and at the end of this function, even at the
  // same time, so each Close has to bear repeated calls. The captured shares keep the objects
  // alive for it.
  auto closeAll = [udp, stream, client] {
    if (udp) udp->Close();
    if (stream) stream->Close();
    client->Close();
  };

  // Started before Allocate, which depends on this thread to hand it the answers. The gate moves
  // into the thread, so its realm needs no lock.
  std::thread reader([udp, stream, client, server, closeAll, gate = AllocateGate(user, credential)]() mutable {
    std::vector<uint8_t> buf(kTurnReadBuffer);
    const Context forever = Context::Background();  // closing the socket ends the reads
    auto deliver = [&](std::span<const uint8_t> packet) {
      return gate.Admit(packet) && client->HandleInbound(packet).has_value();
    };
    if (udp) {
      const std::string want = server.ToString();
      for (;;) {
        SocketAddress from;
        auto n = udp->RecvFrom(forever, buf, &from);
        if (!n) break;
        // The socket is not connected and takes datagrams from anyone; those of other senders are
        // skipped and do not end the check.
        if (from.ToString() != want) continue;
        if (!deliver(std::span(buf.data(), *n))) break;
      }
    } else {
      // Stream reads do not follow message borders: one may hold half a message or several, so the
      // framer collects bytes and gives out whole frames.
      TurnStreamFramer framer;
      bool more = true;
      while (more) {
        auto n = stream->Read(forever, buf);
        if (!n || !framer.Append(std::span(buf.data(), *n))) break;
        while (auto frame = framer.Next()) {
          if (!deliver(*frame)) {
            // The break leaves only the inner loop; the flag ends the outer one.
            more = false;
            break;
          }
        }
      }
    }
    // Closes the client too, because no answer can reach it once this thread has stopped reading.
    closeAll();
  });

  // Lets a cancel or time-out of the endpoint close the sockets, which also frees the reader from
  // its unbounded read.
  uint64_t hook = ctx.OnDone(closeAll);
  auto alloc = client->Allocate(ctx);
  *answered = ctx.clock()->Now();
  Status result = Ok();
  if (!alloc) {
    // Carries over the text alone, so the kind of the client's error is lost here. ErrorState
    // still recognises an ended context from ctx itself.
    result = Fail(Error::Wrap(ErrNetworkProbeFailed, alloc.error().Message()));
    // Keep a time-out recognisable as one.
    if (errors::Is(alloc.error(), ErrTurnTimeout)) result = Fail(Error::Wrap(ErrTurnTimeout, "network probe failed"));
  } else if (!alloc->relayed.ip.Valid() || alloc->relayed.ip.IsUnspecified() || alloc->relayed.port == 0) {
    result = Fail(probeFailed("unusable relayed address"));
  }
  // Has to come before closeAll, as the release still needs the open socket. An allocation with an
  // unusable address is released too.
  if (alloc) client->Release();  // frees the relayed allocation at once
  ctx.RemoveOnDone(hook);
  // The reader waits without a time limit, so joining it before the close could hang.
  closeAll();
  reader.join();
  return result;
}

// ---- channels ----

using Check = std::function<Status(const Context&, const std::string&, TimePoint* answered)>;

StartupNetworkChannelResult probeStartupChannel(const Context& ctx, std::string id,
                                                const std::vector<std::string>& endpoints, bool configured,
                                                const Check& check, Duration endpointTimeout) {
  StartupNetworkChannelResult ch;
  ch.ID = id;
  ch.Configured = configured;
  if (!configured) {
    ch.State = "not_configured";
    return ch;
  }
  if (ctx.Done()) {
    ch.State = probe_internal::ErrorState(ctx, ctx.Err());
    return ch;
  }
  // One slot for each endpoint, so TrySend finds room although nothing is received until all the
  // tasks have been joined.
  Chan<probe_internal::EndpointResult> results(endpoints.size());
  {
    TaskGroup checks;
    for (const auto& ep : endpoints) {
      // The tasks use this function's locals by reference, which holds because Join comes before
      // they go out of scope; ep is copied since the loop variable moves on.
      checks.Spawn("probe-" + id, [&, ep] {
        auto [epCtx, cancel] = WithTimeout(ctx, endpointTimeout);
        const TimePoint start = ctx.clock()->Now();
        std::optional<TimePoint> answered;
        TimePoint at{};
        Status st = check(epCtx, ep, &at);
        if (at != TimePoint{}) answered = at;
        probe_internal::EndpointResult r;
        // Must come before cancel() below, or a plain failure would find its context cancelled and
        // be named "cancelled".
        r.state = st ? "ready" : probe_internal::ErrorState(epCtx, st.error());
        const TimePoint end = answered.value_or(ctx.clock()->Now());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
        // An exchange of 0.4 ms is cut to 0 and raised to 1, which keeps 0 free to mean that no
        // latency is known.
        r.latencyMS = std::max<int64_t>(ms, 1);
        cancel();
        results.TrySend(std::move(r));
      });
    }
    checks.Join();
  }
  std::vector<probe_internal::EndpointResult> finished;
  while (auto r = results.TryRecv()) finished.push_back(std::move(*r));
  return probe_internal::CombineEndpointResults(std::move(id), finished);
}

}  // namespace

namespace probe_internal {

std::vector<std::string> SelectEndpoints(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    // Only entries that are kept count towards the limit: " a ", "a", "" and "b" give "a" and "b"
    // and leave two places. Order is preserved and case matters.
    if (out.size() >= kMaxProbeEndpoints) break;
    std::string t(utf8::TrimSpace(entry));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Ready beats all else, a time-out or cancel beats the other states, and "failed" gives way to
// anything. For example "not_verified", "timeout", "failed" ends as "timeout". With no results the
// channel stays "failed".
StartupNetworkChannelResult CombineEndpointResults(std::string id, const std::vector<EndpointResult>& finished) {
  StartupNetworkChannelResult ch;
  ch.ID = std::move(id);
  ch.Configured = true;
  ch.State = "failed";
  for (const auto& r : finished) {
    if (r.state == "ready") {
      // LatencyMS starts at 0, so the first ready result is taken without comparing; 40 ms and
      // then 25 ms leaves 25.
      if (!ch.Verified || r.latencyMS < ch.LatencyMS) ch.LatencyMS = r.latencyMS;
      ch.Verified = true;
      ch.State = "ready";
    } else if (ch.Verified) {
      continue;
    } else if (r.state == "timeout" || r.state == "cancelled") {
      ch.State = r.state;
    } else if (ch.State == "failed") {
      ch.State = r.state;
    }
  }
  return ch;
}

std::string ErrorState(const Context& ctx, const Error& err) {
  const Error ctxErr = ctx.Err();
  // Time-outs are tested first, so any error counts as one once the deadline has passed, even if
  // the context was also cancelled.
  if (errors::Is(ctxErr, ErrDeadlineExceeded) || errors::Is(err, ErrDeadlineExceeded) || deadlineExpired(ctx) ||
      errors::Is(err, ErrTurnTimeout))
    return "timeout";
  if (errors::Is(ctxErr, ErrCanceled) || errors::Is(err, ErrCanceled)) return "cancelled";
  if (errors::Is(err, ErrNetworkProbeNotVerified)) return "not_verified";
  return "failed";
}

Result<StunUri> ParseEndpointURI(std::string_view text, std::string_view defaultScheme) {
  if (text.size() > kMaxUriBytes) return Fail(probeFailed("endpoint too long"));
  std::string s(text);
  // Six characters are enough for the longest prefixes, "stuns:" and "turns:".
  std::string head = lower(s.substr(0, 6));
  bool schemed = false;
  for (std::string_view p : {"stun:", "stuns:", "turn:", "turns:"}) schemed = schemed || head.starts_with(p);
  // A bare "host:3478" becomes "stun:host:3478" or "turn:host:3478", depending on the list it came
  // from.
  if (!schemed) s = std::string(defaultScheme) + ":" + s;
  if (size_t at = s.find("://"); at != std::string::npos) s.replace(at, 3, ":");
  // A transport on the STUN schemes picks TCP or UDP as for TURN.
  std::string transport;
  std::string lowered = lower(s);
  if (!lowered.starts_with("turn")) {
    // The transport is cut off before parsing and put back afterwards: "stun:host?transport=tcp"
    // is parsed as "stun:host" and then set to "tcp". Any other query stays for the parser to
    // judge.
    if (size_t q = s.find('?'); q != std::string::npos) {
      std::string query = lower(s.substr(q + 1));
      if (query == "transport=udp" || query == "transport=tcp") {
        // "transport=" is 10 characters long, so this leaves "udp" or "tcp".
        transport = query.substr(10);
        s.resize(q);
      }
    }
  }
  auto u = ParseStunUri(s);
  if (!u) return Fail(probeFailed(u.error().Message()));
  if (!transport.empty()) u->transport = transport;
  if (u->host.empty() || u->host.find('@') != std::string::npos || u->port == 0)
    return Fail(probeFailed("unusable host or port"));
  return u;
}

}  // namespace probe_internal

StartupNetworkProbeResult ProbeStartupNetwork(const Context& ctx, const std::vector<std::string>& stunServers,
                                              const std::vector<std::string>& turnURLs, std::string_view turnUsername,
                                              std::string_view turnCredential, const StartupProbeOptions& options) {
  // The defaults step in only for an empty list. A list of blank entries selects nothing, and the
  // channel becomes "not_configured".
  const std::vector<std::string> stunEndpoints =
      probe_internal::SelectEndpoints(stunServers.empty() ? options.defaultStunServers : stunServers);
  common::TURNServerConfig turn = common::NormalizeTURNServerConfig(
      common::TURNServerConfig{turnURLs, std::string(turnUsername), std::string(turnCredential)});
  const std::vector<std::string> turnEndpoints = probe_internal::SelectEndpoints(turn.urls);
  const bool turnConfigured = turn.IsConfigured();

  StartupNetworkProbeResult result;
  // Sized before the tasks start: each writes to its own element, so no lock is needed and the
  // order stays fixed whichever ends first.
  result.Channels.resize(2);
  {
    TaskGroup channels;
    channels.Spawn("probe-stun", [&] {
      result.Channels[0] = probeStartupChannel(
          ctx, "stun", stunEndpoints, !stunEndpoints.empty(),
          [&](const Context& c, const std::string& ep, TimePoint* at) { return probeStartupSTUN(c, ep, options, at); },
          options.endpointTimeout);
    });
    channels.Spawn("probe-turn", [&] {
      result.Channels[1] = probeStartupChannel(
          ctx, "turn", turnEndpoints, turnConfigured,
          [&](const Context& c, const std::string& ep, TimePoint* at) {
            return probeStartupTURN(c, ep, turn.username, turn.credential, options, at);
          },
          options.endpointTimeout);
    });
    channels.Join();
  }

  // The end of the whole probe decides the overall state even if a channel was verified; the
  // channels' own results are still returned.
  if (ctx.Done() || deadlineExpired(ctx)) {
    result.State = probe_internal::ErrorState(ctx, ctx.Err());
    return result;
  }
  int configured = 0, verified = 0;
  bool timedOut = false;
  for (const auto& ch : result.Channels) {
    configured += ch.Configured;
    verified += ch.Verified;
    timedOut = timedOut || ch.State == "timeout";
  }
  // Channels that are not configured do not count: STUN ready without TURN is 1 of 1 and "ready",
  // while with a failed TURN it is 1 of 2 and "partial". Testing for more than 0 keeps 0 of 0 from
  // passing as ready.
  if (verified > 0 && verified == configured) {
    result.State = "ready";
  } else if (verified > 0) {
    result.State = "partial";
  } else {
    result.State = timedOut ? "timeout" : "failed";
  }
  return result;
}

std::string StartupNetworkProbeResultJson(const StartupNetworkProbeResult& r) {
  JsonWriter w;
  w.BeginObject().Field("state", r.State).Key("channels").BeginArray();
  for (const auto& ch : r.Channels) {
    w.BeginObject().Field("id", ch.ID).Field("configured", ch.Configured).Field("state", ch.State);
    w.Field("verified", ch.Verified);
    // Latency is filled in from ready endpoints alone and is then at least 1, so the field appears
    // exactly for verified channels.
    if (ch.LatencyMS != 0) w.Field("latency_ms", static_cast<long long>(ch.LatencyMS));
    w.EndObject();
  }
  w.EndArray().EndObject();
  // If the writer reports an error, the caller still gets a valid, empty JSON object.
  return w.Finish().value_or("{}");
}

Status CheckStunBindingUdp(const Context& ctx, std::string_view server) {
  auto addr = ResolveHostPort(ctx, server, false);
  if (!addr) return Fail(addr.error());
  auto conn = UdpConn::Dial(*addr);
  if (!conn) return Fail(conn.error());
  // Adds no time limit of its own, so ctx needs a deadline or a lost datagram would keep the
  // caller waiting.
  return bindingOverUdp(ctx, **conn);
}

}  // namespace pelorvane::core
