/*
 * Registers this computer with the server, retrying failures that may pass, and keeps the answer
 * as one record in memory and on disk. LoadFromDisk can seed that record from an earlier run,
 * RunStartupHandshake replaces it and then calls the hook, and UpdateCachedDisplayName edits its
 * name. Storing a record raises cacheSeq_ under mu_, and persistLatest compares that number with
 * the last one written to skip needless writes. Two more counters are read before the network call
 * and compared after it, so a handshake notices an account change or a rename that happened
 * meanwhile.
 */
#include "folder/store/handshake.h"

#include <unistd.h>

#include <climits>
#include <array>
#include <chrono>

#include "auth/auth_errors.h"
#include "base/files.h"
#include "base/json.h"

namespace pelorvane::folder {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCacheBytes = 2 << 20;
constexpr std::array<Duration, 3> kRetryWaits = {200ms, 1s, 5s};
constexpr const char* kPlatform = "windows";

constexpr const char* kLogRetry = "同步信息暂未更新，将稍后重试";

std::string systemHostName() {
  // The buffer is zeroed and offered one byte short, so the name ends in a NUL even when
  // gethostname cuts it off. On failure the handshake goes on with an empty host name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Waits d on clock; false when ctx ended first.
bool waitOn(Clock& clock, const Context& ctx, Duration d) {
  // The timer cancels a child context, so a single Wait returns on either the elapsed time or the
  // end of ctx.
  auto [child, cancel] = WithCancel(ctx);
  auto timer = clock.AfterFunc(d, [cancel] { cancel(); });
  child.Wait();
  timer->Stop();
  // ctx is asked rather than child, which is done in both cases.
  const bool ended = ctx.Done();
  cancel();
  return !ended;
}

}  // namespace

bool shouldRetryHandshakeErr(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, auth::ErrSessionExpired)) return false;
  if (auto s = AsServerError(err)) return s->HTTPStatus >= 500;
  return true;
}

std::string probeOSVersion(platform::OSVersionQuery& q) {
  const auto v = q.Query();
  if (v.major == 0) return "windows";
  return fmt::format("Microsoft Windows [Version {}.{}.{}]", v.major, v.minor, v.build);
}

std::string detectOSVersion() {
  // A function-local static is initialised once even when several threads arrive together.
  static const std::string text = probeOSVersion(*platform::SystemOSVersion());
  return text;
}

// The defaults go in before the const opts_ is built, so clock and osVersion are later used
// without a check. The client, getMachineID and logger may stay unset and are tested at their use.
HandshakeManager::HandshakeManager(HandshakeOptions opts) : opts_([&] {
  if (!opts.clock) opts.clock = Clock::Real();
  if (!opts.osVersion) opts.osVersion = detectOSVersion;
  return std::move(opts);
}()) {}

void HandshakeManager::SetOnCacheUpdated(std::function<void(const Context&, uint64_t)> fn) {
  std::lock_guard lk(hookMu_);
  onCacheUpdated_ = std::move(fn);
}

void HandshakeManager::logf(std::string_view line) const {
  if (opts_.logger) opts_.logger(line);
}

std::filesystem::path HandshakeManager::cachePath() const {
  return opts_.storagePath.empty() ? std::filesystem::path() : opts_.storagePath / kFolderCacheFile;
}

Status HandshakeManager::LoadFromDisk() {
  if (opts_.storagePath.empty()) return Ok();
  auto text = ReadFileBounded(cachePath(), kMaxCacheBytes);
  if (!text) {
    if (errors::Is(text.error(), ErrNotExist)) return Ok();
    if (!errors::Is(text.error(), ErrFileTooLarge)) return Fail(Error::Wrap(text.error(), "folder: open cache"));
    logf("上次同步信息暂不可用");
    return Ok();
  }
  if (text->find_first_not_of(" \t\r\n") == std::string::npos) return Ok();
  auto c = DecodeLocalCache(*text);
  if (!c) {
    logf("上次同步信息暂不可用");
    return Ok();
  }
  {
    std::unique_lock lk(mu_);
    cache_ = std::move(*c);
    // A loaded record takes a new number too, so it counts as newer than anything this process has
    // written.
    ++cacheSeq_;
  }
  logf("已载入上次同步信息");
  return Ok();
}

Result<HandshakeResponse> HandshakeManager::RunStartupHandshake(const Context& ctx) {
  uint64_t nameVersion = 0;
  uint64_t generation = 0;
  {
    // Both counters are read together before the request leaves, so any later change shows as a
    // difference when the answer is stored.
    std::shared_lock lk(mu_);
    nameVersion = nameVersion_;
    generation = accountGeneration_;
  }
  HandshakeRequest req;
  req.machine_id = opts_.getMachineID ? opts_.getMachineID() : std::string();
  if (req.machine_id.empty()) {
    return Fail(Error::New("folder: handshake needs machine_id (GetMachineID returned empty)"));
  }
  req.hostname = systemHostName();
  req.platform = kPlatform;
  req.os_version = opts_.osVersion();
  if (!opts_.client) return Fail(Error::New("folder: no server client"));

  Result<HandshakeResponse> resp = Fail(Error());
  for (size_t n = 0;; ++n) {
    resp = opts_.client->Handshake(ctx, req);
    if (resp) break;
    const Error& err = resp.error();
    // The waits are used at n = 0, 1 and 2; a failure at n = 3, the fourth attempt, falls through
    // and is returned.
    if (shouldRetryHandshakeErr(err) && n < kRetryWaits.size()) {
      logf(kLogRetry);
      if (!waitOn(*opts_.clock, ctx, kRetryWaits[n])) return Fail(ctx.Err());
      continue;
    }
    logf(errors::Is(err, auth::ErrSessionExpired) ? "登录状态已更新" : kLogRetry);
    return Fail(err);
  }
  logf("同步信息已更新");

  LocalCache next;
  next.device_id = resp->device_id;
  next.display_name = resp->display_name;
  next.machine_id = req.machine_id;
  next.hostname = req.hostname;
  next.platform = kPlatform;
  next.last_handshake_at = opts_.clock->WallNow();
  next.joined_rooms = resp->joined_rooms;
  next.available_rooms = resp->available_rooms;
  {
    std::unique_lock lk(mu_);
    // Tested under the same exclusive lock as the store, so InvalidateAccount cannot slip in
    // between. A dropped answer is neither cached nor written, and the hook is not called.
    if (accountGeneration_ != generation || ctx.Done()) return Fail(ErrCanceled);
    // If nameVersion was 4 at the start and is 5 now, the cached name wins in both the record and
    // the returned answer. A different device id means the rename belonged to another
    // registration.
    if (nameVersion_ != nameVersion && cache_ && cache_->device_id == resp->device_id) {
      next.display_name = cache_->display_name;
      resp->display_name = cache_->display_name;
    }
    cache_ = std::move(next);
    ++cacheSeq_;
  }
  // A failed write is only logged, since the record in memory is already usable.
  if (!persistLatest()) logf("同步信息暂未保存");
  std::function<void(const Context&, uint64_t)> hook;
  {
    std::lock_guard lk(hookMu_);
    // The hook is copied out so that it runs unlocked and may itself call SetOnCacheUpdated.
    hook = onCacheUpdated_;
  }
  if (hook) hook(ctx, generation);
  return resp;
}

Status HandshakeManager::UpdateCachedDisplayName(std::string_view deviceID, std::string_view name) {
  {
    std::unique_lock lk(mu_);
    if (!cache_ || cache_->device_id != deviceID) return Fail(Error::New("设备信息已更新，请刷新后重试"));
    LocalCache next = *cache_;
    next.display_name = std::string(name);
    cache_ = std::move(next);
    ++nameVersion_;
    ++cacheSeq_;
  }
  // The new name stays in memory even when this write fails and its error is returned.
  return persistLatest();
}

void HandshakeManager::InvalidateAccount() {
  std::unique_lock lk(mu_);
  ++accountGeneration_;
}

uint64_t HandshakeManager::AccountGeneration() {
  std::shared_lock lk(mu_);
  return accountGeneration_;
}

std::optional<LocalCache> HandshakeManager::Cached() {
  std::shared_lock lk(mu_);
  return cache_;
}

std::string HandshakeManager::DeviceID() {
  std::shared_lock lk(mu_);
  return cache_ ? cache_->device_id : std::string();
}

Status HandshakeManager::persistLatest() {
  std::lock_guard f(fileMu_);
  LocalCache snapshot;
  uint64_t seq = 0;
  {
    std::shared_lock lk(mu_);
    // If changes 5 and 6 are both stored before the first writer gets here, it writes 6; the
    // second finds 6 already written and returns the result of that write.
    if (!cache_ || cacheSeq_ == writtenSeq_) return lastWrite_;
    snapshot = *cache_;
    seq = cacheSeq_;
  }
  lastWrite_ = persistAtomic(snapshot);
  writtenSeq_ = seq;
  return lastWrite_;
}

Status HandshakeManager::persistAtomic(const LocalCache& c) const {
  if (opts_.storagePath.empty()) return Ok();
  if (auto st = MkdirAll(opts_.storagePath, 0755); !st) return Fail(Error::Wrap(st.error(), "mkdir cache"));
  auto text = EncodeLocalCache(c);
  if (!text) return Fail(Error::Wrap(text.error(), "marshal cache"));
  // A new 0600 file with a random name, flushed and renamed over the cache;
  // whatever sits at the cache's name (a link too) is replaced, never
  // written through.
  AtomicWriteOptions w;
  w.mode = 0600;
  w.tempPattern = std::string(kFolderCacheFile) + ".tmp-*";
  auto st = WriteFileAtomic(cachePath(), IndentJson(*text), w);
  if (!st) {
    const bool rename = st.error().Own().starts_with("rename ");
    return Fail(Error::Wrap(st.error(), rename ? "rename cache" : "write tmp"));
  }
  return Ok();
}

}  // namespace pelorvane::folder
