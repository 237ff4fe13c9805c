// One file of the active task over an opened plugin wire, on either end:
// the task, the page, the plugin manager and the receiver's checkpoint kept
// current at every commit; the received file verified and installed.
#include <algorithm>
#include <atomic>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/plugins/plugin_file_store.h"
#include "app/plugins/plugin_transfers.h"
#include "app/reports/client_reports.h"
#include "app/task_install_host.h"
#include "base/scope_exit.h"
#include "core/pgrelay/transfer_stats.h"
#include "core/plugins/transport_plugin_host.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/receive/receive_verify.h"
#include "reports/client_diagnostics.h"
#include "transfer/connection_diagnostics.h"

namespace pelorvane::app {

namespace fs = std::filesystem;
using core::pluginwire::ErrTransportFileHandedOff;
using core::pluginwire::TransportPluginWire;
using transfer::IsEndedStatus;

namespace {

constexpr int64_t kChunk = kPluginCheckpointChunk;
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::string_view kFastChannelText = "已选择快速传输通道";

// Rounds down to a chunk boundary through integer division: two chunks plus 5 bytes gives exactly
// two chunks, and anything shorter than one chunk gives 0.
int64_t wholeChunks(int64_t n) { return n / kChunk * kChunk; }

// Refuses separators and the colon, so that joining the name to the storage directory cannot step
// into another directory or name a drive.
bool usableFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

// Compares digests without regard to letter case. The size test must come first because std::equal
// reads b for the whole length of a, and the unsigned char cast keeps std::tolower defined for
// negative chars.
bool sameDigest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<ReceivedFileInfo> receivedInfo(const PluginFileIdentity& id) {
  ReceivedFileInfo info;
  info.dev = id.dev;
  info.ino = id.ino;
  info.mtimeNs = id.mtimeNs;
  info.size = id.size;
  info.regular = id.regular;
  return info;
}

// Also matches by message text, so an error that carries only the cancellation wording still
// counts. The end of the run uses this to keep cancellations out of the failure log and
// diagnostics.
bool isCancellation(const Error& e) { return errors::Is(e, ErrCanceled) || e.Message() == ErrCanceled.Message(); }

}  // namespace

// The state of one run, confined to the caller's task but for what the
// wire's threads read (the start offset).
struct PluginFileRun {
  PluginTransfers& pt;
  const Context& ctx;
  TaskRef task;
  std::shared_ptr<TransportPluginWire> wire;
  std::string pathID;
  std::function<Status(int64_t)> chunkObserver;
  std::function<void()> dataObserver;
  std::shared_ptr<PluginFileStore> files;
  std::shared_ptr<core::TransportPluginHost> host;

  // start comes from Now() and serves for durations; wallStart comes from WallNow() and is only
  // handed to the host with the path.
  TimePoint start{};
  WallTime wallStart{};
  // Bytes already in place before this run. Speeds and recorded transfer amounts subtract it, so
  // resumed bytes are not counted as moved again.
  std::atomic<int64_t> startOffset{0};
  bool download = false;
  // Set by the confirm step once the destination is settled. After that receive() ignores the
  // wire's own result, nothing is rolled back, and checkpoint() leaves the connection stage alone.
  bool finalized = false;
  std::unique_ptr<PluginTransferFile> file;

  // Live: the active task and not ended. Called with mu_ held.
  bool liveLocked() const { return task == pt.app_.activeTask && !IsEndedStatus(task->Status); }

  // Takes the app lock itself, so it must not be called with that lock held. The answer can be
  // stale on return, which is why it is repeated after slow steps.
  Status liveCheck() const {
    if (ctx.Done()) return Fail(ctx.Err());
    std::shared_lock lk(pt.app_.mu);
    if (!liveLocked()) return Fail(ErrCanceled);
    return Ok();
  }

  void refreshPath() {
    if (pathID == "direct") {
      pt.host_->refreshTaskP2PPath(task);
    } else {
      pt.host_->activateTaskPluginPath(task, pathID, wallStart);
    }
  }

  Duration elapsed() const { return pt.clock_->Now() - start; }

  // Brings the task to offset and, with persist, saves the resume record first, so that saved
  // state normally comes before shown progress. The file must already be synced up to offset when
  // persist is set. A failure is passed back through the wire callbacks as the result of the
  // commit.
  Status checkpoint(int64_t offset, bool persist) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::unique_lock lk(pt.app_.mu);
    if (!liveLocked() || ctx.Done()) return Fail(ErrCanceled);
    if (persist) {
      core::ResumeState s;
      s.task_id = task->ID;
      s.group_key = pt.app_.currentGroup;
      s.file_name = task->FileName;
      s.file_size = task->FileSize;
      s.file_md5 = task->FileMD5;
      s.direction = task->Direction;
      s.local_path = task->Path;
      s.temp_path = (pt.app_.storagePath / (task->FileName + std::string(kTempSuffix))).string();
      s.bytes_done = offset;
      s.completed_chunks = PluginCheckpointChunks(offset, task->FileSize);
      s.chunk_idx_done = int64_t(s.completed_chunks.size());
      s.chunk_size = kChunk;
      s.transport = task->Transport;
      s.content_key =
          core::BuildContentKey(pt.app_.currentGroup, task->FileName, task->FileSize, task->FileMD5, task->Direction);
      const fs::path base = pt.app_.installPaths && !pt.app_.installPaths->Root.empty() ? pt.app_.installPaths->Root
                                                                                        : pt.app_.storagePath;
      const int64_t size = task->FileSize;
      // The record, base and size are copied by now, so the save runs without blocking other users
      // of the app lock.
      lk.unlock();
      if (auto st = files->SaveCheckpoint(base, s, pt.clock_.get()); !st) {
        pt.writeLogf("[plugin] checkpoint at {} not saved: {}", offset, st.error().Message());
        // A record that cannot be saved is tolerated only at the full size, where there is nothing
        // left to resume. This returns before the task is updated; the confirm step publishes the
        // full size later. At a smaller offset the failure stops the transfer.
        if (offset == size && !ctx.Done()) {
          std::shared_lock rl(pt.app_.mu);
          if (liveLocked()) return Ok();
        }
        if (ctx.Done()) return Fail(ctx.Err());
        return Fail("transport checkpoint could not be saved");
      }
      lk.lock();
      // The lock was released during the save, so the task may have ended or been replaced and
      // must be checked again before it is written.
      if (!liveLocked() || ctx.Done()) return Fail(ErrCanceled);
    }
    TransferTask& t = *task;
    t.ResumeBytes = offset;
    // While no observation time is set, the committed offset also stands in for the observed byte
    // count. The diagnostics sequence advances only when the confirmed count really changes.
    if (t.fileObservedAt == WallTime{}) {
      t.fileObservedBytes = offset;
      if (t.connectionDiagnostics && t.connectionDiagnostics->confirmedBytes != offset) {
        t.connectionDiagnostics->confirmedBytes = offset;
        t.connectionDiagnostics->sequence = transfer::NextDiagnosticsSequence();
      }
    }
    if (t.FileSize > 0) {
      // Takes the larger of committed and observed bytes, kept within the file size. With size
      // 1000, 400 committed and 600 observed, progress is 60.0. At 1000 of 1000 it stays at 99.9
      // until the status is completed. A zero size skips the division.
      const int64_t confirmed = std::clamp<int64_t>(std::max(t.ResumeBytes, t.fileObservedBytes), 0, t.FileSize);
      t.Progress = t.Status == task_status::kCompleted
                       ? 100.0
                       : std::min(99.9, double(confirmed) / double(t.FileSize) * 100.0);
    }
    t.Duration = std::chrono::duration<double>(elapsed()).count();
    transfer::TaskConnectionStateLocked(t, pt.clock_->WallNow());
    // Average speed in MiB per second over this run only: starting at 10 MiB and reaching 30 MiB
    // after 4 seconds gives 5.0. The peak is the highest of these averages, not a momentary rate.
    if (t.Duration > 0) {
      t.AvgSpeed = double(offset - startOffset.load()) / 1048576.0 / t.Duration;
      t.PeakSpeed = std::max(t.PeakSpeed, t.AvgSpeed);
    }
    // The snapshot is taken under the lock and the lock released before the host is called, so the
    // events carry one consistent state and the callbacks run unlocked.
    TransferTask copy = transfer::copyTransferSnapshot(t);
    lk.unlock();
    pt.host_->emitEventValues(events::kTransferProgress, nlohmann::json::array({copy.Progress}));
    pt.host_->emitTaskUpdated(copy);
    // Reports the total since the start of the run, not the step since the last commit. The clamp
    // matters after a rollback, which can put offset below startOffset.
    if (host) host->RecordTransfer(pathID, std::max<int64_t>(0, offset - startOffset.load()), elapsed(), false, true);
    // With a data observer the path is not refreshed here; the progress handler makes the same
    // choice.
    if (!dataObserver) refreshPath();
    // All bytes are in but the file is not settled yet. Confirm sets finalized before its last
    // checkpoint, so that call does not move the stage back from "saving".
    if (offset == copy.FileSize && !finalized)
      pt.host_->setTaskConnectionStage(task, download ? "verifying" : "confirming");
    return Ok();
  }

  // The sending side keeps no resume record: its checkpoints only update the task and the events.
  Status send() {
    std::string source;
    int64_t size = 0;
    {
      std::shared_lock lk(pt.app_.mu);
      source = task->Path;
      size = task->FileSize;
    }
    auto opened = files->OpenSource(source);
    if (!opened) return Fail("transport source cannot be opened");
    file = std::move(*opened);
    auto info = file->Inspect();
    // The size is taken from the opened file and must equal the task's size, which is also the
    // length given to the wire.
    if (!info || int64_t(info->size) != size) return Fail("transport source size changed");
    bool first = true;
    return wire->SendFile(ctx, *file, size, [this, &first](int64_t offset) -> Status {
      // The first offset reported becomes the base of this run, and must be stored before
      // checkpoint() subtracts it. If the first is 8 MiB and the next 12 MiB, 4 MiB count as sent.
      if (first) {
        first = false;
        startOffset = offset;
      }
      if (auto st = checkpoint(offset, false); !st) return st;
      if (chunkObserver) return chunkObserver(offset);
      return Ok();
    });
  }

  // Starts from one of three states: a verified file at the destination, a complete temporary
  // file, or a partial or missing one. Each settles resume and the confirm step, then the wire
  // runs the same way for all three. Only the last two can end in a rollback.
  Status receive() {
    std::string name, md5;
    int64_t size = 0;
    fs::path storage;
    {
      std::shared_lock lk(pt.app_.mu);
      name = task->FileName;
      md5 = task->FileMD5;
      size = task->FileSize;
      storage = pt.app_.storagePath;
    }
    if (!usableFileName(name)) return Fail("invalid transport destination name");
    // Only the name as the installer writes it reaches a path; a name that
    // it would change cannot name this download's temporary file.
    auto finalPath = ReceivedFileDestination(storage, name);
    if (!finalPath || finalPath->filename().string() != name) return Fail("invalid transport destination name");
    const fs::path temp = storage / (name + std::string(kTempSuffix));
    int64_t resume = pt.host_->transportPluginReceiverPrefix(task, false);

    auto found = core::findVerifiedOnlineReceiveFile(ctx, *finalPath, size, md5);
    // An error means the check itself failed and ends the run; an empty path means no matching
    // file was found and the temporary file is used.
    if (!found) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail("transport destination cannot be verified");
    }
    const bool verifiedDest = !found->empty();
    bool tempVerified = false;
    if (!verifiedDest) {
      auto kind = Lstat(temp);
      if (!kind) return Fail("transport destination cannot be inspected");
      const bool exists = kind->kind != FileKind::Missing;
      // Refuses a directory or a link before anything is opened for writing.
      if (exists && kind->kind != FileKind::Regular) return Fail("transport destination must be a regular file");
      auto ok = core::verifyOnlineReceiveFile(ctx, temp, size, md5);
      if (!ok) {
        if (ctx.Done()) return Fail(ctx.Err());
        return Fail("transport destination cannot be verified");
      }
      if (*ok) {
        resume = size;
        tempVerified = true;
      } else {
        // The content did not verify, so a non-empty file must be covered by the task's own
        // record. Otherwise the run stops here, before the truncation below could destroy someone
        // else's data.
        if (exists && kind->size > 0 && !vouched(temp, size)) {
          return Fail("transport destination checkpoint identity unavailable");
        }
        // A file recorded as complete that fails verification has no usable resume point; keeping
        // size would leave nothing to receive.
        if (resume == size) resume = 0;
      }
      // Saves a zero record before the temporary file is opened, so that the record naming it
      // exists before it holds data. The size check after opening then brings resume down to 0.
      if (!exists || kind->size == 0) {
        if (auto st = checkpoint(0, true); !st) return st;
      }
    } else {
      resume = size;
    }

    // Hashing a large file can take long, so the task is checked again before the destination is
    // opened.
    if (auto st = liveCheck(); !st) return st;
    auto opened = verifiedDest ? files->OpenVerified(*found) : files->OpenTemp(temp);
    if (!opened) {
      pt.writeLogf("[plugin] destination not opened: {}", opened.error().Message());
      return Fail("transport destination cannot be opened");
    }
    file = std::move(*opened);
    auto info = file->Inspect();
    if (!info) return Fail("transport destination cannot be inspected");
    // The file may hold less than the record claims. With resume at three chunks and a file of two
    // chunks plus 5 bytes, receiving restarts at two chunks.
    if (int64_t(info->size) < resume) resume = wholeChunks(int64_t(info->size));
    // Cuts off bytes beyond the resume point, which no checkpoint covers. Content that has been
    // verified is left untouched.
    if (!verifiedDest && !tempVerified) {
      if (auto st = liveCheck(); !st) return st;
      if (!file->Truncate(resume)) return Fail("transport destination checkpoint unavailable");
    }
    startOffset = resume;
    if (auto st = checkpoint(resume, false); !st) return st;

    // Sync must come before the checkpoint, or a crash could leave a saved record claiming bytes
    // that never reached the disk.
    auto commit = [this](int64_t offset) -> Status {
      if (!file->Sync()) return Fail("transport destination flush failed");
      return checkpoint(offset, true);
    };
    std::function<Status()> confirm;
    // The destination already holds the right content, so nothing is hashed or installed. The
    // delivery intent is recorded before the file is remembered, and finalized is set only after
    // both.
    if (verifiedDest) {
      confirm = [this, size, finalPath = *finalPath, verified = *found]() -> Status {
        if (auto st = liveCheck(); !st) return st;
        if (auto st = pt.host_->recordOnlineDeliveryIntent(task, finalPath); !st) return st;
        pt.host_->rememberReceivedFile(task, verified);
        finalized = true;
        return checkpoint(size, false);
      };
    } else {
      // Order matters: fix the length, flush, hash, read the identity while the handle is open,
      // close, then install. The identity handed to the installer is thus that of the file this
      // handle wrote.
      confirm = [this, size, md5, temp, finalPath = *finalPath]() -> Status {
        if (!file->Truncate(size)) return Fail("transport final size failed");
        if (!file->Sync()) return Fail("transport final flush failed");
        if (!md5.empty()) {
          auto got = core::ComputeFileMD5(temp);
          // rollBack() looks for the words "content identity mismatch" to decide that nothing may
          // be kept, so this text must change together with that search. An empty digest skips the
          // comparison.
          if (!got || !sameDigest(*got, md5)) return Fail("transport file content identity mismatch");
        }
        auto id = file->Inspect();
        if (!id) return Fail("transport destination cannot be inspected");
        if (!file->Close()) return Fail("transport final close failed");
        pt.host_->setTaskConnectionStage(task, "saving");
        if (auto st = finalizeReceivedFileWithIdentity(ctx, *pt.host_->taskInstallHost(task), temp, finalPath,
                                                       receivedInfo(*id));
            !st) {
          pt.writeLogf("[plugin] received file not installed: {}", st.error().Message());
          return Fail("transport destination finalize failed");
        }
        // The file is installed from here on. This is set before the checkpoint so that a failure
        // there cannot lead to a rollback of the temporary file.
        finalized = true;
        return checkpoint(size, false);
      };
    }
    Status got = wire->ReceiveFile(ctx, *file, size, resume, commit, confirm);
    // Once the file is settled, a late wire error no longer matters; only an ended or replaced
    // task or a cancelled context makes the run fail.
    if (finalized) return liveCheck();
    // A verified destination is never rolled back, since the open file is the good copy itself.
    if (got || verifiedDest) return got;
    return rollBack(got.error(), temp, size, md5);
  }

  // A non-empty temporary file is ours only when the task's checkpoint
  // names it with the same content key, size and a byte count in range.
  bool vouched(const fs::path& temp, int64_t size) {
    auto state = pt.host_->findReceiverResumeState(task.get());
    const std::string key = pt.host_->buildTaskContentKey(task.get());
    // An empty key is refused, because it would otherwise match a record whose key is empty too.
    return state && !key.empty() && state->temp_path == temp.string() && state->file_size == size &&
           state->bytes_done >= 0 && state->bytes_done <= size && state->content_key == key;
  }

  // After a failed receive the checkpoint never claims bytes that did not
  // verify: whole committed chunks, or nothing after a digest mismatch.
  Status rollBack(const Error& err, const fs::path& temp, int64_t size, const std::string& md5) {
    auto ok = core::verifyOnlineReceiveFile(ctx, temp, size, md5);
    // If the temporary file verifies, the failure came after its content was complete, so file and
    // record are kept and a later run can start from it. The first error is returned either way.
    if ((ok && *ok) || ctx.Done()) return Fail(err);
    if (auto st = liveCheck(); !st) return st;
    const std::string text = err.Message();
    int64_t offset = 0;
    // The kind of failure is known only from its text. Either mismatch keeps offset at 0;
    // otherwise the last committed offset is the starting point.
    if (text.find("SHA256 mismatch") == std::string::npos && text.find("content identity mismatch") == std::string::npos) {
      std::shared_lock lk(pt.app_.mu);
      offset = task->ResumeBytes;
    }
    // The full size is exempt because the last chunk is often short. For a file of two chunks plus
    // 5 bytes, rounding would throw away the committed tail.
    if (offset != size) offset = wholeChunks(offset);
    // Confirm closes the file before installing, so a failed install arrives here with a closed
    // handle.
    if (!file || file->Closed()) {
      auto reopened = files->OpenTemp(temp);
      if (!reopened) return Fail("transport destination rollback could not reopen checkpoint");
      file = std::move(*reopened);
    }
    // The file is shortened and flushed before the record is saved, so the record never names more
    // than the file holds.
    if (!file->Truncate(offset) || !file->Sync()) return Fail("transport destination checkpoint rollback failed");
    // A record that cannot be saved replaces the first error, unless the context has been
    // cancelled.
    if (auto st = checkpoint(offset, true); !st && !ctx.Done()) return st;
    return Fail(err);
  }
};

// Runs one file in the task's direction and returns the wire's or the local step's error. Both
// observers are optional: chunkObserver is called after each sender checkpoint and can stop the
// transfer, while dataObserver takes the place of path refreshes.
Status PluginTransfers::executeTransportPluginFileObserved(const Context& ctx, const TaskRef& task,
                                                           const std::shared_ptr<TransportPluginWire>& wire,
                                                           std::string_view pathID, std::string_view transportLabel,
                                                           std::function<Status(int64_t)> chunkObserver,
                                                           std::function<void()> dataObserver) {
  if (!task || !wire) return Fail(ErrCanceled);
  PluginFileRun run{*this, ctx, task, wire, std::string(pathID), std::move(chunkObserver), std::move(dataObserver)};
  auto unregister = host_->reports().RegisterDiagnosticWire(task, wire);
  const std::string label = transportLabel.empty() ? pluginPathTransport(pathID) : std::string(transportLabel);
  run.start = clock_->Now();
  run.wallStart = clock_->WallNow();
  PluginTransfersHost::FileProgress progress;
  bool progressBegun = false;
  // Declared before the exit guard, so it still exists when the guard reads it; the returns hand
  // out copies for the same reason.
  Status result;
  // The end of the run, on every way out.
  OnExit finish{[&] {
    // The handler refers to run, so it is removed before anything else is torn down.
    wire->SetFileProgressHandler(nullptr);
    if (run.file) (void)run.file->Close();
    int64_t done = 0;
    {
      std::shared_lock lk(app_.mu);
      done = task->ResumeBytes;
    }
    // A handed-off file comes back as an error but is no failure: it is recorded with the same
    // flags as an ordinary commit and is not logged.
    const bool handedOff = !result && errors::Is(result.error(), ErrTransportFileHandedOff);
    if (run.host) {
      run.host->RecordTransfer(run.pathID, std::max<int64_t>(0, done - run.startOffset.load()), run.elapsed(),
                               !handedOff, handedOff || result.has_value());
    }
    if (!result && !handedOff && !isCancellation(result.error())) {
      writeLogf("[plugin] file over {} failed: {}", run.pathID, result.error().Message());
      host_->reports().RecordClientDiagnosticEvent("failed", reports::DiagnosticFileErrorCode(result.error()), task);
    }
    // An early return leaves progress unset, so finish may only be called after it was begun.
    if (progressBegun) progress.finish(result.has_value());
    unregister();
  }};
  {
    std::unique_lock lk(app_.mu);
    run.files = pluginFiles_ ? pluginFiles_ : LocalPluginFileStore();
    run.host = host_->pluginManagerLocked();
    // Checked under the same lock as the writes below, so an ended or replaced task never gets a
    // new transport label.
    if (task != app_.activeTask || IsEndedStatus(task->Status) || ctx.Done()) {
      result = Fail(ErrCanceled);
      return Status(result);  // a copy: the end of the run reads result
    }
    task->Transport = label;
    // A first value from the task; send() and receive() replace it once the real starting point is
    // known.
    run.startOffset = task->ResumeBytes;
    run.download = task->Direction != "upload";
  }
  host_->beginTaskTransportPath(task);
  progress = host_->beginTaskFileProgress(ctx, task);
  progressBegun = true;
  // dataObserver is called only when offset passes the start, so reports about resumed bytes do
  // not count as new data.
  wire->SetFileProgressHandler([&run, observe = progress.observe](int64_t offset) {
    if (!run.dataObserver) run.refreshPath();
    if (observe) observe(offset);
    if (run.dataObserver && offset > run.startOffset.load()) run.dataObserver();
  });
  host_->emitEventValues(events::kTransportMode, nlohmann::json::array({std::string(kFastChannelText)}));
  result = run.download ? run.receive() : run.send();
  return Status(result);
}

}  // namespace pelorvane::app
