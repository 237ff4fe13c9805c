/*
 * Receives a file chunk by chunk into a locked checkpoint and publishes it under a free name once
 * its whole digest matches. receive opens the folders and the checkpoint, retires merge links left
 * by an earlier attempt, and hands over to assemble, which takes each chunk from the checkpoint or
 * the fetcher and lets a SideJob append it to the merge file. The checkpoint is opened first and
 * removed last, because its lock keeps other receives out and its end can hold the receipt that
 * allows a leftover link to be removed. Failed file calls surface as ErrLocalStorage.
 */
#include "offline/receive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/crypto.h"
#include "base/task.h"
#include "core/receive/receive_verify.h"
#include "offline/checkpoint.h"
#include "platform/exclusive_file.h"
#include "platform/rooted_open.h"

namespace pelorvane::offline {

namespace fs = std::filesystem;
using platform::EntryStatus;

namespace {

std::unexpected<Error> local() { return Fail(ErrLocalStorage); }

// Folds ASCII letters only, so the fetcher's digest text may use either case: "AB12" equals
// "ab12". Texts of different length are unequal, so a shortened digest cannot match by its prefix.
bool equalFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// lstat of a leaf: nullopt when absent, an error for any other failure.
Result<std::optional<EntryStatus>> lookup(int dirfd, std::string_view leaf) {
  auto st = platform::LstatAt(dirfd, leaf, leaf);
  if (st) return std::optional<EntryStatus>(*st);
  // Absence is kept apart from failure because callers take an absent name as free or already
  // removed; a failed lstat must not lead them there.
  if (errors::Is(st.error(), ErrNotExist)) return std::optional<EntryStatus>();
  return Fail(st.error());
}

// Removes leaf when its name still refers to the file was.
bool removeIfSame(int dirfd, std::string_view leaf, const EntryStatus& was) {
  auto now = lookup(dirfd, leaf);
  // The result is also false when the leaf is gone or cannot be looked up. cleanPrivateMerge
  // depends on the result, while the removals of the temporary file and the checkpoint ignore it.
  if (!now || !*now || !(*now)->SameFile(was)) return false;
  return static_cast<bool>(platform::RemoveAt(dirfd, leaf, leaf));
}

// One link, not a link, then the lock on byte 0.
Status lockPrivatePart(int fd) {
  auto st = platform::StatDescriptor(fd, "checkpoint");
  if (!st || !st->IsRegular() || st->links != 1) return local();
  // receive keeps this descriptor open until it returns, so a second receive or a Retire of the
  // same checkpoint stops here.
  if (!platform::LockByteZero(fd, "checkpoint")) return local();
  return Ok();
}

// An inode number can be reused after its file is deleted, so the birth time is part of the
// identity. mergeRetirementReceipt handles an empty identity.
Result<std::string> identityOf(int fd) {
  auto st = platform::StatDescriptor(fd, "merge");
  if (!st) return Fail(st.error());
  return privateFileIdentity(st->device, st->inode, platform::BirthTimeNs(fd));
}

// Hard links cannot cross devices, so the private merge file is tried only when both folders share
// one. A failed stat counts as different and leads to the temporary file in the destination.
bool sameVolume(int a, int b) {
  auto sa = platform::StatDescriptor(a, "private");
  auto sb = platform::StatDescriptor(b, "destination");
  return sa && sb && sa->device == sb->device;
}

struct Names {
  // Members are initialised in this order and the later names are built from earlier ones, so
  // reordering them would read a string not yet constructed. For "k.part" the others are
  // "k.part.merge", "k.part.merge.owned" and "k.part.merge.publishing".
  std::string part, merge, owned, publishing;
  explicit Names(std::string p)
      : part(std::move(p)), merge(part + ".merge"), owned(merge + ".owned"), publishing(merge + ".publishing") {}
};

// O is removed without M only when the checkpoint already ends with the
// receipt of exactly that file, size and modification time.
bool mergeRetirementReceipt(int root, const Names& n, const EntryStatus& owned, int checkpoint, bool write) {
  // write is true while M still names the same file, which is proof enough to add a receipt. With
  // write false M is gone, and only a receipt already stored counts.
  auto fd = platform::OpenAt(root, n.owned, O_RDONLY, 0, n.owned);
  if (!fd) return false;
  auto st = platform::StatDescriptor(fd->get(), n.owned);
  if (!st || !st->SameFile(owned)) return false;
  auto id = identityOf(fd->get());
  if (!id) return false;
  // Without an identity no receipt can be formed, so only the presence of M permits the removal.
  if (id->empty()) return write;
  const RetirementReceipt receipt = retirementReceipt(*id, st->size, st->mtimeNs);
  auto ck = platform::StatDescriptor(checkpoint, n.part);
  if (!ck) return false;
  if (ck->size >= static_cast<int64_t>(kReceiptBytes)) {
    RetirementReceipt tail{};
    auto got = readFullAt(checkpoint, tail.data(), tail.size(), ck->size - static_cast<int64_t>(kReceiptBytes));
    // A receipt found here is flushed again when write is set, because the attempt that wrote it
    // may have stopped before its fsync.
    if (got && *got == tail.size() && tail == receipt) return !write || ::fsync(checkpoint) == 0;
  }
  if (!write) return false;
  // The receipt goes to the current end. A record's place depends on its chunk index alone, so
  // later records may overwrite a receipt that has served.
  if (!writeFullAt(checkpoint, receipt.data(), receipt.size(), ck->size)) return false;
  return ::fsync(checkpoint) == 0;
}

// Retires the merge links an earlier attempt left.
bool cleanPrivateMerge(int root, const Names& n, int checkpoint) {
  auto m = lookup(root, n.merge);
  auto o = lookup(root, n.owned);
  auto p = lookup(root, n.publishing);
  if (!p || !o || !m) return false;
  // M alone is what a stop between creating M and linking O leaves, and it is still empty then. It
  // is accepted but not removed, so newMergeOutput finds the name taken and falls back to the
  // destination folder.
  if (!*o && !*p) {
    if (!*m) return true;
    return (*m)->IsRegular() && (*m)->size == 0;
  }
  if (!*o || !(*o)->IsRegular()) return false;
  const EntryStatus owned = **o;
  const bool same = *m && (*m)->IsRegular() && (*m)->SameFile(owned);
  if (!same && *m) return false;
  // The receipt must be on disk before a link goes. Removing P, then M, then O keeps every stop
  // recoverable: with P gone, M and O still match each other; with M gone too, O is matched
  // against the receipt.
  if (!mergeRetirementReceipt(root, n, owned, checkpoint, same)) return false;
  if (*p) {
    if (!(*p)->SameFile(owned)) return false;
    if (!platform::RemoveAt(root, n.publishing, n.publishing)) return false;
  }
  if (same && !platform::RemoveAt(root, n.merge, n.merge)) return false;
  return removeIfSame(root, n.owned, owned);
}

// Opens the checkpoint of key: the same regular file its name shows,
// locked.
Result<UniqueFd> openCheckpoint(int root, const Names& n, bool create) {
  Result<UniqueFd> fd = local();
  if (create) {
    fd = platform::OpenAt(root, n.part, O_RDWR | O_CREAT | O_EXCL, 0600, n.part);
    if (!fd && errors::Is(fd.error(), ErrExist)) fd = platform::OpenAt(root, n.part, O_RDWR, 0, n.part);
  } else {
    fd = platform::OpenAt(root, n.part, O_RDWR, 0, n.part);
  }
  if (!fd) return local();
  // lstat does not follow links, so comparing it with the open descriptor catches a name that is a
  // link or was replaced after the open.
  auto named = platform::LstatAt(root, n.part, n.part);
  auto held = platform::StatDescriptor(fd->get(), n.part);
  if (!named || !held || !named->IsRegular() || !named->SameFile(*held)) return local();
  if (!lockPrivatePart(fd->get())) return local();
  return fd;
}

// The chosen leaf name in the destination folder; present means that an identical file already has
// it and nothing needs installing.
struct Target {
  std::string name;
  bool present = false;
};

// The first free name, or an identical file already there.
Result<Target> destination(const Context& ctx, int destDir, const std::function<Status()>& hashed, const File& file) {
  Bytes buf(kHashReadBytes);
  // Tries the names for n = 0, 1, 2 and so on. If name 0 has another size and name 1 has the right
  // size and digest, the result is name 1 with present true, and no chunk is fetched.
  for (int n = 0;; n++) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::string candidate = core::onlineReceiveName(file.Name, n);
    auto found = lookup(destDir, candidate);
    if (!found) return local();
    if (!*found) return Target{candidate, false};
    const EntryStatus st = **found;
    if (!st.IsRegular() || st.size != file.Size) continue;
    // A file of the name and size that cannot be read could be this very
    // file: it is not passed over for the next name.
    auto fd = platform::OpenAt(destDir, candidate, O_RDONLY, 0, candidate);
    if (!fd) return local();
    auto held = platform::StatDescriptor(fd->get(), candidate);
    if (!held) return local();
    if (!held->SameFile(st)) continue;
    Sha256Hasher h;
    int64_t offset = 0;
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      ssize_t r = ::pread(fd->get(), buf.data(), buf.size(), offset);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return local();
      // Runs after each read, the final empty one included, so that an error from the progress
      // callback can stop a long hash.
      if (hashed) {
        if (auto s = hashed(); !s) return Fail(s.error());
      }
      if (r == 0) break;
      h.Update(ByteView(buf.data(), static_cast<size_t>(r)));
      offset += r;
    }
    // The digest counts only if the name still shows the same file, size and modification time;
    // one that changed while it was read is passed over.
    auto again = lookup(destDir, candidate);
    if (!again) return local();
    if (*again && (*again)->SameFile(st) && (*again)->size == st.size && (*again)->mtimeNs == st.mtimeNs &&
        h.FinalHex() == file.SHA256)
      return Target{candidate, true};
  }
}

// With isPrivate set, the output is M with its link O and tempName is empty; otherwise it is
// tempName in the destination folder. assemble fills in made for the later removal.
struct MergeOutput {
  UniqueFd fd;
  bool isPrivate = false;
  std::string tempName;  // in the destination folder
  EntryStatus made;
};

Result<MergeOutput> newMergeOutput(int root, const Names& n, int destDir) {
  MergeOutput out;
  if (sameVolume(root, destDir)) {
    auto fd = platform::OpenAt(root, n.merge, O_RDWR | O_CREAT | O_EXCL, 0644, n.merge);
    if (fd) {
      // O is linked before any data is written, which is why cleanPrivateMerge can refuse a
      // non-empty M that has no O. If the link fails, M is removed again and the temporary file is
      // used.
      if (platform::LinkAt(root, n.merge, root, n.owned, n.owned)) {
        out.fd = std::move(*fd);
        out.isPrivate = true;
        return out;
      }
      auto made = platform::StatDescriptor(fd->get(), n.merge);
      fd->reset();
      if (made) removeIfSame(root, n.merge, *made);
    }
  }
  for (int tries = 0; tries < 16; tries++) {
    auto r = RandomUint64();
    if (!r) return Fail(r.error());
    out.tempName = fmt::format(".pelorvane-offline-{}.tmp", *r);
    auto fd = platform::OpenAt(destDir, out.tempName, O_RDWR | O_CREAT | O_EXCL, 0644, out.tempName);
    if (fd) {
      out.fd = std::move(*fd);
      return out;
    }
    // Another random number helps only against a name already taken, so any other failure ends the
    // tries at once.
    if (!errors::Is(fd.error(), ErrExist)) return Fail(fd.error());
  }
  return local();
}

// write may take only part of the data, so the loop continues from where it stopped. A result of
// zero counts as failure, or the loop might never end.
Status appendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return local();
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// One job at a time on a thread beside the receiving task: what a chunk
// needs besides its own digest and record (the whole-file digest, the merge
// append) runs there meanwhile. Jobs run inline when no thread can be had.
class SideJob {
 public:
  SideJob() {
    try {
      ex_.emplace("offline-receive", 1, 1);
    } catch (const std::system_error&) {
    }
  }
  // A job refers to its caller's locals, so it must finish before they are destroyed.
  ~SideJob() { Wait(); }
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;

  // The caller waits before it starts the next job.
  void Run(const std::function<void()>& fn) {
    // Without a thread, or when Post refuses, the job runs here before Run returns, so its data is
    // not lost.
    if (!ex_ || !ex_->Post(fn)) fn();
  }
  void Wait() {
    if (!ex_) return;
    while (!ex_->WaitIdle(std::chrono::hours(1))) {
    }
  }

 private:
  std::optional<Executor> ex_;
};

Status writeHeader(int fd, const CheckpointKey& key) {
  auto st = platform::StatDescriptor(fd, key.name);
  if (!st) return local();
  uint8_t head[kCheckpointHeaderBytes];
  // A checkpoint shorter than 53 bytes is read only as far as it reaches, which is nothing for a
  // new one; classifyHeader decides from those bytes and the size.
  const size_t have = st->size < 53 ? static_cast<size_t>(st->size) : kCheckpointHeaderBytes;
  auto got = readFullAt(fd, head, have, 0);
  if (!got) return local();
  switch (classifyHeader(ByteView(head, *got), st->size, key.header)) {
    case HeaderState::Good:
      return Ok();
    case HeaderState::Write:
      if (!writeFullAt(fd, key.header.data(), key.header.size(), 0)) return local();
      return Ok();
    // A damaged header is not overwritten: the receive fails and the checkpoint stays as it is.
    case HeaderState::Damaged:
      break;
  }
  return local();
}

// The attempt itself, from the target's choice on (steps after the
// checkpoint is open and clean). completed tells the caller to remove the
// checkpoint.
Result<fs::path> assemble(const Context& ctx, const File& file, const fs::path& destPath, int destDir,
                          const platform::RootedDir& root, const Names& n, int checkpoint, int64_t chunkBytes,
                          const ChunkFetcher& fetch, const ReceiveProgress& progress, const InstallFunc& install,
                          bool& completed) {
  // While existing files are hashed nothing has been assembled, so progress gets 0; its error
  // still ends the receive.
  auto hashed = [&] { return progress(0); };
  auto target = destination(ctx, destDir, hashed, file);
  if (!target) return Fail(target.error());
  if (target->present) {
    completed = true;
    return destPath / target->name;
  }
  // Records of an earlier attempt lie within the checkpoint's size when this
  // one begins; beyond it every chunk is fetched.
  auto stored = platform::StatDescriptor(checkpoint, n.part);
  if (!stored) return local();
  const int64_t storedEnd = stored->size;
  auto merge = newMergeOutput(root.fd(), n, destDir);
  if (!merge) return local();
  auto made = platform::StatDescriptor(merge->fd.get(), "merge");
  if (!made) {
    if (!merge->isPrivate) platform::RemoveAt(destDir, merge->tempName, merge->tempName);
    return local();
  }
  merge->made = *made;

  Status result = Ok();
  fs::path published;
  {
    Bytes record(static_cast<size_t>(chunkBytes) + kRecordDigestBytes);
    Sha256Hasher whole;
    // The side job of the chunk before appends its data to the merge file and
    // adds it to the whole-file digest, in chunk order, while this task
    // fetches and checks the next chunk; record belongs to it until
    // settled(). Each record is in the checkpoint, and its progress
    // reported, before the next chunk is fetched.
    bool pending = false;
    Status sideResult = Ok();
    // Declared after record, whole and sideResult, so that it is destroyed, and its job awaited,
    // before they are.
    SideJob side;
    // sideResult is written by the job, so it is read only after the wait. Clearing pending makes
    // a repeated call return at once.
    auto settled = [&]() -> Status {
      if (!pending) return Ok();
      side.Wait();
      pending = false;
      return sideResult;
    };
    int64_t offset = 0;
    while (offset < file.Size) {
      if (ctx.Done()) {
        result = Fail(ctx.Err());
        break;
      }
      const int64_t i = offset / chunkBytes;
      const int64_t length = std::min(chunkBytes, file.Size - offset);
      // A record is a digest followed by its data. With chunkBytes 100 and a 250-byte file, the
      // records start 0, 132 and 264 bytes after the header, and the last one carries 50 bytes.
      const int64_t q = static_cast<int64_t>(kCheckpointHeaderBytes) + offset + 32 * i;
      const size_t want = kRecordDigestBytes + static_cast<size_t>(length);
      bool usable = false;
      if (q + static_cast<int64_t>(want) <= storedEnd) {
        // The previous job may still be reading record, so it must finish before the stored bytes
        // are read into it.
        if (result = settled(); !result) break;
        if (auto got = readFullAt(checkpoint, record.data(), want, q); got)
          usable = storedChunk(ByteView(record.data(), *got), static_cast<size_t>(length)).has_value();
      }
      if (!usable) {
        auto chunk = fetch(ctx, i);
        if (!chunk) {
          result = Fail(chunk.error());
          break;
        }
        // length already allows for a shorter last chunk, so any other size is a mismatch.
        if (chunk->data.size() != static_cast<size_t>(length)) {
          result = Fail(ErrContentMismatch);
          break;
        }
        const Sha256Digest d = Sha256(chunk->data);
        if (!equalFoldHex(HexEncode(ByteView(d.data(), d.size())), chunk->digest)) {
          result = Fail(ErrContentMismatch);
          break;
        }
        // Waiting only now lets the previous chunk be appended while this one is fetched and
        // hashed; record may be refilled only after the wait.
        if (result = settled(); !result) break;
        std::memcpy(record.data(), d.data(), d.size());
        std::memcpy(record.data() + kRecordDigestBytes, chunk->data.data(), chunk->data.size());
        if (!writeFullAt(checkpoint, record.data(), want, q)) {
          result = local();
          break;
        }
      }
      const ByteView data(record.data() + kRecordDigestBytes, static_cast<size_t>(length));
      pending = true;
      // data is captured by value because the variable ends with this pass of the loop; the bytes
      // it points to stay in record until settled().
      side.Run([&, data] {
        if (!appendAll(merge->fd.get(), data.data(), data.size())) sideResult = local();
        else whole.Update(data);
      });
      offset += length;
      if (auto s = progress(offset); !s) {
        result = s;
        break;
      }
    }
    // A failed append came first; its local storage error wins.
    if (Status s = settled(); !s) result = s;
    // Every record matched its own digest, so keeping them would rebuild the same wrong file on
    // each attempt. Cutting the checkpoint back to its header makes the next attempt fetch all
    // chunks.
    if (result && whole.FinalHex() != file.SHA256) {
      if (::ftruncate(checkpoint, static_cast<off_t>(kCheckpointHeaderBytes)) != 0) result = local();
      else result = Fail(ErrContentMismatch);
    }
  }
  fs::path source;
  if (result) {
    // Data is flushed and the descriptor closed before the file gets its final name, so a late
    // write error still prevents publication. After release() the later reset has nothing left to
    // close.
    if (::fsync(merge->fd.get()) != 0 || ::close(merge->fd.release()) != 0) result = local();
  }
  if (result) {
    if (merge->isPrivate) {
      // install moves P away, while M and O stay as links to the published file; cleanPrivateMerge
      // then recognises them as a pair and removes them.
      if (!platform::LinkAt(root.fd(), n.merge, root.fd(), n.publishing, n.publishing)) result = local();
      else source = fs::path(root.Join(n.publishing));
    } else {
      source = destPath / merge->tempName;
    }
  }
  // The chosen name can be taken before install runs. ErrExist then leads to a new choice, and an
  // identical file found there counts as success without installing this one.
  while (result) {
    if (ctx.Done()) {
      result = Fail(ctx.Err());
      break;
    }
    fs::path to = destPath / target->name;
    Status st = install(source, to);
    if (st) {
      completed = true;
      published = to;
      break;
    }
    if (!errors::Is(st.error(), ErrExist)) {
      result = local();
      break;
    }
    target = destination(ctx, destDir, hashed, file);
    if (!target) {
      result = Fail(target.error());
      break;
    }
    if (target->present) {
      completed = true;
      published = destPath / target->name;
      break;
    }
  }

  // The merge file is dropped after a failure too, since the next attempt rebuilds it from the
  // checkpoint's records.
  merge->fd.reset();
  if (!merge->isPrivate) {
    removeIfSame(destDir, merge->tempName, merge->made);
  } else if (!cleanPrivateMerge(root.fd(), n, checkpoint)) {
    // The next cleanup may need the receipt in the checkpoint, so the checkpoint stays when links
    // could not be retired. A published path is still returned.
    completed = false;
  }
  if (!result) return Fail(result.error());
  return published;
}

Result<fs::path> receive(const Context& ctx, const File& file, const fs::path& destDir, const fs::path& privateDir,
                         int64_t chunkBytes, const ChunkFetcher& fetch, const ReceiveProgress& progress,
                         const InstallFunc& install) {
  if (!file.valid() || !destDir.is_absolute() || !privateDir.is_absolute() || !fetch || !progress || !install)
    return local();
  std::error_code ec;
  fs::create_directories(destDir, ec);
  if (ec) return local();
  fs::create_directories(privateDir, ec);
  if (ec) return local();
  auto root = platform::RootedDir::Open(privateDir.lexically_normal().string());
  if (!root) return local();
  auto dest = platform::RootedDir::Open(destDir.lexically_normal().string());
  if (!dest) return local();

  const CheckpointKey key = checkpointKey(file.ID, file.SHA256);
  const Names n(key.name);
  auto checkpoint = openCheckpoint(root->fd(), n, true);
  if (!checkpoint) return local();
  if (!writeHeader(checkpoint->get(), key)) return local();
  if (!cleanPrivateMerge(root->fd(), n, checkpoint->get())) return local();
  // Taken from the locked descriptor, so that the removal at the end applies to this very file and
  // not to a later one of the same name.
  auto opened = platform::StatDescriptor(checkpoint->get(), n.part);
  if (!opened) return local();

  bool completed = false;
  auto r = assemble(ctx, file, destDir.lexically_normal(), dest->fd(), *root, n, checkpoint->get(), chunkBytes, fetch,
                    progress, install, completed);
  if (completed) removeIfSame(root->fd(), n.part, *opened);
  return r;
}

}  // namespace

Result<fs::path> Receive(const Context& ctx, const File& file, const fs::path& destDir, const fs::path& privateDir,
                         const ChunkFetcher& fetch, const ReceiveProgress& progress, const InstallFunc& install) {
  return receive(ctx, file, destDir, privateDir, kDeliveryChunkBytes, fetch, progress, install);
}

Result<fs::path> ReceiveRoom(const Context& ctx, const File& file, const fs::path& destDir,
                             const fs::path& privateDir, const ChunkFetcher& fetch, const ReceiveProgress& progress,
                             const InstallFunc& install) {
  if (!privateDir.is_absolute()) return local();
  // The checkpoint key is made from the file's id and digest, not the chunk size, so the separate
  // folder keeps records of the two chunk sizes from sharing one checkpoint.
  return receive(ctx, file, destDir, privateDir / "rooms", kRoomChunkBytes, fetch, progress, install);
}

void Retire(const fs::path& privateDir, std::string_view id, std::string_view digest) {
  if (!privateDir.is_absolute() || !IsOfflineID(id) || !IsSha256Hex(digest)) return;
  auto root = platform::RootedDir::Open(privateDir.lexically_normal().string());
  if (!root) return;
  const CheckpointKey key = checkpointKey(id, digest);
  const Names n(key.name);
  auto named = platform::LstatAt(root->fd(), n.part, n.part);
  if (!named || !named->IsRegular()) return;
  auto checkpoint = openCheckpoint(root->fd(), n, false);
  if (!checkpoint) return;
  uint8_t head[kCheckpointHeaderBytes];
  auto got = readFullAt(checkpoint->get(), head, sizeof head, 0);
  // Only a complete header equal to the expected one shows that the checkpoint belongs to this id
  // and digest; otherwise everything is left in place.
  if (!got || *got != sizeof head || std::memcmp(head, key.header.data(), sizeof head) != 0) return;
  auto opened = platform::StatDescriptor(checkpoint->get(), n.part);
  if (!opened) return;
  // The merge links go first because their removal may depend on the receipt in the checkpoint.
  if (cleanPrivateMerge(root->fd(), n, checkpoint->get())) removeIfSame(root->fd(), n.part, *opened);
}

}  // namespace pelorvane::offline
