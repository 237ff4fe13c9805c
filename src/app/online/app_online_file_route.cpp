// The file route of a task's online session wired to the App: the server's
// replies from the read loop, the exchanges on the room socket or on the
// secure transfer connection captured with the plan, the plan, the
// authorized stages and the lease keeper of a download stage.
#include <nlohmann/json.hpp>

#include <system_error>
#include <thread>

#include "app/app.h"
#include "app/online/online_deliveries.h"
#include "core/signal/ptcp_config_session.h"
#include "core/receive/receive_verify.h"
#include "online/session.h"

namespace pelorvane::app {

namespace {

namespace fs = std::filesystem;

// Calls the adapter's finish once, with the stage's final result, however
// the stage ends.
struct FinishOnExit {
  // Held by reference, so the adapter must outlive this object.
  const online::OnlineChannelAdapter& adapter;
  online::StageOutcome result;
  ~FinishOnExit() {
    if (!adapter.finish) return;
    // An exception leaving a destructor would end the process, so whatever finish throws stops
    // here.
    try {
      adapter.finish(result.done && !result.err);
    } catch (...) {
    }
  }
};

// The lease keeper's thread: cancelled and joined on every way out.
struct LeaseKeeper {
  CancelFunc cancel;
  std::thread thread;
  ~LeaseKeeper() {
    // Cancel comes before join, otherwise the join would wait until the lease loop ended by
    // itself. Destroying a thread that is still joinable would terminate the process.
    cancel();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

void App::handleFileRouteReply(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg) {
  if (msg.sender_id != online::kFileRouteServerSender) return;
  // Bounded and fully checked before any lock.
  auto decoded = online::DecodeFileRouteReply(*msg.payload);
  if (!decoded) return;
  online::FileRouteReply& r = *decoded;
  std::shared_ptr<online::FileRouteStops> stops;
  {
    std::shared_lock lk(mu_);
    const TaskRef& t = activeTask_;
    // The scope holds views into the App's and the task's strings, so it may be used only while
    // mu_ is held. A session without a file route gives an empty session ID, which is refused
    // below.
    const online::FileRouteReplyScope scope{
        currentGroup_, t ? std::string_view(t->ID) : std::string_view(),
        t && t->onlinePolicy && t->onlinePolicy->fileRoute ? std::string_view(t->onlinePolicy->id)
                                                           : std::string_view()};
    // The reply must name the active task, the current room and the current session, so a late
    // answer to an earlier one is dropped.
    if (scope.activeTaskID.empty() || r.taskID != scope.activeTaskID || msg.group_key != scope.currentRoom ||
        scope.sessionID.empty() || r.sessionID != scope.sessionID)
      return;
    const online::FileRouteControl& route = *t->onlinePolicy->fileRoute;
    {
      // Lock order: mu_ first, then the secure state's mutex. Taking mu_ while holding this one
      // could deadlock.
      std::lock_guard rlk(route.secure->mu);
      // True only for the very socket captured with the plan; a socket opened after a reconnect
      // does not count as secure.
      const bool onSecure = socket && socket == route.secure->socket;
      if (!online::SecureReplyAccepted(r.requestID, route.secure->requestID, onSecure)) return;
    }
    // Stops do not pass through the reply queue, so they take effect even when it is full or no
    // exchange is reading it.
    if (!online::IsStopReply(r)) {
      // Never waits: a full queue loses the reply (the request is resent).
      (void)route.replies->TrySend(std::move(r));
      return;
    }
    // The copied pointer keeps the stop registry alive after the lock is released.
    stops = route.stops;
  }
  // The stop cancels the stage outside the App lock.
  stops->Stop(r.attemptID);
}

Result<online::FileRouteReply> App::exchangeFileRoute(const Context& ctx, const TaskRef& task, Duration timeout,
                                                      online::FileRouteRequest request) {
  online::FileRouteTaskFields fields;
  std::string room, self;
  std::shared_ptr<Chan<online::FileRouteReply>> replies;
  std::shared_ptr<online::FileRouteSecure> secure;
  {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy || !task->onlinePolicy->fileRoute) return Fail("file route unavailable");
    // Everything the exchange needs is copied in one locked section, so the wait for a reply runs
    // without mu_ and the request describes one moment.
    fields = {task->onlinePolicy->id, task->ID, task->OfferID, task->PeerID, task->FileSize, task->FileMD5};
    room = currentGroup_;
    self = clientID_;
    replies = task->onlinePolicy->fileRoute->replies;
    secure = task->onlinePolicy->fileRoute->secure;
  }
  std::shared_ptr<SignalConn> secureSocket;
  {
    // Taken after mu_ is released. The socket is copied, so this exchange keeps the same one even
    // if a new plan replaces it.
    std::lock_guard lk(secure->mu);
    secureSocket = secure->socket;
  }
  online::FileRouteLink link;
  link.replies = replies;
  link.secureConnection = secureSocket != nullptr;
  // The noted ID is what handleFileRouteReply compares with an incoming reply's request ID.
  link.noteSecureRequest = [secure](std::string_view id) {
    std::lock_guard lk(secure->mu);
    secure->requestID = std::string(id);
  };
  link.send = [this, room, self, secureSocket](const Context& c, std::string_view text, bool onSecure) -> Status {
    // The text is parsed back into a JSON value for the message payload; if that fails, nothing is
    // sent.
    auto payload = common::JsonValue::FromText(text);
    if (!payload) return Fail(payload.error());
    // The secure connection is the socket of the plan: once the room has
    // reconnected, sends on it fail.
    return writeTransportPluginMessageOn(c, onSecure ? secureSocket : nullptr, online::kFileRouteRequestType, room,
                                         self, *payload);
  };
  return online::ExchangeFileRoute(ctx, fields, timeout, std::move(request), link);
}

Result<std::vector<std::string>> App::plannedOnlineChannels(
    const Context& ctx, const TaskRef& task, const std::map<std::string, online::OnlineChannelAdapter>& adapters) {
  std::shared_ptr<online::FileRouteSecure> secure;
  {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return Fail("online policy session missing");
    const online::OnlinePolicySession& s = *task->onlinePolicy;
    // Without a peer that supports the file route there is nothing to negotiate, and the policy's
    // own channel order applies, or an empty list if there is no policy.
    if (!s.fileRoute || !s.fileRoute->peerSupported)
      return s.policy ? s.policy->channel_order : std::vector<std::string>{};
    // A plan that was accepted once is reused, so later calls send no request and leave the
    // captured secure socket alone.
    if (s.fileRoute->planned) return s.fileRoute->channels;
    secure = s.fileRoute->secure;
  }

  // The secure transfer connection: the room socket, when its sealed
  // configuration session verified an https origin.
  bool secureConnection = false;
  {
    // Both locks are held for the whole capture, so no other holder of either can run between
    // reading the sealed session and taking the socket. The order is signalConfigMu_, wsWriteMu_,
    // then mu_ or the secure mutex; keep it when adding locks.
    std::lock_guard cfg(signalConfigMu_);
    std::lock_guard write(wsWriteMu_);
    std::shared_ptr<PTCPConfigSession> sealed;
    {
      std::shared_lock lk(mu_);
      sealed = ptcpSession_;
    }
    const std::string origin = core::VerifiedHTTPSOrigin(sealed.get());
    std::lock_guard route(secure->mu);
    // Cleared first, so a connection whose origin is not verified this time leaves no earlier
    // socket behind.
    secure->socket.reset();
    secure->origin.clear();
    if (!origin.empty() && wsConn_) {
      secure->origin = origin;
      secure->socket = wsConn_;
    }
    secureConnection = secure->socket != nullptr;
  }

  std::vector<std::string_view> registered;
  registered.reserve(adapters.size());
  // The views point at the map's keys, which the caller's map keeps alive during this call.
  for (const auto& [name, adapter] : adapters) registered.push_back(name);
  online::FileRouteRequest plan;
  plan.command = std::string(online::kRouteCommandPlan);
  plan.capabilities = online::PlanCapabilities(registered, secureConnection);
  auto reply = exchangeFileRoute(ctx, task, online::kFileRoutePlanTimeout, std::move(plan));
  if (!reply || reply->state != online::kRouteStatePlan) return Fail(online::ErrFileRoutePlanUnavailable);
  // Checked against the same channel list and secure flag that the request was built from, before
  // anything is stored.
  if (Status st = online::ValidateFileRoutePlan(reply->channels, registered, secureConnection); !st)
    return Fail(st.error());

  std::unique_lock lk(mu_);
  online::FileRouteControl& route = *task->onlinePolicy->fileRoute;
  // Channels, storage support and the planned flag change under one exclusive lock, so a reader
  // that sees planned also sees the rest. The failures above return earlier and leave planned
  // unset, so the next call asks again.
  route.channels = reply->channels;
  route.storageNames = reply->storageNamesSupported;
  route.planned = true;
  return route.channels;
}

online::StageOutcome App::runAuthorizedOnlineChannel(const Context& ctx, const TaskRef& task,
                                                     const std::string& channel, int64_t index,
                                                     const online::OnlineChannelAdapter& adapter) {
  // Declared before everything else so that it is destroyed last, after the lease keeper and the
  // close exchange.
  FinishOnExit finisher{adapter, {}};
  auto run = [&](const Context& c, const online::FileRouteReply& reply) -> online::StageOutcome {
    return adapter.run ? adapter.run(c, index, reply) : online::StageOutcome{};
  };

  std::shared_ptr<online::FileRouteStops> stops;
  online::FileRouteRequest open;
  bool download = false;
  fs::path dest;
  int64_t size = 0;
  std::string md5;
  {
    std::shared_lock lk(mu_);
    // stops is set only for a session with an accepted plan; it doubles as the sign that stages
    // need authorization.
    if (task && task->onlinePolicy && task->onlinePolicy->fileRoute && task->onlinePolicy->fileRoute->planned) {
      stops = task->onlinePolicy->fileRoute->stops;
      open.round = task->onlinePolicy->routeRound;
      download = task->Direction == "download";
      size = task->FileSize;
      md5 = task->FileMD5;
      // An unusable name leaves dest empty, which later turns off the search for a delivered file.
      if (onlineBareFileName(task->FileName)) dest = storagePath_ / task->FileName;
    }
  }
  if (!stops) {
    // Without a plan the adapter runs directly with an empty reply: no open, no lease and no
    // close.
    finisher.result = run(ctx, {});
    return finisher.result;
  }

  open.command = std::string(online::kRouteCommandOpen);
  open.channel = channel;
  open.index = index;
  // The open, the stop registration, the renewals and the close all refer to the stage by this ID.
  open.attemptID = onlineTransfer_->onlineStageAttemptID(task, index, channel);
  const bool available = !adapter.available || adapter.available();
  // An unavailable channel is still announced with an open request, so the server hears about it
  // instead of waiting for a stage that does not come.
  open.unavailable = !available;
  if (available && adapter.prepare) {
    if (Status st = adapter.prepare(ctx, open); !st) open.unavailable = true;
  }

  // Registered before the open is sent, so a stop arriving during that exchange already finds the
  // attempt and cancels it.
  auto [stageCtx, release] = stops->Start(ctx, open.attemptID);
  online::StageOutcome stage;
  auto opened = exchangeFileRoute(stageCtx, task, online::kFileRouteOpenTimeout, open);
  if (!opened) {
    stage = {false, opened.error()};
  } else if (opened->state == online::kRouteStateReady) {
    // Only a download with a positive lease time gets a keeper; other stages run on the stage
    // context alone.
    if (download && opened->leaseSeconds > 0) {
      auto [leaseCtx, leaseCancel] = WithCancel(stageCtx);
      // This scope ends before the close is sent, so no renewal of this attempt is still under way
      // at that point.
      LeaseKeeper keeper{leaseCancel, {}};
      try {
        keeper.thread = std::thread([this, leaseCtx, task, open, ready = *opened] {
          maintainFileRouteLease(leaseCtx, task, open, ready);
        });
      } catch (const std::system_error& e) {
        writeLogf("[file route] lease keeper not started: {}", e.what());
      }
      stage = run(leaseCtx, *opened);
    } else {
      stage = run(stageCtx, *opened);
    }
  } else if (opened->state != online::kRouteStateSkipped) {
    // A skipped stage is no error and keeps the empty outcome. States other than ready and skipped
    // count as a refusal.
    stage = {false, online::ErrFileRouteAuthorizationRejected};
  }
  // Ends the registration and tells whether a stop had come in, which the decision below takes
  // into account.
  const bool stoppedByServer = release();

  // The close goes out even when ctx has ended; it ends with the App.
  const bool completed = stage.done && !stage.err;
  auto closed = exchangeFileRoute(lifeCtx_, task, online::kFileRouteCloseTimeout, online::CloseRequest(open, completed));

  online::CloseInputs in;
  in.stage = stage;
  if (closed) in.closeReply = *closed;
  in.stoppedByServer = stoppedByServer;
  in.callerEnded = ctx.Done();
  in.download = download;
  // Consulted only when this side did not complete but the server's close says delivered. The file
  // in storage must then pass the size and MD5 check.
  if (download && !completed && closed && closed->state == online::kRouteStateClosed && closed->delivered &&
      !dest.empty()) {
    // "delivered" finishes a download only with the file at hand.
    auto found = core::findVerifiedOnlineReceiveFile(lifeCtx_, dest, size, md5);
    if (found && !found->empty()) {
      in.receivedFileFound = true;
      // The path is written under the exclusive lock, since other readers take task fields under
      // mu_.
      std::unique_lock lk(mu_);
      task->Path = found->string();
    }
  }
  // Stored before returning so that finish sees the decided result, not the raw outcome of the
  // stage.
  finisher.result = online::DecideStageClose(in);
  return finisher.result;
}

void App::maintainFileRouteLease(const Context& ctx, const TaskRef& task, const online::FileRouteRequest& open,
                                 const online::FileRouteReply& ready) {
  // The lease is measured on the context's own clock, the one its waits use.
  Clock& clock = *ctx.clock();
  online::FileRouteLease lease(clock.Now(), ready);
  online::FileRouteRequest renew = online::RenewRequest(open);
  while (lease.Left(clock.Now()) > Duration::zero()) {
    if (ctx.WaitFor(lease.Wait(clock.Now()))) return;
    // The wait may have used up the rest of the lease, so the deadline is checked again before a
    // renewal is built.
    if (clock.Now() >= lease.Deadline()) return;
    // True asks for the strict check: the checkpoint must carry this task's content key before its
    // bytes are reported as progress.
    const int64_t prefix = transportPluginReceiverPrefix(task, true);
    renew.resumeBytes = prefix;
    // The lease decides from the new prefix whether a renewal is due; if not, the loop goes back
    // to waiting.
    if (!lease.RenewDue(prefix)) continue;
    // Taken before the exchange, so the lease gets the time of sending and not the later arrival
    // of the reply.
    const TimePoint sentAt = clock.Now();
    auto reply = exchangeFileRoute(ctx, task, lease.RenewTimeout(sentAt), renew);
    if (!reply) continue;  // the next turn tries again
    if (!lease.OnRenewReply(sentAt, *reply)) return;
  }
}

}  // namespace pelorvane::app
