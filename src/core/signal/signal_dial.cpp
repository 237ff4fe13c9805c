/*
 * Chooses the signalling endpoints, dials them in order until one connects, and sends the join as
 * the first message on that socket. dialSignaling does the main work: it resets the session,
 * remembers the last dial error for its report, and adds the key offer and the device proof only
 * after verifiedPTCPTarget has accepted the TLS peer. Both additions work on a copy and return the
 * join unchanged when a condition is not met, so the join is still sent without them. The
 * reconnect loop knows nothing of sockets and acts only through its hooks.
 */
#include "core/signal/signal_dial.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "common/record_json.h"
#include "config/deployment.h"

namespace pelorvane::core {

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string consoleHost() {
  std::string_view origin = config::kAccountConsoleOrigin;
  if (size_t p = origin.find("://"); p != std::string_view::npos) origin.remove_prefix(p + 3);
  // With the scheme gone, the first slash or colon ends the host, so a port or path in the origin
  // does not reach the room URL.
  return std::string(origin.substr(0, origin.find_first_of("/:")));
}

// Join messages this Part may extend: a "join" with room and sender and an
// absent or object payload.
bool extendableJoin(const common::SignalMessage& join) {
  return join.type == "join" && !join.group_key.empty() && !join.sender_id.empty() &&
         (join.payload.IsNull() || join.payload.IsObject());
}

}  // namespace

std::string ConsoleRoomURL() { return "wss://" + consoleHost() + std::string(kConsoleRoomPath); }

bool ConsoleRoomEndpointApplies(const config::AppConfig* cfg, std::string_view host) {
  if (!cfg || config::Env(cfg) != "prod") return false;
  std::string defaultAddr = std::string(config::kProductServerHostName) + ":" + std::string(config::kProductServerPort);
  if (lower(trim(host)) != lower(defaultAddr)) return false;
  std::string base = lower(config::GetAccountAPIBaseURL(cfg));
  // The slash goes first, so that a base ending in ":443/" still matches the second comparison
  // below.
  if (base.ends_with("/")) base.pop_back();
  std::string origin = lower(config::kAccountConsoleOrigin);
  return base == origin || base == origin + ":443";
}

std::vector<std::string> SignalingEndpoints(bool console, std::string_view rawHost, bool sessionSupplied) {
  std::string host = trim(rawHost);
  std::vector<std::string> out;
  if (console) out.push_back(ConsoleRoomURL());
  std::string ws = "ws://" + host + "/ws", wss = "wss://" + host + "/ws";
  // With a session TLS is tried first, because the key offer is made only on a verified wss
  // socket. Without one, plain ws comes first and wss is reached only if ws fails.
  if (sessionSupplied) {
    out.push_back(wss);
    out.push_back(ws);
  } else {
    out.push_back(ws);
    out.push_back(wss);
  }
  return out;
}

Result<std::unique_ptr<SignalSocket>> DialOnlineRoomSignaling(const Context& ctx, const config::AppConfig* cfg,
                                                              std::string_view host, const SignalDialer* dialer,
                                                              PTCPConfigSession* session,
                                                              const RouteDeviceSigner& signer,
                                                              const common::SignalMessage& join) {
  return dialSignaling(ctx, ConsoleRoomEndpointApplies(cfg, host), host, dialer, session, signer, join);
}

Result<std::unique_ptr<SignalSocket>> dialSignaling(const Context& ctx, bool console, std::string_view rawHost,
                                                    const SignalDialer* dialer, PTCPConfigSession* session,
                                                    const RouteDeviceSigner& signer,
                                                    const common::SignalMessage& join) {
  std::string host = trim(rawHost);
  if (host.empty()) return Fail("empty signaling host");
  SignalDialer d = dialer ? *dialer : SignalDialer{};
  if (d.handshakeTimeout <= Duration::zero()) d.handshakeTimeout = websocket::kDefaultHandshakeTimeout;
  std::vector<std::string> endpoints = SignalingEndpoints(console, host, session != nullptr);
  // Done before the first attempt, so a key or origin from an earlier dial cannot outlive it even
  // if every endpoint fails.
  if (session) session->Reset();

  std::unique_ptr<SignalSocket> conn;
  std::string used;
  Error last;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string& url = endpoints[i];
    // SignalingEndpoints puts the console URL first when console is set, so the index is enough to
    // recognise it. A change of that order must be made here too.
    bool isConsole = console && i == 0;
    websocket::DialOptions o;
    o.handshakeTimeout = d.handshakeTimeout;
    // Caps the console attempt so that a slow console does not hold up the endpoints after it: a
    // timeout of 10 s becomes 3 s, while 2 s stays 2 s.
    if (isConsole && (o.handshakeTimeout <= Duration::zero() || o.handshakeTimeout > kConsoleHandshakeTimeout)) {
      o.handshakeTimeout = kConsoleHandshakeTimeout;
    }
    o.proxy = d.proxy;
    o.extraCAFile = d.extraCAFile;
    o.maxMessageBytes = d.maxMessageBytes;
    // One oversize frame is dropped; the room stays joined.
    o.skipOversizeMessages = true;
    // Asks the server for a challenge during the upgrade. The proof is built from the response
    // header, so it cannot be requested later on the same socket.
    if (url.starts_with("wss://") && signer) {
      o.headers.emplace_back(std::string(kRouteDeviceHeader), std::string(kRouteDeviceHeaderValue));
    }
    auto r = SignalSocket::Dial(ctx, url, o);
    if (!r) {
      last = r.error();
      // A certificate that fails verification ends the dial: going on over
      // plain ws would hand the room key and every message to whoever broke
      // the TLS. A server that does not speak TLS still gets the plain try.
      if (url.starts_with("wss://") && errors::Is(last, websocket::ErrCertificate)) break;
      continue;
    }
    conn = std::move(*r);
    used = url;
    break;
  }
  if (!conn) {
    if (last) return Fail(Error::Wrap(last, "connect failed"));
    return Fail("connect failed: unknown error");
  }

  // A cancellation while the join is prepared and written closes the socket.
  SignalSocket* raw = conn.get();
  // The hook holds a raw pointer, so it has to be removed before conn is handed to the caller, who
  // may destroy the socket while ctx lives on.
  uint64_t hook = ctx.OnDone([raw] { raw->Close(); });
  TimePoint deadline = std::chrono::steady_clock::now() + kJoinWriteTimeout;
  if (auto cd = ctx.Deadline()) {
    // The context's deadline is on its own clock, while the socket takes a steady_clock time. Only
    // the remaining time is carried over: with 2 s left, the join gets 2 s instead of 5.
    Duration left = *cd - ctx.clock()->Now();
    deadline = std::min(deadline, std::chrono::steady_clock::now() + left);
  }
  conn->SetWriteDeadline(deadline);

  common::SignalMessage msg = join;
  // used is the URL that connected, which need not be the first one tried. On a plain ws socket
  // the join goes out as the caller gave it, and the session keeps neither origin nor key.
  if ((session || signer) && verifiedPTCPTarget(*conn, used, d.extraCAFile)) {
    if (session) {
      session->SetOrigin("https://" + conn->url().hostPort);
      msg = session->offer(msg);
    }
    if (signer) {
      std::string challenge = conn->ResponseHeader(kRouteDeviceHeader).value_or("");
      // Takes msg and not join, so the key member added by the session stays in the payload beside
      // the proof.
      msg = offerRouteDevice(msg, signer, used, challenge);
    }
  }
  auto frame = common::EncodeSignalFrame(msg);
  // A join that cannot be encoded takes the same path as a failed write, so both close the socket
  // and report "send join failed".
  Status sent = frame ? conn->WriteText(*frame) : Status(Fail(frame.error()));
  // The deadline was meant for the join alone; left in place, it would also apply to the caller's
  // later writes.
  conn->SetWriteDeadline(std::nullopt);
  ctx.RemoveOnDone(hook);
  // Checked before sent, because a cancellation closes the socket and would otherwise show up as a
  // write error. It also wins when the join was already written.
  if (ctx.Done()) {
    conn->Close();
    return Fail(ctx.Err());
  }
  if (!sent) {
    conn->Close();
    return Fail(Error::Wrap(sent.error(), "send join failed"));
  }
  return conn;
}

bool verifiedPTCPTarget(const SignalSocket& socket, std::string_view url, std::string_view extraCAFile) {
  const auto& tls = socket.tls();
  if (!tls) return false;
  if (!url.starts_with("wss://")) return false;
  auto u = websocket::ParseURL(url);
  if (!u || u->host.empty()) return false;
  if (!tls->handshakeComplete || tls->peerCertificates.empty()) return false;
  // The name checked comes from the URL that was dialled, so a certificate that is valid for some
  // other host does not count.
  return websocket::CertificateValidForHost(*tls, u->host, extraCAFile);
}

std::string RouteDeviceEndpoint(const websocket::URL& url) {
  std::string host = lower(url.host);
  if (host.ends_with(".")) host.pop_back();
  std::string port = url.port.empty() ? "443" : url.port;
  // A colon left in the bare host can only belong to an IPv6 address; the brackets keep it apart
  // from the port. Other hosts are simply joined, so "Example." with no port gives "example:443".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool ValidRouteDeviceChallenge(std::string_view challenge) {
  // 32 bytes are 256 bits, and 43 characters of 6 bits carry 258, which leaves the two spare bits
  // checked below.
  if (challenge.size() != 43) return false;
  auto raw = Base64RawURLDecode(challenge);
  // Re-encoding refuses texts whose unused low bits are set.
  return raw && raw->size() == 32 && Base64RawURLEncode(*raw) == challenge;
}

common::SignalMessage offerRouteDevice(const common::SignalMessage& join, const RouteDeviceSigner& signer,
                                       std::string_view url, std::string_view challenge) {
  if (!signer || !extendableJoin(join) || !ValidRouteDeviceChallenge(challenge)) return join;
  if (!url.starts_with("wss://")) return join;
  auto u = websocket::ParseURL(url);
  if (!u || u->host.empty()) return join;
  // The signer receives the endpoint, the challenge, the room key and the sender id together, so
  // the server must build the same endpoint text to check the signature.
  auto [pub, sig] = signer(RouteDeviceEndpoint(*u), challenge, join.group_key, join.sender_id);
  if (pub.empty() || sig.empty()) return join;
  nlohmann::json payload = join.payload.IsObject() ? join.payload.get() : nlohmann::json::object();
  payload[std::string(kRouteDeviceKeyMember)] = pub;
  payload[std::string(kRouteDeviceProofMember)] = sig;
  common::SignalMessage out = join;
  out.payload = common::JsonValue(std::move(payload));
  return out;
}

bool ReconnectUntilSuccess(const ReconnectHooks& h) {
  auto status = [&](std::string_view s) {
    if (h.status) h.status(s);
  };
  // A missing hook counts as a request to stop, so the loop then ends without a single connect.
  auto keepGoing = [&] { return h.keepGoing ? !h.keepGoing().empty() : false; };
  Duration interval = h.interval < Duration(1) ? std::chrono::seconds(5) : h.interval;
  for (;;) {
    if (!keepGoing()) break;
    status(kReconnectingStatus);
    if (h.sleep) h.sleep(interval);
    // Asked again after the sleep, since the wish to reconnect may have ended during the wait. The
    // wait also comes before the first attempt, not just between attempts.
    if (!keepGoing()) break;
    if (!h.connect) {
      if (h.onError) h.onError(Error::New("connect function is nil"));
      if (h.afterFailure) h.afterFailure();
      // A missing connect counts as a failed attempt, so the loop goes on until keepGoing gives an
      // empty text.
      continue;
    }
    Status r = h.connect();
    if (r) {
      if (h.onSuccess) h.onSuccess();
      return true;
    }
    if (h.onError) h.onError(r.error());
    if (h.afterFailure) h.afterFailure();
  }
  status(kNotConnectedStatus);
  return false;
}

common::P2PAdvertisePayload ParseP2PAdvertisePayload(const common::JsonValue& payload) {
  common::P2PAdvertisePayload out;
  if (payload.IsObject()) {
    // A wrong member type is ignored; the members that decode are kept.
    (void)common::DecodeJson(payload.get(), out);
  }
  return out;
}

common::JsonValue ParseRelayPayload(const common::JsonValue& payload) {
  if (payload.IsObject()) return payload;
  return common::JsonValue(nlohmann::json::object());
}

}  // namespace pelorvane::core
