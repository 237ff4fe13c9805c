/*
 * Copies a downloaded package into the staged folder and records it in the upgrade state file. The
 * copy is hashed as it is written, compared with the expected digest when one is given, and only
 * then does the state move to "staged". StageDownloadedPackage supplies the runtime paths and
 * passes on to StageDownloadedPackageAtPaths, which does the work. The package is put in place
 * before the state is saved, so an interruption between the two leaves an unrecorded copy, not a
 * state naming a package that was never copied.
 */
#include "core/updater/staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "core/updater/update_manifest.h"
#include "core/updater/upgrade_paths.h"

namespace fs = std::filesystem;

namespace pelorvane::core::updater {

const Error ErrStagedDigestMismatch = Error::New("staged package digest mismatch");

namespace {

// Reads errno, so it has to run before any other call can change it. In copyFileHashed it is
// evaluated as the argument of fail, ahead of the close and removal there.
Error sysError(std::string_view what, const fs::path& path) {
  return Error::Format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

Status copyFile(const fs::path& source, const fs::path& dest) {
  auto copied = copyFileHashed(source, dest);
  if (!copied) return Fail(copied.error());
  return Ok();
}

// The digest is taken from the same buffers that are written, so the source is read once and the
// result describes exactly the bytes handed to the copy.
Result<std::string> copyFileHashed(const fs::path& source, const fs::path& dest) {
  auto in = OpenFile(source, O_RDONLY);
  if (!in) return Fail(in.error());
  if (auto st = MkdirAll(dest.parent_path(), 0755); !st) return Fail(st.error());
  // The temporary file sits beside dest so that the rename stays within one folder. For
  // "upgrade_1.4.0.pkg" it is ".upgrade_1.4.0.pkg.copy"; the name is fixed, so two copies to the
  // same dest must not run at once.
  const fs::path tmp = dest.parent_path() / ("." + dest.filename().string() + ".copy");
  (void)RemoveFile(tmp);
  // O_EXCL insists on a new file, which is why a leftover from an interrupted copy is removed just
  // before.
  auto out = OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out) return Fail(out.error());
  // For failures while the temporary file exists: closes it, removes it and passes the error on,
  // leaving dest as it was.
  auto fail = [&](Error e) -> Result<std::string> {
    out->reset();
    (void)RemoveFile(tmp);
    return Fail(std::move(e));
  };
  Sha256Hasher hasher;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", source));
    if (n == 0) break;
    hasher.Update(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)));
    // write may take fewer bytes than asked. If 1048576 were read and 400000 written, the next
    // round starts at offset 400000 with 648576 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out->get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(sysError("write", tmp));
      off += w;
    }
  }
  // The data is flushed before the rename, so that after a crash the final name does not stand for
  // content that never reached the disk.
  if (::fsync(out->get()) != 0) return fail(sysError("flush", tmp));
  if (auto st = out->Close(); !st) return fail(st.error());
  if (auto st = Rename(tmp, dest); !st) return fail(st.error());
  // The rename has already happened, so there is no temporary file to clean up; an error here
  // leaves the new dest in place.
  if (auto st = SyncDir(dest.parent_path()); !st) return Fail(st.error());
  return hasher.FinalHex();
}

// Each step falls through to the next: from "idle" all three moves run, from "checking" the last
// two, from "downloading" only the last. Only the object in memory changes; the caller saves it.
Status transitionStateToStaged(UpgradeRuntimeState* s, std::string_view target, Clock& clock) {
  if (!s) return Fail("upgrade state is nil");
  if (s->State == kStateIdle) {
    if (auto st = Transition(s, kStateChecking, target, "", 0, clock); !st) return st;
  }
  if (s->State == kStateChecking) {
    if (auto st = Transition(s, kStateDownloading, target, "", 100, clock); !st) return st;
  }
  return Transition(s, kStateStaged, target, "", 100, clock);
}

Result<StagedPackage> StageDownloadedPackageAtPaths(const fs::path& downloaded, std::string_view target,
                                                    std::string_view current, const fs::path& statePath,
                                                    const fs::path& stagedDir, Clock& clock,
                                                    std::string_view expectedSHA256) {
  if (downloaded.empty()) return Fail("downloaded path is required");
  if (target.empty()) return Fail("target version is required");
  if (statePath.empty()) return Fail("state path is required");
  if (stagedDir.empty()) return Fail("staged dir is required");
  // The version names the staged file: it must stay in its folder.
  if (!IsPlainVersion(target)) return Fail(Error::Format("invalid target version: {}", target));
  auto state = EnsureStateFileAtPath(statePath, current, clock);
  if (!state) return Fail(state.error());
  // The return to "idle" is saved before the copy starts, so it holds even if the copy then fails.
  if (state->State == kStateFailed) {
    if (auto st = Transition(&*state, kStateIdle, "", "", 0, clock); !st)
      return Fail(Error::Wrap(st.error(), "auto-recover failed"));
    if (auto st = SaveState(statePath, &*state, clock); !st) return Fail(st.error());
  }
  // A state that is already "staged" or "applying" is refused before any file is copied, so the
  // package it refers to is not overwritten.
  if (state->State != kStateIdle && state->State != kStateChecking && state->State != kStateDownloading)
    return Fail(Error::Format("cannot stage from state {}", state->State));
  StagedPackage out;
  out.path = stagedDir / PackageFileName(target);
  // This digest serves twice: it is compared with expectedSHA256, unless that is empty, and it is
  // recorded in the state.
  auto digest = copyFileHashed(downloaded, out.path);
  if (!digest) return Fail(digest.error());
  // The copy is what will be applied: it must be the package that was
  // verified, byte for byte.
  if (!expectedSHA256.empty() && !utf8::EqualFoldASCII(*digest, expectedSHA256)) {
    (void)RemoveFile(out.path);
    return Fail(ErrStagedDigestMismatch);
  }
  if (auto st = transitionStateToStaged(&*state, target, clock); !st) return Fail(st.error());
  state->PackageSHA256 = *digest;
  // If saving fails, the copy stays in the staged folder while the error is returned; a later call
  // for the same target replaces it.
  if (auto st = SaveState(statePath, &*state, clock); !st) return Fail(st.error());
  out.state = std::move(*state);
  return out;
}

Result<StagedPackage> StageDownloadedPackage(const fs::path& downloaded, std::string_view target,
                                             std::string_view current, Clock& clock,
                                             std::string_view expectedSHA256) {
  if (auto st = EnsureUpgradeRuntimeLayout(); !st) return Fail(st.error());
  auto statePath = RuntimeStatePath();
  if (!statePath) return Fail(statePath.error());
  auto staged = RuntimeStagedDir();
  if (!staged) return Fail(staged.error());
  return StageDownloadedPackageAtPaths(downloaded, target, current, *statePath, *staged, clock, expectedSHA256);
}

}  // namespace pelorvane::core::updater
