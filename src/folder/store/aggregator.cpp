/*
 * Gathers file events per path in pending_ and turns them into numbered output batches. Run drives
 * it: input goes to ingest, ticks go to maybeFlush, and a last flush comes before the output
 * closes. When there is too much to track, or an event has no path, the pending entries give way
 * to one FolderRescan. The methods ending in Locked expect their caller to hold mu_.
 */
#include "folder/store/aggregator.h"

#include <atomic>
#include <vector>

namespace pelorvane::folder {

namespace {

std::string parentDir(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace

std::string FSOpString(FSOp op) {
  static const std::pair<FSOp, const char*> names[] = {
      {OpCreate, "Create"}, {OpModify, "Modify"}, {OpRemove, "Remove"}, {OpRename, "Rename"}};
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!(op & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? "Empty" : out;
}

std::string AggEventTypeString(int t) {
  switch (t) {
    case FileEvent: return "FileEvent";
    case DirEvent: return "DirEvent";
    case FolderRescan: return "FolderRescan";
    default: return "Unknown";
  }
}

AggConfig DefaultAggConfig() { return AggConfig{}; }

Aggregator::Aggregator(AggConfig cfg, std::shared_ptr<Chan<FSEvent>> in) : cfg_(cfg), in_(std::move(in)) {
  // A buffer or tick interval of zero or less falls back to a default here; the other limits are
  // used as given.
  if (cfg_.OutBuffer <= 0) cfg_.OutBuffer = 64;
  if (cfg_.TickerInterval <= Duration(0)) cfg_.TickerInterval = std::chrono::seconds(1);
  out_ = std::make_shared<Chan<AggEvent>>(size_t(cfg_.OutBuffer));
}

size_t Aggregator::pendingCount() {
  std::lock_guard lk(mu_);
  return pending_.size();
}

// Empties the output queue and sends one rescan, waiting until it is taken
// or the context ends (a stopped engine reads no more).
void Aggregator::forceRescan(const Context& ctx, uint64_t batch) {
  while (out_->TryRecv()) {
  }
  (void)out_->Send(ctx, AggEvent{FolderRescan, "", OpModify, batch});
}

void Aggregator::rescanLocked(const Context& ctx, FSOp op) {
  const uint64_t batch = ++batch_;
  if (!out_->TrySend(AggEvent{FolderRescan, "", op, batch})) forceRescan(ctx, batch);
  pending_.clear();
  dirEvt_.clear();
}

void Aggregator::ingest(const Context& ctx, const FSEvent& ev) {
  std::lock_guard lk(mu_);
  if (ev.RelPath.empty()) return rescanLocked(ctx, ev.Op);
  const WallTime at = ev.At == WallTime{} ? ctx.clock()->WallNow() : ev.At;
  lastEv_ = at;
  // The limit is tested before any merge, so at 1000 entries (the default) even an event for a
  // known path leads to a rescan. The event is not stored; its op goes out with the rescan.
  if (pending_.size() >= size_t(cfg_.MaxGlobal)) return rescanLocked(ctx, ev.Op);
  const std::string dir = parentDir(ev.RelPath);
  for (std::string a = dir; !a.empty(); a = parentDir(a)) {
    auto it = pending_.find(a);
    // Only a folded directory absorbs events from below it; a plain entry for an ancestor does
    // not. firstAt is left alone, so MaxDelay still counts from the first event.
    if (it != pending_.end() && it->second.isDir) {
      it->second.op |= ev.Op;
      it->second.lastAt = at;
      return;
    }
  }
  if (auto it = pending_.find(ev.RelPath); it != pending_.end()) {
    it->second.op |= ev.Op;
    it->second.lastAt = at;
    return;
  }
  pending_[ev.RelPath] = aggEntry{ev.Op, at, at, false};
  if (dir.empty()) return;
  // Events for known paths returned above, so this counts new paths, not events. With the default
  // of 50, the 51st path folds the directory.
  if (++dirEvt_[dir] > cfg_.MaxPerDir) upgradeDirLocked(dir, at);
}

void Aggregator::upgradeDirLocked(const std::string& dir, WallTime at) {
  FSOp op = 0;
  WallTime first = at;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Direct file entries are folded; deeper paths and folded subdirectories keep their own
    // entries. The earliest firstAt is carried over, so folding does not put off the MaxDelay
    // deadline.
    if (!it->second.isDir && it->first != dir && parentDir(it->first) == dir) {
      op |= it->second.op;
      if (it->second.firstAt < first) first = it->second.firstAt;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  dirEvt_.erase(dir);
  pending_[dir] = aggEntry{op, first, at, true};
}

void Aggregator::maybeFlush(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (pending_.empty()) return;
  const WallTime now = ctx.clock()->WallNow();
  // Either the folder was quiet for DebounceIdle or some entry is as old as MaxDelay, so steady
  // traffic cannot hold a batch back.
  bool due = now - lastEv_ >= cfg_.DebounceIdle;
  for (const auto& [p, e] : pending_) {
    if (due) break;
    if (now - e.firstAt >= cfg_.MaxDelay) due = true;
  }
  if (due) flushLocked(ctx, ++batch_);
}

void Aggregator::flush(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!pending_.empty()) flushLocked(ctx, ++batch_);
}

void Aggregator::flushLocked(const Context& ctx, uint64_t batch) {
  // std::map iterates in byte order.
  for (const auto& [path, e] : pending_) {
    AggEvent ev{e.isDir ? DirEvent : FileEvent, path, e.op, batch};
    if (!out_->TrySend(ev)) forceRescan(ctx, batch);
  }
  pending_.clear();
  dirEvt_.clear();
}

void Aggregator::Run(const Context& ctx) {
  auto ticks = std::make_shared<Chan<int>>(1);
  std::shared_ptr<Timer> timer;
  auto arm = [&] {
    // The callback shares ownership of ticks, so a late call still finds the channel alive. Run
    // arms the next timer only after maybeFlush returns, so a slow flush does not pile up ticks.
    timer = ctx.clock()->AfterFunc(cfg_.TickerInterval, [ticks] { (void)ticks->TrySend(1); });
  };
  arm();
  for (;;) {
    const int i = Select(ctx, {ticks.get(), in_.get()});
    if (i < 0) break;
    if (i == 0) {
      (void)ticks->TryRecv();
      maybeFlush(ctx);
      arm();
      continue;
    }
    auto ev = in_->TryRecv();
    if (!ev) {
      if (in_->Closed()) break;
      continue;
    }
    ingest(ctx, *ev);
  }
  // The final flush must not wait on a reader that is gone.
  flush(ctx);
  if (timer) timer->Stop();
  std::call_once(stopOnce_, [&] { out_->Close(); });
}

}  // namespace pelorvane::folder
