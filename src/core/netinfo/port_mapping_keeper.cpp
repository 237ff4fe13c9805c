#include "core/netinfo/port_mapping_keeper.h"

#include <algorithm>

#include <fmt/format.h>

namespace pelorvane::core {

namespace {

std::string key(std::string_view role, std::string_view protocol) {
  return std::string(role) + "/" + std::string(protocol);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One mapping at one router: a later one of the same kind takes its place.
bool sameMapping(const PortMappingLease& a, const PortMappingLease& b) {
  return a.mapping.Method == b.mapping.Method && a.mapping.Protocol == b.mapping.Protocol &&
         a.mapping.Internal == b.mapping.Internal && a.mapping.GatewayIP == b.mapping.GatewayIP &&
         a.controlURL == b.controlURL;
}

}  // namespace

PortMappingKeeper::PortMappingKeeper(PortMappingKeeperOptions o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = Clock::Real();
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  renewer_ = std::thread([this] { renewLoop(); });
}

PortMappingKeeper::~PortMappingKeeper() {
  Close();
  if (renewer_.joinable()) renewer_.join();
}

void PortMappingKeeper::log(std::string_view line) const {
  if (o_.log) o_.log(line);
}

void PortMappingKeeper::schedule(Entry& e) {
  if (e.renewTimer) e.renewTimer->Stop();
  // Half the lifetime, at least a minute (a router that grants seconds is
  // asked again each minute, not in a tight loop).
  const int64_t ttl = std::max<int64_t>(e.lease.mapping.TTLSeconds, 120);
  const uint64_t id = e.id;
  e.renewTimer = o_.clock->AfterFunc(std::chrono::seconds(ttl / 2), [due = due_, id] {
    std::lock_guard lk(due->mu);
    if (due->closed) return;
    due->ids.push_back(id);
    due->cv.notify_all();
  });
}

void PortMappingKeeper::deleteAll(const std::vector<PortMappingLease>& leases, Duration bound) const {
  if (leases.empty()) return;
  std::vector<std::thread> ts;
  std::vector<Status> results(leases.size(), Ok());
  for (size_t i = 0; i < leases.size(); i++) {
    ts.emplace_back([this, &leases, &results, i, bound] {
      auto [dctx, cancel] = WithTimeout(Context::Background(), bound);
      ScopedCancel end(cancel);
      results[i] = o_.mapper.Delete(dctx, leases[i]);
    });
  }
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < leases.size(); i++) {
    if (results[i])
      log(fmt::format("Port mapping removed: {}", DescribeMapping(leases[i].mapping)));
    else
      log(fmt::format("Port mapping warnings: removing {} failed: {}", DescribeMapping(leases[i].mapping),
                      results[i].error().Message()));
  }
}

PortMappingOutcome PortMappingKeeper::Map(const Context& ctx, std::string_view role, std::string_view listenAddr,
                                          std::string_view protocol) {
  const std::string proto = upper(protocol);
  auto port = ParseListenPort(listenAddr, protocol);
  if (!port) return PortMappingOutcome{{}, {port.error().Message()}, {}};
  const std::string k = key(role, proto);
  std::vector<PortMappingLease> stale;
  {
    std::lock_guard lk(mu_);
    if (closed_) return PortMappingOutcome{{}, {"port mapping closed"}, {}};
    current_[k] = *port;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->role == role && it->protocol == proto && it->lease.mapping.Internal != *port) {
        if (it->renewTimer) it->renewTimer->Stop();
        stale.push_back(it->lease);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  deleteAll(stale, kPortMappingDeleteTimeout);

  // Cancelled by the caller's context or by Close.
  auto [mctx, cancel] = WithCancel(ctx);
  ScopedCancel end(cancel);
  const uint64_t hook = ctx_.OnDone([cancel] { cancel(); });
  PortMappingOutcome out = o_.mapper.MapPortsForListener(mctx, listenAddr, proto);
  ctx_.RemoveOnDone(hook);

  std::vector<PortMappingLease> unwanted;
  Duration bound = kPortMappingDeleteTimeout;
  {
    std::lock_guard lk(mu_);
    auto cur = current_.find(k);
    // Closed, or a newer listener took the role meanwhile: not kept.
    if (closed_ || cur == current_.end() || cur->second != *port) {
      unwanted = out.leases;
      if (closed_) bound = std::chrono::milliseconds(500);
    } else {
      for (const auto& l : out.leases) {
        auto e = std::find_if(entries_.begin(), entries_.end(),
                              [&](const Entry& x) { return x.role == role && sameMapping(x.lease, l); });
        if (e == entries_.end()) {
          entries_.push_back(Entry{nextID_++, std::string(role), proto, l, nullptr});
          e = entries_.end() - 1;
        } else {
          e->lease = l;
        }
        schedule(*e);
      }
    }
  }
  deleteAll(unwanted, bound);
  return out;
}

void PortMappingKeeper::Release(std::string_view role) {
  std::vector<PortMappingLease> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = current_.begin(); it != current_.end();)
      it = it->first.starts_with(std::string(role) + "/") ? current_.erase(it) : std::next(it);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->role == role) {
        if (it->renewTimer) it->renewTimer->Stop();
        gone.push_back(it->lease);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  deleteAll(gone, kPortMappingDeleteTimeout);
}

void PortMappingKeeper::Close() {
  std::vector<PortMappingLease> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& e : entries_) {
      if (e.renewTimer) e.renewTimer->Stop();
      all.push_back(e.lease);
    }
    entries_.clear();
    current_.clear();
  }
  {
    std::lock_guard lk(due_->mu);
    due_->closed = true;
    due_->ids.clear();
    due_->cv.notify_all();
  }
  cancel_();  // mappings and renewals under way
  deleteAll(all, o_.closeBound);
}

std::vector<PortMappingLease> PortMappingKeeper::Leases() const {
  std::lock_guard lk(mu_);
  std::vector<PortMappingLease> out;
  for (const auto& e : entries_) out.push_back(e.lease);
  return out;
}

void PortMappingKeeper::renewLoop() {
  Due& d = *due_;
  std::unique_lock lk(d.mu);
  for (;;) {
    d.cv.wait(lk, [&] { return d.closed || !d.ids.empty(); });
    if (d.closed) return;
    const uint64_t id = d.ids.front();
    d.ids.erase(d.ids.begin());
    lk.unlock();
    renew(id);
    lk.lock();
  }
}

void PortMappingKeeper::renew(uint64_t id) {
  PortMappingLease lease;
  {
    std::lock_guard lk(mu_);
    auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.id == id; });
    if (closed_ || e == entries_.end()) return;
    lease = e->lease;
  }
  auto [rctx, cancel] = WithTimeout(ctx_, kPortMappingRenewTimeout);
  ScopedCancel end(cancel);
  auto renewed = o_.mapper.Renew(rctx, lease);
  bool gone = false;
  {
    std::lock_guard lk(mu_);
    auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.id == id; });
    if (closed_ || e == entries_.end()) return;  // replaced or closed meanwhile: its own path deleted it
    if (renewed) {
      e->lease = *renewed;
      schedule(*e);
    } else {
      entries_.erase(e);
      gone = true;
    }
  }
  if (gone)
    log(fmt::format("Port mapping warnings: {} lost: renewal failed: {}", DescribeMapping(lease.mapping),
                    renewed.error().Message()));
  else
    log(fmt::format("Port mapping renewed: {}", DescribeMapping(renewed->mapping)));
}

}  // namespace pelorvane::core
