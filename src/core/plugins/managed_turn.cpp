/*
 * Obtains a TURN lease through a private relay session and hands out TLS connections to the one
 * address the lease names. Open admits the session, registers with the ticket, checks the reply
 * and starts a monitor thread. DialStream takes a slot, dials and records the connection in
 * conns_, which mu_ guards; the slot returns when the connection is closed or the session ends.
 * The monitor shuts everything down when the private session closes or the ticket or trust
 * expires. Both shutdown paths close the private session before the connections, so a dial
 * finishing meanwhile is either closed with the rest or refused.
 */
#include "core/plugins/managed_turn.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http_client.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

const Error ErrManagedRelayUnavailable = Error::New("managed relay file authorization unavailable");
const Error ErrManagedRelayNoAuthorizer = Error::New("managed relay authorizer unavailable");
const Error ErrManagedRelayIdentity = Error::New("managed relay identity unavailable");
const Error ErrManagedRelayRejected = Error::New("managed relay file authorization rejected");
const Error ErrManagedRelayAdmission = Error::New("managed relay admission failed");
const Error ErrManagedRelayEndpoint = Error::New("managed relay endpoint is not authorized");
const Error ErrManagedRelayCapacity = Error::New("managed relay connection capacity reached");
const Error ErrManagedRelaySecure = Error::New("managed relay secure connection failed");
const Error ErrManagedRelayClosed = Error::New("managed relay session is closed");

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes from b as a has. The casts
  // keep negative char values away from tolower, for which they are undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A text field of the reply of 1 to max bytes.
std::optional<std::string> text(const nlohmann::json& j, const char* key, size_t max) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  if (v.empty() || v.size() > max) return std::nullopt;
  return v;
}

}  // namespace

bool managedTURNLeaseID(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result has to be stable, since DialStream compares a requested address with it byte for
// byte. Host "gw" and port 443 give "gw:443"; a host with a colon is bracketed.
std::string ManagedTURNAddress::Text() const {
  const std::string p = std::to_string(port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

std::optional<ManagedTURNAddress> parseManagedTURNURL(std::string_view url, std::string_view gatewayHost) {
  constexpr std::string_view kScheme = "turns:";
  // Demanding more than the scheme's own length also makes rest.front() below valid.
  if (url.size() > 1024 || url.size() <= kScheme.size() || !iequals(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // The opaque form only: no authority, no user, no fragment.
  if (rest.front() == '/' || rest.find_first_of("#@/ \t\r\n") != std::string_view::npos) return std::nullopt;
  const size_t q = rest.find('?');
  // The query must be exactly this text, case included, though scheme and host ignore case.
  // "turns:gw:443?transport=tcp" gives host "gw" and port 443 when the gateway's host is "gw".
  if (q == std::string_view::npos || rest.substr(q + 1) != "transport=tcp") return std::nullopt;
  auto hp = splitPrivateRelayHostPort(rest.substr(0, q));
  if (!hp || !iequals(hp->host, gatewayHost)) return std::nullopt;
  return ManagedTURNAddress{std::move(hp->host), hp->port};
}

Result<ManagedTURNLease> parseManagedTURNReply(std::string_view body, int64_t nowUnix, int64_t ticketExpiresAt,
                                               std::string_view gatewayHost) {
  // Tested before parsing, so an oversized body costs no parser work.
  if (body.size() > kMaxManagedTURNReplyBytes) return Fail(ErrManagedRelayAdmission);
  // One object; the parser refuses anything after it but white space.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // With exceptions turned off, a syntax error comes back as a discarded value.
  if (j.is_discarded() || !j.is_object()) return Fail(ErrManagedRelayAdmission);
  ManagedTURNLease lease;
  auto username = text(j, "username", 128);
  auto password = text(j, "password", 256);
  auto turnURL = text(j, "turn_url", 1024);
  auto leaseID = text(j, "lease_id", 64);
  auto expires = j.find("expires_at");
  if (!username || !password || !turnURL || !leaseID || !managedTURNLeaseID(*leaseID) || expires == j.end() ||
      !expires->is_number_integer())
    return Fail(ErrManagedRelayAdmission);
  // An unsigned value above INT64_MAX would turn negative when read as int64_t, so it is refused
  // before the conversion.
  if (expires->is_number_unsigned() && expires->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return Fail(ErrManagedRelayAdmission);
  lease.expiresAt = expires->get<int64_t>();
  // The lease must still be running and must not outlast the ticket. With now 1000 and a ticket
  // ending at 1600, expiries 1001 to 1600 pass, while 1000 and 1601 are refused.
  if (lease.expiresAt <= nowUnix || lease.expiresAt > ticketExpiresAt) return Fail(ErrManagedRelayAdmission);
  auto address = parseManagedTURNURL(*turnURL, gatewayHost);
  if (!address) return Fail(ErrManagedRelayAdmission);
  lease.username = std::move(*username);
  lease.password = std::move(*password);
  lease.turnURL = std::move(*turnURL);
  lease.leaseID = std::move(*leaseID);
  lease.address = std::move(*address);
  return lease;
}

Status checkManagedTURNGrant(const Result<common::RelayAdmissionResponse>& reply, std::string_view nodeID,
                             int64_t nowUnix) {
  // The failed-result test comes first because the others read through reply. The expiry must lie
  // after now and at most kMaxManagedTURNTicketSeconds ahead, and the grant must name this node
  // and this plugin.
  if (!reply || !reply->error.empty() || reply->ticket.empty() || reply->ticket.size() > kMaxManagedTURNTicketBytes ||
      reply->expires_at <= nowUnix || reply->expires_at > nowUnix + kMaxManagedTURNTicketSeconds ||
      reply->node_id != nodeID || reply->plugin_id != kManagedTURNPluginID)
    return Fail(ErrManagedRelayRejected);
  return Ok();
}

PrivateRelayAuthorizer managedTURNAuthorizer(PrivateRelayAuthorizer inner, std::string nodeID,
                                             std::shared_ptr<Clock> clock) {
  return [inner = std::move(inner), nodeID = std::move(nodeID), clock = std::move(clock)](
             const Context& ctx, const common::RelayAdmissionRequest& req) -> Result<common::RelayAdmissionResponse> {
    // The clock is read after the inner call returns, so time spent waiting for the reply counts
    // against the ticket. A failure of the inner authorizer also reaches the caller as
    // ErrManagedRelayRejected.
    auto reply = inner(ctx, req);
    if (Status st = checkManagedTURNGrant(reply, nodeID, clock->UnixSeconds()); !st) return Fail(st.error());
    return reply;
  };
}

// ---- connections ----

struct ManagedTURNSessionImpl::Conn {
  std::unique_ptr<webrtc::StreamConn> stream;
  // Weak, so an open connection does not keep the session alive; once the session is gone there is
  // no slot to give back.
  std::weak_ptr<ManagedTURNSessionImpl> session;
  std::once_flag released;

  void Close() {
    stream->Close();
    std::call_once(released, [this] {
      if (auto s = session.lock()) s->release(this);
    });
  }
};

namespace {

// The stream handed to the stack: its Close (or its end) gives the slot back.
class ManagedTURNStream : public webrtc::StreamConn {
 public:
  explicit ManagedTURNStream(std::shared_ptr<ManagedTURNSessionImpl::Conn> c) : c_(std::move(c)) {}
  // Dropping the stream without calling Close still returns the slot; after an explicit Close, the
  // once flag makes the second release do nothing.
  ~ManagedTURNStream() override { c_->Close(); }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override { return c_->stream->Read(ctx, buf); }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> data) override {
    return c_->stream->WriteAll(ctx, data);
  }
  void Close() override { c_->Close(); }
  std::string Protocol() const override { return c_->stream->Protocol(); }

 private:
  std::shared_ptr<ManagedTURNSessionImpl::Conn> c_;
};

// The same connection as a plugin host's byte stream.
class ManagedTURNPluginConn : public TransportPluginConn {
 public:
  explicit ManagedTURNPluginConn(std::unique_ptr<webrtc::StreamConn> s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return s_->Read(Context::Background(), buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    // WriteAll sends everything or fails, so success reports the full size and there are no
    // partial counts.
    if (Status st = s_->WriteAll(Context::Background(), buf); !st) return Fail(st.error());
    return buf.size();
  }
  Status Close() override {
    s_->Close();
    return Ok();
  }

 private:
  std::unique_ptr<webrtc::StreamConn> s_;
};

class ManagedTURNDialer : public webrtc::Dialer {
 public:
  // Holds the session weakly: a dialer kept past the session's end fails with
  // ErrManagedRelayClosed.
  explicit ManagedTURNDialer(std::weak_ptr<ManagedTURNSessionImpl> s) : s_(std::move(s)) {}
  // The target's TLS flag is not acted on: the session's connections are
  // TLS already. The address is the URL's host with the target's port.
  Result<std::unique_ptr<webrtc::StreamConn>> Dial(const Context&, const webrtc::DialTarget& target) override {
    auto s = s_.lock();
    if (!s) return Fail(ErrManagedRelayClosed);
    // A target without a host name falls back to its IP text, which passes only if the lease's
    // address was written that way too.
    const std::string host = target.host.empty() ? target.address.ip.ToString() : target.host;
    ManagedTURNAddress a{host, target.address.port};
    return s->DialStream("tcp", a.Text());
  }

 private:
  std::weak_ptr<ManagedTURNSessionImpl> s_;
};

// The IPv4 address of a host (a literal or a name).
std::optional<webrtc::SocketAddress> resolveV4(const std::string& host, uint16_t port) {
  if (auto ip = webrtc::IpAddress::Parse(host)) {
    // An IPv6 literal gives nullopt, which DialStream reports as a failed secure connection.
    if (!ip->IsV4()) return std::nullopt;
    return webrtc::SocketAddress::Parse(host + ":" + std::to_string(port));
  }
  addrinfo hints{};
  // Restricting the lookup to AF_INET is what makes the cast to sockaddr_in below valid. Only the
  // first result is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const bool ok = ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr;
  ::freeaddrinfo(res);
  if (!ok) return std::nullopt;
  return webrtc::SocketAddress::Parse(std::string(buf) + ":" + std::to_string(port));
}

}  // namespace

// ---- the session ----

Result<std::shared_ptr<ManagedTURNSessionImpl>> ManagedTURNSessionImpl::Open(Options o) {
  auto clock = o.clock ? o.clock : Clock::Real();
  auto gateway = parsePrivateRelayGateway(o.node.GatewayURL);
  if (!gateway) return Fail(ErrPrivateRelayUntrusted);
  PrivateRelaySession::Options po;
  po.ctx = o.ctx;
  po.clock = clock;
  // Wrapped so that the private session sees only grants which passed checkManagedTURNGrant.
  po.authorize = managedTURNAuthorizer(std::move(o.authorize), o.node.NodeID, clock);
  po.config = o.node;
  po.pluginID = std::string(kManagedTURNPluginID);
  po.certificate = o.certificate;
  po.request = std::move(o.request);
  po.request.probe = false;
  auto opened = PrivateRelaySession::Open(std::move(po));
  if (!opened) {
    if (errors::Is(opened.error(), ErrPrivateRelayIdentity)) return Fail(ErrManagedRelayIdentity);
    return Fail(opened.error());
  }
  std::shared_ptr<PrivateRelaySession> priv = std::move(*opened);
  // From here the private session is open, so each later failure closes it before returning.
  auto fail = [&priv] {
    priv->Close();
    return Fail(ErrManagedRelayAdmission);
  };
  if (!priv->admit()) return fail();
  // Read after admission, when the grant exists, and used as the upper bound for the lease's
  // expiry.
  const int64_t ticketExpiry = priv->grant().expires_at;
  auto resp = priv->postWithTicket(kManagedTURNRegisterPath, kMaxManagedTURNReplyBytes);
  if (!resp || resp->status != 200) return fail();
  auto lease = parseManagedTURNReply(resp->body, clock->UnixSeconds(), ticketExpiry, gateway->host);
  // The body contains the password in plain text, so it is wiped before the result is looked at,
  // whether or not parsing succeeded.
  SecureWipe(resp->body);
  // The relay is reached with the same pinned certificate, which therefore has to cover the
  // lease's host.
  if (!lease || !o.certificate.ValidForHost(lease->address.host)) return fail();

  std::shared_ptr<ManagedTURNSessionImpl> s(new ManagedTURNSessionImpl());
  s->clock_ = clock;
  s->private_ = std::move(priv);
  s->node_ = std::move(o.node);
  s->tls_ = {o.certificate.pem, s->private_->clientCertificatePEM(), s->private_->clientKeyPEM(), gateway->host};
  s->config_.urls = {lease->turnURL};
  s->config_.username = std::move(lease->username);
  s->config_.credential = std::move(lease->password);
  s->relay_ = lease->address;
  s->address_ = lease->address.Text();
  SecureWipe(lease->password);
  // Started last, because the thread reads private_, node_ and clock_ as soon as a tick arrives.
  s->monitor_ = std::thread([raw = s.get()] { raw->monitor(); });
  return s;
}

ManagedTURNSessionImpl::~ManagedTURNSessionImpl() {
  Close();
  SecureWipe(tls_.keyPEM);
  SecureWipe(config_.credential);
}

common::TURNServerConfig ManagedTURNSessionImpl::Configuration() { return config_; }

std::shared_ptr<webrtc::Dialer> ManagedTURNSessionImpl::Dialer() {
  return std::make_shared<ManagedTURNDialer>(weak_from_this());
}

// Counts established connections only; a dial in progress holds a slot but is not in conns_ yet.
size_t ManagedTURNSessionImpl::OpenConnections() {
  std::lock_guard lk(mu_);
  return conns_.size();
}

bool ManagedTURNSessionImpl::takeSlot() {
  // A failed exchange reloads n, so the limit is tested again with the current value. A plain
  // increment could pass the limit when two dials race for the last slot.
  size_t n = slots_.load();
  while (n < kManagedTURNDialSlots)
    if (slots_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void ManagedTURNSessionImpl::giveSlot(size_t n) { slots_.fetch_sub(n); }

Result<std::unique_ptr<webrtc::StreamConn>> ManagedTURNSessionImpl::DialStream(std::string_view network,
                                                                                std::string_view address) {
  const int64_t now = clock_->UnixSeconds();
  // Expiry is checked here as well because the monitor looks only once per interval. The address
  // must equal the lease's text exactly, so this cannot be used to reach another host or port.
  if (private_->grant().expires_at <= now || (network != "tcp" && network != "tcp4") || address != address_ ||
      !validatePrivateRelayConfig(kManagedTURNPluginID, node_, now))
    return Fail(ErrManagedRelayEndpoint);
  // Taken before dialling, so dials in progress count towards the limit. Each failure below has to
  // give it back.
  if (!takeSlot()) return Fail(ErrManagedRelayCapacity);
  auto [dctx, cancel] = WithTimeout(private_->context(), kManagedTURNDialTimeout);
  ScopedCancel guard(cancel);
  auto to = resolveV4(relay_.host, relay_.port);
  Result<std::unique_ptr<webrtc::StreamConn>> tls =
      to ? webrtc::DialPinnedTls(dctx, *to, tls_) : Result<std::unique_ptr<webrtc::StreamConn>>(Fail("no address"));
  if (!tls) {
    giveSlot();
    // A dial the session's end cut off is not a relay failure.
    return Fail(private_->closed() ? ErrManagedRelayClosed : ErrManagedRelaySecure);
  }
  auto c = std::make_shared<Conn>();
  c->stream = std::move(*tls);
  c->session = weak_from_this();
  {
    std::lock_guard lk(mu_);
    // Tested under mu_, the lock closeConnections takes. If the session closed during the dial,
    // either this sees it, or the entry is already in the map and closeConnections finds it.
    if (!private_->closed() && conns_.size() < kManagedTURNDialSlots) {
      conns_.emplace(c.get(), c);
      return std::unique_ptr<webrtc::StreamConn>(std::make_unique<ManagedTURNStream>(std::move(c)));
    }
  }
  c->stream->Close();
  giveSlot();
  return Fail(ErrManagedRelayClosed);
}

Result<std::shared_ptr<TransportPluginConn>> ManagedTURNSessionImpl::Dial(std::string_view network,
                                                                          std::string_view address) {
  auto s = DialStream(network, address);
  if (!s) return Fail(s.error());
  return std::shared_ptr<TransportPluginConn>(std::make_shared<ManagedTURNPluginConn>(std::move(*s)));
}

void ManagedTURNSessionImpl::release(Conn* c) {
  std::lock_guard lk(mu_);
  // Gives a slot back only if the entry was still there; closeConnections may have removed it and
  // returned its slot already.
  if (conns_.erase(c) > 0) giveSlot();
}

void ManagedTURNSessionImpl::closeConnections() {
  std::map<Conn*, std::shared_ptr<Conn>> conns;
  {
    // Their slots go back with them; a later Close of each finds it removed.
    std::lock_guard lk(mu_);
    conns.swap(conns_);
    giveSlot(conns.size());
  }
  // The streams are closed after mu_ is released, so release() and new dials need not wait for
  // them.
  for (auto& [raw, c] : conns) c->stream->Close();
}

void ManagedTURNSessionImpl::monitor() {
  // The thread and the timer callback each hold the shared tick state, so a callback that fires
  // late still finds its mutex and flags.
  const std::shared_ptr<Ticks> t = ticks_;
  while (true) {
    {
      std::unique_lock lk(t->mu);
      if (t->stop) return;
      t->timer = clock_->AfterFunc(kManagedTURNMonitorInterval, [t] {
        std::lock_guard g(t->mu);
        t->tick = true;
        t->cv.notify_all();
      });
      // The predicate covers spurious wake-ups as well as a tick or stop that came before the wait
      // began.
      t->cv.wait(lk, [&] { return t->tick || t->stop; });
      t->tick = false;
      if (t->stop) return;
    }
    const int64_t now = clock_->UnixSeconds();
    const int64_t expiry = private_->grant().expires_at;
    // A TrustExpiresAt of 0 or less means that no trust expiry is applied here.
    if (private_->closed() || now >= expiry || (node_.TrustExpiresAt > 0 && now >= node_.TrustExpiresAt)) break;
  }
  private_->Close();
  closeConnections();
}

void ManagedTURNSessionImpl::stopMonitor() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lk(ticks_->mu);
    ticks_->stop = true;
    timer.swap(ticks_->timer);
    ticks_->cv.notify_all();
  }
  // Stopped outside the lock, because the timer's callback takes the same mutex.
  if (timer) timer->Stop();
  // A thread cannot join itself, so the join is skipped when this runs on the monitor.
  if (monitor_.joinable() && monitor_.get_id() != std::this_thread::get_id()) monitor_.join();
}

void ManagedTURNSessionImpl::Close() {
  if (!private_) return;
  // Closed first: a dial still under way then fails its closed() test. The monitor is stopped
  // next, and the remaining connections are closed last.
  private_->Close();
  stopMonitor();
  closeConnections();
}

}  // namespace pelorvane::core
