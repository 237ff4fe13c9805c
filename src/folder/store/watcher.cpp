/*
 * Keeps a notifier watch on each directory it registers and turns the raw records into events on a
 * bounded channel. Start registers the tree and then runs loop on its own thread; loop reads
 * records in batches, handleRecord keeps the watches in step with directory changes, and handleRaw
 * filters paths and queues the events. When records or events are lost, the queue is replaced by a
 * single event for the root. wdRel_ and relWd_ are inverse maps changed together under watchMu_,
 * while mu_ serializes Start and Stop. A watcher that was stopped cannot be started again.
 */
#include "folder/store/watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <vector>

#include "base/diag_log.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/ignore.h"
#include "folder/store/internal_layout.h"
#include "platform/file_notify.h"

namespace pelorvane::folder {

namespace {

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The slash test keeps siblings apart: a/b is under a, but ab is not.
bool under(const std::string& p, const std::string& dir) {
  return p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/');
}

}  // namespace

Watcher::Watcher(std::shared_ptr<BasicFilesystem> fs, std::shared_ptr<const Matcher> ignore, int bufSize,
                 std::function<void(const std::string&)> onChange)
    : fs_(std::move(fs)), ignore_(std::move(ignore)), bufSize_(bufSize > 0 ? bufSize : 1), onChange_(std::move(onChange)) {}

Watcher::~Watcher() { (void)Stop(); }

bool Watcher::skipDir(const std::string& rel) const {
  if (rel.empty()) return false;
  if (IsSyncInternalPath(rel)) return true;
  return ignore_ && ignore_->Match(rel, true);
}

size_t Watcher::watchCount() {
  std::lock_guard lk(watchMu_);
  return wdRel_.size();
}

void Watcher::addWatch(const std::string& rel, bool report) {
  auto abs = fs_->abs(rel);
  if (!abs) return;
  auto wd = w_->AddDirectory(*abs);
  if (!wd) {
    if (platform::IsWatchLimit(wd.error()) && !limitReported_) {
      limitReported_ = true;
      DiagnosticLog("[folder] watcher: inotify watch limit reached under " + fs_->Root());
    }
    if (report) (void)errs_->TrySend(Error::Wrap(wd.error(), "watcher.Add(" + *abs + ")"));
    return;
  }
  std::lock_guard lk(watchMu_);
  // inotify returns the same descriptor for a directory it already watches, so the path stored for
  // it before must go, or two paths would claim one descriptor.
  if (auto old = wdRel_.find(*wd); old != wdRel_.end()) relWd_.erase(old->second);
  wdRel_[*wd] = rel;
  relWd_[rel] = *wd;
}

// The directory and every directory below it, internal and ignored ones
// skipped with their subtrees; entries that cannot be read are passed over.
void Watcher::registerTree(const std::string& top) {
  if (skipDir(top)) return;
  std::vector<std::string> stack{top};
  while (!stack.empty()) {
    const std::string rel = stack.back();
    stack.pop_back();
    // The watch comes before the listing: a subdirectory created between the two is then still
    // reported by a record. One seen both ways is merely registered twice.
    addWatch(rel, true);
    auto names = fs_->readDir(rel.empty() ? "." : rel);
    if (!names) continue;
    // Pushed in reverse so that the stack pops the children in listing order.
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      if (it->name == "." || it->name == "..") continue;
      const std::string child = joinRel(rel, it->name);
      bool dir = it->type == DT_DIR;
      // Some filesystems do not report entry types, so only these entries cost a Stat.
      if (it->type == DT_UNKNOWN) {
        auto m = fs_->Stat(child);
        dir = m && m->IsDir && !m->IsSymlnk;
      }
      if (dir && !skipDir(child)) stack.push_back(child);
    }
  }
}

// Records still queued for a removed descriptor, its IN_IGNORED included, find no entry in wdRel_
// and are dropped by handleRecord.
void Watcher::dropTree(const std::string& rel) {
  std::lock_guard lk(watchMu_);
  for (auto it = relWd_.begin(); it != relWd_.end();) {
    if (under(it->first, rel)) {
      w_->Remove(it->second);
      wdRel_.erase(it->second);
      it = relWd_.erase(it);
    } else {
      ++it;
    }
  }
}

// inotify watches follow the directory rather than its path, so the descriptors stay and only the
// paths change: moving a to b/c turns a/x into b/c/x.
void Watcher::renameTree(const std::string& from, const std::string& to) {
  std::lock_guard lk(watchMu_);
  std::vector<std::pair<std::string, int>> moved;
  for (auto it = relWd_.begin(); it != relWd_.end();) {
    if (under(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = relWd_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [rel, wd] : moved) {
    relWd_[rel] = wd;
    wdRel_[wd] = rel;
  }
}

Status Watcher::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return Fail("folder.Watcher: already started");
  auto n = newNotifier_ ? newNotifier_() : platform::OpenFileNotifier();
  if (!n) return Fail(Error::Wrap(n.error(), "folder.Watcher: NewWatcher"));
  w_ = std::move(*n);
  // Both channels are created here, so Events and Errors return null before Start.
  out_ = std::make_shared<Chan<FSEvent>>(size_t(bufSize_));
  errs_ = std::make_shared<Chan<Error>>(16);
  auto [c, cancel] = WithCancel(ctx);
  ctx_ = c;
  cancel_ = [cancel] { cancel(); };
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    (void)w_->Close();
    return Fail("folder.Watcher: eventfd failed");
  }
  const int sfd = stopFd_;
  // loop polls without a timeout; this write makes stopFd_ readable and wakes it, whether Stop or
  // the caller's context did the cancelling.
  ctx_.OnDone([sfd] {
    uint64_t one = 1;
    (void)!::write(sfd, &one, sizeof one);
  });
  // Changes made while the tree is being registered wait in the notifier until the thread reads
  // them.
  registerTree("");
  started_ = true;
  thread_ = std::thread([this] { loop(); });
  return {};
}

Status Watcher::Stop() {
  std::lock_guard lk(mu_);
  if (!started_ || stopped_) return {};
  stopped_ = true;
  cancel_();
  // The join must come before the closes below, as loop still polls both descriptors. onChange_
  // and skip_ run on that thread, so they must not call Stop.
  if (thread_.joinable()) thread_.join();
  started_ = false;
  auto st = w_->Close();
  ::close(stopFd_);
  stopFd_ = -1;
  return st;
}

// The empty path stands for the whole root. Emptying the queue first makes room for that one
// event, which covers those thrown away.
void Watcher::drainAndEmitRescan() {
  if (onChange_) onChange_("");
  while (out_->TryRecv()) {
  }
  (void)out_->TrySend(FSEvent{"", OpModify, ctx_.clock()->WallNow()});
  (void)errs_->TrySend(Error::New("watcher: event buffer overflow, requesting full rescan"));
}

void Watcher::handleRaw(const std::string& rel, FSOp bits) {
  if (rel.empty() || rel == "." || IsSyncInternalPath(rel)) return;
  // The path may already be gone and its kind unknown, so it is dropped only when ignored both as
  // a file and as a directory.
  if (ignore_ && ignore_->Match(rel, false) && ignore_->Match(rel, true)) return;
  if (bits == 0) return;
  if (skip_ && skip_(rel)) return;
  if (onChange_) onChange_(rel);
  if (!out_->TrySend(FSEvent{rel, bits, ctx_.clock()->WallNow()})) drainAndEmitRescan();
}

void Watcher::handleRecord(const platform::NotifyRecord& r, std::map<uint32_t, std::string>& movedFrom) {
  // An overflow record belongs to no watch, so it has to be handled before the descriptor lookup.
  if (r.mask & IN_Q_OVERFLOW) return drainAndEmitRescan();
  std::string dirRel;
  {
    std::lock_guard lk(watchMu_);
    auto it = wdRel_.find(r.wd);
    if (it == wdRel_.end()) return;
    dirRel = it->second;
    if (r.mask & IN_IGNORED) {
      relWd_.erase(it->second);
      wdRel_.erase(it);
      return;
    }
  }
  if (r.name.empty()) {
    if (r.mask & IN_DELETE_SELF) handleRaw(dirRel, OpRemove);
    return;
  }
  const std::string rel = joinRel(dirRel, r.name);
  const bool isDir = r.mask & IN_ISDIR;
  FSOp bits = 0;
  if (r.mask & IN_CREATE) bits |= OpCreate;
  if (r.mask & IN_MOVED_TO) bits |= OpCreate;
  if (r.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) bits |= OpModify;
  if (r.mask & IN_DELETE) bits |= OpRemove;
  if (r.mask & IN_MOVED_FROM) bits |= OpRename;
  // Both halves of a rename carry the same cookie. A MOVED_TO without its first half came from
  // outside the watched directories and is registered afresh.
  if (isDir && (r.mask & IN_MOVED_FROM)) movedFrom[r.cookie] = rel;
  if (isDir && (r.mask & IN_MOVED_TO)) {
    if (auto m = movedFrom.find(r.cookie); m != movedFrom.end()) {
      renameTree(m->second, rel);
      movedFrom.erase(m);
      // The new name may be an ignored or internal one even if the old was not.
      if (skipDir(rel)) dropTree(rel);
    } else {
      registerTree(rel);
    }
  } else if (isDir && (r.mask & IN_CREATE)) {
    // A directory that appears with contents (unpacked, moved in) gets its
    // whole subtree watched.
    registerTree(rel);
  }
  handleRaw(rel, bits);
}

void Watcher::loop() {
  pollfd fds[2] = {{w_->fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (ctx_.Done()) break;
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents) break;
      continue;
    }
    auto recs = w_->Read();
    if (!recs) {
      (void)errs_->TrySend(recs.error());
      continue;
    }
    // Pairs are matched within one batch. If a rename is split over two reads, the first drops the
    // watches and the second registers the tree again under its new path.
    std::map<uint32_t, std::string> movedFrom;
    for (const auto& r : *recs) handleRecord(r, movedFrom);
    // A directory moved out of the root: its watches go.
    for (const auto& [cookie, rel] : movedFrom) dropTree(rel);
  }
  // Closed once no more records will be handled, also when the context ends without Stop; the
  // notifier itself stays open until Stop.
  errs_->Close();
  out_->Close();
}

}  // namespace pelorvane::folder
