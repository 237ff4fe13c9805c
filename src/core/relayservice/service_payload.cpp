/*
 * Obtains a verified copy of the service executable and finds files shipped beside the client.
 * Built-in metadata is decoded and tied to the client version and the pinned digest; the pipeline
 * then uses the result to name a cache folder, to accept a cached file or to check a fetched one.
 * A process-wide gate and a folder lock are held, in that order, from before the first cache check
 * until the pipeline returns. Fetched bytes go to a temporary file, are hashed again from disk and
 * get the final name only by a rename that never replaces. The path lookups at the end share none
 * of this state and check no digest.
 */
#include "core/relayservice/service_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "config/deployment.h"
#include "core/relayservice/service_control.h"
#include "platform/executable.h"

namespace pelorvane::core::relayservice {

namespace fs = std::filesystem;

namespace {

bool threeNumbers(std::string_view v) {
  int parts = 0;
  size_t digits = 0;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digits++;
    } else if (c == '.') {
      if (digits == 0) return false;
      parts++;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 2;
}

// The process-wide download gate: one pipeline at a time.
struct downloadGate {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;
};
downloadGate& gate() {
  static downloadGate g;
  return g;
}

// Waits until the gate is free or ctx ends. An ended context wins even when the gate is free, and
// then taken stays unset, so only an Ok result may be paired with giveGate().
Status takeGate(const Context& ctx) {
  downloadGate& g = gate();
  // The callback locks the mutex before notifying; otherwise the wake could fall between a
  // waiter's test of ctx.Done() and its sleep, and be lost. It is registered before this function
  // locks the same mutex, and removed after lk has unlocked it.
  const uint64_t id = ctx.OnDone([&g] {
    std::lock_guard lk(g.mu);
    g.cv.notify_all();
  });
  OnExit forget{[&] { ctx.RemoveOnDone(id); }};
  std::unique_lock lk(g.mu);
  g.cv.wait(lk, [&] { return !g.taken || ctx.Done(); });
  if (ctx.Done()) return Fail(ctx.Err());
  g.taken = true;
  return Ok();
}

void giveGate() {
  downloadGate& g = gate();
  std::lock_guard lk(g.mu);
  g.taken = false;
  // Wakes all waiters: a single wake could go to one that leaves because its context ended, while
  // the others sleep on beside a free gate.
  g.cv.notify_all();
}

// write() may take fewer bytes than offered, so the rest is offered again until nothing is left;
// an interrupted call is repeated.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error(std::strerror(errno)));
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

// Sixteen random bytes give 32 hex digits. An empty result means that no random bytes were
// available, which the caller detects by the length.
std::string hex32() {
  auto b = RandomBytes(16);
  if (!b) return "";
  return HexEncode(*b);
}

}  // namespace

std::string pinnedServicePayloadDigest(std::string_view hashTable) {
  auto table = expectedServicePayloadHashMap(hashTable);
  auto it = table.find(std::string(kServiceExecutableName));
  return it == table.end() ? std::string() : it->second;
}

std::string servicePayloadDownloadURL(std::string_view version, std::string_view sha256) {
  return fmt::format("https://{}/assets/pelorvane-service-releases/{}/{}/pelorvane-service.exe",
                     config::kServiceDownloadHost, version, sha256);
}

// Version and digest are checked before the URL is rebuilt from them, and the given URL must equal
// the rebuilt one. Metadata can therefore not name another host or path.
Status validateServicePayloadMetadata(const servicePayloadMetadata& meta) {
  const Error bad("invalid built-in service release metadata");
  if (!threeNumbers(meta.Version)) return Fail(bad);
  if (meta.Bytes < 1 || meta.Bytes > kMaxServicePayloadBytes) return Fail(bad);
  if (!IsLowerHex(meta.SHA256, 64)) return Fail(bad);
  if (meta.URL != servicePayloadDownloadURL(meta.Version, meta.SHA256)) return Fail(bad);
  return Ok();
}

// Works from the outside in: size, Base64, strict JSON with exactly typed fields, the field rules,
// then the binding to this client. An empty pinned digest, meaning no table entry, can never
// match, because the rules have already required 64 hex digits.
Result<servicePayloadMetadata> servicePayloadDownloadMetadata(std::string_view encoded,
                                                                  std::string_view clientVersion,
                                                                  std::string_view hashTable) {
  if (encoded.empty() || encoded.size() > kMaxServiceReleaseMetadataChars) {
    return Fail("service release metadata unavailable");
  }
  auto raw = Base64Decode(encoded);
  if (!raw) return Fail("service release metadata invalid");
  const Error unbound("service release metadata is not bound to this application");
  JsonParseOptions opts;
  opts.maxBytes = kMaxServiceReleaseMetadataChars;
  opts.maxDepth = 2;
  opts.strictDuplicates = true;
  auto doc = ParseJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), opts);
  if (!doc || !doc->is_object()) return Fail(unbound);
  if (!CheckKeys(*doc, {"version", "url", "bytes", "sha256"})) return Fail(unbound);
  servicePayloadMetadata meta;
  // A missing key leaves its field empty, which the rules refuse.
  for (const auto& [key, value] : doc->items()) {
    if (key == "bytes") {
      if (!value.is_number_integer()) return Fail(unbound);
      auto n = AsInt64(value);
      if (!n) return Fail(unbound);
      meta.Bytes = *n;
    } else {
      if (!value.is_string()) return Fail(unbound);
      std::string s = value.get<std::string>();
      if (key == "version") meta.Version = std::move(s);
      if (key == "url") meta.URL = std::move(s);
      if (key == "sha256") meta.SHA256 = std::move(s);
    }
  }
  if (!validateServicePayloadMetadata(meta)) return Fail(unbound);
  if (meta.Version != clientVersion) return Fail(unbound);
  if (meta.SHA256 != pinnedServicePayloadDigest(hashTable)) return Fail(unbound);
  return meta;
}

// Does not validate: metadata that breaks the rules is still encoded and is refused only on
// decoding. The key names must stay those the decoder accepts.
Result<std::string> encodeServicePayloadMetadata(const servicePayloadMetadata& meta) {
  JsonWriter w;
  w.BeginObject()
      .Key("version").String(meta.Version)
      .Key("url").String(meta.URL)
      .Key("bytes").Int(meta.Bytes)
      .Key("sha256").String(meta.SHA256)
      .EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  return Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

// The cheap checks of type and size come first, the full hash last. A meta.Bytes below 1 matches
// nothing.
bool servicePayloadFileMatches(const std::string& path, const servicePayloadMetadata& meta) {
  if (meta.Bytes < 1) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != meta.Bytes) return false;
  // The path may change after lstat: O_NOFOLLOW refuses a link put there since, and O_NONBLOCK
  // keeps the open from hanging on a FIFO.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  Sha256Hasher h;
  std::vector<uint8_t> buf(1 << 16);
  int64_t total = 0;
  // Reading may go one byte past the expected size, so a file that grew after lstat is noticed:
  // with 10 expected bytes and 12 present, total stops at 11 and the comparison fails.
  const int64_t limit = meta.Bytes + 1;
  while (total < limit) {
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - total));
    ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    h.Update(ByteView(buf.data(), size_t(n)));
    total += n;
  }
  return total == meta.Bytes && h.FinalHex() == meta.SHA256;
}

// A missing path also counts as true; regular files and folders give false.
bool servicePayloadDownloadReparse(const std::string& path) {
  auto kind = LstatKind(path);
  return !kind || *kind == FileKind::Missing || *kind == FileKind::Symlink;
}

// A failure can also come from the folder flush, when the file already bears its new name.
Status publishServicePayloadDownload(const std::string& from, const std::string& to) {
  if (auto st = MoveNoReplace(from, to); !st) return st;
  const fs::path dir = fs::path(to).parent_path();
  return SyncDir(dir.empty() ? fs::path(".") : dir);
}

// Only bytes the destination accepted are counted. With a total of 200, 101 written bytes give
// 9999 / 200 = 49, and all 200 give 99. The cap matters for tiny totals: one byte too many on a
// total of 1 would give 198. Since last_ starts at 0, zero percent is never reported.
Status servicePayloadProgressWriter::Write(std::string_view data) {
  Status st = dest_(data);
  if (!st) return st;
  written_ += int64_t(data.size());
  if (total_ > 0) {
    // written <= total + 1 here, so the product stays far below 2^63.
    int64_t pct = written_ * 99 / total_;
    if (pct > 99) pct = 99;
    if (pct > last_) {
      last_ = int(pct);
      for (const auto& cb : progress_) {
        if (cb) cb(last_);
      }
    }
  }
  return st;
}

// The guards unwind in reverse: the stream closes first, then the folder lock goes, then the gate,
// and the context is cancelled last.
Result<std::string> prepareServicePayloadFile(const Context& parent, const std::string& root,
                                              const servicePayloadFetch& fetch,
                                              const std::vector<servicePayloadProgress>& progress,
                                              const servicePayloadMetadata& meta) {
  if (parent.Done()) return Fail(parent.Err());
  if (!validateServicePayloadMetadata(meta) || root.empty() || root[0] != '/') {
    return Fail("service download configuration invalid");
  }
  // The time limit starts before the gate is requested, so waiting for another pipeline uses up
  // part of it.
  auto [ctx, cancel] = WithTimeout(parent, kServicePayloadPipelineTimeout);
  OnExit endCtx{[&] { cancel(); }};
  if (auto g = takeGate(ctx); !g) return Fail(g.error());
  OnExit releaseGate{[] { giveGate(); }};

  const fs::path dir = fs::path(root) / ".pelorvane" / kServiceCacheDirName / meta.Version / meta.SHA256;
  auto dirLock = lockServicePayloadDownloadDirectory(dir.string());
  if (!dirLock) return Fail(Error("service cache directory unavailable", dirLock.error()));
  OnExit releaseDirs{[&] { (*dirLock)(); }};

  const std::string final = (dir / kServiceExecutableName).string();
  // A path that was found is still not returned once the context has ended.
  auto aliveOr = [&](std::string path) -> Result<std::string> {
    if (ctx.Done()) return Fail(ctx.Err());
    return path;
  };
  if (servicePayloadFileMatches(final, meta)) return aliveOr(final);
  {
    // Anything but a regular file under the final name stops the run before a fetch. A regular
    // file that does not match stays in place until a verified replacement exists.
    auto kind = LstatKind(final);
    if (!kind) return Fail(Error("service cache file unavailable", kind.error()));
    if (*kind != FileKind::Missing && *kind != FileKind::Regular) return Fail("service cache file is not regular");
  }

  auto stream = fetch(ctx);
  if (!stream) return Fail(stream.error());
  std::unique_ptr<servicePayloadStream> src = std::move(*stream);
  OnExit closeStream{[&] {
    if (src) src->Close();
  }};

  const std::string suffix = hex32();
  if (suffix.size() != 32) return Fail("service download temporary unavailable");
  const std::string temp = (dir / (".download-" + suffix + ".partial")).string();
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(Error("service download temporary unavailable", PathError("create", temp, errno)));

  // The digest is taken from the file once it is written (below).
  servicePayloadProgressWriter writer([&](std::string_view data) { return writeAll(out.get(), data); }, meta.Bytes,
                                      progress);
  bool copied = true;
  {
    std::vector<char> buf(1 << 16);
    // Allows one byte more than declared, so an oversized source shows up as a wrong count without
    // being read to its end.
    const int64_t limit = meta.Bytes + 1;
    while (writer.written() < limit) {
      if (ctx.Done()) {
        copied = false;
        break;
      }
      const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - writer.written()));
      auto n = src->Read(std::span<char>(buf.data(), want));
      if (!n) {
        copied = false;
        break;
      }
      if (*n == 0) break;
      if (!writer.Write(std::string_view(buf.data(), std::min(*n, want)))) {
        copied = false;
        break;
      }
    }
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // contents that never reached the disk.
  const bool flushed = ::fsync(out.get()) == 0;
  const bool closed = bool(out.Close());
  src->Close();
  // Clearing the pointer turns the closeStream guard into a no-op, so the stream is closed only
  // once.
  src.reset();
  const Error invalid("service download validation failed");
  if (!copied || !flushed || !closed || ctx.Done() || writer.written() != meta.Bytes ||
      !servicePayloadFileMatches(temp, meta)) {
    return Fail(invalid);
  }

  // Looks again because the final name may have changed during the download. A file that now
  // matches is used as it is; a regular one that does not is renamed aside, since publishing would
  // fail while the name is taken.
  auto again = LstatKind(final);
  if (!again) return Fail(Error("service cache file unavailable", again.error()));
  if (*again != FileKind::Missing) {
    if (*again != FileKind::Regular) return Fail("service cache file changed");
    if (servicePayloadFileMatches(final, meta)) return aliveOr(final);
    if (auto moved = publishServicePayloadDownload(final, final + ".rejected-" + suffix); !moved) {
      return Fail(Error("service invalid cache preservation failed", moved.error()));
    }
  }
  if (ctx.Done()) return Fail(ctx.Err());
  // The published copy runs as the service's bootstrap: owner-only, executable.
  if (::chmod(temp.c_str(), 0700) != 0) return Fail(invalid);
  if (auto pub = publishServicePayloadDownload(temp, final); !pub) {
    return Fail(Error("service cache publication failed", pub.error()));
  }
  // Hashes once more under the final name. If only the context has ended, the call fails but the
  // published file remains for the next run to find.
  if (!servicePayloadFileMatches(final, meta) || ctx.Done()) return Fail("service published cache validation failed");
  return final;
}

// Only a bare file name is accepted: "a/b" has the file name "b", differs from it and is refused,
// so no candidate can leave its folder through the name.
Result<std::string> headlessServiceAssetPath(std::string_view name, const std::string& exePath,
                                             const std::string& workDir) {
  const std::string n(utf8::TrimSpace(name));
  if (n.empty() || fs::path(n).filename().string() != n || n == "." || n == "..") {
    return Fail("invalid service asset name");
  }
  const fs::path exeDir = fs::path(exePath).parent_path();
  // The ".." parts are resolved as text: for a client in /opt/app/build/bin the first candidate is
  // /opt/app/service/<name>. Order is priority, as the first hit wins.
  std::vector<fs::path> candidates{
      (exeDir / ".." / ".." / "service" / n).lexically_normal(),
      exeDir / ".pelorvane" / "service" / n,
      exeDir / n,
  };
  if (!workDir.empty()) {
    const fs::path wd(workDir);
    candidates.push_back(wd / "build" / "bin" / n);
    candidates.push_back(wd / "scripts" / "windows" / n);
    candidates.push_back(wd / "systemd" / n);
  }
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c.string();
  }
  return Failf("service asset not found: {}", n);
}

namespace {
// An empty result makes the asset lookup skip the working-directory candidates.
std::string currentDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}
}  // namespace

Result<std::string> headlessServiceAssetPath(std::string_view name) {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return headlessServiceAssetPath(name, exe->string(), currentDir());
}

// The installed path comes first and is skipped when empty. After the two service folders, all
// four names are tried in one base folder before the next, so any name beside the client wins over
// the preferred name in the working directory.
Result<std::string> headlessBinaryPath(const std::string& installedPath, const std::string& exePath,
                                       const std::string& workDir) {
  const fs::path exeDir = fs::path(exePath).parent_path();
  std::vector<fs::path> candidates{
      installedPath,
      (exeDir / ".." / ".." / "service" / kServiceExecutableName).lexically_normal(),
      exeDir / ".pelorvane" / "service" / kServiceExecutableName,
  };
  const char* names[] = {"pelorvane-service.exe", "pelorvane_service.exe", "pelorvane-headless.exe",
                         "pelorvane_headless.exe"};
  for (const fs::path& base : {exeDir, fs::path(workDir), fs::path(workDir) / "build" / "bin"}) {
    for (const char* n : names) candidates.push_back(base / n);
  }
  for (const auto& c : candidates) {
    struct stat st {};
    if (!c.empty() && ::stat(c.c_str(), &st) == 0) return c.string();
  }
  return Fail("service binary not found: pelorvane-service.exe");
}

}  // namespace pelorvane::core::relayservice
