/*
 * Keeps a locked table of tunnels by id and moves relay data between them. A read loop takes
 * frames from one tunnel, compares the target id at the head of each relay data frame with the
 * peer declared for that tunnel, and passes the rest to Forward, which writes it to the target's
 * connection. The loops share the table, the limiter and the atomic counters. Registration also
 * installs a close callback, through which a closing tunnel leaves the table.
 */
#include "core/tunnel/relay_node.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/diag_log.h"

namespace pelorvane::core::tunnel {

const Error ErrRelayTunnelIdInUse = Error::New("relay tunnel id in use by another lease");

RelayNodeOption WithRelayWriteTimeout(Duration timeout) {
  return [timeout](RelayNode& n) { n.writeTimeout_ = timeout; };
}

RelayNodeOption WithRelayClock(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](RelayNode& n) { n.clock_ = clock; };
}

RelayNodeOption WithRelayLog(std::function<void(std::string_view)> log) {
  return [log = std::move(log)](RelayNode& n) { n.log_ = log; };
}

std::shared_ptr<RelayNode> NewRelayNode(int64_t rateMbps, int slots, std::vector<RelayNodeOption> options) {
  std::shared_ptr<RelayNode> n(new RelayNode());
  n->maxSlots_ = slots < 1 ? 1 : slots;
  for (auto& opt : options)
    if (opt) opt(*n);
  // Defaults are filled in after the options, so an option that passes a null clock or log still
  // leaves the node with a usable one. The limiter comes last because it takes the final clock; a
  // rate of 8 gives 8 x 125,000 = 1,000,000 bytes per second.
  if (!n->clock_) n->clock_ = Clock::Real();
  if (!n->log_) n->log_ = DiagnosticLog;
  if (rateMbps > 0) n->limiter_ = NewSpeedLimiter(rateMbps * 125'000, 2, n->clock_);
  return n;
}

void RelayNode::Log(std::string_view line) const { log_(line); }

Status RelayNode::RegisterTunnel(std::shared_ptr<RelayTunnel> t, uint64_t peerTunnelId, std::string_view leaseKey) {
  if (!t) return Fail("relay tunnel required");
  const uint64_t id = t->ID;
  // A slot covers both ends of a transfer, so 3 slots allow 6 entries.
  const size_t capacity = size_t(maxSlots_) * 2;
  std::shared_ptr<RelayTunnel> replaced;
  {
    std::unique_lock lk(mu_);
    auto held = tunnels_.find(id);
    // Another lease's tunnel keeps its id: taking it over would hand its stream to the newcomer.
    if (held != tunnels_.end() && held->second.leaseKey != leaseKey) return Fail(ErrRelayTunnelIdInUse);
    if (tunnels_.size() >= capacity)
      return Failf("relay slots exhausted: {}/{}", tunnels_.size() / 2, maxSlots_);
    Entry& e = tunnels_[id];
    replaced = std::move(e.tunnel);
    e.tunnel = t;
    e.peer = peerTunnelId;
    e.leaseKey = std::string(leaseKey);
    // live_ also counts replaced tunnels, so live minus the table size is how many run without an
    // entry. With 1 slot the capacity is 2: four registrations of one id, none closed yet, give 4
    // - 1 = 3, and the tunnel just replaced is kept for closing below.
    const int64_t live = ++live_;
    // A replaced tunnel keeps running until its connection ends; past as
    // many of them as the table holds, replacing one closes it, so repeated
    // registrations cannot pile up connections.
    if (replaced && live - int64_t(tunnels_.size()) <= int64_t(capacity)) replaced.reset();
  }
  // The tunnel stores this callback, so it holds the node weakly and the tunnel as a bare pointer
  // that is only compared; neither is kept alive by it.
  std::weak_ptr<RelayNode> self = weak_from_this();
  const RelayTunnel* raw = t.get();
  auto onClose = [self, id, raw] {
    if (auto n = self.lock()) n->unregister(id, raw);
  };
  if (!t->SetOnClose(onClose)) onClose();  // closed meanwhile
  if (writeTimeout_ > Duration::zero()) t->Conn().SetDefaultWriteTimeout(writeTimeout_);
  // Close runs the replaced tunnel's callback, which locks mu_ in unregister, so it has to wait
  // until the lock above is released.
  if (replaced) replaced->Close();
  return Ok();
}

// The pointer check lets a replaced tunnel close late without removing its successor's entry;
// live_ drops in both cases.
void RelayNode::unregister(uint64_t id, const RelayTunnel* t) {
  std::unique_lock lk(mu_);
  live_--;
  if (auto it = tunnels_.find(id); it != tunnels_.end() && it->second.tunnel.get() == t) tunnels_.erase(it);
}

Status RelayNode::Forward(uint64_t targetTunnelId, std::span<const uint8_t> payload) {
  // The copied pointer keeps the target alive once the lock is gone, so neither the limiter nor a
  // slow write holds up the table.
  std::shared_ptr<RelayTunnel> target;
  {
    std::shared_lock lk(mu_);
    if (auto it = tunnels_.find(targetTunnelId); it != tunnels_.end()) target = it->second.tunnel;
  }
  if (!target) {
    dropCount_++;
    return Failf("relay target tunnel {} not found", targetTunnelId);
  }
  if (limiter_) limiter_->Consume(int64_t(payload.size()), true);
  if (auto st = target->WriteDirectData(payload); !st) {
    dropCount_++;
    if (IsTimeout(st.error()))
      Log(fmt::format("[relay] tunnel {} write timeout, closing slow consumer: {}", targetTunnelId, st.error()));
    else
      Log(fmt::format("[relay] tunnel {} write error, closing: {}", targetTunnelId, st.error()));
    target->Close();
    return st;
  }
  forwardedBytes_ += int64_t(payload.size());
  forwardedPkts_++;
  target->Touch();
  return Ok();
}

void RelayNode::ReadLoop(const std::shared_ptr<RelayTunnel>& t) {
  std::optional<uint64_t> declared;
  {
    std::shared_lock lk(mu_);
    if (auto it = tunnels_.find(t->ID); it != tunnels_.end() && it->second.tunnel == t) declared = it->second.peer;
  }
  readLoop(t, declared);
}

void RelayNode::ReadLoop(const std::shared_ptr<RelayTunnel>& t, uint64_t declaredPeer) { readLoop(t, declaredPeer); }

void RelayNode::readLoop(const std::shared_ptr<RelayTunnel>& t, std::optional<uint64_t> declared) {
  Underlay& conn = t->Conn();
  bool forwarded = false;
  while (t->Running()) {
    auto f = conn.ReadMessage();
    if (!f) {
      Log(fmt::format("[relay] tunnel {} read error: {}", t->ID, f.error()));
      break;
    }
    t->Touch();
    const Header& h = f->header;
    if (h.MainType == kMainData && h.SubType == kSubRelayData) {
      // The body is an 8-byte little-endian target id, then the payload: 24 bytes carry 16 to
      // forward, and exactly 8 forward an empty payload.
      if (f->body.size() < 8) continue;
      const uint64_t target = LoadU64LE(f->body.data());
      if (!declared || target != *declared) {
        dropCount_++;
        continue;
      }
      // A failed Forward closes the target, not the sender, whose loop goes on reading.
      if (Forward(target, f->body.span().subspan(8)) && !forwarded) {
        forwarded = true;
        forwardedSessions_++;
      }
    } else if (h.MainType == kMainKeepAlive) {
      if (h.SubType == kSubKeepAliveReply) continue;
      // After a failed write the stream may hold part of a frame: nothing
      // more may go to this tunnel.
      if (auto st = conn.WriteMessage(kMainKeepAlive, kSubKeepAliveReply, {}); !st) {
        Log(fmt::format("[relay] tunnel {} write error, closing: {}", t->ID, st.error()));
        break;
      }
    } else {
      Log(fmt::format("[relay] tunnel {} unknown msg {}/{}", t->ID, h.MainType, h.SubType));
    }
  }
  t->Close();
}

int RelayNode::UsedSlots() const {
  std::shared_lock lk(mu_);
  return int(tunnels_.size() / 2);
}

RelayStats RelayNode::GetStats() const {
  return RelayStats{forwardedBytes_.load(), forwardedPkts_.load(), dropCount_.load(), forwardedSessions_.load()};
}

}  // namespace pelorvane::core::tunnel
