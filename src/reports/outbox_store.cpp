/*
 * Keeps report records as gzip files named by digest in one directory, next to a schedule state
 * file. Saving checks the record, takes the write lock, checks capacity and renames a finished
 * temporary file into place; loading and acknowledging take the same lock and decode a record file
 * in full before they use or delete it. Reading the state takes no lock and relies on the rename
 * to see either the old or the new file. Locks are tried once without waiting, so a busy directory
 * comes back as ErrOutboxInUse and retrying is left to the caller.
 */
#include "reports/outbox_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/gzip.h"
#include "base/json.h"

namespace fs = std::filesystem;

namespace pelorvane::reports {

const Error ErrOutboxCapacity("transfer report queue capacity reached");
const Error ErrOutboxUnreadable("a transfer report queue entry is unreadable");
const Error ErrOutboxInUse("transfer report queue is already in use");

namespace {

constexpr std::string_view kRecordSuffix = ".json.gz";
constexpr std::string_view kPendingSuffix = ".pending";

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// An empty path is refused along with a blank one, because all_of holds for an empty string.
// Normalising is purely textual: "/x/a/../b" becomes "/x/b" without looking at the disk.
Result<fs::path> Absolute(const fs::path& dir) {
  std::string text = dir.string();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (std::ranges::all_of(text, blank)) return Fail(ErrInvalidEntry);
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return Fail(ErrInvalidEntry);
  return abs.lexically_normal();
}

// Every existing element up to the root must be a directory.
Status WalkUp(const fs::path& abs) {
  for (fs::path p = abs;; p = p.parent_path()) {
    auto info = Lstat(p);
    if (!info) return Fail(info.error());
    // Lstat describes a link itself rather than its target, so a symbolic link to a directory is
    // refused here too. Missing elements pass, which lets EnsureOutboxDir run this before the
    // folders exist.
    if (info->kind != FileKind::Missing && info->kind != FileKind::Directory) return Fail(ErrInvalidEntry);
    // The root is its own parent, so the loop ends after the root has been checked: "/a/b" is
    // checked as "/a/b", "/a" and "/".
    if (p == p.parent_path() || p.empty()) break;
  }
  return Ok();
}

// An existing entry must be a regular file; a missing one is fine.
Status CheckFileOrMissing(const fs::path& p) {
  auto info = Lstat(p);
  if (!info) return Fail(info.error());
  if (info->kind != FileKind::Missing && info->kind != FileKind::Regular) return Fail(ErrInvalidEntry);
  return Ok();
}

// The raw text of each member value of a compact, valid JSON object.
bool SplitMembers(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  size_t i = 1;
  // Moves j from an opening quote to just past the closing one. A backslash skips two bytes, so an
  // escaped quote does not end the string.
  auto skipString = [&](size_t& j) {
    ++j;  // opening quote
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    ++j;
  };
  while (i < text.size() - 1) {
    if (text[i] != '"') return false;
    size_t k = i;
    skipString(k);
    // The key is the raw text between the quotes. In {"id":1}, i is 1 and k is 5, so the key is
    // the two bytes from index 2.
    std::string_view key = text.substr(i + 1, k - i - 2);
    if (k >= text.size() || text[k] != ':') return false;
    size_t v = k + 1, j = v;
    int depth = 0;
    while (j < text.size()) {
      char c = text[j];
      if (c == '"') {
        skipString(j);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // A closing bracket at depth 0 is the end of the outer object. In {"a":[1,2],"b":3} the
        // comma inside the array is at depth 1, so the value of a stays whole as [1,2].
        if (depth == 0) break;
        --depth;
      }
      if (c == ',' && depth == 0) break;
      ++j;
    }
    out.emplace_back(key, text.substr(v, j - v));
    i = j < text.size() && text[j] == ',' ? j + 1 : j;
  }
  return true;
}

}  // namespace

OutboxLock& OutboxLock::operator=(OutboxLock&& o) noexcept {
  // Without this test a self-assignment would drop the lock it is meant to keep.
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void OutboxLock::Release() {
  // Closing the descriptor is what gives up the lock. The lock file stays on disk, so that later
  // holders lock the same file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status EnsureOutboxDir(const fs::path& dir, bool create) {
  auto abs = Absolute(dir);
  if (!abs) return Fail(abs.error());
  if (auto s = WalkUp(*abs); !s) return s;
  if (create) {
    if (auto s = MkdirAll(*abs, 0700); !s) return s;
    // The first walk keeps MkdirAll from creating folders below a link or a plain file; the second
    // checks the path as it stands once the folders have been made.
    if (auto s = WalkUp(*abs); !s) return s;
  }
  auto info = Lstat(*abs);
  if (!info) return Fail(info.error());
  // Load and State test this error as ErrNotExist and treat an absent directory as an empty queue
  // or a default state.
  if (info->kind == FileKind::Missing) return Fail(PathError("stat", *abs, ENOENT));
  return Ok();
}

// A missing entry gives false too, as does one that cannot be inspected.
bool OutboxPathAllowed(const fs::path& path) {
  auto info = Lstat(path);
  return info && info->kind != FileKind::Missing && info->kind != FileKind::Symlink;
}

Result<OutboxLock> AcquireOutboxNamedLock(const fs::path& dir, std::string_view name) {
  // Refusing other names comes before the open, which would otherwise create a file under the
  // given name.
  if (name != kWorkerLock && name != kWriteLock) return Fail(ErrInvalidEntry);
  if (auto s = EnsureOutboxDir(dir, true); !s) return Fail(s.error());
  auto fd = OpenFile(dir / std::string(name), O_RDWR | O_CREAT, 0600);
  if (!fd) {
    if (errors::Is(fd.error(), ErrIsSymlink)) return Fail(ErrInvalidEntry);
    return Fail(ErrOutboxInUse);
  }
  // An open-file-description lock: held per open, so two opens in one
  // process exclude each other just as two processes do.
  struct flock fl {};
  // The zeroed start and length make the lock cover the whole file, and F_OFD_SETLK requires the
  // zeroed l_pid.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd->get(), F_OFD_SETLK, &fl) != 0) return Fail(ErrOutboxInUse);
  struct stat st {};
  // Checked on the open descriptor, so it concerns the very file that was locked. Lock files must
  // stay empty; one with contents is refused.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return Fail(ErrInvalidEntry);
  // Ownership passes to the OutboxLock. If the local descriptor kept it, it would close on return
  // and the lock would be lost.
  return OutboxLock(fd->release());
}

Status WriteOutboxAtomic(const fs::path& tmp, const fs::path& final, std::string_view bytes) {
  if (auto s = CheckFileOrMissing(tmp); !s) return s;
  if (auto s = CheckFileOrMissing(final); !s) return s;
  // O_TRUNC lets a temporary file left by an interrupted write be reused from zero length.
  auto fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return Fail(fd.error());
  auto failed = [&](Error e) -> Status {
    fd->reset();
    (void)RemoveFile(tmp);
    return Fail(std::move(e));
  };
  for (size_t off = 0; off < bytes.size();) {
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next call starts at
    // offset 4 with 6 left. A call interrupted by a signal is repeated.
    ssize_t n = ::write(fd->get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(PathError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file. The directory sync after the rename is best effort, as the new file is
  // already in place by then.
  if (::fsync(fd->get()) != 0) return failed(PathError("fsync", tmp, errno));
  if (auto s = fd->Close(); !s) return failed(s.error());
  if (auto s = Rename(tmp, final); !s) {
    (void)RemoveFile(tmp);
    return s;
  }
  (void)SyncDir(final.parent_path());
  return Ok();
}

Result<std::string> EncodeOutboxRecord(const OutboxRecord& r) {
  std::string json = "{\"id\":";
  AppendJsonString(json, r.id);
  json += ",\"server\":";
  AppendJsonString(json, r.server);
  json += ",\"payload\":";
  // The payload goes in as raw text, so it must already be valid JSON. Save passes the compacted
  // copy.
  json += r.payload;
  json += "}\n";
  auto gz = GzipCompress(View(json));
  if (!gz) return Fail(gz.error());
  // The same limit applies when reading, so a record that could not be read back is never written.
  if (gz->size() > kMaxRecordFileBytes) return Fail(ErrInvalidEntry);
  return std::string(reinterpret_cast<const char*>(gz->data()), gz->size());
}

Result<OutboxRecord> ReadOutboxRecord(const fs::path& path) {
  auto bytes = ReadFileBounded(path, kMaxRecordFileBytes);
  if (!bytes) return Fail(ErrOutboxUnreadable);
  return DecodeOutboxRecord(*bytes);
}

Result<OutboxRecord> DecodeOutboxRecord(std::string_view bytes) {
  if (bytes.size() > kMaxRecordFileBytes) return Fail(ErrOutboxUnreadable);
  // The size limit applies to the unpacked data, so a small file cannot expand without bound.
  auto json = Gunzip(View(bytes), kMaxRecordJsonBytes);
  if (!json) return Fail(ErrOutboxUnreadable);
  std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
  auto parsed = ParseJson(text, JsonParseOptions{.maxBytes = kMaxRecordJsonBytes, .strictDuplicates = true});
  if (!parsed || !parsed->is_object() || !CheckKeys(*parsed, {"id", "server", "payload"})) {
    return Fail(ErrOutboxUnreadable);
  }
  auto id = GetString(*parsed, "id");
  auto server = GetString(*parsed, "server");
  if (!id || !server || !parsed->contains("payload")) return Fail(ErrOutboxUnreadable);
  // The payload is cut out of the text instead of being written again from the parsed value. The
  // ID is a digest of exact bytes, and a second writing could change, say, 1.0e2 to 100.0 and
  // break the match.
  auto compact = CompactJson(text, kMaxRecordJsonBytes);
  std::vector<std::pair<std::string_view, std::string_view>> members;
  if (!compact || !SplitMembers(*compact, members)) return Fail(ErrOutboxUnreadable);
  auto payload = std::ranges::find(members, std::string_view("payload"), [](const auto& m) { return m.first; });
  if (payload == members.end()) return Fail(ErrOutboxUnreadable);
  auto r = CompactOutboxRecord(*id, *server, payload->second);
  if (!r) return Fail(ErrOutboxUnreadable);
  return r;
}

std::string EncodeOutboxState(const OutboxState& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(s.version);
  w.Key("failures").Int(s.failures);
  w.Key("next_attempt").Int(s.nextAttemptUnixMs);
  w.Key("last_attempt").Int(s.lastAttemptUnixMs);
  w.EndObject();
  return w.str();
}

Result<OutboxState> DecodeOutboxState(std::string_view bytes) {
  auto parsed = ParseJson(bytes, JsonParseOptions{.maxBytes = kMaxStateBytes, .strictDuplicates = true});
  if (!parsed || !parsed->is_object() || !CheckKeys(*parsed, {"version", "failures", "next_attempt", "last_attempt"})) {
    return Fail(ErrOutboxUnreadable);
  }
  OutboxState s;
  struct Field {
    std::string_view key;
    int64_t* value;
  };
  for (Field f : {Field{"version", &s.version}, Field{"failures", &s.failures},
                  Field{"next_attempt", &s.nextAttemptUnixMs}, Field{"last_attempt", &s.lastAttemptUnixMs}}) {
    auto v = GetOptionalInt64(*parsed, f.key);
    if (!v) return Fail(ErrOutboxUnreadable);
    // An absent member keeps its default, so {} decodes to version 1 with zeros elsewhere.
    if (*v) *f.value = **v;
  }
  // SaveState enforces the same ranges, so a state it accepts also passes here.
  if (s.version != 1 || s.failures < 0 || s.failures > 4 || s.nextAttemptUnixMs < 0 || s.lastAttemptUnixMs < 0) {
    return Fail(ErrOutboxUnreadable);
  }
  return s;
}

// Adds up the directory as it would be after newPath is written. The caller should hold the write
// lock, as Save does, or the totals may change before the write.
Status OutboxStore::CheckCapacity(const fs::path& newPath, uint64_t newSize) {
  std::error_code ec;
  size_t count = 0;
  uint64_t total = 0, leftover = 0;
  bool newExists = false;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    ++count;
    std::string name = it->path().filename().string();
    auto info = Lstat(it->path());
    if (!info) return Fail(info.error());
    if (it->path().filename() == newPath.filename()) {
      newExists = info->kind != FileKind::Missing;
      // An old file of the same name will be overwritten, so its size is taken off again: 1000
      // bytes in total with a 300-byte leftover and 500 new ones make 1200.
      if (info->kind == FileKind::Regular) leftover = info->size;
    }
    // Lock files and irregular entries add no bytes, but they have already been counted as
    // entries.
    if (name == kWorkerLock || name == kWriteLock || info->kind != FileKind::Regular) continue;
    total += info->size;
  }
  if (ec) return Fail(Error::Wrap(Error(ec.message()), "list " + dir_.string()));
  if (!newExists) ++count;
  // With 4093 entries a new name makes 4094 and is allowed; with 4094 it is refused.
  if (count > kMaxOutboxEntries || total + newSize - leftover > kMaxOutboxBytes) return Fail(ErrOutboxCapacity);
  return Ok();
}

Status OutboxStore::Save(const OutboxRecord& rec) {
  auto r = CompactOutboxRecord(rec.id, rec.server, rec.payload);
  if (!r) return Fail(ErrInvalidEntry);
  if (auto s = EnsureOutboxDir(dir_, true); !s) return s;
  auto lock = AcquireOutboxNamedLock(dir_, kWriteLock);
  if (!lock) return Fail(lock.error());
  fs::path final = dir_ / (r->id + std::string(kRecordSuffix));
  auto info = Lstat(final);
  if (!info) return Fail(info.error());
  if (info->kind != FileKind::Missing) {
    auto existing = ReadOutboxRecord(final);
    // Saving the same record twice succeeds without a write. An existing file that differs is
    // never overwritten, so the same payload saved for another server key fails here.
    if (existing && *existing == *r) return Ok();
    return Fail(ErrOutboxUnreadable);
  }
  auto bytes = EncodeOutboxRecord(*r);
  if (!bytes) return Fail(ErrInvalidEntry);
  fs::path tmp = dir_ / (r->id + std::string(kPendingSuffix));
  // Capacity is checked for the temporary name because that is the entry the write adds; the
  // rename then adds none.
  if (auto s = CheckCapacity(tmp, bytes->size()); !s) return s;
  return WriteOutboxAtomic(tmp, final, *bytes);
}

OutboxLoad OutboxStore::Load(std::string_view serverKey, int64_t limit) {
  OutboxLoad out;
  if (!ValidOutboxID(serverKey) || limit < 0) {
    out.err = ErrInvalidEntry;
    return out;
  }
  if (limit == 0) return out;
  if (auto s = EnsureOutboxDir(dir_, false); !s) {
    if (!errors::Is(s.error(), ErrNotExist)) out.err = s.error();
    return out;
  }
  auto lock = AcquireOutboxNamedLock(dir_, kWriteLock);
  if (!lock) {
    out.err = lock.error();
    return out;
  }
  struct Candidate {
    int64_t mtimeNs;
    std::string name;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // State, lock and leftover pending files are passed over without an error.
    if (!name.ends_with(kRecordSuffix)) continue;
    auto info = Lstat(it->path());
    if (!ValidOutboxID(std::string_view(name).substr(0, name.size() - kRecordSuffix.size())) || !info ||
        info->kind != FileKind::Regular) {
      // A bad entry sets err but does not stop the scan, so a result can hold both records and an
      // error.
      out.err = ErrOutboxUnreadable;
      continue;
    }
    candidates.push_back({info->mtimeNs, std::move(name)});
  }
  if (ec) {
    out.err = Error::Wrap(Error(ec.message()), "list " + dir_.string());
    return out;
  }
  // The name breaks ties between equal times, which keeps the order the same from call to call.
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) {
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs < b.mtimeNs : a.name < b.name;
  });
  size_t want = static_cast<size_t>(std::min<int64_t>(limit, kMaxLoad));
  for (const Candidate& c : candidates) {
    if (out.records.size() >= want) break;
    auto r = ReadOutboxRecord(dir_ / c.name);
    // The ID inside must match the file name, so a valid record stored under another name is
    // skipped.
    if (!r || r->id + std::string(kRecordSuffix) != c.name) {
      out.err = ErrOutboxUnreadable;
      continue;
    }
    // Records for other servers are left alone and do not count towards the limit.
    if (r->server == serverKey) out.records.push_back(std::move(*r));
  }
  return out;
}

Status OutboxStore::Acknowledge(const std::vector<std::string>& ids) {
  if (auto s = EnsureOutboxDir(dir_, false); !s) return s;
  auto lock = AcquireOutboxNamedLock(dir_, kWriteLock);
  if (!lock) return Fail(lock.error());
  // Holds the last failure. The remaining IDs are still handled, so some files may be gone even
  // when an error is returned.
  Error last;
  for (const std::string& id : ids) {
    if (!ValidOutboxID(id)) {
      last = ErrInvalidEntry;
      continue;
    }
    fs::path p = dir_ / (id + std::string(kRecordSuffix));
    auto info = Lstat(p);
    if (!info) {
      last = info.error();
      continue;
    }
    // A file already gone counts as acknowledged, so repeating a call is harmless.
    if (info->kind == FileKind::Missing) continue;
    auto r = ReadOutboxRecord(p);
    // Only a file that decodes and carries the expected ID is deleted; a damaged one stays on
    // disk.
    if (!r || r->id != id) {
      last = ErrOutboxUnreadable;
      continue;
    }
    if (auto s = RemoveFile(p); !s) last = s.error();
  }
  if (last) return Fail(last);
  return Ok();
}

Result<OutboxState> OutboxStore::State() {
  if (auto s = EnsureOutboxDir(dir_, false); !s) {
    if (errors::Is(s.error(), ErrNotExist)) return OutboxState{};
    return Fail(s.error());
  }
  fs::path p = dir_ / "state.json";
  auto info = Lstat(p);
  if (!info) return Fail(info.error());
  if (info->kind == FileKind::Missing) return OutboxState{};
  auto bytes = ReadFileBounded(p, kMaxStateBytes);
  // The worker reacts to this particular error by setting the file aside; other errors make it
  // leave the file and wait.
  if (!bytes) return Fail(ErrOutboxUnreadable);
  return DecodeOutboxState(*bytes);
}

Status OutboxStore::SaveState(const OutboxState& s) {
  if (s.version != 1 || s.failures < 0 || s.failures > 4 || s.nextAttemptUnixMs < 0 || s.lastAttemptUnixMs < 0) {
    return Fail(ErrInvalidEntry);
  }
  if (auto st = EnsureOutboxDir(dir_, true); !st) return st;
  auto lock = AcquireOutboxNamedLock(dir_, kWriteLock);
  if (!lock) return Fail(lock.error());
  // The fixed temporary name can be shared by several processes because the write lock is held.
  return WriteOutboxAtomic(dir_ / "state.pending", dir_ / "state.json", EncodeOutboxState(s));
}

Status OutboxStore::QuarantineState() {
  if (auto st = EnsureOutboxDir(dir_, false); !st) return st;
  auto lock = AcquireOutboxNamedLock(dir_, kWriteLock);
  if (!lock) return Fail(lock.error());
  fs::path p = dir_ / "state.json";
  auto info = Lstat(p);
  if (!info) return Fail(info.error());
  if (info->kind == FileKind::Missing) return Ok();
  std::string digest = Sha256Hex(View(""));
  if (info->kind == FileKind::Regular) {
    auto d = Sha256File(p);
    if (!d) return Fail(d.error());
    digest = *d;
  }
  // The plain name is tried first, then "-1" up to "-4095". MoveNoReplace keeps earlier copies,
  // and only a name already taken leads to the next try.
  for (int n = 0; n <= kMaxQuarantineSuffix; ++n) {
    std::string name = "state.corrupt-" + digest + (n ? "-" + std::to_string(n) : "") + ".json";
    auto moved = MoveNoReplace(p, dir_ / name);
    if (moved) return Ok();
    if (!errors::Is(moved.error(), ErrExist)) return moved;
  }
  return Fail(ErrOutboxCapacity);
}

}  // namespace pelorvane::reports
