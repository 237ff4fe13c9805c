/*
 * Finds an executable for the relay service, has the payload lock accept it, and hands it back as
 * a held descriptor on a sealed copy. Local candidates are tried in order and a rejected one is
 * passed over silently; the download is reached only when none of them holds. An installed file
 * takes a detour: its held bytes go through the cache, and the cached file is then accepted anew.
 * The caller must not call the returned release before it has finished with the descriptor.
 */
#include "core/relayservice/payload_prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/relayservice/service_control.h"

namespace pelorvane::core::relayservice {

namespace fs = std::filesystem;

namespace {

// Works on the text alone: no link is resolved and the file need not exist. "/Opt/a/../B" becomes
// "/opt/b".
std::string foldedClean(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// Reads a held descriptor from its start without moving anyone's offset.
class heldFileStream final : public servicePayloadStream {
 public:
  // Borrows the descriptor without owning it, so Close has nothing to do and the payload's release
  // must come after the last Read.
  explicit heldFileStream(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> out) override {
    for (;;) {
      ssize_t n = ::pread(fd_, out.data(), out.size(), off_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error(std::strerror(errno)));
      // A short read is fine because the offset advances by what actually came; a result of 0
      // marks the end of the file.
      off_ += n;
      return size_t(n);
    }
  }
  void Close() override {}

 private:
  int fd_;
  off_t off_ = 0;
};

}  // namespace

std::string_view serviceComponentProgressMessage(std::string_view phase) {
  if (phase == "downloading") return "正在下载后台中继组件";
  if (phase == "ready") return "后台中继组件已准备好";
  if (phase == "failed") return "后台中继组件准备失败，请检查网络后重试";
  return "正在准备后台中继组件";
}

Result<preparedServicePayload> prepareServicePayload(const servicePayloadSources& in, bool allowInstalled) {
  auto emit = [&](std::string_view phase, int percent) {
    if (in.progress) in.progress(phase, percent);
  };
  auto failText = [](std::string_view text) { return Fail(Error(std::string(text))); };
  // Checked before the first event, so a client without the capability fails without showing any
  // progress.
  if (!in.backgroundService) return failText(kServicePayloadNoCapability);
  emit("preparing", 0);
  const Context& ctx = in.ctx;
  if (ctx.Done()) return failText(kServicePayloadCanceled);

  std::string root = in.root;
  bool rootFound = true;
  if (root.empty()) {
    auto found = in.findRoot ? in.findRoot() : Result<std::string>(Fail("installation root unknown"));
    if (found) {
      root = *found;
    } else {
      rootFound = false;
    }
  }
  // An empty or relative root is not fatal yet: a shipped copy needs no cache, so only the cache
  // and download branches test this.
  const bool rootUsable = rootFound && !root.empty() && root[0] == '/';
  const std::string pinned = pinnedServicePayloadDigest(in.build.hashTable);

  std::vector<std::string> candidates;
  if (allowInstalled && !in.installedPath.empty()) candidates.push_back(in.installedPath);
  {
    auto asset = in.assetPath ? in.assetPath(kServiceExecutableName) : headlessServiceAssetPath(kServiceExecutableName);
    if (asset) candidates.push_back(*asset);
  }

  // The accepted file's bytes are run from a sealed copy, checked again:
  // the file itself, its owner's, could still change after its check.
  auto accept = [&](const std::string& path) -> Result<preparedServicePayload> {
    auto ok = lockAndValidateServicePayload({path}, in.build.hashTable);
    if (!ok) return Fail(ok.error());
    auto sealed = sealedServicePayloadCopy(ok->fds[0], fs::path(ok->paths[0]).filename().string(),
                                           in.build.hashTable);
    if (!sealed) {
      ok->release();
      return Fail(sealed.error());
    }
    // Taken before the move below, after which sealed no longer holds the descriptor.
    const int fd = sealed->get();
    // std::function needs a copyable callable, so the descriptor sits behind a shared_ptr that the
    // copies of the release share.
    auto copy = std::make_shared<UniqueFd>(std::move(*sealed));
    servicePayloadRelease fileRelease = ok->release;
    return preparedServicePayload{ok->paths[0], fd, [copy, fileRelease] {
                                    copy->reset();
                                    fileRelease();
                                  }};
  };

  for (const std::string& candidate : candidates) {
    auto held = accept(candidate);
    if (!held) continue;
    if (allowInstalled && foldedClean(held->path) == foldedClean(in.installedPath)) {
      // The installed file is copied into the cache, never used in place.
      struct stat st {};
      if (!rootUsable || ::fstat(held->fd, &st) != 0) {
        held->release();
        continue;
      }
      servicePayloadMetadata meta{in.clientVersion, servicePayloadDownloadURL(in.clientVersion, pinned),
                                      int64_t(st.st_size), pinned};
      const int fd = held->fd;
      servicePayloadFetch fetch = [fd](const Context&) -> Result<std::unique_ptr<servicePayloadStream>> {
        return std::unique_ptr<servicePayloadStream>(std::make_unique<heldFileStream>(fd));
      };
      auto cached = prepareServicePayloadFile(ctx, root, fetch, {}, meta);
      // The fetch reads through this descriptor, so it may be released only once the cache copy is
      // finished.
      held->release();
      if (!cached) continue;
      held = accept(*cached);
      if (!held) continue;
    }
    // A cancel that arrives during acceptance still wins; the payload is released by hand because
    // the error return carries no release.
    if (ctx.Done()) {
      held->release();
      return failText(kServicePayloadCanceled);
    }
    emit("ready", 100);
    return held;
  }

  // The metadata is tested before the root, so when both are unusable the user sees the "not
  // ready" text.
  auto meta = servicePayloadDownloadMetadata(in.build.releaseMetadata, in.clientVersion, in.build.hashTable);
  if (!meta) {
    emit("failed", 0);
    return failText(kServicePayloadNotReady);
  }
  if (!rootUsable) {
    emit("failed", 0);
    return failText(kServicePayloadNoRoot);
  }
  std::vector<servicePayloadProgress> progress{[&](int pct) { emit("downloading", pct); }};
  auto downloaded = prepareDownloadedServicePayload(ctx, root, in.http ? &*in.http : nullptr, progress, *meta);
  if (!downloaded) {
    emit("failed", 0);
    return failText(kServicePayloadDownloadFailed);
  }
  auto held = accept(*downloaded);
  if (!held) {
    emit("failed", 0);
    return failText(kServicePayloadRejected);
  }
  if (ctx.Done()) {
    held->release();
    return failText(kServicePayloadCanceled);
  }
  emit("ready", 100);
  return held;
}

}  // namespace pelorvane::core::relayservice
