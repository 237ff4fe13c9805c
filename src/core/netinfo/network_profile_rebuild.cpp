#include "core/netinfo/network_profile_rebuild.h"

#include <fmt/format.h>

#include "core/netinfo/peer_host.h"
#include "core/netinfo/runtime_dir.h"

namespace pelorvane::core {

namespace {

void say(const std::function<void(std::string_view)>& f, std::string_view line) {
  if (f) f(line);
}

WallTime nowOf(const ProfileRebuildSteps& s) { return s.now ? s.now() : std::chrono::system_clock::now(); }

std::filesystem::path pathOf(const ProfileRebuildSteps& s) {
  return s.profilePath.empty() ? GetRuntimeNetworkProfilePath() : s.profilePath;
}

Status saveWith(const ProfileRebuildSteps& s, NetworkProfile* p) {
  return s.profilePath.empty() ? SaveRuntimeNetworkProfile(p) : SaveNetworkProfileToPath(s.profilePath, p);
}

}  // namespace

void RebuildNetworkProfile(const ProfileRebuildSteps& s) {
  auto dir = s.ensureDir ? s.ensureDir() : EnsureRuntimeBinDir();
  if (!dir) {
    say(s.stdLog, fmt::format("Failed to prepare runtime bin dir: {}", dir.error().Message()));
    return;
  }
  NetworkProfile pending = BuildPendingNetworkProfile(s.clientID, nowOf(s));
  if (Status st = saveWith(s, &pending); !st)
    say(s.stdLog, fmt::format("Failed to write pending network profile: {}", st.error().Message()));
  if (LibP2PManager* h = s.host ? s.host() : nullptr)
    if (Status st = h->Start(); !st) say(s.stdLog, fmt::format("Failed to start libp2p host: {}", st.error().Message()));
  say(s.windowLog, "🌐 正在初始化网络能力配置...");
  say(s.writeLog, "正在初始化网络能力配置...");
  NATProfileDetection d;
  if (s.detect)
    d = s.detect();
  else
    d = {"Unknown", "", Error::New("nat detection not available"), Error::New("nat detection not available")};
  PersistNetworkProfile(s, d);
}

void PersistNetworkProfile(const ProfileRebuildSteps& s, const NATProfileDetection& d) {
  ProfileInputs in;
  in.clientID = s.clientID;
  in.natType = d.NATType;
  in.server = d.Server;
  in.finalErr = d.FinalErr;
  if (LibP2PManager* h = s.host ? s.host() : nullptr; h && h->IsReady())
    in.host = {true, h->PeerID(), h->ListenAddrs(), h->Reachability()};
  auto [prepared, reason] =
      s.prepare ? s.prepare(in) : ComposeNetworkProfile(in, NetworkAssessment{}, 0, nowOf(s));
  NetworkProfile p = s.applyRelayPolicy ? s.applyRelayPolicy(prepared) : prepared;
  if (!d.FinalErr && !d.NATType.empty() && d.NATType != "Unknown" && s.setNATType) s.setNATType(d.NATType);
  if (Status st = saveWith(s, &p); !st) {
    say(s.stdLog, fmt::format("Failed to save network profile: {}", st.error().Message()));
    say(s.writeLog, fmt::format("保存网络能力配置失败: {}", st.error().Message()));
    return;
  }
  if (p.IsReady(nowOf(s))) {
    if (s.sendNetworkModel) s.sendNetworkModel();
    if (s.sendP2PAdvertise) s.sendP2PAdvertise();
    const std::string path = pathOf(s).string();
    say(s.windowLog, fmt::format("🌐 网络能力配置已写入: {}", path));
    say(s.writeLog, fmt::format("网络能力配置已写入: {}", path));
  } else {
    if (s.sendP2PAdvertise) s.sendP2PAdvertise();
    say(s.windowLog, fmt::format("⚠️ 网络能力配置已降级为 PG 模式: {}", reason));
    say(s.writeLog, fmt::format("网络能力配置已降级为 PG 模式: {}", reason));
  }
}

}  // namespace pelorvane::core
