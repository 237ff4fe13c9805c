/*
 * Tracks how far each peer's index is known to agree with the local files and reports it. Starting
 * a session stores a fresh record and returns a context carrying it; later updates count only if
 * their context carries the record still stored for that peer, so a replaced session cannot alter
 * its successor's state. SyncPeerProgress then compares the stored file tables and claims a match
 * only while no scan is pending. The map is guarded by progressMu_, taken after commitMu_ or the
 * session manager's lock. An ended session leaves an inactive record, which keeps its last contact
 * visible.
 */
#include "folder/sync/progress.h"

#include <algorithm>

#include "base/json.h"
#include "folder/sync/engine.h"
#include "folder/sync/session_manager.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using namespace sync_internal;

namespace {

// Only the address serves as the context key; the value is not read.
const int peerProgressContextKey = 0;
using RecordRef = std::shared_ptr<peerProgressEvidence>;

int64_t wallMs(WallTime t) {
  return t == WallTime{} ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string SyncProgressToJSON(const SyncProgress& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("scan_pending").Bool(p.ScanPending);
  w.Key("scan_failures").Int(p.ScanFailures);
  w.Key("manual_scan_pending").Bool(p.ManualScanPending);
  w.Key("peers").BeginArray();
  for (const auto& x : p.Peers) {
    w.BeginObject();
    w.Key("device_id").String(x.DeviceID);
    w.Key("last_seen_at_ms").Int(x.LastSeenAtMS);
    w.Key("connected").Bool(x.Connected);
    w.Key("index_matched").Bool(x.IndexMatched);
    w.Key("index_received_at_ms").Int(x.IndexReceivedAtMS);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.str();
}

// Equal sizes plus finding each local path in peer prove that both maps hold the same paths, so no
// reverse pass is needed. Two empty maps match.
bool progressFilesMatch(const progressFileMap& local, const progressFileMap& peer) {
  if (local.size() != peer.size()) return false;
  for (const auto& [path, l] : local) {
    auto it = peer.find(path);
    if (it == peer.end()) return false;
    const auto& r = it->second;
    if (l.Type != r.Type || l.Deleted != r.Deleted) return false;
    if (l.VV.Compare(r.VV) != Ordering::Equal) return false;
    // Hash and size matter only for live entries of type 0; otherwise type, deletion flag and
    // version vector decide alone.
    if (l.Type == 0 && !l.Deleted && (l.SHA256 != r.SHA256 || l.Size != r.Size)) return false;
  }
  return true;
}

// When the transport is no longer the peer's current one, the caller gets its own context back
// with a null record, which must not be passed to endPeerProgress.
std::pair<Context, std::shared_ptr<peerProgressEvidence>> Engine::beginPeerProgress(const Context& ctx,
                                                                                    const std::string& peer,
                                                                                    const Transport* t) {
  std::unique_lock<std::mutex> sl;
  if (auto* m = sessionMgr_.load()) {
    // Held until return, so a stale session cannot pass the check and then overwrite a newer
    // session's record.
    sl = std::unique_lock(m->lock());
    if (!m->isCurrentLocked(peer, t)) return {ctx, nullptr};
  }
  std::lock_guard l(progressMu_);
  auto [c, cancel] = WithCancel(ctx);
  auto rec = std::make_shared<peerProgressEvidence>();
  rec->active = true;
  rec->cancel = cancel;
  rec->transport = t;
  peerProgress_[peer] = rec;
  // Keep the records bounded: inactive ones go, least recently heard first.
  while (peerProgress_.size() > kMaxProgressRecords) {
    // The new record is active and so cannot be the victim. One not yet heard from has the zero
    // time and goes first: of inactive times 0, 50 and 90, the 0 is erased.
    auto victim = peerProgress_.end();
    for (auto it = peerProgress_.begin(); it != peerProgress_.end(); ++it)
      if (!it->second->active && (victim == peerProgress_.end() || it->second->lastSeen < victim->second->lastSeen))
        victim = it;
    // With only active records left, the map may stay above the limit.
    if (victim == peerProgress_.end()) break;
    peerProgress_.erase(victim);
  }
  return {WithValue(c, &peerProgressContextKey, RecordRef(rec)), rec};
}

void Engine::endPeerProgress(const std::string& peer, const std::shared_ptr<peerProgressEvidence>& rec) {
  // Cancel first so workers watching the context can stop, and join before locking: a worker
  // reporting contact needs progressMu_, and waiting for it with the lock held would deadlock.
  rec->cancel();
  rec->workers->Join();
  std::lock_guard l(progressMu_);
  auto it = peerProgress_.find(peer);
  // A newer session may have taken the slot during the join; its record and upload history must be
  // left alone.
  if (it == peerProgress_.end() || it->second != rec) return;
  rec->active = false;
  rec->fullIndexAt = WallTime{};
  if (ldb_) (void)history_->closeUploadHistory(Context::WithClock(clock_), peer);
}

// The caller must hold progressMu_ while using the raw pointer, since replacement or eviction can
// release the record.
peerProgressEvidence* Engine::currentRecordLocked(const Context& ctx, const std::string& peer) {
  auto it = peerProgress_.find(peer);
  if (it == peerProgress_.end() || ctx.Done()) return nullptr;
  const RecordRef* carried = ctx.Value<RecordRef>(&peerProgressContextKey);
  if (!carried || *carried != it->second) return nullptr;
  return it->second.get();
}

void Engine::notePeerContact(const Context& ctx, const std::string& peer) {
  std::lock_guard l(progressMu_);
  auto* r = currentRecordLocked(ctx, peer);
  if (!r || r->invalidated) return;
  r->lastSeen = clock_->WallNow();
  r->active = true;
}

void Engine::notePeerIndex(const Context& ctx, const std::string& peer, uint64_t indexID, bool full) {
  std::lock_guard l(progressMu_);
  auto* r = currentRecordLocked(ctx, peer);
  if (!r || r->invalidated) return;
  if (full) {
    r->fullIndexAt = clock_->WallNow();
  } else if (indexID != r->indexID) {
    // After a full index with ID 7, a partial one with ID 7 keeps the time, while one with ID 8
    // clears it until another full index arrives.
    r->fullIndexAt = WallTime{};
  }
  r->indexID = indexID;
}

// Checks identity itself rather than through currentRecordLocked, so a cancelled session can still
// withdraw its evidence.
void Engine::forgetPeerIndex(const Context& ctx, const std::string& peer) {
  std::lock_guard l(progressMu_);
  auto it = peerProgress_.find(peer);
  if (it == peerProgress_.end()) return;
  const RecordRef* carried = ctx.Value<RecordRef>(&peerProgressContextKey);
  if (carried && *carried == it->second) it->second->fullIndexAt = WallTime{};
}

void Engine::InvalidatePeerProgress() {
  std::lock_guard cl(commitMu_);
  // Done before taking progressMu_, matching the order in beginPeerProgress: session manager
  // first, then progressMu_.
  if (auto* m = sessionMgr_.load()) m->dropAllPeers();
  std::lock_guard l(progressMu_);
  for (auto& [_, r] : peerProgress_) {
    r->active = false;
    r->invalidated = true;
    r->fullIndexAt = WallTime{};
    r->cancel();
  }
}

size_t Engine::progressRecordCount() {
  std::lock_guard l(progressMu_);
  return peerProgress_.size();
}

Result<progressFileMap> Engine::progressFiles(const Context& ctx, const std::string& peer) {
  progressFileMap out;
  auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(peer.empty()
                           ? "SELECT rel_path, type, sha256, size, version_vector, is_deleted FROM local_files "
                             "WHERE room_id = ? AND device_id = 'self'"
                           : "SELECT rel_path, type, sha256, size, version_vector, is_deleted FROM remote_files "
                             "WHERE room_id = ? AND peer_device_id = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    if (!peer.empty()) (void)q->Bind(2, std::string_view(peer));
    while (true) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      progressEntry e;
      e.Type = static_cast<int>(q->Int(1));
      e.SHA256 = q->IsNull(2) ? "" : q->Text(2);
      e.Size = q->Int(3);
      // One unreadable vector fails the whole load, so a partial map is not compared.
      if (auto v = e.VV.UnmarshalJSON(q->Text(4)); !v) return v;
      e.Deleted = q->Int(5) != 0;
      out[q->Text(0)] = std::move(e);
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<SyncProgress> Engine::SyncPeerProgress(const Context& ctx) {
  SyncProgress p;
  p.ManualScanPending = ManualScanPending();
  bool mayConnect;
  bool initialDone;
  {
    std::lock_guard l(mu_);
    bool runs = hasCtx_ && !ctx_.Done();
    mayConnect = runs && state_ != kStatePaused && state_ != kStateError;
    initialDone = scanDone_ && scanDone_->Fired();
  }
  std::lock_guard cl(commitMu_);
  std::unique_lock<std::mutex> scanLock;
  uint64_t observation = 0;
  bool haveScan = false;
  if (scanner_) {
    // A progress query does not wait for a running scan: if the lock is busy, ScanPending keeps
    // its default of true.
    scanLock = std::unique_lock(scanner_->scanMu(), std::try_to_lock);
    if (scanLock.owns_lock()) {
      haveScan = true;
      auto counts = scanner_->progressCountsLocked();
      observation = counts.observation;
      p.ScanFailures = static_cast<int64_t>(counts.failed);
      if (initialDone && counts.observed == 0 && counts.deferred == 0 && counts.failed == 0)
        p.ScanPending = p.ManualScanPending;
    }
  }
  {
    std::lock_guard l(progressMu_);
    std::optional<progressFileMap> local;
    const WallTime now = clock_->WallNow();
    for (const auto& [peer, r] : peerProgress_) {
      if (r->lastSeen == WallTime{}) continue;
      PeerSyncProgress x;
      x.DeviceID = peer;
      x.LastSeenAtMS = wallMs(r->lastSeen);
      x.IndexReceivedAtMS = wallMs(r->fullIndexAt);
      x.Connected = mayConnect && r->active && now - r->lastSeen < kPeerOnlineWindow;
      if (x.Connected && !p.ScanPending && r->fullIndexAt != WallTime{}) {
        // Loaded at the first peer that needs it, then reused for the others.
        if (!local) {
          auto l = progressFiles(ctx, "");
          if (!l) return Fail(l.error());
          local = std::move(*l);
        }
        auto theirs = progressFiles(ctx, peer);
        if (!theirs) return Fail(theirs.error());
        x.IndexMatched = progressFilesMatch(*local, *theirs);
      }
      p.Peers.push_back(std::move(x));
    }
  }
  // A manual scan may have been requested, or a change observed, during the comparison. Checking
  // again turns the result back to pending and withdraws matches already found.
  if (ManualScanPending()) p.ScanPending = true;
  if (!p.ScanPending && haveScan && scanner_->observationNumber() != observation) p.ScanPending = true;
  if (p.ScanPending)
    for (auto& x : p.Peers) x.IndexMatched = false;
  std::sort(p.Peers.begin(), p.Peers.end(),
            [](const PeerSyncProgress& a, const PeerSyncProgress& b) { return a.DeviceID < b.DeviceID; });
  return p;
}

}  // namespace pelorvane::folder
