// NAT type detection of the room: the detection run and what its result
// changes, the profile's detection and the user's failure report.
#include <fmt/format.h>

#include "app/direct/room_direct.h"
#include "common/signal_message.h"
#include "config/app_config.h"
#include "core/netinfo/nat_binding_check.h"

namespace pelorvane::app {

namespace {
// Detects the room's NAT type in the background and spreads the result: into the shared state, to
// the room as a new join message when a socket is there, and into the saved network profile. The
// profile rebuild uses its own entry, which waits for the answer and leaves storing it to the
// caller. Failures are reported at most once in this interval.
constexpr auto kNATFailureReportEvery = std::chrono::minutes(5);

std::vector<std::string> configuredStunServers(const std::shared_ptr<const config::AppConfig>& cfg) {
  return cfg ? cfg->StunServers : std::vector<std::string>{};
}
}  // namespace

std::string RoomDirect::natType() const {
  std::shared_lock lk(app_.mu);
  return app_.natType;
}

void RoomDirect::setNATType(std::string_view t) {
  std::unique_lock lk(app_.mu);
  app_.natType = t;
}

void RoomDirect::detectNATTypeAsync() {
  host_->windowLog("🌐 开始NAT类型检测...");
  host_->writeLog("开始NAT类型检测...");
  std::vector<std::string> servers = configuredStunServers(host_->appConfig());
  host_->spawnBackground("room-nat-detect", [this, servers] {
    const Context& life = host_->lifeContext();
    std::optional<core::NATDetectionResult> found = host_->direct().DetectNATType(life, servers);
    // No result, or an App that is closing, leaves the known type as it is.
    if (!found || life.Done()) return;
    const core::NATDetectionResult r = *found;
    {
      // An unknown type is stored too and replaces an earlier known one.
      std::unique_lock lk(app_.mu);
      app_.natType = r.NATType;
    }
    if (r.NATType == core::kNATUnknown) {
      logNATFailure(r.Err);
    } else {
      host_->windowLog(fmt::format("🌐 NAT类型检测完成: {} (via {})", r.NATType, r.Server));
      host_->writeLog(fmt::format("NAT类型检测完成: {} (via {})", r.NATType, r.Server));
    }
    // The type travels in a join message, so the others in the room learn it without a separate
    // message kind; a failed send is only logged.
    if (host_->currentSocket()) {
      common::SignalMessage join =
          host_->deviceProfileJoinMessage(host_->currentGroup(), r.NATType, host_->direct().PreferPublicIP());
      auto text = common::EncodeSignalMessage(join);
      Status st = text ? host_->writeWS(*text) : Status(Fail(text.error()));
      if (!st) host_->stdLog(fmt::format("Failed to send NAT update: {}", st.error()));
    }
    host_->spawnBackground("network-profile-nat", [this, r] { host_->direct().PersistNetworkProfile(r); });
  });
}

core::NATProfileDetection RoomDirect::detectNATTypeForProfile(Duration base) {
  std::vector<std::string> servers = configuredStunServers(host_->appConfig());
  return host_->direct().DetectNATTypeForProfile(host_->lifeContext(), natType(), base, servers);
}

// The time is taken under the lock before anything is logged, so two failures at once give one
// report. Failures at 0, 2 and 6 minutes are reported at 0 and 6.
void RoomDirect::logNATFailure(const Error& err) {
  {
    std::unique_lock lk(app_.mu);
    const TimePoint now = clock_->Now();
    if (lastNATFailLogAt_ && now - *lastNATFailLogAt_ < kNATFailureReportEvery) return;
    lastNATFailLogAt_ = now;
  }
  if (err) {
    host_->windowLog(fmt::format("⚠️ NAT类型检测失败（已降级PG）: {}", err));
    host_->writeLog(fmt::format("NAT类型检测失败（已降级PG）: {}", err));
  } else {
    host_->windowLog("⚠️ NAT类型检测失败（已降级PG）");
    host_->writeLog("NAT类型检测失败（已降级PG）");
  }
}

}  // namespace pelorvane::app
