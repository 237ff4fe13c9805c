// The channels of a configured transfer and the attempt that runs them: the
// registry of channel names, one adapter per channel and attempt, and the
// driver that walks the channel list in rounds.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/app.h"
#include "base/crypto.h"
#include "config/app_config.h"
#include "online/https_parts.h"
#include "online/part_crypto.h"
#include "online/session.h"
#include "transfer/attempt.h"
#include "transfer/task_messages.h"

namespace pelorvane::app {

namespace {

using online::OnlineChannelAdapter;
using online::StageOutcome;

const Error ErrUnregisteredTransferChannel = Error::New("unregistered transfer channel");
const Error ErrConfiguredStageUnavailable = Error::New("configured transfer stage unavailable");
const Error ErrNoConfiguredRoute = Error::New("no configured route available");
const Error ErrCloudRouteAdmission = Error::New("cloud route admission unavailable");
const Error ErrInvalidTransferObjectNames = Error::New("invalid transfer object names");

// Caps one retry request. The deadline is derived from the attempt's context, so cancelling the
// attempt also ends the send early.
constexpr Duration kRetryRequestBudget = std::chrono::seconds(1);

// Turns a successful status into an empty Error, which the driver tests as false. An outcome that
// is neither done nor an error therefore means "go on to the next channel".
StageOutcome outcomeOf(const online::StageResult& r) {
  return {r.done, r.status ? Error() : r.status.error()};
}

// What a part-store adapter keeps for one attempt.
struct CloudStageState {
  // Guards both fields below, through which the adapter's closures hand work on: prepare stores
  // the key, run copies it and stores the progress callback, and finish takes that callback out.
  std::mutex mu;
  SecretBytes privateKey;
  std::function<void(bool)> finishProgress;
};

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Row order does not decide the order of channels, since onlineChannelAdapters puts the
// rows into a map. With these adapters, a planned channel that has no row ends the attempt with
// ErrUnregisteredTransferChannel.
const std::vector<App::OnlineChannelRow>& App::onlineChannelRegistry() {
  static const std::vector<OnlineChannelRow> rows = {
      {"pg", [](App& a, const TaskRef& t) { return a.configuredPGChannel(t); }},
      {"pion", configuredTunnelChannel("pion")},
      {"p2p", configuredTunnelChannel("p2p")},
      {"mysql", configuredCloudChannel("mysql")},
      {"server_relay", configuredTunnelChannel("server_relay")},
      {"peer_relay", [](App& a, const TaskRef& t) { return a.configuredPeerRelayChannel(t); }},
      {"ark_files", configuredCloudChannel("ark_files")},
      {"bailian_files", configuredCloudChannel("bailian_files")},
      {"priority_https", configuredCloudChannel("priority_https")},
  };
  return rows;
}

// Runs the factories anew on each call, so a cloud adapter starts without a key or progress
// callback from an earlier attempt.
std::map<std::string, OnlineChannelAdapter> App::onlineChannelAdapters(const TaskRef& task) {
  std::map<std::string, OnlineChannelAdapter> out;
  for (const auto& row : onlineChannelRegistry()) out.emplace(std::string(row.name), row.factory(*this, task));
  return out;
}

// Takes mu_ exclusively, so a caller must not hold it. The tunnel, cloud and peer-relay adapters
// call it before they coordinate a stage; the pg adapter does not.
void App::clearOnlinePGMark(const TaskRef& task) {
  std::unique_lock lk(mu_);
  if (task) task->FallbackToPG = false;
}

// One body serves the three tunnel names, and the captured name selects the extra steps of "pion"
// and "server_relay". The closures hold app by reference, so the App must outlive the adapters.
App::OnlineChannelFactory App::configuredTunnelChannel(std::string name) {
  return [name](App& app, const TaskRef& task) {
    auto pionEnabled = [&app, task] {
      std::shared_lock lk(app.mu_);
      return task && task->onlinePolicy && task->onlinePolicy->policy && task->onlinePolicy->policy->PionEnabled();
    };
    // Needs a plugin manager and adaptive version 1 on both the task and the app; "pion" also
    // needs a TURN node and the policy's consent. The inner braces release mu_ before pionEnabled
    // locks it again, because one thread must not lock a shared mutex twice.
    auto available = [&app, task, name, pionEnabled] {
      {
        std::shared_lock lk(app.mu_);
        auto manager = app.transferServices().TransportPluginManagerLocked();
        if (!task || !manager || task->adaptiveVersion != 1 || app.adaptivePathVersion_ != 1) return false;
        if (name != "pion") return true;
        if (manager->ManagedTURNNodes().empty()) return false;
      }
      return pionEnabled();
    };
    OnlineChannelAdapter a;
    a.available = available;
    a.run = [&app, task, name, available, pionEnabled](const Context& ctx, int64_t index,
                                                       const online::FileRouteReply&) -> StageOutcome {
      // Asked again because the policy can change after planning. The empty outcome carries no
      // error, so the attempt can move on to the next channel.
      if (name == "pion" && !pionEnabled()) return {};
      app.clearOnlinePGMark(task);
      online::OnlineStageRunner runner;
      runner.run = [&app, task, name](const Context& c, const std::string& attemptID,
                                      std::optional<int64_t>) -> online::StageResult {
        TransferServices& svc = app.transferServices();
        // Done inside the runner, so the preparation runs under the stage's context and is covered
        // by its cancellation.
        if (name == "server_relay") svc.PrepareTransportPluginsForFile(c, task);
        StageResult r = svc.TryAdaptiveTransferStage(c, task, name, attemptID);
        return {r.handled, r.result};
      };
      return outcomeOf(
          app.onlineTransfer().coordinateOnlineStage(ctx, task, index, name, available(), std::move(runner)));
    };
    return a;
  };
}

// The base URL is read once, when the adapter is made, so a later config change does not reach
// this attempt. "mysql" takes its address from the route's secure origin instead, which is why its
// availability ignores whether the base URL is usable.
App::OnlineChannelFactory App::configuredCloudChannel(std::string name) {
  return [name](App& app, const TaskRef& task) {
    const auto cfg = app.appConfig();
    const std::string baseURL = config::GetAccountAPIBaseURL(cfg.get());
    const bool usable = online::UsableOnlineBaseURL(baseURL);
    const bool mysql = name == "mysql";
    auto state = std::make_shared<CloudStageState>();

    OnlineChannelAdapter a;
    a.available = [&app, task, mysql, usable] {
      std::shared_lock lk(app.mu_);
      if (!task || task->FileSize <= 0) return false;
      if (!mysql) return usable;
      if (!task->onlinePolicy || !task->onlinePolicy->fileRoute) return false;
      auto& secure = *task->onlinePolicy->fileRoute->secure;
      // Lock order is mu_ first, then secure.mu. The runner below nests them the same way;
      // reversing one of them could deadlock.
      std::lock_guard rlk(secure.mu);
      return !secure.origin.empty();
    };
    // Makes a fresh key pair per call: the public half goes into the route request, the private
    // half waits in the shared state for run. A download adds its resume offset, an upload the
    // digest of its source.
    a.prepare = [&app, task, state](const Context& ctx, online::FileRouteRequest& open) -> Status {
      auto pair = X25519Generate();
      if (!pair) return Fail(pair.error());
      {
        std::lock_guard lk(state->mu);
        state->privateKey = std::move(pair->private_key);
      }
      open.publicKey = online::EncodeOnlinePublicKey(pair->public_key);
      bool download = false;
      {
        std::shared_lock lk(app.mu_);
        download = task->Direction == "download";
      }
      if (download) {
        open.resumeBytes = app.onlineCloudResume(ctx, task);
        // onlineCloudResume returns no status, so a cancellation during it shows only in the
        // context; without this check the request could go out with an offset from an interrupted
        // call.
        return ctx.Done() ? Fail(ctx.Err()) : Ok();
      }
      auto digest = app.onlineCloudSourceDigest(ctx, task);
      if (!digest) return Fail(digest.error());
      open.sha256 = *digest;
      return Ok();
    };
    a.run = [&app, task, name, mysql, baseURL, state](const Context& ctx, int64_t index,
                                                     const online::FileRouteReply& reply) -> StageOutcome {
      SecretBytes key;
      {
        std::lock_guard lk(state->mu);
        key = state->privateKey;
      }
      // Run depends on prepare for the key and on the route reply for the token. If either is
      // missing, the stage fails before the task is changed.
      if (reply.token.empty() || key.empty()) return {false, ErrCloudRouteAdmission};
      app.clearOnlinePGMark(task);
      online::OnlineStageRunner runner;
      runner.run = [&app, task, name, mysql, baseURL, state, reply, key](
                       const Context& c, const std::string& attemptID, std::optional<int64_t>) -> online::StageResult {
        std::string base = baseURL;
        {
          // Offset and transport label change under one exclusive lock, so a reader holding mu_
          // does not see one without the other.
          std::unique_lock lk(app.mu_);
          task->ResumeBytes = reply.resumeBytes;
          task->Transport = mysql ? "TLSRelay" : "CloudRelay";
          if (mysql && task->onlinePolicy && task->onlinePolicy->fileRoute) {
            auto& secure = *task->onlinePolicy->fileRoute->secure;
            std::lock_guard rlk(secure.mu);
            base = secure.origin;
          }
        }
        app.beginTaskTransportPath(task);
        auto rate = app.onlineTransfer().beginOnlineTransportRate(c, task, attemptID, !mysql);
        FileProgress progress = app.beginTaskFileProgress(c, task);
        {
          // Stored before the transfer starts, so finish can close the progress of a failed run as
          // well.
          std::lock_guard lk(state->mu);
          state->finishProgress = progress.finish;
        }
        online::OnlineCloudPlan plan;
        plan.AttemptID = attemptID;
        plan.RoleToken = reply.token;
        plan.PeerPublicKey = reply.peerPublicKey;
        plan.SHA256 = reply.sha256;
        plan.BaseURL = base;
        plan.Channel = name;
        plan.ObjectDownloadHost = reply.objectDownloadHost;
        plan.ResumeBytes = reply.resumeBytes;
        plan.PrivateKey = key;
        const int64_t start = reply.resumeBytes;
        // The reported count starts at zero for this run, so the resume offset is added: with
        // resumeBytes 4000 and bytes 1000, both observers get 5000. Either observer may be empty.
        plan.Observe = [rate, observe = progress.observe, start](int64_t bytes) {
          if (rate) rate(start + bytes);
          if (observe) observe(start + bytes);
        };
        const TimePoint began = app.clock_->Now();
        Status st = app.runOnlineCloud(c, task, plan);
        if (st) {
          const double seconds = std::chrono::duration<double>(app.clock_->Now() - began).count();
          std::unique_lock lk(app.mu_);
          task->Duration = seconds;
          // Counts just the bytes after the resume offset: a 300 MiB file resumed at 100 MiB and
          // done in 20 s gives 200 / 20 = 10 MiB/s. The clamp prevents a negative speed, and with
          // zero elapsed time the old value stays.
          if (seconds > 0) task->AvgSpeed = double(std::max<int64_t>(task->FileSize - start, 0)) / 1048576.0 / seconds;
        }
        return {st.has_value(), st};
      };
      return outcomeOf(app.onlineTransfer().coordinateOnlineStage(ctx, task, index, name, true, std::move(runner)));
    };
    a.finish = [&app, task, mysql, state](bool done) {
      std::function<void(bool)> finish;
      {
        std::lock_guard lk(state->mu);
        // Taken out under the lock and called outside it, so a second finish finds nothing and
        // returns. The explicit nullptr is needed because a moved-from std::function has an
        // unspecified state.
        finish = std::move(state->finishProgress);
        state->finishProgress = nullptr;
      }
      if (!finish) return;
      bool upload = false;
      int64_t size = 0;
      {
        std::shared_lock lk(app.mu_);
        upload = task->Direction == "upload";
        size = task->FileSize;
      }
      // For a completed upload, the checkpoint is moved to the full size before the progress is
      // closed. Downloads and failed runs go straight to finish(done).
      if (done && upload) {
        if (!mysql) app.confirmOnlineCloudUploadPath(task);
        app.advanceOnlineCloudCheckpoint(task, size);
      }
      finish(done);
    };
    return a;
  };
}

// The size limit is exclusive: with a limit of 100 bytes, 99 pass and 100 do not, and a limit of
// zero or less turns the channel off. Empty files are accepted here, unlike in the cloud channels.
online::OnlineChannelAdapter App::configuredPGChannel(const TaskRef& task) {
  OnlineChannelAdapter a;
  auto available = [this, task] {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return false;
    const online::OnlinePolicySession& s = *task->onlinePolicy;
    if (s.pgDSN.empty() || s.pgFailed || !s.policy || !s.policy->PGEnabled()) return false;
    const int64_t limit = s.policy->pg_size_limit_bytes;
    return limit > 0 && task->FileSize >= 0 && task->FileSize < limit;
  };
  a.available = available;
  a.prepare = [this, task](const Context&, online::FileRouteRequest& open) -> Status {
    std::shared_lock lk(mu_);
    open.storageNames = task && task->onlinePolicy && task->onlinePolicy->fileRoute &&
                        task->onlinePolicy->fileRoute->storageNames;
    return Ok();
  };
  a.run = [this, task, available](const Context& ctx, int64_t, const online::FileRouteReply& reply) -> StageOutcome {
    // Repeats the planning check, since pgFailed or the policy may have changed by the time the
    // stage runs.
    if (!available()) return {};
    // Two empty names are allowed and skip the check; a single name without its partner still has
    // to pass ValidStoragePair.
    if ((!reply.storageName.empty() || !reply.partName.empty()) &&
        !common::ValidStoragePair(reply.storageName, reply.partName))
      return {false, ErrInvalidTransferObjectNames};
    online::PGStageResult r = executeNamedPG(ctx, task, reply.partName, reply.pgTokenReserved);
    // Once pgFailed is set, available() returns false, in later rounds too. A stage that ended in
    // an error does not set it.
    if (!r.done && r.status) {
      // A stage that ran and did not complete: no database stage again in this session.
      std::unique_lock lk(mu_);
      if (task->onlinePolicy) task->onlinePolicy->pgFailed = true;
    }
    return {r.done, r.status ? Error() : r.status.error()};
  };
  return a;
}

online::OnlineChannelAdapter App::configuredPeerRelayChannel(const TaskRef& task) {
  OnlineChannelAdapter a;
  a.run = [this, task](const Context& ctx, int64_t index, const online::FileRouteReply&) -> StageOutcome {
    clearOnlinePGMark(task);
    // Shared by the runner's prepare and run, so prepare must have filled it before run reads the
    // offset and the saved state.
    auto record = std::make_shared<ConfiguredPeerRelayReceive>();
    online::OnlineStageRunner runner;
    runner.resume = std::make_shared<std::atomic<int64_t>>(0);
    runner.prepare = [this, task, record, resume = runner.resume](const Context& c,
                                                                  const std::string& attemptID) -> Status {
      auto prepared = preparePeerRelayReceive(c, task);
      if (!prepared) return Fail(prepared.error());
      *record = std::move(*prepared);
      // Published through the shared atomic before the relay is prepared, so the holder of the
      // runner can read this side's offset.
      resume->store(record->bytes);
      return prepareConfiguredPeerRelay(task, attemptID, c);
    };
    runner.run = [this, task, record](const Context& c, const std::string& attemptID,
                                      std::optional<int64_t> peerResume) -> online::StageResult {
      // The two offsets stay separate: peerResume comes from the coordinator and may be absent,
      // while record->bytes was found by prepare.
      Status st =
          executeConfiguredPeerRelay(c, task, attemptID, peerResume, record->bytes, record->existing, record->saved);
      return {st.has_value(), st};
    };
    runner.close = [this](const std::string& attemptID) { closeConfiguredPeerRelay(attemptID); };
    return outcomeOf(onlineTransfer_->coordinateOnlineStage(ctx, task, index, "peer_relay", true, std::move(runner)));
  };
  return a;
}

Status App::sendOnlineRetryRequest(const Context& ctx, const TaskRef& task) {
  std::string room, self, offerID, taskID, sessionID, peer;
  int adaptive = 0;
  {
    // Copies the task and session fields under one lock so that they belong together; the message
    // is then built and sent without mu_.
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return Fail("online policy session missing");
    room = currentGroup_;
    self = clientID_;
    offerID = task->OfferID;
    taskID = task->ID;
    adaptive = task->adaptiveVersion;
    sessionID = task->onlinePolicy->id;
    peer = task->PeerID;
  }
  nlohmann::json p = {{"offerId", offerID},
                      {"task_id", taskID},
                      {"target_client_id", peer},
                      {"qos", "default"},
                      {"resume_request_kind", "retry"},
                      {"receiver_resume_bytes", transportPluginReceiverPrefix(task, false)},
                      {"adaptive_version", adaptive},
                      {"online_policy_version", 1},
                      {"online_session_id", sessionID}};
  transfer::AppendTransportPluginLists(p, signalServices().TransportPluginCapabilities());
  auto [c, cancel] = WithTimeout(ctx, kRetryRequestBudget);
  ScopedCancel guard(cancel);
  return writeTransportPluginMessageOn(c, nullptr, "file_req", room, self, common::JsonValue(std::move(p)));
}

// Walks the planned channels from the session's routeIndex until one completes or fails. An empty
// result means there is no policy session or no policy to run; otherwise the first member is true
// and the second tells success or the error.
StageResult App::executeConfiguredTransfer(const TaskRef& task) {
  std::shared_ptr<online::OnlinePolicySession> session;
  bool download = false;
  {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return {};
    // The shared pointer keeps this session alive for the whole attempt, even if the task is given
    // another one meanwhile.
    session = task->onlinePolicy;
    download = task->Direction == "download";
  }
  auto [ctx, cancel] = transportPluginTaskContext(task);
  ScopedCancel guard(cancel);

  // Every attempt of a download asks again, also one whose negotiation then fails.
  if (download) {
    // A request that cannot be sent is just logged, and the download still goes on to negotiate.
    if (Status sent = sendOnlineRetryRequest(ctx, task); !sent)
      writeLogf("[online] retry request not sent: {}", sent.error().Message());
  }
  if (Status st = onlineTransfer_->negotiateOnlinePolicy(ctx, task); !st) return {true, st};
  std::function<std::map<std::string, OnlineChannelAdapter>(const TaskRef&)> source;
  {
    std::shared_lock lk(mu_);
    if (!session->policy) return {};
    // A set source replaces the built-in adapters. It is copied under mu_ and called after the
    // release, so it may lock mu_ itself.
    source = onlineChannelAdapterSource_;
  }

  const auto adapters = source ? source(task) : onlineChannelAdapters(task);
  auto channels = plannedOnlineChannels(ctx, task, adapters);
  if (!channels) return {true, Fail(channels.error())};

  std::optional<Error> remembered;
  for (size_t n = 0; n < channels->size(); ++n) {
    const auto i = static_cast<int64_t>(n);
    {
      std::shared_lock lk(mu_);
      // Skips channels that earlier attempts of this round used up: with routeIndex 2, the
      // channels at 0 and 1 are passed over. The index is read anew on each pass because it is
      // shared session state.
      if (i < session->routeIndex) continue;
    }
    if (Status c = checkTransferTask(task); !c) return {true, c};
    if (ctx.Done() || isTaskTerminated()) return {true, Fail(transfer::TerminationErr(terminationReason()))};
    const std::string& channel = (*channels)[n];
    auto adapter = adapters.find(channel);
    if (adapter == adapters.end()) return {true, Fail(ErrUnregisteredTransferChannel)};
    StageOutcome out = runAuthorizedOnlineChannel(ctx, task, channel, i, adapter->second);
    // An error ends the attempt without advancing routeIndex here, so a later attempt can start at
    // the same channel; later channels are not tried now.
    if (out.err) return {true, Fail(out.err)};
    if (out.done) return {true, Ok()};
    remembered = ErrConfiguredStageUnavailable;
    std::unique_lock lk(mu_);
    // Moves past a channel that neither completed nor failed. The route is dropped with it, so the
    // next channel does not start with a route obtained for this one.
    session->routeIndex = i + 1;
    session->route.reset();
  }
  {
    std::unique_lock lk(mu_);
    // The list is used up, so the next attempt starts at the first channel in a new round.
    session->routeIndex = 0;
    ++session->routeRound;
  }
  // If at least one channel was tried, its unavailability is reported; an empty list, or one whose
  // entries were all skipped, gives ErrNoConfiguredRoute.
  return {true, Fail(remembered.value_or(ErrNoConfiguredRoute))};
}

}  // namespace pelorvane::app
