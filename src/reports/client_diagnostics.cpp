#include "reports/client_diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "base/json.h"
#include "transfer/task.h"

namespace pelorvane::reports {
namespace {

int64_t UnixMs(WallTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool SameRoute(const ClientDiagnosticsSnapshot& a, const ClientDiagnosticsSnapshot& b) {
  return a.route == b.route && a.engine == b.engine && a.protocol == b.protocol && a.iceProtocol == b.iceProtocol &&
         a.relayProtocol == b.relayProtocol && a.nodeID == b.nodeID;
}

void WriteEvent(JsonWriter& w, const ClientDiagnosticEvent& e) {
  w.BeginObject();
  w.Field("event_id", e.eventID);
  w.Field("task_id", e.taskID);
  w.Field("offer_id", e.offerID);
  w.Field("stage", e.stage);
  w.Field("attempt", e.attempt);
  w.Field("actor", e.actor);
  w.Key("duration_ms").Int(e.durationMs);
  w.Field("code", e.code);
  w.Key("observed_at").Int(e.observedAtUnixMs);
  for (auto [key, value] : std::array<std::pair<std::string_view, const std::string*>, 6>{
           {{"engine", &e.engine}, {"route", &e.route}, {"protocol", &e.protocol}, {"ice_protocol", &e.iceProtocol},
            {"relay_protocol", &e.relayProtocol}, {"node_id", &e.nodeID}}}) {
    if (!value->empty()) w.Field(key, *value);
  }
  if (e.confirmedBytes != 0) w.Key("confirmed_bytes").Int(e.confirmedBytes);
  w.EndObject();
}

void WriteSnapshot(JsonWriter& w, const ClientDiagnosticsSnapshot& s) {
  w.BeginObject();
  w.Field("client_version", s.clientVersion);
  w.Key("sequence").Uint(s.sequence);
  w.Key("observed_at").Int(s.observedAtUnixMs);
  w.Field("nat", s.nat);
  w.Field("reachability", s.reachability);
  w.Key("nat_observed_at").Int(s.natObservedAtUnixMs);
  w.Field("task_id", s.taskID);
  w.Field("offer_id", s.offerID);
  w.Field("direction", s.direction);
  w.Field("phase", s.phase);
  w.Field("engine", s.engine);
  w.Field("route", s.route);
  w.Field("protocol", s.protocol);
  w.Field("ice_protocol", s.iceProtocol);
  w.Field("relay_protocol", s.relayProtocol);
  w.Field("node_id", s.nodeID);
  w.Key("generation").Uint(s.generation);
  w.Field("source", s.source);
  w.Key("path_observed_at").Int(s.pathObservedAtUnixMs);
  w.Key("confirmed_bytes").Int(s.confirmedBytes);
  w.Key("observed_bytes").Int(s.observedBytes);
  w.Key("file_size").Int(s.fileSize);
  w.Field("speed_mbps", std::isfinite(s.speedMbps) ? s.speedMbps : 0.0);
  w.Field("attempt", s.attempt);
  w.Key("window_chunks").Int(s.windowChunks);
  w.Key("window_bytes").Int(s.windowBytes);
  w.Key("in_flight_bytes").Int(s.inFlightBytes);
  w.Key("ack_wait_ms").Int(s.ackWaitMs);
  w.Key("commit_ms").Int(s.commitMs);
  w.EndObject();
}

}  // namespace

ClientDiagnosticsSnapshot ClientTaskSnapshotLocked(transfer::TransferTask* task, WallTime now) {
  ClientDiagnosticsSnapshot s;
  s.observedAtUnixMs = UnixMs(now);
  if (!task) return s;
  transfer::TransferTask& t = *task;
  s.taskID = t.ID;
  s.offerID = t.OfferID;
  s.direction = t.Direction;
  const transfer::TaskConnectionLog& log = transfer::TaskConnectionStateLocked(t, now);
  s.phase = log.phase;
  if (s.phase == "save_blocked") s.phase = "saving";
  if (s.phase == "transferring" && log.lastFileProgress != WallTime{} && now - log.lastFileProgress > kStallAfter) {
    s.phase = "stalled";
  }
  s.attempt = log.attempt;
  const transfer::TransferRouteEvidence& ev = t.routes.final;
  const bool fresh = !transfer::IsEndedStatus(t.Status) && t.TransportPath && t.TransportPath->Phase == "active" &&
                     t.TransportPath->Sequence == ev.generation && ev.observedAtUnixMs > 0 &&
                     t.fileObservedAt != WallTime{} && t.routes.proofAt <= now &&
                     now - t.routes.proofAt <= kFreshEvidence;
  if (fresh) {
    s.engine = ev.engine;
    s.route = ev.route;
    s.protocol = ev.protocol;
    s.iceProtocol = ev.iceProtocol;
    s.relayProtocol = ev.relayProtocol;
    s.nodeID = ev.nodeID;
    s.generation = ev.generation;
    s.source = ev.source;
    s.pathObservedAtUnixMs = ev.observedAtUnixMs;
  }
  s.confirmedBytes = t.ResumeBytes < 1 ? 0 : t.ResumeBytes;
  int64_t observed = std::max(t.ResumeBytes, t.fileObservedBytes);
  if (t.FileSize > 0 && t.FileSize < observed) observed = t.FileSize;
  s.observedBytes = observed < 0 ? 0 : observed;
  s.fileSize = t.FileSize;
  return s;
}

std::optional<transfer::TransferRouteEvidence> EndedTaskEvidenceLocked(const transfer::TransferTask* task) {
  if (!task || !transfer::IsEndedStatus(task->Status) || task->routes.final.observedAtUnixMs <= 0) return std::nullopt;
  transfer::TransferRouteEvidence e = task->routes.final;
  e.confirmedBytes = task->ResumeBytes < 1 ? 0 : task->ResumeBytes;
  return e;
}

std::pair<std::string, std::string> DiagnosticStageActorCode(std::string_view stage) {
  if (stage == "stalled") return {"system", "transfer_idle"};
  if (stage == "path_failed" || stage == "server_unavailable") return {"system", "path_lost"};
  if (stage == "sender_terminated") return {"sender", "cancelled"};
  if (stage == "receiver_terminated") return {"receiver", "cancelled"};
  return {"system", ""};
}

std::string DiagnosticFileErrorCode(const Error& err) {
  if (errors::Is(err, ErrCanceled)) return "cancelled";
  if (errors::Is(err, ErrDeadlineExceeded)) return "ack_timeout";
  const std::string m = Lower(err.Message());
  auto has = [&m](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [&m](std::string_view w) { return m.find(w) != std::string::npos; });
  };
  if (has({"checksum", "content identity", "digest"})) return "checksum_failed";
  if (has({"destination", "checkpoint", "flush", "finalize"})) return "storage_failed";
  if (has({"source"})) return "source_changed";
  if (has({"authoriz", "ticket", "lease"})) return "authorization_failed";
  return "path_lost";
}

std::string ClientDiagnosticEventJson(const ClientDiagnosticEvent& e) {
  JsonWriter w;
  WriteEvent(w, e);
  return w.str();
}

std::string ClientDiagnosticsPayloadJson(const ClientDiagnosticsSnapshot& s,
                                         const std::vector<ClientDiagnosticEvent>& events) {
  JsonWriter w;
  w.BeginObject();
  w.Field("version", 1);
  w.Key("snapshot");
  WriteSnapshot(w, s);
  if (!events.empty()) {
    w.Key("events").BeginArray();
    for (const auto& e : events) WriteEvent(w, e);
    w.EndArray();
  }
  w.EndObject();
  return w.str();
}

ClientDiagnosticsReporter::ClientDiagnosticsReporter(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::Real()) {}

ClientDiagnosticsReporter::~ClientDiagnosticsReporter() {
  {
    std::lock_guard lk(mu_);
    if (ticker_) ticker_->Stop();
  }
  stop_();
  if (thread_.joinable()) thread_.join();
}

void ClientDiagnosticsReporter::resetForRoomLocked(std::string_view room) {
  if (room == group_) return;
  group_ = std::string(room);
  events_.clear();
  last_.reset();
}

void ClientDiagnosticsReporter::queueLocked(ClientDiagnosticEvent e) {
  ++eventID_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  e.eventID = fmt::format("diag_{:x}_{:x}", static_cast<uint64_t>(ns), eventID_);
  events_.push_back(std::move(e));
  while (events_.size() > kMaxQueuedEvents) events_.pop_front();
}

bool ClientDiagnosticsReporter::RecordSnapshot(std::string_view room, WallTime now,
                                               const transfer::TransferRouteEvidence* evidence,
                                               const ClientDiagnosticsSnapshot& s) {
  if (room.empty() || s.taskID.empty()) return false;
  bool added = false;
  {
    std::lock_guard lk(mu_);
    resetForRoomLocked(room);
    std::string stage;
    if (!last_ || last_->taskID != s.taskID || last_->phase != s.phase || last_->attempt != s.attempt) {
      stage = s.phase;
    } else if (!SameRoute(*last_, s)) {
      stage = "path_changed";
    }
    if (!stage.empty()) {
      ClientDiagnosticEvent e;
      if (last_ && last_->taskID == s.taskID && phaseAt_ != WallTime{}) {
        e.durationMs = std::clamp<int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - phaseAt_).count(), 0, kMaxPhaseDurationMs);
      }
      std::tie(e.actor, e.code) = DiagnosticStageActorCode(stage);
      e.stage = stage;
      e.taskID = s.taskID;
      e.offerID = s.offerID;
      e.attempt = s.attempt;
      e.observedAtUnixMs = UnixMs(now);
      if (evidence) {
        SetEventRoute(e, *evidence);
        e.confirmedBytes = evidence->confirmedBytes;
      } else {
        SetEventRoute(e, s);
        e.confirmedBytes = s.confirmedBytes;
      }
      queueLocked(std::move(e));
      phaseAt_ = now;
      added = true;
    }
    last_ = s;
  }
  if (added) Wake();
  return added;
}

void ClientDiagnosticsReporter::QueueEvent(std::string_view room, ClientDiagnosticEvent e) {
  if (room.empty()) return;
  {
    std::lock_guard lk(mu_);
    resetForRoomLocked(room);
    queueLocked(std::move(e));
  }
  Wake();
}

ClientDiagnosticsReporter::Message ClientDiagnosticsReporter::Prepare(std::string_view room,
                                                                      ClientDiagnosticsSnapshot s, WallTime now) {
  std::lock_guard lk(mu_);
  resetForRoomLocked(room);
  s.sequence = ++sequence_;
  s.speedMbps = 0;
  if (!s.taskID.empty() && sampleTask_ == s.taskID && sampleAt_ != WallTime{} && s.observedBytes >= sampleBytes_) {
    double secs = std::chrono::duration<double>(now - sampleAt_).count();
    if (secs > 0) s.speedMbps = static_cast<double>(s.observedBytes - sampleBytes_) * 8 / secs / 1e6;
  }
  sampleTask_ = s.taskID;
  sampleBytes_ = s.observedBytes;
  sampleAt_ = now;
  Message m{std::string(room), std::move(s), {}};
  size_t n = std::min(events_.size(), kMaxEventsPerMessage);
  m.events.assign(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return m;
}

void ClientDiagnosticsReporter::Sent(const Message& m) {
  std::lock_guard lk(mu_);
  size_t n = m.events.size();
  if (n == 0 || group_ != m.room || events_.size() < n || events_[n - 1].eventID != m.events[n - 1].eventID) return;
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
}

size_t ClientDiagnosticsReporter::QueuedEvents() {
  std::lock_guard lk(mu_);
  return events_.size();
}

void ClientDiagnosticsReporter::Wake() {
  {
    std::lock_guard lk(mu_);
    if (!started_) return;
    wake_ = true;
  }
  cv_.notify_all();
}

void ClientDiagnosticsReporter::Start(const Context& parent, std::function<void(const Context&)> step) {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  auto [ctx, cancel] = WithCancel(parent);
  stop_ = cancel;
  thread_ = std::thread([this, ctx, step = std::move(step)] { loop(ctx, step); });
}

void ClientDiagnosticsReporter::loop(const Context& ctx, const std::function<void(const Context&)>& step) {
  uint64_t doneID = ctx.OnDone([this] {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  });
  // The ticker re-arms itself every 5 s until the loop ends.
  auto alive = std::make_shared<bool>(true);
  std::function<void()> arm = [this, alive, &arm] {
    ticker_ = clock_->AfterFunc(kDiagnosticsTick, [this, alive, &arm] {
      {
        std::lock_guard lk(mu_);
        if (!*alive) return;
        tick_ = true;
        arm();
      }
      cv_.notify_all();
    });
  };
  {
    std::lock_guard lk(mu_);
    arm();
  }
  std::optional<TimePoint> lastSend;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return wake_ || tick_ || ctx.Done(); });
      if (ctx.Done()) break;
      wake_ = tick_ = false;
    }
    if (lastSend) {
      Duration since = clock_->Now() - *lastSend;
      if (since < kDiagnosticsMinGap && !ctx.Sleep(kDiagnosticsMinGap - since)) break;
    }
    lastSend = clock_->Now();
    step(ctx);
  }
  {
    std::lock_guard lk(mu_);
    *alive = false;
    if (ticker_) ticker_->Stop();
  }
  ctx.RemoveOnDone(doneID);
}

}  // namespace pelorvane::reports
