#include "reports/transfer_report.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/json.h"
#include "reports/outbox_record.h"

namespace pelorvane::reports {
namespace {

constexpr std::array<std::string_view, 12> kReasonCodes{
    "path_lost",       "ack_timeout",     "peer_offline",        "storage_failed",
    "user_cancelled",  "peer_cancelled",  "source_changed",      "checksum_failed",
    "relay_node_left", "transfer_terminated", "authorization_failed", "relay_pool_exhausted"};

double SafeNumber(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

std::string_view BaseName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

int64_t BytesTransferred(const transfer::TransferTask& t) {
  if (t.ResumeBytes < 0) return 0;
  if (t.ResumeBytes != 0 || t.FileSize <= 0) return t.ResumeBytes;
  double pct = std::min(SafeNumber(t.Progress), 100.0);
  if (pct <= 0) return 0;
  // Exact for the sizes files have; a share of at most the whole file.
  double bytes = static_cast<double>(t.FileSize) * pct / 100.0;
  return std::min(t.FileSize, static_cast<int64_t>(bytes));
}

std::string_view SlowSide(int32_t code) {
  if (code == 1) return "receiver";
  if (code == 2) return "sender";
  return "";
}

std::string_view Trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ReportErrorReason(std::string_view error) {
  if (error.empty()) return "";
  std::string_view code = Trimmed(error);
  if (code.size() <= 20 && std::ranges::find(kReasonCodes, code) != kReasonCodes.end()) return std::string(code);
  return "transfer_failed";
}

Result<std::string> BuildTransferReport(transfer::TransferTask& t, const ReportContext& ctx,
                                        std::string_view peerID, std::string_view peerNATType, WallTime now) {
  transfer::TransferRouteReport route = transfer::TaskRouteReportLocked(t, now);
  JsonWriter w;
  w.BeginObject();
  w.Field("clientID", ctx.clientID);
  w.Field("peerID", peerID.empty() ? std::string_view(t.PeerID) : peerID);
  w.Field("natType", ctx.natType);
  w.Field("peerNATType", peerNATType);
  w.Field("fileName", BaseName(t.FileName));
  w.Key("fileSize").Int(t.FileSize);
  w.Field("roomID", ctx.roomID);
  w.Field("direction", t.Direction == "upload" ? "上传" : "下载");
  w.Field("duration", SafeNumber(t.Duration));
  w.Field("avgSpeed", SafeNumber(t.AvgSpeed));
  w.Field("peakSpeed", SafeNumber(t.PeakSpeed));
  w.Field("valleySpeed", SafeNumber(t.ValleySpeed));
  w.Field("transport", t.Transport.empty() ? std::string_view("Unknown") : std::string_view(t.Transport));
  w.Field("success", t.Error.empty());
  w.Field("errorReason", ReportErrorReason(t.Error));
  w.Field("appVersion", ctx.appVersion);
  w.Field("taskID", t.ID);
  w.Field("requestNAT", ctx.natType);
  w.Field("relayNAT", peerNATType);
  w.Field("qosClass", "default");
  w.Field("relayNodeID", t.RelayNodeID);
  w.Field("relayRecommended", t.RelayRecommended);
  w.Field("fallbackToPG", t.FallbackToPG);
  w.Key("latencyMs").Int(t.LatencyMS);
  w.Field("progressPct", SafeNumber(t.Progress));
  w.Key("bytesTransferred").Int(BytesTransferred(t));
  w.Field("slowSide", SlowSide(ctx.slowSideCode));
  w.Key("routeReport");
  transfer::WriteRouteReport(w, route);
  if (!ctx.punchStrategy.empty() || !ctx.localNATClass.empty() || !ctx.remoteNATClass.empty()) {
    w.Field("punchStrategy", ctx.punchStrategy);
    w.Field("localNATClass", ctx.localNATClass);
    w.Field("remoteNATClass", ctx.remoteNATClass);
  }
  w.EndObject();
  return w.Finish();
}

std::shared_ptr<const transfer::TransferCompletionNotice> FreezeTransferCompletionLocked(
    transfer::TransferTask* task, const ReportContext& ctx, std::string_view peerID, std::string_view peerNATType,
    WallTime now) {
  if (!task) return nullptr;
  if (task->completionNotice) return task->completionNotice;
  auto notice = std::make_shared<transfer::TransferCompletionNotice>();
  auto dest = TransferReportDestination(ctx.serverHost.empty() ? kDefaultServerHost : ctx.serverHost);
  if (dest) notice->server = dest->serverKey;
  if (auto body = BuildTransferReport(*task, ctx, peerID, peerNATType, now)) notice->body = std::move(*body);
  notice->group = ctx.roomID;
  transfer::TransferRouteReport route = transfer::TaskRouteReportLocked(*task, now);
  ClientDiagnosticEvent& e = notice->event;
  e.taskID = task->ID;
  e.offerID = task->OfferID;
  e.stage = "report_unconfirmed";
  e.actor = "system";
  e.engine = route.final.engine;
  e.route = route.final.route;
  e.protocol = route.final.protocol;
  e.iceProtocol = route.final.iceProtocol;
  e.relayProtocol = route.final.relayProtocol;
  e.nodeID = route.final.nodeID;
  e.confirmedBytes = route.final.confirmedBytes;
  task->completionNotice = notice;
  return notice;
}

}  // namespace pelorvane::reports
