// NAT type detection of the App: the room's detection run and what its
// result changes, the profile's detection and the user's failure report.
#include <fmt/format.h>

#include "app/app.h"
#include "common/signal_message.h"
#include "core/netinfo/nat_binding_check.h"

namespace pelorvane::app {

namespace {
constexpr auto kNATFailureReportEvery = std::chrono::minutes(5);

std::vector<std::string> configuredStunServers(const std::shared_ptr<const config::AppConfig>& cfg) {
  return cfg ? cfg->StunServers : std::vector<std::string>{};
}
}  // namespace

std::string App::natType() const {
  std::shared_lock lk(mu_);
  return natType_;
}

void App::setNATType(std::string_view t) {
  std::unique_lock lk(mu_);
  natType_ = t;
}

void App::detectNATTypeAsync() {
  printWindowLog("🌐 开始NAT类型检测...");
  writeLog("开始NAT类型检测...");
  std::vector<std::string> servers = configuredStunServers(appConfig());
  background_.Spawn("room-nat-detect", [this, servers] {
    std::optional<core::NATDetectionResult> found = services_.direct->DetectNATType(lifeCtx_, servers);
    if (!found || lifeCtx_.Done()) return;
    const core::NATDetectionResult r = *found;
    {
      std::unique_lock lk(mu_);
      natType_ = r.NATType;
    }
    if (r.NATType == core::kNATUnknown) {
      logNATFailure(r.Err);
    } else {
      printWindowLog(fmt::format("🌐 NAT类型检测完成: {} (via {})", r.NATType, r.Server));
      writeLogf("NAT类型检测完成: {} (via {})", r.NATType, r.Server);
    }
    if (currentSocket()) {
      common::SignalMessage join =
          deviceProfileJoinMessage(getCurrentGroup(), r.NATType, services_.direct->PreferPublicIP());
      auto text = common::EncodeSignalMessage(join);
      Status st = text ? writeWS(*text) : Status(Fail(text.error()));
      if (!st) stdLog(fmt::format("Failed to send NAT update: {}", st.error()));
    }
    background_.Spawn("network-profile-nat", [this, r] { services_.direct->PersistNetworkProfile(r); });
  });
}

core::NATProfileDetection App::detectNATTypeForProfile(Duration base) {
  std::vector<std::string> servers = configuredStunServers(appConfig());
  return services_.direct->DetectNATTypeForProfile(lifeCtx_, natType(), base, servers);
}

void App::logNATFailure(const Error& err) {
  {
    std::unique_lock lk(mu_);
    const TimePoint now = clock_->Now();
    if (lastNATFailLogAt_ && now - *lastNATFailLogAt_ < kNATFailureReportEvery) return;
    lastNATFailLogAt_ = now;
  }
  if (err) {
    printWindowLog(fmt::format("⚠️ NAT类型检测失败（已降级PG）: {}", err));
    writeLogf("NAT类型检测失败（已降级PG）: {}", err);
  } else {
    printWindowLog("⚠️ NAT类型检测失败（已降级PG）");
    writeLog("NAT类型检测失败（已降级PG）");
  }
}

}  // namespace pelorvane::app
