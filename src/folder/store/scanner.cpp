/*
 * Brings the index rows of this device in line with the folder. A full scan walks everything; a
 * path scan takes one path and, for a directory, what lies below it. Both send entries through the
 * same upsert, which passes over files of unchanged size and time, puts off files still being
 * written, and hashes and stores the rest. Rows whose paths were not seen are marked deleted after
 * the walk succeeded. Scans hold scanMu_ throughout; notes of changes sit under observedMu_, which
 * is taken after it.
 */
#include "folder/store/scanner.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "base/crypto.h"
#include "base/diag_log.h"
#include "base/files.h"
#include "base/utf8.h"
#include "folder/store/blocks.h"
#include "folder/store/ignore.h"
#include "folder/store/internal_layout.h"
#include "folder/store/local_db.h"
#include "folder/store/sqlite_pool.h"
#include "folder/store/store_internal.h"

namespace pelorvane::folder {

// upsertFile returns this after it has recorded the clash, so its callers treat the path as dealt
// with and do not retry it.
const Error errCaseConflict = Error::New("case conflict");
const Error errFileTooLarge = Error::New("folder: file exceeds 16 GiB (NFR-040)");

using store_internal::quote;

namespace {

// Files from this size are hashed on two lanes.
constexpr int64_t kTwoLaneSize = int64_t(16) << 20;

int64_t unixNs(WallTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
// Reads the system clock directly, so the times written to rows do not follow a clock given to
// SetClock.
int64_t rowNow() { return unixNs(std::chrono::system_clock::now()); }

// One row of local_files as this device stored it. sha256 is empty where the column is NULL, as it
// is for directories.
struct ownRow {
  int64_t sequence = 0;
  std::optional<std::string> sha256;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string vv;
  bool deleted = false;
  int type = 0;
};

Status bindText(sqlite::Statement& s, int i, const std::optional<std::string>& v) {
  return v ? s.Bind(i, std::string_view(*v)) : s.BindNull(i);
}

// An error means the query failed, an empty optional that there is no such row. With liveOnly a
// row marked deleted counts as absent; without it the caller gets that row too, so that its
// sequence and version vector can be carried on.
Result<std::optional<ownRow>> readOwnRow(const Context& ctx, sqlite::Connection& c, const std::string& room,
                                         const std::string& rel, bool liveOnly) {
  auto q = c.Prepare(liveOnly ? "SELECT sequence, sha256, size, mtime, version_vector, is_deleted, type FROM local_files "
                                "WHERE room_id = ? AND device_id = 'self' AND rel_path = ? AND is_deleted = 0"
                              : "SELECT sequence, sha256, size, mtime, version_vector, is_deleted, type FROM local_files "
                                "WHERE room_id = ? AND device_id = 'self' AND rel_path = ?");
  if (!q) return Fail(q.error());
  if (auto b = q->Bind(1, std::string_view(room)); !b) return Fail(b.error());
  if (auto b = q->Bind(2, std::string_view(rel)); !b) return Fail(b.error());
  auto row = q->Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<ownRow>();
  ownRow r;
  r.sequence = q->Int(0);
  if (!q->IsNull(1)) r.sha256 = q->Text(1);
  r.size = q->Int(2);
  r.mtime = q->Int(3);
  r.vv = q->Text(4);
  r.deleted = q->Int(5) != 0;
  r.type = static_cast<int>(q->Int(6));
  return std::optional<ownRow>(std::move(r));
}

// Covers both the store's own in-use error and a sharing error from the platform; either one means
// "try again later" rather than a failed scan.
bool isBusy(const Error& e) { return errors::Is(e, errFileInUse) || isFileSharingError(e); }

bool sameMeta(const FileMetadata& a, const FileMetadata& b) {
  return a.Size == b.Size && a.ModTime == b.ModTime && a.Mode == b.Mode;
}

}  // namespace

// Neither setter takes scanMu_, so both have to be called before scans run on another thread.
void Scanner::SetInstallRecovery(InstallRecovery fn) { installRecovery_ = std::move(fn); }
void Scanner::SetFolderMissingHook(std::function<void()> fn) { folderMissing_ = std::move(fn); }

// Reacts to a missing sync folder alone. FullScan has already recorded the failure under the empty
// path when it gets here, and the count check keeps one scan from adding two attempts. The hook
// runs while the scan still holds scanMu_, so it must not call a Scanner method that takes that
// lock.
void Scanner::noteScanError(const Error& err) {
  if (!err || !errors::Is(err, errSyncFolderMissing)) return;
  // The whole folder is retried, so that its return is noticed by a full scan.
  if (!failed_.count("")) recordScanResult("", err);
  if (folderMissing_) folderMissing_();
}

// The writes of a scan in transactions of up to kMaxFiles files or kMaxHold
// of holding the write lock, so a first scan does not commit (and write its
// pages) once per file. Each file's writes stay a savepoint of their own.
// A transaction of another connection waiting for the lock gets it before
// the next batch begins.
class Scanner::writeBatch {
 public:
  static constexpr size_t kMaxFiles = 256;
  static constexpr auto kMaxHold = std::chrono::milliseconds(20);
  // Hashing more than this waits with the batch committed first.
  static constexpr int64_t kHashInBatchBytes = 1 << 20;

  explicit writeBatch(sqlite::Connection& c) : c_(c) {}
  // Covers the early returns of a scan. The result is lost here, which is why the successful paths
  // call Commit themselves.
  ~writeBatch() { (void)Commit(); }
  sqlite::Connection& conn() { return c_; }
  bool open() const { return open_; }
  // Must come before the first write of a file. The first call opens the transaction and takes the
  // write lock at once, so a wait for the lock happens here and not halfway through a file; later
  // calls just count towards kMaxFiles.
  Status Write(const Context& ctx) {
    if (open_) {
      writes_++;
      return Ok();
    }
    if (auto st = c_.Exec(ctx, "BEGIN IMMEDIATE"); !st) return st;
    open_ = true;
    writes_ = 1;
    since_ = std::chrono::steady_clock::now();
    return Ok();
  }
  // Asked between files, so one file's rows are not split over two batches by this limit.
  bool Due() const { return open_ && (writes_ >= kMaxFiles || std::chrono::steady_clock::now() - since_ >= kMaxHold); }
  // Commits what the batch holds (also after a failed or cancelled scan:
  // every file's rows in it are whole).
  Status Commit() {
    if (!open_) return Ok();
    // Cleared before the COMMIT, so that the destructor does not try a failed one again.
    open_ = false;
    if (!c_.InTransaction()) return Fail("scan batch: the transaction ended early");
    // A fresh context is used because the scan's own may be cancelled already, and the finished
    // files should still be kept. If COMMIT fails with the transaction still open, it is rolled
    // back so that the connection is not handed back inside it.
    if (auto st = c_.Exec(Context(), "COMMIT"); !st) {
      if (c_.InTransaction()) (void)c_.Exec(Context(), "ROLLBACK");
      return st;
    }
    // A waiter sleeps up to 100 ms between its tries.
    for (int i = 0; i < 250 && c_.WritersWaiting() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Ok();
  }

 private:
  sqlite::Connection& c_;
  bool open_ = false;
  size_t writes_ = 0;
  std::chrono::steady_clock::time_point since_;
};

// Called ahead of writes. Outside a batch, as when a path scan updates a single file, it does
// nothing and the statements commit on their own.
Status Scanner::writing(const Context& ctx) { return batch_ ? batch_->Write(ctx) : Ok(); }

// Keeps the write lock from being held through a long hash. With a batch open, a file of 1,048,576
// bytes or less may be hashed inside it unless the batch is due; one byte more commits it first.
// The next write opens a new batch.
Status Scanner::beforeHash(int64_t size) {
  if (!batch_ || !batch_->open()) return Ok();
  if (size <= writeBatch::kHashInBatchBytes && !batch_->Due()) return Ok();
  return batch_->Commit();
}

// Runs the install recovery hook for one path, or for the whole folder when rel is empty. It has
// to run before the path's row is compared with the disk, since a replay may change both.
Status Scanner::recoverInstalls(const Context& ctx, const std::string& rel) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (!installRecovery_) return Ok();
  if (batch_ && batch_->open() && !rel.empty()) {
    // The batch holds the write lock: look on its connection, and commit it
    // before a replay that writes.
    auto q = batch_->conn().Prepare("SELECT 1 FROM pending_installs WHERE room_id = ? AND rel_path = ? LIMIT 1");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    (void)q->Bind(2, std::string_view(rel));
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    // Nothing is pending for this path, so the hook is skipped and the batch can go on. This is
    // the usual way through for a file in a large scan.
    if (!*r) return Ok();
    (void)q->Reset();
    if (auto st = batch_->Commit(); !st) return st;
  }
  return installRecovery_(ctx, rel);
}

Scanner::Scanner(std::shared_ptr<BasicFilesystem> fs, std::shared_ptr<LocalDB> ldb,
                 std::shared_ptr<const Matcher> ignore, std::string roomID, std::string selfDeviceID,
                 std::shared_ptr<localCounter> counter)
    : fs_(std::move(fs)),
      ldb_(std::move(ldb)),
      ignore_(std::move(ignore)),
      roomID_(std::move(roomID)),
      selfDeviceID_(std::move(selfDeviceID)),
      counter_(std::move(counter)),
      clock_(Clock::Real()) {}

// Refuses null dependencies and empty ids up front, as the scan code uses them without asking. A
// null ignore matcher is allowed: the scans test it before each use and then ignore nothing by
// pattern.
Result<std::unique_ptr<Scanner>> NewScanner(std::shared_ptr<BasicFilesystem> fs, std::shared_ptr<LocalDB> ldb,
                                            std::shared_ptr<const Matcher> ignore, const std::string& roomID,
                                            const std::string& selfDeviceID, std::shared_ptr<localCounter> counter) {
  if (!fs || !ldb || !counter) return Fail("folder.NewScanner: nil fs/ldb/counter");
  if (roomID.empty() || selfDeviceID.empty()) return Fail("folder.NewScanner: empty roomID or selfDeviceID");
  return std::make_unique<Scanner>(std::move(fs), std::move(ldb), std::move(ignore), roomID, selfDeviceID,
                                   std::move(counter));
}

void Scanner::SetQuietPeriod(Duration d) {
  std::lock_guard lk(scanMu_);
  // Anything below one tick, negative values included, becomes zero, which turns the quiet period
  // off.
  quietPeriod_ = d < Duration(1) ? Duration(0) : d;
}

void Scanner::SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lk(scanMu_);
  clock_ = clock ? std::move(clock) : Clock::Real();
}

std::vector<std::string> Scanner::DeferredPaths() {
  std::lock_guard lk(scanMu_);
  std::vector<std::string> out;
  for (const auto& [p, _] : deferred_) out.push_back(p);
  return out;
}

// Replaces the earlier observation and so restarts the wait of the quiet period. Callers use it
// when the file was seen to change or could not be read steadily.
void Scanner::remember(const FileMetadata& meta) {
  deferred_[meta.RelPath] = scanObservation{meta, now(), clock_->WallNow()};
}

// Called once a path is settled: indexed, gone, ignored or in a case clash. A forced path that was
// merely busy keeps its mark, so a later scan still hashes it even if size and time match.
void Scanner::dropEntries(const std::string& rel) {
  deferred_.erase(rel);
  forced_.erase(rel);
}

// Refuses names that are not valid UTF-8 or contain a backslash. A full scan asks twice per entry,
// on the walk and again in entryStep; the set keeps that to one log line per name. After 4096
// names the skipping goes on without logging.
bool Scanner::unsupportedName(const std::string& rel) {
  if (utf8::Valid(rel) && rel.find('\\') == std::string::npos) return false;
  if (loggedNames_.size() < 4096 && loggedNames_.insert(rel).second) {
    DiagnosticLog(fmt::format("folder: room {}: skipping {}: the name cannot be synced", roomID_, quote(rel)));
  }
  return true;
}

// Tells whether a file has stopped changing, without recording anything, so the walk can ask it
// ahead of time. With a period of 10 s, a file written a minute ago passes at once; one written 3
// s ago passes after it has been seen with the same size, time and mode for 10 s.
bool Scanner::quietNow(const FileMetadata& meta) {
  if (quietPeriod_ == Duration(0)) return true;
  // Last written at least a quiet period ago: quiet at first sight. A time
  // ahead of the clock is no proof of anything and waits as a fresh write.
  const WallTime wall = clock_->WallNow();
  if (meta.ModTime <= wall && wall - meta.ModTime >= quietPeriod_) return true;
  auto it = deferred_.find(meta.RelPath);
  return it != deferred_.end() && sameMeta(it->second.meta, meta) && now() - it->second.since >= quietPeriod_;
}

// Adds the bookkeeping to quietNow. An observation that still matches is left alone: renewing it
// on each look would restart the wait, and a file scanned often would not become quiet.
bool Scanner::fileIsQuiet(const FileMetadata& meta) {
  if (quietNow(meta)) return true;
  auto it = deferred_.find(meta.RelPath);
  if (it == deferred_.end() || !sameMeta(it->second.meta, meta)) remember(meta);
  return false;
}

// Sets this device's entry in the vector to the counter's next value and keeps the entries of the
// others. An empty text starts a new vector.
Result<std::string> Scanner::bumpVector(const std::string& stored) {
  Vector v;
  if (!stored.empty()) (void)v.UnmarshalJSON(stored);
  return v.setOrInsert(selfDeviceID_, counter_->Next()).MarshalJSON();
}

// ---- change observation ----

void Scanner::observeChange(const std::string& rel) {
  // Gives the path a new number even if it is noted already, which is how finishObservedScan
  // recognises a change that arrived while a scan was running.
  std::lock_guard lk(observedMu_);
  if (!observed_) observed_.emplace();
  (*observed_)[rel] = ++observation_;
}

// Taken before a scan looks at the disk. An empty rel copies every noted path, otherwise at most
// the one asked for is returned.
ObservedSnapshot Scanner::snapshotObserved(const std::string& rel) {
  std::lock_guard lk(observedMu_);
  if (!observed_) return {};
  if (rel.empty()) return *observed_;
  ObservedSnapshot out;
  if (auto it = observed_->find(rel); it != observed_->end()) out.insert(*it);
  return out;
}

// Clears the notes a successful scan has dealt with. If a path had number 7 in the snapshot and 9
// now, it changed during the scan and its note stays; so does the note of a deferred path. After a
// failed scan nothing is cleared. It reads deferred_, so the caller must hold scanMu_.
void Scanner::finishObservedScan(const ObservedSnapshot& snap, bool ok) {
  if (!ok) return;
  std::lock_guard lk(observedMu_);
  if (!observed_) return;
  for (const auto& [p, v] : snap) {
    if (deferred_.count(p)) continue;
    auto it = observed_->find(p);
    if (it != observed_->end() && it->second == v) observed_->erase(it);
  }
}

// Reads deferred_ and failed_ without locking, so the caller must hold scanMu_; observedMu_ is
// taken inside it, the same order as in the scans.
Scanner::progressCounts Scanner::progressCountsLocked() {
  progressCounts c;
  {
    std::lock_guard lk(observedMu_);
    c.observation = observation_;
    c.observed = observed_ ? observed_->size() : 0;
  }
  c.deferred = deferred_.size();
  c.failed = failed_.size();
  return c;
}

uint64_t Scanner::observationNumber() {
  std::lock_guard lk(observedMu_);
  return observation_;
}

// ---- hashing ahead of the walk ----

struct Scanner::hashedFile {
  // The fields are filled from top to bottom and stay empty after the first step that fails.
  // upsertFile tests them in the same order, so it reports the step that stopped the work. The
  // file stays open because the later validation compares against this handle.
  std::optional<File> file;
  Error openErr;
  std::optional<platform::EntryStatus> st;
  Error statErr;
  bool changed = false;  // size, time or mode differ from what the walk saw
  std::optional<ComputedBlocks> cb;
  Error hashErr;
  Status stable;  // ValidateStable right after hashing
};

// Runs on pool threads as well as on the scanning thread. It therefore touches nothing of the
// scanner that a scan changes, such as deferred_ or the batch; errors go into the result for the
// scanning thread to judge.
Scanner::hashedFile Scanner::openAndHash(const Context& ctx, const FileMetadata& meta) const {
  hashedFile h;
  auto f = fs_->OpenStable(meta.RelPath);
  if (!f) {
    h.openErr = f.error();
    return h;
  }
  h.file.emplace(std::move(*f));
  auto st = h.file->Stat();
  if (!st) {
    h.statErr = st.error();
    return h;
  }
  h.st = *st;
  // The row will store the size and time seen by the walk, so content of a file that no longer
  // matches them must not be hashed under those values.
  if (st->size != meta.Size || st->mtimeNs != unixNs(meta.ModTime) || modeWord(*st) != meta.Mode) {
    h.changed = true;
    return h;
  }
  File& file = *h.file;
  // Cancellation is looked at before every read, so a large file does not hold up the end of a
  // scan.
  const ByteReader reader = [&](uint8_t* buf, size_t n) -> Result<size_t> {
    if (ctx.Done()) return Fail(ctx.Err());
    return file.Read(buf, n);
  };
  const int64_t blockSize = blockSizeForFile(meta.Size);
  auto cb = meta.Size >= kTwoLaneSize ? computeBlocksTwoLanes(reader, blockSize) : ComputeBlocks(reader, blockSize);
  if (!cb) {
    h.hashErr = cb.error();
    return h;
  }
  h.cb = std::move(*cb);
  // Checks that the path and the open file still agree with the status taken before hashing; a
  // write during the reads would otherwise leave a digest of mixed content.
  h.stable = fs_->ValidateStable(meta.RelPath, file, *h.st);
  return h;
}

// A bounded pool that opens and hashes the files a full scan will reach
// next, so that hashing runs on several cores while rows are still written
// one file at a time in walk order. A result is only used when the scan
// takes it for the same walked entry; the scan then applies the checks of
// the open, the hash and the first stable-read validation in their order,
// and validates once more inside the row's transaction.
class Scanner::hashAhead {
 public:
  // Keeps a reference to the scanner and its own copy of the context. The threads start in the
  // body, when the other members are ready.
  hashAhead(const Scanner& s, const Context& ctx, unsigned workers) : s_(s), ctx_(ctx) {
    for (unsigned i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
  }
  // Waits for running jobs, which use the scanner, but drops those still queued. Files held by
  // results nobody took are closed with them.
  ~hashAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void Submit(const FileMetadata& meta) {
    auto j = std::make_shared<job>();
    j->meta = meta;
    {
      std::lock_guard lk(mu_);
      // A path already handed in keeps its first job.
      if (jobs_.count(meta.RelPath)) return;
      jobs_[meta.RelPath] = j;
      queue_.push_back(j);
    }
    cv_.notify_one();
  }
  // The result for rel, waiting for a running job; none when no worker took it.
  std::optional<hashedFile> Take(const std::string& rel) {
    std::unique_lock lk(mu_);
    auto it = jobs_.find(rel);
    if (it == jobs_.end()) return std::nullopt;
    auto j = it->second;
    jobs_.erase(it);
    // Not started yet: the scanning thread hashes the file itself instead of waiting behind the
    // rest of the queue.
    if (!j->started) {
      std::erase(queue_, j);
      return std::nullopt;
    }
    // The wait gives up the lock, so the worker can store its result. The local pointer keeps the
    // job alive after it has left the map.
    doneCv_.wait(lk, [&] { return j->done; });
    return std::move(j->out);
  }
  // Forgets rel's job; a running one finishes and its file is closed.
  void Discard(const std::string& rel) {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(rel);
    if (it == jobs_.end()) return;
    // Finds nothing if a worker has the job already; that worker's own pointer keeps it valid
    // until it is done.
    std::erase(queue_, it->second);
    jobs_.erase(it);
  }

 private:
  struct job {
    FileMetadata meta;
    bool started = false;
    bool done = false;
    std::optional<hashedFile> out;
  };
  void work() {
    for (;;) {
      std::shared_ptr<job> j;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        // Stopping comes before queued work, or the destructor would have to wait for the whole
        // queue.
        if (stop_) return;
        j = queue_.front();
        queue_.pop_front();
        j->started = true;
      }
      // Hashing runs outside the lock, otherwise the workers would take turns and Submit would
      // block the walk.
      auto out = s_.openAndHash(ctx_, j->meta);
      {
        std::lock_guard lk(mu_);
        j->out = std::move(out);
        j->done = true;
      }
      doneCv_.notify_all();
    }
  }

  const Scanner& s_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<std::shared_ptr<job>> queue_;
  std::map<std::string, std::shared_ptr<job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// ---- full scan ----

FullScanResult Scanner::FullScan(const Context& ctx) {
  std::lock_guard lk(scanMu_);
  // Taken before the walk, so that a change noted from here on survives finishObservedScan.
  auto snap = snapshotObserved("");
  auto start = std::chrono::steady_clock::now();
  FullScanResult out;
  std::map<std::string, Error> pathFaults;
  Status st;
  {
    // The lease ends with this block, so the connection is given back before the bookkeeping and
    // the folder-missing hook run.
    auto lease = ldb_->DB().Acquire(ctx);
    if (!lease) {
      st = Fail(lease.error());
    } else {
      st = fullScanLocked(ctx, **lease, out.counts, pathFaults);
    }
  }
  if (st) {
    // A successful walk has looked at the whole folder, so old failures no longer count. Those met
    // this time are put back from pathFaults below.
    failed_.clear();
    out.counts.DurationMillis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
  // Files that could not be read stay listed as failed, with back-off.
  for (const auto& [p, e] : pathFaults) recordScanResult(p, e);
  if (!st) out.err = st.error();
  // Without an error this removes the entry of the whole folder; with one it starts or extends its
  // back-off.
  recordScanResult("", out.err);
  finishObservedScan(snap, !out.err);
  noteScanError(out.err);
  return out;
}

// Order matters here. The folder must exist and pending installs must be replayed before anything
// is compared; the walk and the rest of the window must be finished before unseen rows are marked
// deleted. Any error on the way returns early and leaves the deletions out, while the batch still
// commits the files it holds.
Status Scanner::fullScanLocked(const Context& ctx, sqlite::Connection& c, ScanResult& res,
                               std::map<std::string, Error>& pathFaults) {
  if (auto s = fs_->CheckSyncFolder(); !s) return s;
  if (auto s = recoverInstalls(ctx, ""); !s) return s;
  std::set<std::string> seen;
  // Entries are handled kWindow steps behind the walk; the files among them
  // that will be hashed are handed to the pool as they are walked.
  constexpr size_t kWindow = 64;
  // hardware_concurrency may return 0 when the number is unknown; then, as with a single core, no
  // pool is made and files are hashed in line.
  const unsigned workers = std::min(8u, std::thread::hardware_concurrency());
  std::optional<hashAhead> pool;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> liveRows;  // size, mtime
  if (workers > 1) {
    // Loads size and time of the live file rows once, so the walk can tell without a query per
    // file which ones need hashing. It is just a hint for the pool; upsertFile reads the row again
    // before it decides.
    auto q = c.Prepare(
        "SELECT rel_path, size, mtime FROM local_files WHERE room_id = ? AND device_id = 'self' AND is_deleted = 0 "
        "AND type = 0 AND sha256 IS NOT NULL");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) break;
      liveRows[q->Text(0)] = {q->Int(1), q->Int(2)};
    }
    pool.emplace(*this, ctx, workers);
  }
  writeBatch batch(c);
  // Declared after the pool and the batch, so it is destroyed before them and the members do not
  // point at objects that are gone.
  struct aheadScope {
    Scanner& s;
    ~aheadScope() {
      s.ahead_ = nullptr;
      s.batch_ = nullptr;
    }
  } scope{*this};
  ahead_ = pool ? &*pool : nullptr;
  batch_ = &batch;
  std::deque<FileMetadata> window;
  auto handle = [&](const FileMetadata& m) -> Status {
    bool skip = false;
    auto st = entryStep(ctx, c, m, res, seen, pathFaults, skip);
    // An entry can end before Take is reached, for instance as unchanged or as a case clash. Its
    // job is dropped here, so that no open file stays behind in the pool.
    if (ahead_) ahead_->Discard(m.RelPath);
    if (st && batch.Due()) st = batch.Commit();
    return st;
  };
  auto walked = fs_->Walk([&](const std::string&, const FileMetadata& meta) -> Status {
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string& rel = meta.RelPath;
    // The same test as in entryStep. It is needed here as well because the walk must be told at
    // once not to enter a directory, while the entry is handled up to 64 steps later.
    const bool skipped = IsSyncInternalPath(rel) || unsupportedName(rel) || (ignore_ && ignore_->Match(rel, meta.IsDir));
    if (ahead_ && !skipped && !meta.IsDir && !meta.IsSymlnk && isRegularMode(meta.Mode) &&
        meta.Size <= kMaxIndexedFileSize) {
      auto row = liveRows.find(rel);
      // Mirrors the shortcut in upsertFile: a row of the same size and time will not be hashed
      // unless the path is forced.
      const bool same = row != liveRows.end() && row->second.first == meta.Size &&
                        row->second.second == unixNs(meta.ModTime) && !forced_.count(rel);
      // A file that is not quiet yet would most likely be deferred, so hashing it ahead would be
      // wasted.
      if (!same && quietNow(meta)) ahead_->Submit(meta);
    }
    window.push_back(meta);
    // From the 65th entry on, each new one causes the oldest to be handled. The lead gives the
    // workers time and bounds the results, and with them the open files, that wait in the pool.
    if (window.size() > kWindow) {
      auto st = handle(window.front());
      window.pop_front();
      if (!st) return st;
    }
    // The directory itself is already in the window, so entryStep still counts it as ignored.
    if (skipped && meta.IsDir) return Fail(SkipDir);
    return Ok();
  });
  // An incomplete walk leaves seen incomplete too; going on would mark files as deleted that are
  // still there.
  if (!walked) return walked;
  for (; !window.empty(); window.pop_front()) {
    if (auto st = handle(window.front()); !st) return st;
  }
  auto n = markDeletedNotInSet(ctx, c, seen, "");
  if (!n) return Fail(Error::Wrap(n.error(), "markDeleted"));
  res.FilesDeleted = *n;
  // Committed here so that an error reaches the caller; the destructor would swallow it.
  return batch.Commit();
}

// Handles one walked entry and sorts its errors. Busy files, case clashes and faults of a single
// path are recorded and give Ok, so the scan goes on; other errors end it. skipDir tells a caller
// without a window not to enter an ignored directory.
Status Scanner::entryStep(const Context& ctx, sqlite::Connection& c, const FileMetadata& meta, ScanResult& res,
                          std::set<std::string>& seen, std::map<std::string, Error>& pathFaults, bool& skipDir) {
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string& rel = meta.RelPath;
  if (IsSyncInternalPath(rel) || unsupportedName(rel) || (ignore_ && ignore_->Match(rel, meta.IsDir))) {
    dropEntries(rel);
    res.IgnoredEntries++;
    skipDir = meta.IsDir;
    return Ok();
  }
  // Noted before the upsert: a file that is busy or unreadable is still on disk and must not be
  // marked deleted afterwards.
  seen.insert(rel);
  res.FilesScanned++;
  // Links, pipes, sockets and devices are never indexed.
  if (meta.IsSymlnk || (!meta.IsDir && !isRegularMode(meta.Mode))) {
    dropEntries(rel);
    return Ok();
  }
  bool fault = false;
  auto r = upsertFile(ctx, c, meta, fault);
  if (!r) {
    if (isBusy(r.error())) {
      recordScanResult(rel, r.error());
      res.FilesDeferred++;
      return Ok();
    }
    if (errors::Is(r.error(), errCaseConflict)) {
      dropEntries(rel);
      res.CaseConflicts++;
      return Ok();
    }
    if (fault) {
      // Kept aside until the walk is over, because FullScan clears failed_ after a success and
      // would lose an entry made now.
      pathFaults[rel] = r.error();
      return Ok();
    }
    return Fail(Error::Wrap(r.error(), fmt::format("upsert {}", quote(rel))));
  }
  dropEntries(rel);
  pathFaults.erase(rel);
  switch (*r) {
    case Outcome::Added: res.FilesAdded++; break;
    case Outcome::Modified: res.FilesModified++; break;
    case Outcome::Unchanged: res.FilesUnchanged++; break;
  }
  return Ok();
}

// ---- path scan ----

Status Scanner::ScanPath(const Context& ctx, const std::string& rel) {
  std::lock_guard lk(scanMu_);
  // Holds at most the note of this one path; notes of paths below a directory stay for their own
  // scans.
  auto snap = snapshotObserved(rel);
  auto st = scanPathLocked(ctx, rel);
  recordScanResult(rel, st ? Error() : st.error());
  finishObservedScan(snap, st.has_value());
  if (!st) noteScanError(st.error());
  return st;
}

Status Scanner::ScanPathForced(const Context& ctx, const std::string& rel) {
  std::lock_guard lk(scanMu_);
  auto snap = snapshotObserved(rel);
  // Makes upsertFile hash the file although size and time match its row. The mark is set before
  // the scan and stays after a busy result, until dropEntries removes it.
  forced_[rel] = true;
  auto st = scanPathLocked(ctx, rel);
  recordScanResult(rel, st ? Error() : st.error());
  finishObservedScan(snap, st.has_value());
  if (!st) noteScanError(st.error());
  return st;
}

Status Scanner::scanPathLocked(const Context& ctx, const std::string& rel) {
  // The empty path is the key for the whole folder in failed_, so it cannot be scanned as a single
  // path.
  if (rel.empty()) return Fail("ScanPath: empty path");
  if (IsSyncInternalPath(rel) || unsupportedName(rel)) {
    dropEntries(rel);
    return Ok();
  }
  // With the folder itself missing, Stat would report the path as gone and its row would be marked
  // deleted.
  if (auto s = fs_->CheckSyncFolder(); !s) return s;
  if (auto s = recoverInstalls(ctx, rel); !s) return s;
  auto lease = ldb_->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  sqlite::Connection& c = **lease;
  auto meta = fs_->Stat(rel);
  if (!meta) {
    Error e = stableReadError(meta.error());
    if (errors::Is(e, errFileInUse)) {
      // No metadata could be read, so an empty observation holds the place. The next scan that can
      // read the file replaces it and starts the quiet period then.
      FileMetadata empty;
      empty.RelPath = rel;
      remember(empty);
      return Fail(e);
    }
    if (errors::Is(e, ErrNotExist)) {
      dropEntries(rel);
      if (auto s = markPathDeleted(ctx, c, rel); !s) return s;
      // A gone directory takes the rows below it along.
      std::set<std::string> none;
      // The empty set means no path below counts as seen. For rel "a" this marks "a/b" and "a/b/c"
      // but not "ab".
      auto n = markDeletedNotInSet(ctx, c, none, rel + "/");
      if (!n) return Fail(n.error());
      return Ok();
    }
    return Fail(e);
  }
  meta->RelPath = rel;
  if ((ignore_ && ignore_->Match(rel, meta->IsDir)) || meta->IsSymlnk ||
      (!meta->IsDir && !isRegularMode(meta->Mode))) {
    dropEntries(rel);
    return Ok();
  }
  bool fault = false;
  auto r = upsertFile(ctx, c, *meta, fault);
  if (!r) {
    if (errors::Is(r.error(), errCaseConflict)) {
      dropEntries(rel);
      return Ok();
    }
    return Fail(r.error());
  }
  dropEntries(rel);
  // The upsert covers the directory's own row; its contents need a walk.
  if (meta->IsDir) return scanSubtree(ctx, c, rel);
  return Ok();
}

// Indexes what lies below dir and marks the unseen rows there as deleted. The walk starts at the
// root, so other directories are left out on the way: for "a/b" it enters "a", since "a/b/" starts
// with "a/", but skips "a/c". There is no pool here, so files are hashed in line.
Status Scanner::scanSubtree(const Context& ctx, sqlite::Connection& c, const std::string& dir) {
  const std::string prefix = dir + "/";
  std::set<std::string> seen;
  std::map<std::string, Error> pathFaults;
  ScanResult res;
  writeBatch batch(c);
  struct batchScope {
    Scanner& s;
    ~batchScope() { s.batch_ = nullptr; }
  } scope{*this};
  batch_ = &batch;
  auto walked = fs_->Walk([&](const std::string& rel, const FileMetadata& meta) -> Status {
    if (rel == dir) return Ok();
    if (rel.starts_with(prefix)) {
      bool skip = false;
      if (auto s = entryStep(ctx, c, meta, res, seen, pathFaults, skip); !s) return s;
      if (batch.Due()) {
        if (auto s = batch.Commit(); !s) return s;
      }
      if (skip) return Fail(SkipDir);
      return Ok();
    }
    if (meta.IsDir && prefix.starts_with(rel + "/")) return Ok();
    if (meta.IsDir) return Fail(SkipDir);
    return Ok();
  });
  // Recorded even if the walk failed, so the paths met so far get their back-off. failed_ is not
  // cleared first, as this scan saw one part of the folder.
  for (const auto& [p, e] : pathFaults) recordScanResult(p, e);
  if (!walked) return walked;
  auto n = markDeletedNotInSet(ctx, c, seen, prefix);
  if (!n) return Fail(Error::Wrap(n.error(), "markDeleted"));
  return batch.Commit();
}

// ---- upserts ----

Result<Scanner::Outcome> Scanner::upsertFile(const Context& ctx, sqlite::Connection& c, const FileMetadata& meta,
                                             bool& pathFault) {
  // Cheap checks come first: pending installs, case clashes, the size limit, then size and time
  // against the row. Only a file that differs and is quiet gets hashed, and the write lock is
  // asked for after that.
  const std::string& rel = meta.RelPath;
  if (auto s = recoverInstalls(ctx, rel); !s) return Fail(s.error());
  auto cc = FindCaseConflict(ctx, c, roomID_, rel);
  if (!cc) return Fail(Error::Wrap(cc.error(), "FindCaseConflict"));
  if (*cc && (*cc)->ExistingDevice == "self" && nameGone((*cc)->ExistingPath)) {
    // The other spelling is no longer on disk: a rename that changed only
    // the letter case. The old name goes (with what was below it) and the
    // new one is indexed now, not left unsynced as a clash.
    if (auto s = writing(ctx); !s) return Fail(s.error());
    if (auto s = markPathDeleted(ctx, c, (*cc)->ExistingPath); !s) return Fail(s.error());
    std::set<std::string> none;
    if (auto n = markDeletedNotInSet(ctx, c, none, (*cc)->ExistingPath + "/"); !n) return Fail(n.error());
    // Asked again because a further spelling, from this or another device, may still clash after
    // the old name has gone.
    cc = FindCaseConflict(ctx, c, roomID_, rel);
    if (!cc) return Fail(Error::Wrap(cc.error(), "FindCaseConflict"));
  }
  // A real clash is recorded and the file gets no row. The sentinel tells the callers that nothing
  // is left to do for it.
  if (*cc) {
    if (auto s = writing(ctx); !s) return Fail(s.error());
    if (auto s = recordCaseConflict(ctx, c, rel, (*cc)->ExistingDevice); !s) return Fail(s.error());
    return Fail(errCaseConflict);
  }
  if (meta.IsDir) return upsertDir(ctx, c, meta);
  if (meta.Size > kMaxIndexedFileSize) {
    // Marks an error that concerns this path alone, so a walk can go on with the next file.
    pathFault = true;
    return Fail(Error::Wrap(errFileTooLarge, fmt::format("file {} exceeds NFR-040 limit ({} > {})", quote(rel),
                                                         meta.Size, kMaxIndexedFileSize)));
  }
  auto existing = readOwnRow(ctx, c, roomID_, rel, false);
  if (!existing) return Fail(Error::Wrap(existing.error(), "select existing"));
  const std::optional<ownRow>& row = *existing;
  const int64_t mtimeNs = unixNs(meta.ModTime);
  // A row marked deleted or without a digest does not count as live, so a file that comes back is
  // hashed even if size and time match.
  const bool live = row && !row->deleted && row->sha256;
  if (!forced_.count(rel) && live && row->size == meta.Size && row->mtime == mtimeNs) return Outcome::Unchanged;
  // Deferred until the file has stopped changing. The in-use error keeps it out of the failures.
  if (!fileIsQuiet(meta)) return Fail(errFileInUse);
  const int64_t blockSize = blockSizeForFile(meta.Size);

  // Comes before Take as well, since waiting for a running worker can last as long as hashing.
  if (auto s = beforeHash(meta.Size); !s) return Fail(s.error());
  std::optional<hashedFile> ahead = ahead_ ? ahead_->Take(rel) : std::nullopt;
  // Without a result from the pool the file is hashed on this thread; both ways give the same
  // structure, so the checks below serve both.
  hashedFile h = ahead ? std::move(*ahead) : openAndHash(ctx, meta);
  if (!h.file) {
    // A file that vanished between the walk and the open is treated like a busy one: a later scan
    // finds out whether it is gone or was being replaced.
    if (isBusy(h.openErr) || errors::Is(h.openErr, ErrNotExist)) {
      remember(meta);
      return Fail(errors::Join(errFileInUse, h.openErr));
    }
    pathFault = true;
    return Fail(Error::Wrap(h.openErr, "open"));
  }
  if (!h.st) {
    pathFault = true;
    return Fail(h.statErr);
  }
  // The file was written to after the walk saw it, so the quiet period starts again.
  if (h.changed) {
    remember(meta);
    return Fail(errFileInUse);
  }
  if (!h.cb) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Error::Wrap(h.hashErr, "ComputeBlocks"));
  }
  File& file = *h.file;
  const auto& st = h.st;
  const auto& cb = h.cb;
  // Passes the status on, but restarts the quiet period if the file turned out to be in use.
  auto checked = [&](Status v) -> Status {
    if (!v && isBusy(v.error())) remember(meta);
    return v;
  };
  auto validate = [&] { return checked(fs_->ValidateStable(rel, file, *st)); };
  if (auto v = checked(std::move(h.stable)); !v) return Fail(v.error());
  auto bh = BlocksHash(cb->blocks);
  if (!bh) return Fail(Error::Wrap(bh.error(), "BlocksHash"));

  if (auto s = writing(ctx); !s) return Fail(s.error());
  // Same content under a new time: only mtime is stored. The version vector stays as it is, so a
  // mere touch does not count as a new version.
  if (live && *row->sha256 == cb->sha256 && row->size == meta.Size) {
    auto q = c.Prepare("UPDATE local_files SET mtime = ? WHERE sequence = ?");
    if (!q) return Fail(Error::Wrap(q.error(), "touch mtime"));
    (void)q->Bind(1, mtimeNs);
    (void)q->Bind(2, row->sequence);
    if (auto s = q->Run(ctx); !s) return Fail(Error::Wrap(s.error(), "touch mtime"));
    return Outcome::Unchanged;
  }

  // A row marked deleted hands on its vector too, so a file that returns continues its history and
  // does not start a new one.
  auto vv = bumpVector(row ? row->vv : std::string());
  if (!vv) return Fail(Error::Wrap(vv.error(), "marshal vv"));
  const std::string lower = LowerPath(rel);
  const int64_t now = rowNow();
  // Row and blocks change together or not at all. Inside a batch this is a savepoint, so a failure
  // here takes back this file and leaves the others.
  auto tx = c.Transaction(ctx, [&](sqlite::Connection& t) -> Status {
    int64_t sequence = 0;
    if (row) {
      // The row keeps its sequence. Its old blocks hang on that number and are removed first, or
      // they would mix with the new ones.
      sequence = row->sequence;
      std::optional<std::string> previous;
      {
        auto q = t.Prepare("SELECT blocks_hash FROM local_files WHERE sequence = ?");
        if (!q) return Fail(q.error());
        (void)q->Bind(1, sequence);
        auto r = q->Step(ctx);
        // The old hash moves to previous_blocks_hash, so the row tells which content this version
        // replaced. It stays NULL if there was none.
        if (r && *r && !q->IsNull(0)) previous = q->Text(0);
      }
      auto del = t.Prepare("DELETE FROM blocks WHERE file_sequence = ?");
      if (!del) return Fail(Error::Wrap(del.error(), "delete old blocks"));
      (void)del->Bind(1, sequence);
      if (auto s = del->Run(ctx); !s) return Fail(Error::Wrap(s.error(), "delete old blocks"));
      auto up = t.Prepare(
          "UPDATE local_files SET rel_path_lower = ?, type = 0, sha256 = ?, size = ?, mtime = ?, version_vector = ?, "
          "is_deleted = 0, deleted_at = NULL, block_size = ?, blocks_hash = ?, previous_blocks_hash = ?, "
          "last_modified_by_self_at = ? WHERE sequence = ?");
      if (!up) return Fail(Error::Wrap(up.error(), "update local_files"));
      (void)up->Bind(1, std::string_view(lower));
      (void)up->Bind(2, std::string_view(cb->sha256));
      (void)up->Bind(3, meta.Size);
      (void)up->Bind(4, mtimeNs);
      (void)up->Bind(5, std::string_view(*vv));
      (void)up->Bind(6, blockSize);
      (void)up->Bind(7, std::string_view(*bh));
      (void)bindText(*up, 8, previous);
      (void)up->Bind(9, now);
      (void)up->Bind(10, sequence);
      if (auto s = up->Run(ctx); !s) return Fail(Error::Wrap(s.error(), "update local_files"));
    } else {
      auto ins = t.Prepare(
          "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime, "
          "version_vector, is_deleted, deleted_at, block_size, blocks_hash, last_modified_by_self_at) "
          "VALUES (?, 'self', ?, ?, 0, ?, ?, ?, ?, 0, NULL, ?, ?, ?) RETURNING sequence");
      if (!ins) return Fail(Error::Wrap(ins.error(), "insert local_files"));
      (void)ins->Bind(1, std::string_view(roomID_));
      (void)ins->Bind(2, std::string_view(rel));
      (void)ins->Bind(3, std::string_view(lower));
      (void)ins->Bind(4, std::string_view(cb->sha256));
      (void)ins->Bind(5, meta.Size);
      (void)ins->Bind(6, mtimeNs);
      (void)ins->Bind(7, std::string_view(*vv));
      (void)ins->Bind(8, blockSize);
      (void)ins->Bind(9, std::string_view(*bh));
      (void)ins->Bind(10, now);
      auto r = ins->Step(ctx);
      if (!r) return Fail(Error::Wrap(r.error(), "insert local_files"));
      if (!*r) return Fail("insert local_files: no sequence");
      // The sequence given by the database links the blocks below to their row.
      sequence = ins->Int(0);
      if (auto s = ins->Run(ctx); !s) return Fail(Error::Wrap(s.error(), "insert local_files"));
    }
    auto bq = t.Prepare("INSERT INTO blocks (file_sequence, block_index, offset, size, sha256) VALUES (?, ?, ?, ?, ?)");
    if (!bq) return Fail(bq.error());
    for (const auto& b : cb->blocks) {
      (void)bq->Reset();
      (void)bq->Bind(1, sequence);
      (void)bq->Bind(2, static_cast<int64_t>(b.Index));
      (void)bq->Bind(3, b.Offset);
      (void)bq->Bind(4, static_cast<int64_t>(b.Size));
      (void)bq->Bind(5, std::string_view(b.SHA256));
      if (auto s = bq->Run(ctx); !s) return Fail(Error::Wrap(s.error(), fmt::format("insert block[{}]", b.Index)));
    }
    // The last check of the file, after the rows are written: if it changed in the meantime, the
    // error undoes them.
    return validate();
  });
  if (!tx) return Fail(tx.error());
  // A row that had been marked deleted also counts as modified, not as added.
  return row ? Outcome::Modified : Outcome::Added;
}

// Gives a directory a row of type 1 with size 0 and no digest or blocks. There is no content to
// hash, so no quiet period applies.
Result<Scanner::Outcome> Scanner::upsertDir(const Context& ctx, sqlite::Connection& c, const FileMetadata& meta) {
  auto existing = readOwnRow(ctx, c, roomID_, meta.RelPath, false);
  if (!existing) return Fail(existing.error());
  if (*existing) return Outcome::Unchanged;
  if (auto s = writing(ctx); !s) return Fail(s.error());
  auto vv = bumpVector("");
  if (!vv) return Fail(Error::Wrap(vv.error(), "marshal vv"));
  auto ins = c.Prepare(
      "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime, "
      "version_vector, is_deleted, block_size, blocks_hash, last_modified_by_self_at) "
      "VALUES (?, 'self', ?, ?, 1, NULL, 0, ?, ?, 0, NULL, NULL, ?)");
  if (!ins) return Fail(Error::Wrap(ins.error(), "insert dir"));
  (void)ins->Bind(1, std::string_view(roomID_));
  (void)ins->Bind(2, std::string_view(meta.RelPath));
  (void)ins->Bind(3, std::string_view(LowerPath(meta.RelPath)));
  (void)ins->Bind(4, unixNs(meta.ModTime));
  (void)ins->Bind(5, std::string_view(*vv));
  (void)ins->Bind(6, rowNow());
  if (auto s = ins->Run(ctx); !s) return Fail(Error::Wrap(s.error(), "insert dir"));
  return Outcome::Added;
}

// Both vectors are stored as empty lists, since the clash is about names and not versions.
// peerDevice can be "self" when the other spelling is one of this device's own rows.
Status Scanner::recordCaseConflict(const Context& ctx, sqlite::Connection& c, const std::string& rel,
                                   const std::string& peerDevice) {
  auto q = c.Prepare(
      "INSERT OR REPLACE INTO conflicts (room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id, "
      "conflict_type) VALUES (?, ?, ?, '[]', '[]', ?, 'case_conflict')");
  if (!q) return Fail(q.error());
  (void)q->Bind(1, std::string_view(roomID_));
  (void)q->Bind(2, std::string_view(rel));
  (void)q->Bind(3, rowNow());
  (void)q->Bind(4, std::string_view(peerDevice));
  return q->Run(ctx);
}

// ---- deletion marks ----

namespace {
// Turns the row into a deletion mark but leaves digest, size and blocks in place. Both times come
// from one reading of the clock and so agree.
Status markRow(const Context& ctx, sqlite::Connection& c, int64_t sequence, const std::string& vv) {
  auto q = c.Prepare(
      "UPDATE local_files SET is_deleted = 1, deleted_at = ?, last_modified_by_self_at = ?, version_vector = ? "
      "WHERE sequence = ?");
  if (!q) return Fail(q.error());
  const int64_t now = rowNow();
  (void)q->Bind(1, now);
  (void)q->Bind(2, now);
  (void)q->Bind(3, std::string_view(vv));
  (void)q->Bind(4, sequence);
  return q->Run(ctx);
}
}  // namespace

// Marks live rows whose path is not in seen and returns how many. An empty prefix covers the whole
// room, otherwise just the rows below one directory. Rows are collected before the first update,
// so the query does not run over a table that is being changed.
Result<int64_t> Scanner::markDeletedNotInSet(const Context& ctx, sqlite::Connection& c,
                                             const std::set<std::string>& seen, const std::string& prefix) {
  struct live {
    int64_t sequence;
    std::string rel;
    std::string vv;
  };
  std::vector<live> rows;
  {
    // The prefix ends in '/'; '0' is the byte after it.
    auto q = c.Prepare(prefix.empty()
                           ? "SELECT sequence, rel_path, version_vector FROM local_files "
                             "WHERE room_id = ? AND device_id = 'self' AND is_deleted = 0"
                           : "SELECT sequence, rel_path, version_vector FROM local_files "
                             "WHERE room_id = ? AND device_id = 'self' AND is_deleted = 0 AND rel_path >= ? AND rel_path < ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    std::string upper;
    if (!prefix.empty()) {
      // For "a/" the range runs from "a/" up to but not including "a0", so it takes "a/b" and
      // leaves out "a-b" and "ab".
      upper = prefix.substr(0, prefix.size() - 1) + "0";
      (void)q->Bind(2, std::string_view(prefix));
      (void)q->Bind(3, std::string_view(upper));
    }
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) break;
      rows.push_back(live{q->Int(0), q->Text(1), q->Text(2)});
    }
  }
  int64_t marked = 0;
  // The folder check and the write lock wait for the first row that needs a mark; a scan without
  // deletions pays for neither.
  bool checked = false;
  for (const auto& r : rows) {
    if (seen.count(r.rel) || IsSyncInternalPath(r.rel)) continue;
    // A folder that went away during the walk shows no files: none of them
    // is taken as deleted.
    if (!checked) {
      if (auto s = fs_->CheckSyncFolder(); !s) return Fail(s.error());
      if (auto s = writing(ctx); !s) return Fail(s.error());
      checked = true;
    }
    // A deletion is a version of its own, so the vector is raised just as for a change of content.
    auto vv = bumpVector(r.vv);
    if (!vv) return Fail(vv.error());
    if (auto s = markRow(ctx, c, r.sequence, *vv); !s) {
      return Fail(Error::Wrap(s.error(), fmt::format("mark deleted {}", quote(r.rel))));
    }
    marked++;
  }
  return marked;
}

// True only for a definite "does not exist". A file that is busy or cannot be read counts as
// present, so its row is not given up for a new spelling.
bool Scanner::nameGone(const std::string& rel) const {
  auto meta = fs_->Stat(rel);
  return !meta && errors::Is(stableReadError(meta.error()), ErrNotExist);
}

// Without a live row nothing happens, so reporting the same path gone twice does not raise its
// vector twice. The folder is checked once more because a missing root makes every path look
// deleted.
Status Scanner::markPathDeleted(const Context& ctx, sqlite::Connection& c, const std::string& rel) {
  auto row = readOwnRow(ctx, c, roomID_, rel, true);
  if (!row) return Fail(row.error());
  if (!*row) return Ok();
  if (auto s = fs_->CheckSyncFolder(); !s) return s;
  if (auto s = writing(ctx); !s) return s;
  auto vv = bumpVector((*row)->vv);
  if (!vv) return Fail(vv.error());
  return markRow(ctx, c, (*row)->sequence, *vv);
}

}  // namespace pelorvane::folder
