// The router mappings of the client's listeners, kept while each listener
// is current: a mapping is renewed at half its lifetime, deleted when its
// listener is replaced or closed, and every one is deleted at shutdown
// within a short bound. A renewal the router refuses drops the mapping with
// a warning, so nothing claims a forward the router no longer holds.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "core/netinfo/port_mapping.h"

namespace pelorvane::core {

inline constexpr auto kPortMappingCloseBound = std::chrono::milliseconds(1500);
inline constexpr auto kPortMappingRenewTimeout = std::chrono::seconds(10);
inline constexpr auto kPortMappingDeleteTimeout = std::chrono::seconds(3);

struct PortMappingKeeperOptions {
  PortMapper mapper;
  std::shared_ptr<Clock> clock;                // Clock::Real() when null
  std::function<void(std::string_view)> log;   // warnings and renewals (none when null)
  Duration closeBound = kPortMappingCloseBound;
};

class PortMappingKeeper {
 public:
  explicit PortMappingKeeper(PortMappingKeeperOptions o);
  ~PortMappingKeeper();
  PortMappingKeeper(const PortMappingKeeper&) = delete;
  PortMappingKeeper& operator=(const PortMappingKeeper&) = delete;

  // Maps listenAddr ("host:port") for protocol as the current listener of
  // role; the mappings of an earlier listener of that role and protocol are
  // deleted first. After Close it maps nothing.
  PortMappingOutcome Map(const Context& ctx, std::string_view role, std::string_view listenAddr,
                         std::string_view protocol);
  // role's listeners closed: their mappings are deleted.
  void Release(std::string_view role);
  // Deletes every mapping at once (each router in parallel, all within
  // closeBound) and stops renewing; a mapping that was under way is
  // cancelled.
  void Close();

  std::vector<PortMappingLease> Leases() const;

 private:
  struct Entry {
    uint64_t id;
    std::string role, protocol;
    PortMappingLease lease;
    std::shared_ptr<Timer> renewTimer;
  };
  void schedule(Entry& e);
  void renewLoop();
  void renew(uint64_t id);
  void log(std::string_view line) const;
  // Deletes each lease, each under its own deadline, in parallel.
  void deleteAll(const std::vector<PortMappingLease>& leases, Duration bound) const;

  PortMappingKeeperOptions o_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;  // guards the four below
  bool closed_ = false;
  uint64_t nextID_ = 1;
  std::vector<Entry> entries_;
  std::map<std::string, int> current_;  // role/protocol -> internal port of its listener
  // The renewals due, shared with the timers (which may outlive a call).
  struct Due {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::vector<uint64_t> ids;
  };
  std::shared_ptr<Due> due_ = std::make_shared<Due>();
  std::thread renewer_;
};

}  // namespace pelorvane::core
