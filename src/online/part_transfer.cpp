/*
 * Moves one file through a part store in either direction. runOnlineWithPartStore builds the part
 * cipher, checks the task and gathers what both directions need into a Stage. The upload reads a
 * part, checks that its source is unchanged, seals the part where it lies and puts it. The
 * receiver opens a part, writes and syncs it, saves a checkpoint and then acknowledges it; that
 * order lets a stopped stage resume without losing bytes. Files are identified by device, inode,
 * size and modification time, compared around opening and reading, so that a replaced file is
 * noticed.
 */
#include "online/part_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "online/part_crypto.h"
#include "core/receive/receive_verify.h"

namespace pelorvane::online {

namespace fs = std::filesystem;

const Error ErrInvalidTransferDirection = Error::New("invalid transfer direction");
const Error ErrTransferSourceUnavailable = Error::New("transfer source unavailable");
const Error ErrTransferSourceChanged = Error::New("transfer source changed");
const Error ErrInvalidTransferDestinationName = Error::New("invalid transfer destination name");
const Error ErrTransferCheckpointUnavailable = Error::New("transfer checkpoint unavailable");
const Error ErrTransferCheckpointChanged = Error::New("transfer checkpoint changed");
const Error ErrTransferCheckpointNotSaved = Error::New("transfer checkpoint could not be saved");
const Error ErrTransferDestinationUnverifiable = Error::New("transfer destination could not be verified");
const Error ErrTransferFileChanged = Error::New("transfer file changed");
const Error ErrTransferFileVerificationFailed = Error::New("transfer file verification failed");
const Error ErrPriorityVerificationUnavailable = Error::New("priority verification service unavailable");

namespace {

constexpr std::string_view kPhaseConfirming = "confirming";
constexpr std::string_view kPhaseVerifying = "verifying";

// Seconds and nanoseconds joined in one integer, so that two times compare at full resolution: 2 s
// and 5 ns give 2000000005.
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

OnlineFileStat statOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, mtimeNs(st), static_cast<uint64_t>(st.st_size), S_ISREG(st.st_mode)};
}

// The same plain file with the same size and modification time.
bool unchanged(const struct stat& before, const struct stat& now) {
  // Only the later status is tested for being a plain file; the callers have already established
  // it for the earlier one.
  return S_ISREG(now.st_mode) && before.st_dev == now.st_dev && before.st_ino == now.st_ino &&
         before.st_size == now.st_size && mtimeNs(before) == mtimeNs(now);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Not empty, not "." or "..", its own base name, none of "\", "/", ":".
bool bareFileName(std::string_view name) {
  // Without separators the name stays one component, so joining it to the storage folder gives an
  // entry directly in that folder. An absolute name would replace the folder in the join.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos;
}

// Best effort: a failing fcntl is ignored, since both callers have by then confirmed that the
// descriptor is a plain file.
void clearNonBlocking(int fd) {
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// A plain file (never through a link) of exactly size bytes, opened for
// reading; the open file is the one looked at. err for anything else.
Result<OpenedFile> openPlainFile(const fs::path& path, int64_t size, const Error& err) {
  struct stat seen {};
  // lstat looks at a link itself, so a link fails the plain-file test below even when its target
  // would pass.
  if (path.empty() || ::lstat(path.c_str(), &seen) != 0) return Fail(err);
  if (!S_ISREG(seen.st_mode) || size < 0 || seen.st_size != size) return Fail(err);
  // O_NONBLOCK: a FIFO swapped in between the two looks cannot block the open.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(err);
  OpenedFile out;
  // A path replaced between lstat and open shows up here as another device, inode, size or time.
  if (::fstat(fd->get(), &out.st) != 0 || !unchanged(seen, out.st)) return Fail(err);
  clearNonBlocking(fd->get());
  out.fd = std::move(*fd);
  return out;
}

// False on a short or failed read.
bool readAt(int fd, int64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the range was filled, so a source that shrank counts as a
    // failed read.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Status writeAt(int fd, const fs::path& path, int64_t offset, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path, errno));
    // Zero bytes written without an error would repeat this loop forever, so it is reported as an
    // I/O error.
    if (n == 0) return Fail(PathError("write", path, EIO));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status syncFile(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return Fail(PathError("sync", path, errno));
  return Ok();
}

// The running payload total of the stage, told to Observe. Shared with the
// store's callbacks, which may report from their own tasks.
struct StageProgress {
  std::mutex mu;
  int64_t total = 0;
  Context ctx;
  std::function<void(int64_t)> observe;

  // The observer runs under the lock, so it sees totals in rising order; it must not call add
  // itself, which would deadlock. Once the context has ended, the total still grows but is no
  // longer reported.
  void add(int64_t n) {
    if (n <= 0) return;
    std::lock_guard lk(mu);
    total += n;
    if (observe && !ctx.Done()) observe(total);
  }
};

// Holds references into the frame of runOnlineWithPartStore, so it must not outlive that call.
// Only progress owns its state, through a shared pointer.
struct Stage {
  const Context& ctx;
  const OnlineCloudHost& host;
  const OnlineCloudTask& task;
  OnlinePartStore& store;
  const OnlineCloudPlan& plan;
  OnlinePartCipher& cipher;
  const BeginPriorityVerification& beginPriority;
  OnlinePartStore::Progress progress;
};

Status uploadOnlineCloud(Stage& s) {
  auto source = openPlainFile(s.task.Path, s.task.FileSize, ErrTransferSourceUnavailable);
  if (!source) return Fail(source.error());
  const int fd = source->fd.get();
  const int64_t size = s.task.FileSize;
  // One buffer for every part: the first is the longest. Each part is read
  // into it behind the nonce and sealed where it is.
  Bytes buf;
  // When the first part already lies at the file's end, nothing is sent and the sender goes
  // straight to waiting for the receiver.
  for (OnlinePart part = s.cipher.First(); part.offset < size; part = s.cipher.Next(part)) {
    if (s.ctx.Done()) return Fail(s.ctx.Err());
    if (Status st = s.host.checkTask(); !st) return st;
    const size_t n = static_cast<size_t>(part.length);
    // Swapping in a fresh buffer avoids copying old contents, as a resize could. A part of 2097152
    // bytes needs 2097180 with nonce and tag.
    if (buf.size() < n + kPartOverhead) Bytes(n + kPartOverhead).swap(buf);
    const std::span<uint8_t> sealed(buf.data(), n + kPartOverhead);
    if (!readAt(fd, part.offset, sealed.subspan(kPartNonceSize, n))) return Fail(ErrTransferSourceChanged);
    struct stat now {};
    // Checked after the read and before sealing, so bytes read from a file seen to have changed
    // are not sent.
    if (::fstat(fd, &now) != 0 || !unchanged(source->st, now)) return Fail(ErrTransferSourceChanged);
    if (Status st = s.cipher.SealInPlace(part, sealed); !st) return st;
    // The sealed view points into the buffer that the next part overwrites, so a store must not
    // use it after put returns.
    if (Status st = s.store.put(s.ctx, part.index, sealed, s.progress); !st) return st;
    if (part.index == 0) s.host.activatePath();
  }
  s.host.setPhase(kPhaseConfirming);
  return s.store.waitDelivered(s.ctx);
}

// The staging file, created (0600) when it is missing and nothing is to be
// resumed, else reopened when the checkpoint fits and it can hold the
// resume offset.
Result<UniqueFd> openOnlineCloudStaging(const fs::path& staging, int64_t resume, int64_t size, bool validCheckpoint) {
  struct stat seen {};
  if (::lstat(staging.c_str(), &seen) != 0) {
    // Only a truly missing file may be created, and only from offset 0: with a resume offset the
    // earlier bytes would be absent.
    if (errno != ENOENT || resume != 0) return Fail(ErrTransferCheckpointUnavailable);
    // O_EXCL makes the open fail if something has appeared at the path since lstat.
    auto fd = OpenFile(staging, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return Fail(ErrTransferCheckpointUnavailable);
    return std::move(*fd);
  }
  // A file longer than the resume offset is accepted: a stop after a write but before its
  // checkpoint leaves such a tail, and the next parts overwrite it. One longer than the whole file
  // cannot be a prefix of it.
  if (!validCheckpoint || !S_ISREG(seen.st_mode) || seen.st_size < resume || seen.st_size > size) {
    return Fail(ErrTransferCheckpointUnavailable);
  }
  auto fd = OpenFile(staging, O_RDWR | O_NONBLOCK);
  if (!fd) return Fail(ErrTransferCheckpointChanged);
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0 || !unchanged(seen, opened)) return Fail(ErrTransferCheckpointChanged);
  clearNonBlocking(fd->get());
  return std::move(*fd);
}

class Receive {
 public:
  explicit Receive(Stage& s) : s_(s), work_(s.ctx) {}
  ~Receive() {
    // Ends the priority verification on whichever path run returns, including errors.
    if (stopPriority_) stopPriority_();
  }

  Status run() {
    const OnlineCloudTask& task = s_.task;
    if (!bareFileName(task.FileName)) return Fail(ErrInvalidTransferDestinationName);
    loc_ = s_.host.location();
    dest_ = loc_.storage / task.FileName;
    staging_ = fs::path(dest_.string() + std::string(kOnlineCloudStagingSuffix));
    const int64_t size = task.FileSize;
    const int64_t resume = s_.plan.ResumeBytes;

    // With every byte already claimed, a finished copy may exist; the verification starts first
    // because the search and hashing below run under its context.
    if (resume == size) {
      if (priority()) {
        s_.host.setPhase(kPhaseVerifying);
        if (Status st = beginPriority(); !st) return st;
      }
      auto found = core::findVerifiedOnlineReceiveFile(work_, dest_, size, task.FileMD5);
      if (!found) return Fail(found.error());
      if (!found->empty()) return completeWithCopy(*found);
    }

    auto cp = s_.host.findCheckpoint();
    // An empty content key fits no checkpoint, even one whose key is empty too.
    bool valid = cp && !loc_.contentKey.empty() && cp->tempPath == staging_.string() && cp->fileSize == size &&
                 cp->bytesDone >= 0 && cp->bytesDone <= size && cp->contentKey == loc_.contentKey;
    // A partial resume must match the receiver's own verified prefix. Without a fitting checkpoint
    // that prefix counts as 0, so a plan resuming at 2097152 is refused.
    if (resume < size && resume != (valid ? s_.host.receiverPrefix() : 0)) {
      return Fail(ErrTransferCheckpointUnavailable);
    }
    // Here the digests of the complete staging file stand in for the checkpoint. An empty file is
    // left out, because its staging file may not exist yet.
    if (resume > 0 && resume == size) {
      auto v = verifyOnlineCloudFile(work_, staging_, size, s_.plan.SHA256, task.FileMD5);
      if (!v) return Fail(v.error());
      valid = true;
    }
    auto fd = openOnlineCloudStaging(staging_, resume, size, valid);
    if (!fd) return Fail(fd.error());
    fd_ = std::move(*fd);
    // Saved before the first part arrives, because a staging file found later without a fitting
    // checkpoint is refused.
    if (!valid) {
      if (Status st = saveCheckpoint(0); !st) return st;
    }

    for (OnlinePart part = s_.cipher.First(); part.offset < size; part = s_.cipher.Next(part)) {
      if (Status st = s_.host.checkTask(); !st) return st;
      auto sealed = s_.store.get(work_, part.index, part.length, s_.progress);
      if (!sealed) return Fail(sealed.error());
      if (sealed->size() != static_cast<uint64_t>(part.length + kPartOverhead)) {
        return Fail(ErrDownloadLengthMismatch);
      }
      auto plain = s_.cipher.OpenInPlace(part, *sealed);
      if (!plain) return Fail(plain.error());
      // Reached only after the part has opened successfully. Indices restart at 0 in each stage,
      // so a resumed stage announces its path too.
      if (part.index == 0) s_.host.activatePath();
      if (work_.Done()) return Fail(work_.Err());
      if (Status st = writeAt(fd_.get(), staging_, part.offset, *plain); !st) return st;
      // Sync, checkpoint, acknowledge: the checkpoint must not claim bytes that are not yet on
      // disk, and the store may drop a part once it is acknowledged.
      if (Status st = syncFile(fd_.get(), staging_); !st) return st;
      const int64_t offset = part.offset + part.length;
      if (offset == size) {
        if (priority()) {
          if (Status st = beginPriority(); !st) return st;
        }
        if (Status st = finishFile(); !st) return st;
        // The last part is acknowledged only once the file is installed.
        if (Status st = s_.store.ack(work_, part.index); !st) return st;
        return s_.store.complete(work_);
      }
      if (Status st = saveCheckpoint(offset); !st) return st;
      if (Status st = s_.store.ack(work_, part.index); !st) return st;
    }
    // Reached when there was no part to fetch: an empty file, or a staging file that was already
    // complete. Nothing needs acknowledging then.
    if (Status st = finishFile(); !st) return st;
    return s_.store.complete(work_);
  }

 private:
  bool priority() const { return s_.plan.Channel == kChannelPriorityHTTPS; }

  // Replaces work_, so later store calls and hashing follow the verification's context. Call it
  // once per Receive: a second call would overwrite the first stop function without running it.
  Status beginPriority() {
    if (!s_.beginPriority) return Fail(ErrPriorityVerificationUnavailable);
    auto v = s_.beginPriority(work_);
    if (!v) return Fail(v.error());
    work_ = std::move(v->ctx);
    stopPriority_ = std::move(v->stop);
    return Ok();
  }

  Status completeWithCopy(const fs::path& found) {
    // The search was given only size and MD5, so the copy must still match the plan's SHA-256.
    auto v = verifyOnlineCloudFile(work_, found, s_.task.FileSize, s_.plan.SHA256, s_.task.FileMD5);
    if (!v) return Fail(v.error());
    if (Status st = s_.host.recordDeliveryIntent(dest_); !st) return st;
    s_.host.rememberSavedFile(found);
    if (Status st = saveCheckpoint(s_.task.FileSize); !st) return st;
    return s_.store.complete(work_);
  }

  Status finishFile() {
    s_.host.setPhase(kPhaseVerifying);
    if (Status st = syncFile(fd_.get(), staging_); !st) return st;
    // Closed before verification, which reopens the file by path. The status it returns goes to
    // install, tying the move to the file that was hashed.
    if (Status st = fd_.Close(); !st) return st;
    auto v = verifyOnlineCloudFile(work_, staging_, s_.task.FileSize, s_.plan.SHA256, s_.task.FileMD5);
    if (!v) return Fail(v.error());
    if (Status st = s_.host.install(work_, staging_, dest_, *v); !st) return st;
    return saveCheckpoint(s_.task.FileSize);
  }

  Status saveCheckpoint(int64_t bytes) {
    const OnlineCloudTask& t = s_.task;
    OnlineCloudResumeRecord r;
    r.taskID = t.ID;
    r.groupKey = loc_.room;
    r.fileName = t.FileName;
    r.fileSize = t.FileSize;
    r.fileMD5 = t.FileMD5;
    r.direction = t.Direction;
    r.localPath = dest_;
    r.tempPath = staging_;
    r.bytesDone = bytes;
    // Whole chunks only: 5000000 bytes give 2, while bytesDone keeps the exact count.
    r.chunkIdxDone = bytes / kOnlineCloudChunkSize;
    r.contentKey = loc_.contentKey;
    if (Status st = s_.host.saveCheckpoint(r); !st) return Fail(ErrTransferCheckpointNotSaved);
    // Advanced only after the record is stored, so the task does not run ahead of its checkpoint.
    s_.host.advanceCheckpoint(bytes);
    return Ok();
  }

  Stage& s_;
  Context work_;  // the priority verification's context once it runs
  std::function<void()> stopPriority_;
  OnlineReceiveLocation loc_;
  fs::path dest_, staging_;
  UniqueFd fd_;
};

}  // namespace

Result<OnlineFileDigests> onlineCloudFileDigests(const Context& ctx, const fs::path& path, int64_t size,
                                                 const Error& openError) {
  auto file = openPlainFile(path, size, openError);
  if (!file) return Fail(file.error());
  Sha256Hasher sha;
  Md5Hasher md5;
  std::vector<uint8_t> buf(kOnlineCloudDigestPiece);
  int64_t read = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    const ssize_t n = ::read(file->fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrTransferFileChanged);
    if (n == 0) break;
    read += n;
    // Stops early on a file that keeps growing instead of reading on to its end.
    if (read > size) return Fail(ErrTransferFileChanged);
    const ByteView piece(buf.data(), static_cast<size_t>(n));
    sha.Update(piece);
    md5.Update(piece);
  }
  struct stat after {};
  // The byte count alone would miss a rewrite of equal length; the modification time can reveal
  // it.
  if (::fstat(file->fd.get(), &after) != 0 || read != file->st.st_size || !unchanged(file->st, after)) {
    return Fail(ErrTransferFileChanged);
  }
  return OnlineFileDigests{sha.FinalHex(), md5.FinalHex(), statOf(after)};
}

Result<OnlineFileStat> verifyOnlineCloudFile(const Context& ctx, const fs::path& path, int64_t size,
                                             std::string_view sha256, std::string_view md5) {
  auto d = onlineCloudFileDigests(ctx, path, size, ErrTransferDestinationUnverifiable);
  if (!d) return Fail(d.error());
  if (d->sha256 != sha256 || !equalFold(d->md5, md5)) return Fail(ErrTransferFileVerificationFailed);
  return d->stat;
}

Result<std::string> onlineCloudSourceDigest(const Context& ctx, const OnlineCloudTask& task) {
  if (task.Direction != "upload") return Fail(ErrTransferSourceUnavailable);
  auto d = onlineCloudFileDigests(ctx, task.Path, task.FileSize, ErrTransferSourceUnavailable);
  if (!d && errors::Is(d.error(), ErrTransferSourceUnavailable)) return Fail(d.error());
  if (!d || !equalFold(d->md5, task.FileMD5)) {
    // An ended context takes precedence, so a cancelled read is not reported as a changed source.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(ErrTransferSourceChanged);
  }
  return std::move(d->sha256);
}

Status runOnlineWithPartStore(const Context& ctx, const OnlineCloudHost& host, const OnlineCloudTask& task,
                              OnlinePartStore& store, const OnlineCloudPlan& plan,
                              const BeginPriorityVerification& beginPriority) {
  auto cipher = OnlinePartCipher::New(task, plan);
  if (!cipher) return Fail(cipher.error());
  if (Status st = host.checkTask(); !st) return st;
  if (ctx.Done()) return Fail(ctx.Err());
  if (!host.taskActive()) return Fail(ctx.Done() ? ctx.Err() : ErrCanceled);

  // Shared because a store's callback may still hold it after this function has returned.
  auto total = std::make_shared<StageProgress>();
  total->ctx = ctx;
  total->observe = plan.Observe;
  Stage s{ctx, host, task, store, plan, *cipher, beginPriority, [total](int64_t n) { total->add(n); }};
  if (task.Direction == "upload") return uploadOnlineCloud(s);
  if (task.Direction == "download") return Receive(s).run();
  return Fail(ErrInvalidTransferDirection);
}

}  // namespace pelorvane::online
