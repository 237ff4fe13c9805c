/*
 * Turns a host, or a host and port text, into socket addresses without keeping the caller past the
 * end of its Context. The text is split first, then the host is parsed as a literal or looked up
 * on a detached thread, and one address is picked from the list. The lookup thread and the waiting
 * caller share ownership of one Lookup, so the thread can still store its result after the caller
 * has left.
 */
#include "core/p2p/host_resolve.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pelorvane::core {

using webrtc::IpAddress;
using webrtc::SocketAddress;

namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<IpAddress>> result = Fail("resolve: not finished");
};

}  // namespace

Result<std::vector<IpAddress>> ResolveHost(const Context& ctx, std::string_view host) {
  if (host.empty()) return Fail("resolve: empty host");
  // Literals need neither a thread nor the context, so they resolve even when the context has
  // already ended.
  if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
  if (host.size() > 253) return Failf("resolve: host name too long");
  if (ctx.Done()) return Fail(ctx.Err());
  // The system resolver cannot be interrupted: it finishes on its own thread
  // (bounded by the resolver's own time-outs) while the caller moves on.
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, name = std::string(host)] {
    auto r = webrtc::SystemLookup(name);
    std::lock_guard lk(lookup->mu);
    lookup->result = std::move(r);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  bool ended = false;
  // Registered before mu is locked below, because the callback locks mu itself.
  uint64_t id = ctx.OnDone([lookup, &ended] {
    std::lock_guard lk(lookup->mu);
    ended = true;
    lookup->cv.notify_all();
  });
  std::unique_lock lk(lookup->mu);
  lookup->cv.wait(lk, [&] { return lookup->done || ended; });
  // When the lookup and the context end together, the finished lookup wins over the context's
  // error.
  bool done = lookup->done;
  auto result = done ? lookup->result : Result<std::vector<IpAddress>>(Fail(ctx.Err()));
  lk.unlock();
  ctx.RemoveOnDone(id);
  return result;
}

Result<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']'", text);
    hp.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return Failf("address {}: missing port", text);
    port = rest.substr(1);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Failf("address {}: missing port", text);
    // A bare IPv6 text is ambiguous: "::1:443" has its first colon at 0 and its last at 3, so it
    // is refused, while "[::1]:443" gives host "::1" and port "443".
    if (text.find(':') != colon) return Failf("address {}: too many colons", text);
    hp.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  // from_chars takes no sign or leading space, and the end check refuses trailing text: "80x"
  // stops at the x. 70000 parses but fails the range check.
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
    return Failf("address {}: invalid port", text);
  if (hp.host.empty()) return Failf("address {}: missing host", text);
  hp.port = uint16_t(p);
  return hp;
}

Result<SocketAddress> ResolveHostPort(const Context& ctx, std::string_view text, bool preferV4) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  auto ips = ResolveHost(ctx, hp->host);
  if (!ips) return Fail(ips.error());
  // The first address is the fallback, so preferV4 never fails a host that has IPv6 addresses
  // only.
  IpAddress pick = ips->front().Unmapped();
  if (preferV4) {
    for (const auto& ip : *ips) {
      if (ip.Unmapped().IsV4()) {
        pick = ip.Unmapped();
        break;
      }
    }
  }
  return SocketAddress{pick, hp->port};
}

}  // namespace pelorvane::core
