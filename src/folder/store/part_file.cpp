/*
 * Keeps partly written content beside its target until it is renamed into place, thrown away or
 * resumed by a later open. OpenPart claims a part through openOwnedPart; partFile then reads and
 * writes it until a commit, Abort or Close gives it back through closeOwnedPart. A record file
 * ties the part to its target and file identity across processes, while parts_, guarded by
 * partsMu_, holds the claims in memory. partFile locks its own mu_ before partsMu_, so code
 * holding partsMu_ must not call into a partFile.
 */
#include "folder/store/part_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "folder/store/internal_layout.h"
#include "folder/store/part_owner_record.h"
#include "folder/store/store_internal.h"
#include "folder/store/temp_file.h"

namespace pelorvane::folder {

using namespace store_internal;

namespace {

constexpr char kDefaultTag[] = "00000000";
constexpr char kRecordDir[] = ".pvsync/state/parts/";
constexpr size_t kMaxName = 255;
constexpr size_t kBlock = 1 << 20;

filesystemGuard::Opener opener(int flags) {
  return [flags](const filesystemGuard& g, const std::string& native) -> Result<File> {
    auto fd = g.openAt(native, flags, 0);
    if (!fd) return Fail(fd.error());
    return File(std::move(*fd), g.display(native));
  };
}

std::string joinNative(std::string_view dir, std::string_view leaf) {
  if (dir == ".") return std::string(leaf);
  return std::string(dir) + "/" + std::string(leaf);
}

Result<std::string> randomHex16() {
  uint8_t b[8];
  if (auto st = RandomFill(std::span<uint8_t>(b, 8)); !st) return Fail(st.error());
  return HexEncode(ByteView(b, 8));
}

// Identity alone would miss a later write to the same file: a part known with 4096 bytes that now
// has 5000 no longer counts as ours.
bool sameOwnedPart(const platform::EntryStatus& known, const platform::EntryStatus& current) {
  return current.IsRegular() && known.SameFile(current) && known.size == current.size &&
         known.mtimeNs == current.mtimeNs;
}

Status copyAll(File& from, File& to) {
  std::vector<char> buf(kBlock);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    if (auto w = to.Write(buf.data(), *n); !w) return Fail(w.error());
  }
}

}  // namespace

// The zero byte keeps target and tag apart, so "ab" with "c" and "a" with "bc" hash differently;
// OpenPart refuses a tag containing one. Taking 32 of the 64 hex digits gives a fixed length
// however long the target is.
std::string partFileName(std::string_view finalNative, std::string_view tag) {
  Sha256Hasher h;
  const std::string name = backslashNative(finalNative);
  h.Update(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  const uint8_t zero = 0;
  h.Update(ByteView(&zero, 1));
  h.Update(ByteView(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()));
  return std::string(kPartPrefix) + h.FinalHex().substr(0, 32);
}

// Records share one flat directory under the part's leaf name. Equal leaf names in different
// directories do not clash there, because the hash covers the target's directory too.
std::string ownerRecordPath(std::string_view partNative) {
  return std::string(kRecordDir) + splitNative(partNative).second + ".json";
}

std::optional<partOwnerRecord> BasicFilesystem::readOwnerRecord(const std::string& partRel) const {
  auto rn = guard(ownerRecordPath(partRel), false);
  if (!rn) return std::nullopt;
  auto rec = rn->first.regularFile(rn->second, opener(O_RDONLY));
  if (!rec) return std::nullopt;
  // One byte beyond the limit lets the check after the loop tell a record of exactly
  // kMaxPartOwnerRecord bytes from a longer one, which is refused, not cut.
  std::string text(kMaxPartOwnerRecord + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = rec->Read(text.data() + got, text.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  if (got > kMaxPartOwnerRecord) return std::nullopt;
  text.resize(got);
  return parsePartOwnerRecord(text);
}

// Claims a part from its record when target and file identity agree. Reaping sets closedRequired,
// so size and time must equal the recorded ones as well. Resuming does not, because a process that
// ended while writing left an open record with the size and time from before its writes.
std::optional<ownedPart> BasicFilesystem::readPartOwner(const filesystemGuard& g, const std::string& partRel,
                                                        const std::string& finalRel, bool closedRequired) const {
  auto r = readOwnerRecord(partRel);
  if (!r || r->final != backslashNative(finalRel) || (closedRequired && !r->closed)) return std::nullopt;
  auto part = g.regularFile(partRel, opener(O_RDONLY));
  if (!part) return std::nullopt;
  auto st = part->Stat();
  if (!st || partFileIdentity(*st) != r->identity) return std::nullopt;
  if (closedRequired && (st->size != r->size || st->mtimeNs != r->mtime)) return std::nullopt;
  return ownedPart{finalRel, *st, 0};
}

// Writes the record under a random progress name and renames it over the old one, so a reader
// never finds half a record. The identity comes from the file now at partRel, size and time from
// owned.info.
Status BasicFilesystem::writePartOwner(const filesystemGuard& g, const std::string& partRel, const ownedPart& owned,
                                       bool closed) const {
  std::string identity;
  {
    auto fd = g.openAt(partRel, O_RDONLY, 0);
    if (!fd) return Fail(fd.error());
    auto st = platform::StatDescriptor(fd->get(), g.display(partRel));
    if (!st) return Fail(st.error());
    identity = partFileIdentity(*st);
  }
  partOwnerRecord rec{backslashNative(owned.finalRel), identity, owned.info.size, owned.info.mtimeNs, closed};
  auto text = encodePartOwnerRecord(rec);
  if (!text) return Fail(text.error());
  const std::string recordRel = ownerRecordPath(partRel);
  auto rn = guard(recordRel, true);
  if (!rn) return Fail(rn.error());
  const filesystemGuard& rg = rn->first;
  auto suffix = randomHex16();
  if (!suffix) return Fail(suffix.error());
  const std::string progress = recordRel + "." + *suffix;
  auto fd = rg.openAt(progress, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return Fail(fd.error());
  File f(std::move(*fd), rg.display(progress));
  Status first;
  if (auto n = f.Write(text->data(), text->size()); !n) first = Fail(n.error());
  // Reaping relies on the size and time in a closed record, so it is synced before the rename; an
  // open one waits for syncPartOwner.
  if (first && closed) first = f.Sync();
  Status closedSt = f.Close();
  if (first && !closedSt) first = closedSt;
  if (first) {
    first = platform::RenameAt(rg.parentFd(), splitNative(progress).second, rg.parentFd(),
                               splitNative(recordRel).second, rg.display(progress), rg.display(recordRel));
  }
  if (!first) {
    (void)rg.removeAt(progress);
    return Fail(mapped(first.error()));
  }
  return Ok();
}

Status BasicFilesystem::syncPartOwner(const std::string& partRel) const {
  auto rn = guard(ownerRecordPath(partRel), false);
  if (!rn) return Fail(rn.error());
  auto fd = rn->first.openAt(rn->second, O_RDONLY, 0);
  if (!fd) return Fail(mapped(fd.error()));
  if (::fsync(fd->get()) != 0) return Fail(PathError("fsync", rn->first.display(rn->second), errno));
  return Ok();
}

void BasicFilesystem::removePartOwner(const std::string& partRel) const {
  auto rn = guard(ownerRecordPath(partRel), false);
  if (rn) (void)rn->first.removeAt(rn->second);
}

// Takes over the old target that an install left under the part name. With the parts_ entry gone,
// the later closeOwnedPart returns early and does not record that file as a resumable part. When
// the queue is full the oldest entry is forgotten. Takes partsMu_, which the caller must not hold.
void BasicFilesystem::leaveDisplaced(const std::string& partRel, const platform::EntryStatus& st) const {
  std::lock_guard lock(partsMu_);
  removePartOwner(partRel);
  parts_.erase(partRel);
  if (displaced_.size() >= kMaxDisplaced) displaced_.pop_front();
  displaced_.emplace_back(partRel, st);
}

void BasicFilesystem::reapDisplacedLocked() const {
  for (auto it = displaced_.begin(); it != displaced_.end();) {
    auto gn = guard(it->first, false);
    // An entry is finished when its path cannot be looked up, another file holds the name, or the
    // unlink works; a failed unlink keeps it for the next open or reap.
    bool done = !gn;
    if (gn) {
      const filesystemGuard& g = gn->first;
      auto st = g.lstat(gn->second);
      // Only the very file the install displaced; whatever took its name stays.
      done = !st || !sameOwnedPart(it->second, *st) ||
             unlinkDisplaced(g.parentFd(), splitNative(gn->second).second.c_str(), 0) == 0;
    }
    it = done ? displaced_.erase(it) : std::next(it);
  }
}

Result<std::pair<File, std::string>> BasicFilesystem::openOwnedPart(const filesystemGuard& g,
                                                                    const std::string& finalRel,
                                                                    const std::string& tag) const {
  std::lock_guard lock(partsMu_);
  reapDisplacedLocked();
  const auto [dir, base] = splitNative(finalRel);
  const std::string partRel = joinNative(dir, partFileName(finalRel, tag));
  auto it = parts_.find(partRel);
  if (it == parts_.end() || !it->second) {
    parts_[partRel] = readPartOwner(g, partRel, finalRel, false);
    it = parts_.find(partRel);
  }
  if (it->second) {
    ownedPart& owned = *it->second;
    if (owned.active > 0) return Fail(errFileInUse);
    auto st = g.lstat(partRel);
    if (st && sameOwnedPart(owned.info, *st)) {
      auto f = g.regularFile(partRel, opener(O_RDWR));
      if (!f) return Fail(f.error());
      // The record is rewritten as open before the file is handed out. If the process ends
      // mid-write, a later process's reap skips the part, while an open with the same target and
      // tag can still resume it.
      owned.active++;
      if (auto w = writePartOwner(g, partRel, owned, false); !w) {
        (void)f->Close();
        owned.active--;
        return Fail(w.error());
      }
      return std::pair{std::move(*f), partRel};
    }
  }
  // A new part; its content comes from the earlier part name, or from the
  // file that holds the part name when this process cannot claim it.
  std::string newRel = partRel;
  const std::string earlier = std::string(kPartPrefix) + tag + "." + base;
  std::string source = earlier.size() <= kMaxName ? joinNative(dir, earlier) : std::string();
  auto fd = g.openAt(newRel, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (!fd && errors::Is(fd.error(), ErrExist)) {
    // A process that ended between creating its part and writing the part's
    // record leaves an empty file under the name: nothing in it to keep.
    if (auto held = g.lstat(partRel); held && held->IsRegular() && held->size == 0 && g.removeAt(partRel)) {
      fd = g.openAt(newRel, O_RDWR | O_CREAT | O_EXCL, 0644);
    }
  }
  // The name is still held, for instance by a file with content that could not be claimed. That
  // file is left alone: the new part gets a random suffix and starts as a copy of it.
  if (!fd && errors::Is(fd.error(), ErrExist)) {
    auto suffix = randomHex16();
    if (!suffix) return Fail(suffix.error());
    newRel = partRel + "." + *suffix;
    source = partRel;
    fd = g.openAt(newRel, O_RDWR | O_CREAT | O_EXCL, 0644);
  }
  if (!fd) return Fail(fd.error());
  File nf(std::move(*fd), g.display(newRel));
  auto drop = [&](Error e) -> Result<std::pair<File, std::string>> {
    (void)nf.Close();
    (void)g.removeAt(newRel);
    return Fail(std::move(e));
  };
  // A source that cannot be opened means starting empty, but a failed copy removes the new part,
  // so a truncated copy is not resumed.
  if (!source.empty()) {
    if (auto src = g.regularFile(source, opener(O_RDONLY))) {
      if (auto st = copyAll(*src, nf); !st) return drop(st.error());
    }
  }
  auto st = nf.Stat();
  if (!st) {
    (void)nf.Close();
    return Fail(st.error());
  }
  parts_[newRel] = ownedPart{finalRel, *st, 1};
  if (auto w = writePartOwner(g, newRel, *parts_[newRel], false); !w) {
    parts_.erase(newRel);
    return drop(w.error());
  }
  return std::pair{std::move(nf), newRel};
}

// Gives back the claim taken by openOwnedPart; g must still be open. If the claimed file is still
// there, its latest size and time go into a closed record for a later resume or reap. If the name
// is gone, as after a rename or abort, the record goes too. If another file holds the name, the
// claim is dropped from memory.
void BasicFilesystem::closeOwnedPart(const filesystemGuard& g, const std::string& partRel) const {
  std::lock_guard lock(partsMu_);
  auto it = parts_.find(partRel);
  if (it == parts_.end() || !it->second) return;
  ownedPart& owned = *it->second;
  if (owned.active > 0) owned.active--;
  auto st = g.lstat(partRel);
  if (st && st->IsRegular() && st->SameFile(owned.info)) {
    owned.info = *st;
    (void)writePartOwner(g, partRel, owned, true);
    return;
  }
  if (!st && errors::Is(st.error(), ErrNotExist)) removePartOwner(partRel);
  parts_.erase(it);
}

// Removes the target's other parts, such as those under a different tag, once one is installed;
// keep and parts still open are skipped. Leftovers of earlier processes come from a directory
// listing and must pass readPartOwner's strict check before they enter parts_.
void BasicFilesystem::reapOwnedParts(const filesystemGuard& g, const std::string& finalRel,
                                     const std::string& keep) const {
  std::lock_guard lock(partsMu_);
  reapDisplacedLocked();
  const std::string dir = splitNative(finalRel).first;
  if (partDirsListed_.count(dir) == 0) listLeftoverPartsLocked(g, dir);
  if (auto left = leftoverParts_.find(backslashNative(finalRel)); left != leftoverParts_.end()) {
    for (const std::string& rel : left->second) {
      if (parts_.count(rel) != 0) continue;
      if (auto owned = readPartOwner(g, rel, finalRel, true)) parts_[rel] = std::move(owned);
    }
    leftoverParts_.erase(left);
  }
  for (auto it = parts_.begin(); it != parts_.end();) {
    if (!it->second) {
      it = parts_.erase(it);
      continue;
    }
    const ownedPart& owned = *it->second;
    if (it->first == keep || owned.finalRel != finalRel || owned.active != 0) {
      ++it;
      continue;
    }
    auto st = g.lstat(it->first);
    // A part that changed since it was last seen is forgotten, not deleted. A failed unlink keeps
    // both entry and record, so the next reap can try again.
    if (st && sameOwnedPart(owned.info, *st)) {
      if (!g.removeAt(it->first)) {
        ++it;
        continue;
      }
      removePartOwner(it->first);
    }
    it = parts_.erase(it);
  }
}

void BasicFilesystem::listLeftoverPartsLocked(const filesystemGuard& g, const std::string& dir) const {
  // A listing failure skips the search; the next reap there tries again.
  auto entries = platform::ReadDirAt(g.parentFd(), g.display(dir));
  if (!entries) return;
  partDirListings_++;
  if (partDirsListed_.size() >= kMaxPartDirsListed) partDirsListed_.clear();
  partDirsListed_.insert(dir);
  const std::string here = backslashNative(dir);
  for (const auto& e : *entries) {
    if (e.type == DT_DIR || !std::string_view(e.name).starts_with(kPartPrefix)) continue;
    const std::string rel = joinNative(dir, e.name);
    if (parts_.count(rel) != 0) continue;
    // Only a closed part beside its target is ever reaped; its record is
    // checked again then.
    auto r = readOwnerRecord(rel);
    if (!r || !r->closed) continue;
    // The record was found by leaf name alone, so its target must also lie in this directory:
    // docs\a.txt gives docs, and a.txt gives ".".
    const size_t slash = r->final.rfind('\\');
    if ((slash == std::string::npos ? std::string(".") : r->final.substr(0, slash)) != here) continue;
    leftoverParts_[r->final].insert(rel);
  }
}

uint64_t BasicFilesystem::PartDirectoryListings() const {
  std::lock_guard lock(partsMu_);
  return partDirListings_;
}

Result<std::unique_ptr<partFile>> BasicFilesystem::OpenPart(std::string_view rel, std::string_view tag) const {
  if (rel.empty() || rel == "." || rel == "/") return Fail("folder.OpenPart: empty rel path");
  const std::string t = tag.empty() ? std::string(kDefaultTag) : std::string(tag);
  // The explicit length 3 keeps the zero byte in the search set; without it the literal would end
  // there. A separator in the tag could move the unhashed earlier part name into another
  // directory.
  if (t.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || t.size() > 64) {
    return Fail("folder.OpenPart: invalid tag");
  }
  if (auto st = PrepareInternalLayout(); !st) return Fail(st.error());
  auto gn = guard(rel, true);
  if (!gn) return Fail(gn.error());
  auto& [g, finalRel] = *gn;
  auto opened = openOwnedPart(g, finalRel, t);
  if (!opened) return Fail(Error::Wrap(opened.error(), "folder.OpenPart: open"));
  std::unique_ptr<partFile> p(new partFile);
  p->f_ = std::move(opened->first);
  p->partRel_ = std::move(opened->second);
  p->finalRel_ = finalRel;
  p->partPath_ = g.display(p->partRel_);
  p->finalPath_ = g.display(finalRel);
  p->parentDir_ = g.display(g.parentRel());
  // Keeps the filesystem alive until closeOwnedPart has run, so BasicFilesystem must itself be
  // owned by a shared_ptr.
  p->fs_ = shared_from_this();
  p->guard_ = std::move(g);
  return p;
}

// Dropping a partFile without commit or abort keeps the part for resuming, as Close does.
partFile::~partFile() { (void)Close(); }

Result<int64_t> partFile::Size() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("folder.partFile: size after close");
  auto st = f_.Stat();
  if (!st) return Fail(st.error());
  return st->size;
}

Result<size_t> partFile::WriteAt(const void* data, size_t n, int64_t offset) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("folder.partFile: write after close");
  return f_.WriteAt(data, n, offset);
}

Result<std::string> partFile::ReadAll() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("folder.partFile: read after close");
  auto st = f_.Stat();
  if (!st) return Fail(st.error());
  if (st->size > kMaxReadAllBytes) {
    return Failf("folder.partFile: part of {} bytes is too large to read into memory (limit {})", st->size,
                 kMaxReadAllBytes);
  }
  if (auto s = f_.Seek(0, SEEK_SET); !s) return Fail(s.error());
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = f_.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > size_t(kMaxReadAllBytes)) {
      return Failf("folder.partFile: part grew past {} bytes while read", kMaxReadAllBytes);
    }
    out.append(buf.data(), *n);
  }
  return out;
}

// Hashes in steps of up to 1 MiB, so a part beyond ReadAll's limit needs no more memory. mu_ is
// held to the end, so a WriteAt on this object cannot change the content halfway.
Result<std::string> partFile::ContentSHA256() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("folder.partFile: read after close");
  Sha256Hasher h;
  std::vector<uint8_t> buf(kBlock);
  int64_t off = 0;
  for (;;) {
    auto n = f_.ReadAt(buf.data(), buf.size(), off);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    h.Update(ByteView(buf.data(), *n));
    off += int64_t(*n);
  }
  return h.FinalHex();
}

Result<ComputedBlocks> partFile::ContentBlocks(int64_t blockSize) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("folder.partFile: read after close");
  int64_t off = 0;
  return ComputeBlocks(
      [&](uint8_t* buf, size_t n) -> Result<size_t> {
        auto got = f_.ReadAt(buf, n, off);
        if (got) off += int64_t(*got);
        return got;
      },
      blockSize);
}

Status partFile::Sync() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("folder.partFile: sync after close");
  if (auto st = f_.Sync(); !st) return st;
  // One record sync per partFile is enough: resuming after a crash compares the target and
  // identity, which do not change as the part grows.
  if (recordSynced_) return Ok();
  // From now on the part holds synced content worth resuming.
  if (auto st = fs_->syncPartOwner(partRel_); !st) return Fail(Error::Wrap(st.error(), "sync part record"));
  recordSynced_ = true;
  return Ok();
}

// Sets the time, syncs, closes, installs, then reaps the target's other parts. closed_ is set
// first, so a repeated call returns success after a finished commit and an error after a failed
// one. If sync or close fails, the part is deleted, as its content on disk is uncertain; after a
// failed install it stays, and finish records it as closed for a later resume.
template <class Step>
Status partFile::commitWith(Step&& installStep, int64_t mtimeNs) {
  std::lock_guard lock(mu_);
  if (closed_) {
    if (committed_) return Ok();
    return Fail("folder.partFile: commit after abort/close");
  }
  closed_ = true;
  auto finish = [&](Status st) {
    fs_->closeOwnedPart(guard_, partRel_);
    guard_.Close();
    return st;
  };
  // A negative time leaves the file's own; 1700000000123456789 splits into 1700000000 s and
  // 123456789 ns. It is set before the sync and the install, so the target appears with its time
  // in place.
  if (mtimeNs >= 0) {
    // The sender's time, as the index row records it; a failure only costs
    // the next scan a hash.
    const struct timespec ts[2] = {{0, UTIME_OMIT}, {mtimeNs / 1000000000, mtimeNs % 1000000000}};
    (void)::futimens(f_.fd(), ts);
  }
  if (auto st = f_.Sync(); !st) {
    (void)f_.Close();
    (void)guard_.removeAt(partRel_);
    return finish(Fail(Error::Wrap(st.error(), "commit: fsync part")));
  }
  if (auto st = f_.Close(); !st) {
    (void)guard_.removeAt(partRel_);
    return finish(Fail(Error::Wrap(st.error(), "commit: close part")));
  }
  if (auto st = installStep(); !st) return finish(Fail(Error::Wrap(st.error(), "commit: rename")));
  guard_.syncParent(finalRel_);
  fs_->reapOwnedParts(guard_, finalRel_, partRel_);
  committed_ = true;
  return finish(Ok());
}

Status partFile::Commit() {
  return commitWith([&]() -> Status {
    auto st = platform::RenameAt(guard_.parentFd(), splitNative(partRel_).second, guard_.parentFd(),
                                 splitNative(finalRel_).second, partPath_, finalPath_);
    if (!st) return Fail(mapped(st.error()));
    return Ok();
  });
}

// Unlike Commit, passes the replace choice to install. If install leaves the old file under the
// part name, leaveDisplaced queues it before reapOwnedParts runs, whose first pass then tries to
// unlink it at once.
Status partFile::commitChecked(bool replace, int64_t mtimeNs) {
  return commitWith(
      [&]() {
        std::optional<platform::EntryStatus> left;
        Status st = install(guard_, partRel_, finalRel_, replace, &left);
        if (st && left) fs_->leaveDisplaced(partRel_, *left);
        return st;
      },
      mtimeNs);
}

// Deletes the part first, so that closeOwnedPart finds the name gone and drops the record instead
// of marking the part resumable. A part already missing counts as aborted, and a call after commit
// or close changes nothing.
Status partFile::Abort() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  (void)f_.Close();
  auto st = guard_.removeAt(partRel_);
  closed_ = true;
  fs_->closeOwnedPart(guard_, partRel_);
  guard_.Close();
  if (!st && !errors::Is(st.error(), ErrNotExist)) return Fail(Error::Wrap(st.error(), "abort"));
  return Ok();
}

Status partFile::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  Status st = f_.Close();
  fs_->closeOwnedPart(guard_, partRel_);
  guard_.Close();
  return st;
}

}  // namespace pelorvane::folder
