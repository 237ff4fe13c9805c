// One run of the folder protocol with one peer, and the storing of the
// indexes it receives.
#include <optional>

#include "folder/store/internal_layout.h"
#include "folder/sync/engine.h"
#include "folder/sync/index_ids.h"
#include "folder/sync/index_update.h"
#include "folder/sync/session_manager.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using namespace sync_internal;

// Highest sequence among this device's own rows of the room. The aggregate yields a row even when
// none match, and COALESCE turns its NULL into 0, so an empty room reports 0.
Result<int64_t> Engine::maxSelfSequence(const Context& ctx) {
  int64_t v = 0;
  auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare("SELECT COALESCE(MAX(sequence), 0) FROM local_files WHERE room_id = ? AND device_id = 'self'");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (*r) v = q->Int(0);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return v;
}

// Announces one folder with one device: this one, with its index id and highest own sequence. An
// empty "to" is allowed and used by handlePeerEnvelope for its replies.
Status Engine::sendClusterConfig(const Context& ctx, Transport& t, const std::string& to) {
  auto id = GetOrCreateSelfIndexID(ctx, ldb_.get(), roomID_, clock_.get());
  if (!id) return Fail(id.error());
  auto seq = maxSelfSequence(ctx);
  if (!seq) return Fail(seq.error());
  ClusterConfigPayload p;
  p.Folders.push_back(FolderState{roomID_, {DeviceState{selfDeviceID_, *id, *seq}}});
  auto env = NewEnvelope(kTypeClusterConfig, roomID_, selfDeviceID_, to, p);
  if (!env) return Fail(env.error());
  return t.Send(ctx, &*env);
}

// Waits for the peer's first cluster_config and returns the index id it states for itself, or 0
// when it lists neither this room nor itself in it. Envelopes of other types that arrive meanwhile
// are dropped, not queued.
Result<uint64_t> Engine::recvPeerClusterConfig(const Context& ctx, Transport& t, const std::string& peer) {
  while (true) {
    auto env = t.Recv().Recv(ctx);
    if (!env) {
      // A cancelled session reports its own reason; otherwise the failed receive is reported as a
      // closed transport.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail("transport closed before cluster_config");
    }
    if (!*env || (*env)->Type != kTypeClusterConfig) continue;
    ClusterConfigPayload cc;
    if (auto st = DecodePayload(env->get(), &cc); !st) return Fail(st.error());
    for (const auto& f : cc.Folders) {
      if (f.RoomID != roomID_) continue;
      for (const auto& d : f.Devices)
        if (d.DeviceID == peer) return d.IndexID;
      return uint64_t(0);
    }
    return uint64_t(0);
  }
}

// Reads the index from the database and sends it. since matters only for an index_update; a full
// index starts from 0.
Status Engine::sendIndex(const Context& ctx, Transport& t, const std::string& peer, const std::string& type,
                         int64_t since) {
  if (type != kTypeIndex && type != kTypeIndexUpdate) return Fail(Error::Format("sendIndex: unknown mode {}", type));
  auto p = BuildIndexUpdate(ctx, ldb_.get(), roomID_, type == kTypeIndex ? 0 : since);
  if (!p) return Fail(p.error());
  return sendIndexPayload(ctx, t, peer, type, *p);
}

// Sends one payload as however many envelopes the frame bound requires. Parts go out as they are
// produced, so an error can leave the peer with the first few of them.
Status Engine::sendIndexPayload(const Context& ctx, Transport& t, const std::string& peer,
                                std::string_view firstKind, const IndexPayload& p) {
  // What the envelope and the signalling message around it add to the
  // payload: their fields, with room and device ids escaped at worst.
  auto shell = newEnvelopeRaw(kTypeIndexUpdate, roomID_, selfDeviceID_, peer, std::string("null"));
  if (!shell) return Fail(shell.error());
  auto shellText = MarshalEnvelope(*shell);
  if (!shellText) return Fail(shellText.error());
  const size_t around = shellText->size() + 256 + 6 * (roomID_.size() + selfDeviceID_.size());
  // The sizes are unsigned; without this test the subtraction below could wrap round to a huge
  // limit.
  if (indexBounds_.maxFrameBytes <= around) return Fail("sendIndex: frame bound below the envelope");
  std::string_view kind = firstKind;
  return MarshalIndexParts(p, indexBounds_.maxEntries, indexBounds_.maxFrameBytes - around,
                           [&](std::string payload) -> Status {
                             auto env = newEnvelopeRaw(kind, roomID_, selfDeviceID_, peer, std::move(payload));
                             if (!env) return Fail(env.error());
                             // Only the first part may be of kind index, because the receiver
                             // deletes its stored rows for this peer when one arrives. A second
                             // one would wipe out what the first part brought.
                             kind = kTypeIndexUpdate;
                             return t.Send(ctx, &*env);
                           });
}

// Brings the peer up to date with this device's index. With a live progress record for this very
// transport it sends only what is needed; without one it sends the full index and records nothing.
Status Engine::pushOwnIndex(const Context& ctx, Transport& t, const std::string& peer, bool full) {
  std::shared_ptr<peerProgressEvidence> rec;
  {
    // This lock covers the lookup only, not the sending. The shared pointer keeps the record alive
    // afterwards.
    std::lock_guard l(progressMu_);
    auto it = peerProgress_.find(peer);
    if (it != peerProgress_.end() && it->second->transport == &t && it->second->active && !it->second->invalidated)
      rec = it->second;
  }
  if (!rec) return sendIndex(ctx, t, peer, std::string(kTypeIndex), 0);
  // One send at a time per session, each read after the one before: the
  // peer applies them in the order of the states they were read from.
  std::lock_guard l(rec->indexMu);
  // base: the complete index the session started from (or the peer asked
  // for again). Every push carries all changes since it, so whatever push is
  // lost, the next one carries its entries again; once those changes are a
  // large part of the index the push is complete, but the base stays.
  auto sendComplete = [&](bool base) -> Status {
    int64_t upTo = 0;
    auto p = BuildIndexUpdate(ctx, ldb_.get(), roomID_, 0, &upTo);
    if (!p) return Fail(p.error());
    // Cleared before sending: if the send fails, the next push finds no base and sends the
    // complete index again.
    if (base) rec->indexBase = rec->indexSentUpTo = -1;
    if (auto st = sendIndexPayload(ctx, t, peer, kTypeIndex, *p); !st) return st;
    if (base) rec->indexBase = upTo;
    rec->indexSentUpTo = upTo;
    return Ok();
  };
  if (full || rec->indexBase < 0) return sendComplete(true);
  auto changes = BuildOwnIndexChanges(ctx, ldb_.get(), roomID_, rec->indexBase);
  if (!changes) return Fail(changes.error());
  // Nothing has changed since the last push that went out whole.
  if (changes->upTo == rec->indexSentUpTo) return Ok();
  // The limit is a quarter: with ownRows 100, 25 changed entries still go as an update (100 > 100
  // is false), while 26 give 104 and the complete index is sent.
  if (int64_t(changes->payload.Files.size()) * 4 > changes->ownRows) return sendComplete(false);
  // The position can move without entries to send; it is then only recorded, so the next call
  // returns early.
  if (!changes->payload.Files.empty()) {
    if (auto st = sendIndexPayload(ctx, t, peer, kTypeIndexUpdate, changes->payload); !st) return st;
  }
  // Reached only after a successful send, so a failed push leaves its changes due.
  rec->indexSentUpTo = changes->upTo;
  return Ok();
}

// Runs the session from handshake to end. Configurations are exchanged first, then the peer's
// index id is reconciled and its row written, then the full own index is sent, and only then are
// envelopes handled in the loop. A failure in these steps ends the session.
Status Engine::RunPeerSession(const Context& ctx, const std::string& peer, std::shared_ptr<Transport> t) {
  if (!t) return Fail("RunPeerSession: nil transport");
  if (peer.empty() || peer == kSelfDevice)
    return Fail(Error::Format("RunPeerSession: invalid peerDeviceID {}", quote(peer)));
  auto [sctx, rec] = beginPeerProgress(ctx, peer, t.get());
  if (!rec) return Fail(ErrCanceled);
  // Ends the progress record on every return below, including the early failures.
  struct End {
    Engine* e;
    std::string peer;
    std::shared_ptr<peerProgressEvidence> rec;
    ~End() { e->endPeerProgress(peer, rec); }
  } end{this, peer, rec};
  TaskGroup& group = *rec->workers;

  // The sequence announced next and the index sent later are read after this wait, so they are not
  // taken before the initial scan.
  if (!waitInitialScan(sctx)) return Fail(sctx.Err());
  // Sent before waiting for the peer's configuration: if both sides waited first, neither would
  // ever send.
  if (auto st = sendClusterConfig(sctx, *t, peer); !st)
    return Fail(Error::Wrap(st.error(), "RunPeerSession: send cluster_config"));
  auto announced = recvPeerClusterConfig(sctx, *t, peer);
  if (!announced) return Fail(Error::Wrap(announced.error(), "RunPeerSession: recv peer cluster_config"));
  notePeerContact(sctx, peer);
  // Done before the loop stores any index from this peer. The announced id is 0 when the peer did
  // not list itself.
  if (auto st = ReconcilePeerIndex(sctx, ldb_.get(), roomID_, peer, *announced, clock_.get()); !st)
    return Fail(Error::Wrap(st.error(), "RunPeerSession: reconcile"));
  if (auto st = UpsertPeerOnline(sctx, ldb_.get(), roomID_, peer, "", "", clock_->WallNow()); !st)
    return Fail(Error::Wrap(st.error(), "RunPeerSession: upsert peer"));
  {
    // A room that was alone has a peer now.
    std::lock_guard l(mu_);
    // Only the no-peer state is changed; a room that is busy with something else keeps its state.
    if (state_ == kStateNoPeer) (void)transitionToLocked(sctx, kStateIdle, "peer connected");
  }
  if (auto st = pushOwnIndex(sctx, *t, peer, true); !st)
    return Fail(Error::Wrap(st.error(), "RunPeerSession: send full index"));
  return peerEventLoop(sctx, t, peer, group);
}

// Alternates between handling the peer's envelopes and a periodic tick that pushes index changes,
// retries deletions and drains downloads. It has no successful end: it returns when the context is
// done, the transport closes or an envelope cannot be handled.
Status Engine::peerEventLoop(const Context& ctx, std::shared_ptr<Transport> t, const std::string& peer,
                             TaskGroup& group) {
  uint64_t rev = indexRevision_.load();
  TimePoint nextTick = clock_->Now() + tickInterval();
  // The peer's row says when it was last heard from; a second is fine
  // enough, and a block exchange sends many envelopes a second.
  std::optional<WallTime> seenWritten;
  while (true) {
    // nextTick is a fixed point in time and moves only when a tick has run, so handling an
    // envelope does not postpone it.
    auto [tctx, cancel] = WithDeadline(ctx, nextTick);
    int i = Select(tctx, {&t->Recv()});
    cancel();
    // Tests the session's context, not tctx, whose expiry only means that the tick is due.
    if (ctx.Done()) return Fail(ctx.Err());
    if (i == 0) {
      auto env = t->Recv().TryRecv();
      if (!env) {
        // A wake-up without an envelope is an end only if the channel is closed; otherwise the
        // loop waits again.
        if (t->Recv().Closed()) return Fail("transport closed");
        continue;
      }
      if (!*env) continue;
      notePeerContact(ctx, peer);
      // The last test handles a wall clock that was set back. Without it, a clock moved back an
      // hour would stop these writes for about an hour.
      if (const WallTime seen = clock_->WallNow(); !seenWritten || seen - *seenWritten >= std::chrono::seconds(1) ||
                                                   seen < *seenWritten) {
        (void)UpsertPeerOnline(ctx, ldb_.get(), roomID_, peer, "", "", seen);
        seenWritten = seen;
      }
      if (auto st = handlePeerEnvelope(ctx, t, **env, peer, group); !st)
        return Fail(Error::Wrap(st.error(), fmt::format("handle {}", (*env)->Type)));
      continue;
    }
    // Read once, before the push, and kept as rev afterwards: a change made while the push runs
    // still differs from rev at the next tick.
    uint64_t now = indexRevision_.load();
    if (!sessionMgr_.load() && now != rev) (void)pushOwnIndex(ctx, *t, peer, false);
    retryRemoteDeletions(ctx, peer);
    logServedStages();
    // The drain runs as a task so that the loop can go on receiving. It captures the context, peer
    // and transport by value because it may outlast this pass.
    PeerWork* w = work_.get();
    (void)group.Spawn("folder-drain", [w, ctx, peer, t] { w->drainDownloadsForPeer(ctx, peer, t); });
    rev = now;
    nextTick = clock_->Now() + tickInterval();
  }
}

// Dispatches one envelope by type. An error returned here ends the session, and that includes an
// unknown type.
Status Engine::handlePeerEnvelope(const Context& ctx, std::shared_ptr<Transport> t, const MessageEnvelope& env,
                                  const std::string& peer, TaskGroup& group) {
  if (env.Type == kTypeIndex || env.Type == kTypeIndexUpdate) {
    // Shared because the enqueue task still needs the entries after this call has returned.
    auto idx = std::make_shared<IndexPayload>();
    if (auto st = DecodePayload(&env, idx.get()); !st) return st;
    // The rows are stored before the download task is started, and a failed write starts none.
    if (auto st = writeRemoteFiles(ctx, peer, *idx, env.Type == kTypeIndex); !st) return st;
    notePeerIndex(ctx, peer, idx->IndexID, env.Type == kTypeIndex);
    (void)group.Spawn("folder-enqueue", [this, ctx, t, peer, idx] { enqueueAndDownload(ctx, t, peer, *idx); });
    return Ok();
  }
  if (env.Type == kTypeRequest) return work_->handleBlockRequest(ctx, *t, env, peer);
  if (env.Type == kTypeResponse) {
    ResponsePayload r;
    if (auto st = DecodePayload(&env, &r); !st) return st;
    blockErrors_.deliverBlockError(roomID_, peer, r);
    return Ok();
  }
  if (env.Type == kTypeClusterConfig) {
    // The reply below goes out with an empty recipient, so a peer in this same loop ignores it
    // here and the two do not answer each other for ever. A peer still in recvPeerClusterConfig,
    // which does not look at the recipient, accepts it.
    if (env.ToDevice != selfDeviceID_) return Ok();
    forgetPeerIndex(ctx, peer);
    if (auto st = sendClusterConfig(ctx, *t, ""); !st) return st;
    // A peer that announces itself again gets the complete index, which also becomes the new base
    // for later updates.
    return pushOwnIndex(ctx, *t, peer, true);
  }
  return Fail(Error::Format("unknown envelope type: {}", env.Type));
}

// Stores a received index part within one withTx call. A full index first removes the peer's old
// rows, so paths it no longer lists disappear; an update only adds or replaces.
Status Engine::writeRemoteFiles(const Context& ctx, const std::string& peer, const IndexPayload& p, bool full) {
  std::lock_guard cl(commitMu_);
  if (ctx.Done()) return Fail(ctx.Err());
  int64_t maxSeq = 0;
  uint64_t maxOwn = 0;
  auto st = withTx(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    if (full) {
      auto del = c.Prepare("DELETE FROM remote_files WHERE room_id = ? AND peer_device_id = ?");
      if (!del) return Fail(Error::Wrap(del.error(), "clear old remote_files"));
      (void)del->Bind(1, std::string_view(roomID_));
      (void)del->Bind(2, std::string_view(peer));
      if (auto s = del->Run(ctx); !s) return Fail(Error::Wrap(s.error(), "clear old remote_files"));
    }
    // One statement is prepared and reused for each entry. The conflict key is room, peer and
    // path, so a path that occurs twice in a payload ends up with its later entry.
    auto ins = c.Prepare(
        "INSERT INTO remote_files (remote_sequence, room_id, peer_device_id, peer_index_id, rel_path, rel_path_lower, "
        "type, sha256, size, mtime, version_vector, is_deleted, deleted_at, block_size, blocks_hash, received_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(room_id, peer_device_id, rel_path) DO UPDATE SET remote_sequence = excluded.remote_sequence, "
        "peer_index_id = excluded.peer_index_id, rel_path_lower = excluded.rel_path_lower, type = excluded.type, "
        "sha256 = excluded.sha256, size = excluded.size, mtime = excluded.mtime, "
        "version_vector = excluded.version_vector, is_deleted = excluded.is_deleted, "
        "deleted_at = excluded.deleted_at, block_size = excluded.block_size, blocks_hash = excluded.blocks_hash, "
        "received_at = excluded.received_at");
    if (!ins) return Fail(ins.error());
    const int64_t now = unixNs(clock_.get());
    for (const auto& f : p.Files) {
      if (ctx.Done()) return Fail(ctx.Err());
      // Counted before the internal-path test, so the recorded position also moves past entries
      // that are not stored.
      maxSeq = std::max(maxSeq, f.Sequence);
      if (IsSyncInternalPath(f.RelPath)) continue;
      maxOwn = std::max(maxOwn, f.VersionVector.CounterValue(selfDeviceID_));
      (void)ins->Reset();
      // The numbering follows the column list of the INSERT; a column added there needs its bind
      // at the same place here.
      int n = 1;
      (void)ins->Bind(n++, f.Sequence);
      (void)ins->Bind(n++, std::string_view(roomID_));
      (void)ins->Bind(n++, std::string_view(peer));
      (void)ins->Bind(n++, static_cast<int64_t>(p.IndexID));
      (void)ins->Bind(n++, std::string_view(f.RelPath));
      (void)ins->Bind(n++, std::string_view(f.RelPathLower));
      (void)ins->Bind(n++, static_cast<int64_t>(f.Type));
      (void)ins->Bind(n++, std::string_view(f.SHA256));
      (void)ins->Bind(n++, f.Size);
      (void)ins->Bind(n++, f.ModTime);
      // A named string, so that the view bound next still has its text when the statement runs.
      std::string vv = f.VersionVector.MarshalJSON();
      (void)ins->Bind(n++, std::string_view(vv));
      (void)ins->Bind(n++, static_cast<int64_t>(f.IsDeleted ? 1 : 0));
      (void)ins->Bind(n++, f.DeletedAt);
      (void)ins->Bind(n++, f.BlockSize);
      (void)ins->Bind(n++, std::string_view(f.BlocksHash));
      (void)ins->Bind(n++, now);
      if (auto s = ins->Run(ctx); !s)
        return Fail(Error::Wrap(s.error(), fmt::format("upsert remote_files[{}]", quote(f.RelPath))));
    }
    return Ok();
  });
  if (!st) return st;
  // A vector that carries this device's counter above ours (a restored
  // database) must not make our next stamp collide with it.
  if (counter_ && maxOwn > 0) counter_->RaiseTo(maxOwn);
  // Runs only after the rows are stored, and its own failure is ignored. The condition lets the
  // position rise but not fall: with 40 recorded, a part whose highest sequence is 25 changes
  // nothing.
  if (maxSeq > 0) {
    (void)withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
      auto q = c.Prepare(
          "UPDATE index_ids SET last_seen_remote_sequence = ? WHERE room_id = ? AND device_id = ? "
          "AND last_seen_remote_sequence < ?");
      if (!q) return Fail(q.error());
      (void)q->Bind(1, maxSeq);
      (void)q->Bind(2, std::string_view(roomID_));
      (void)q->Bind(3, std::string_view(peer));
      (void)q->Bind(4, maxSeq);
      return q->Run(ctx);
    });
  }
  return Ok();
}

}  // namespace pelorvane::folder
