/*
 * Installs a staged update package at program start and records the progress in a state file.
 * ApplyStagedOnStartup saves the applying state before it installs anything, checks the package
 * against its recorded digest, then takes one of two routes. Without an install root the running
 * executable is backed up and swapped by renames, with a rollback on failure; with one, the client
 * goes into a folder of its own version, the service payload is swapped in, and the manifest is
 * switched last. Both routes end in finalise, which returns the state to idle and deletes the
 * package. New content is written under temporary names and renamed into place, and a run cut
 * short is picked up again at the next start.
 */
#include "core/updater/apply.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "base/zip_archive.h"
#include "core/installroot/manifest.h"
#include "core/installroot/paths.h"
#include "core/updater/staging.h"
#include "core/updater/update_download.h"
#include "core/updater/update_package.h"
#include "core/updater/upgrade_paths.h"

namespace fs = std::filesystem;

namespace pelorvane::core::updater {

namespace ir = core::installroot;

namespace {

std::atomic<ApplyStepHook> g_hook{nullptr};

// Reaching a step; a hook may make it fail (crash and rollback tests).
Status step(std::string_view name) {
  // The hook is loaded once, so a change by another thread cannot come between the null test and
  // the call. With no hook set, each step succeeds.
  if (ApplyStepHook h = g_hook.load(); h && !h(name)) return Fail(Error::Format("injected failure at {}", name));
  return Ok();
}

Error errnoError(std::string_view what, const fs::path& path, int err) {
  return Error::Format("{} {}: {}", what, path.string(), std::strerror(err));
}

// Appends to the whole name, so "app.bin" becomes "app.bin.next" in the same folder; the renames
// between these names stay within one directory.
fs::path withSuffix(const fs::path& p, std::string_view suffix) { return fs::path(p.string() + std::string(suffix)); }

// Copies the entry into fd and starts the disk writes of every 8 MiB as it
// goes, so the flush at the end waits for little more than the last piece.
Status copyEntry(const ZipReader& zip, uint64_t index, int fd, const Context& ctx) {
  constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
  uint64_t written = 0, started = 0;
  return zip.CopyTo(ctx, index, fd, kMaxPackageEntryBytes, [&](const char*, size_t n) {
    written += n;
    // Nothing is started until 8 MiB have gathered: at 9 MiB written the range from 0 to 9 MiB is
    // started and counting resumes there. Offsets count from the start of the file, so fd must be
    // fresh. This gives no durability by itself; the callers still fsync.
    if (written - started < kWritebackStep) return;
    (void)::sync_file_range(fd, off_t(started), off_t(written - started), SYNC_FILE_RANGE_WRITE);
    started = written;
  });
}

// Writes one entry through a temporary file in dir (0755, flushed) renamed
// to name, then flushes dir: name is a whole file or its previous content.
Status extractEntryAtomic(const ZipReader& zip, uint64_t index, const fs::path& dir, const std::string& name,
                          const Context& ctx) {
  // The temporary file sits in the target's own folder because a rename replaces a file atomically
  // only within one file system.
  std::string tmpl = (dir / ("." + name + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(errnoError("create", tmpl, errno));
  UniqueFd out(fd);
  const fs::path tmp(tmpl);
  // Closes the descriptor before removing the temporary file, so a failed step leaves neither
  // behind. name itself has not been touched at that point.
  auto fail = [&](Error e) -> Status {
    out.reset();
    (void)RemoveFile(tmp);
    return Fail(std::move(e));
  };
  // mkstemp creates the file with mode 0600; fchmod sets 0755 whatever the umask is.
  if (::fchmod(out.get(), 0755) != 0) return fail(errnoError("chmod", tmp, errno));
  if (auto st = copyEntry(zip, index, out.get(), ctx); !st) return fail(st.error());
  // The content must be on disk before the rename. In the other order a crash could leave name
  // pointing at a file whose data was never written.
  if (::fsync(out.get()) != 0) return fail(errnoError("flush", tmp, errno));
  if (auto st = out.Close(); !st) return fail(st.error());
  if (auto st = Rename(tmp, dir / name); !st) return fail(st.error());
  // An error from here comes after the rename: the new file is already in place, but its directory
  // entry may not be durable.
  return SyncDir(dir);
}

// Copies path's bytes into a temporary file beside dest (0755, flushed),
// renamed to dest.
Status copyExecutableAtomic(const fs::path& source, const fs::path& dest) {
  if (auto st = copyFile(source, dest); !st) return st;
  if (::chmod(dest.c_str(), 0755) != 0) return Fail(errnoError("chmod", dest, errno));
  return Ok();
}

// The payload entry into the fresh temporary folder: the file must not exist
// yet (0755); removed when the copy or the close fails.
Status extractZipEntry(const ZipReader& zip, uint64_t index, const fs::path& dest, const Context& ctx) {
  // O_EXCL refuses a name that already exists, symbolic links included, so a payload that lists
  // the same name twice fails at the second entry and nothing is overwritten.
  auto out = OpenFile(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0755);
  if (!out) return Fail(out.error());
  auto fail = [&](Error e) -> Status {
    out->reset();
    (void)RemoveFile(dest);
    return Fail(std::move(e));
  };
  if (::fchmod(out->get(), 0755) != 0) return fail(errnoError("chmod", dest, errno));
  if (auto st = copyEntry(zip, index, out->get(), ctx); !st) return fail(st.error());
  if (::fsync(out->get()) != 0) return fail(errnoError("flush", dest, errno));
  if (auto st = out->Close(); !st) return fail(st.error());
  return Ok();
}

constexpr std::string_view kServiceNextPrefix = ".service.next-";

// Removes the temporary payload folders an apply killed before its publish
// left beside the service folder; links are removed, never followed.
void removeServiceLeftovers(const fs::path& parent) {
  // Matches are gathered first and removed afterwards, so the iteration does not run over a folder
  // that is changing. At most 64 go per call and errors are ignored. It must not run while another
  // apply works in parent, whose temporary folder it would delete.
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end && found.size() < 64; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kServiceNextPrefix)) found.push_back(it->path());
  }
  for (const fs::path& p : found) (void)RemoveAll(p);
}

// Removes the folder on each early return; the owner clears path once the folder has been
// published.
struct TempDir {
  fs::path path;
  ~TempDir() {
    if (!path.empty()) (void)RemoveAll(path);
  }
};

Result<std::unique_ptr<ZipReader>> openPackage(const fs::path& package) {
  auto zip = ZipReader::Open(package);
  if (!zip) return Fail(Error::Wrap(zip.error(), "open zip"));
  return zip;
}

// Best effort: callers return their own error whatever happens here. If the state machine refuses
// the move to failed, nothing is saved.
void markApplyFailed(const fs::path& statePath, UpgradeRuntimeState* s, std::string_view text, Clock& clock) {
  if (!Transition(s, kStateFailed, "", text, s->Progress, clock)) return;
  (void)SaveState(statePath, s, clock);
}

Status finalise(const ApplyOptions& o, UpgradeRuntimeState* s, const fs::path& package, Clock& clock) {
  const std::string target = s->TargetVersion;
  if (auto st = Transition(s, kStateIdle, "", "", 0, clock); !st) return st;
  s->CurrentVersion = target;
  s->TargetVersion.clear();
  s->PackageSHA256.clear();
  s->LastError.clear();
  // Saved before the package is deleted. In the other order, a crash in between would leave a
  // state that still asks for a package that is gone, and the next start would mark the apply as
  // failed.
  if (auto st = SaveState(o.StatePath, s, clock); !st) return st;
  (void)step("finalised");
  (void)RemoveFile(package);
  return Ok();
}

Status updateManifestJSON(const fs::path& manifestPath, std::string_view version, Clock& clock) {
  ir::Manifest m;
  // A manifest that cannot be read, or is not there, does not stop the update; the new entry then
  // goes into an empty manifest.
  if (auto read = ir::ReadManifest(manifestPath); read && *read) m = std::move(**read);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
  m.SetCurrent({std::string(version), ir::ClientEntryPath(version), now}, now);
  return ir::WriteManifest(manifestPath, m, now);
}

// Returns an empty string when no path is set, the read fails or there is no manifest; the caller
// cannot tell these cases apart.
std::string manifestCurrent(const fs::path& manifestPath) {
  if (manifestPath.empty()) return "";
  auto read = ir::ReadManifest(manifestPath);
  return read && *read ? (**read).current : "";
}

// The client executable and its window modules into the version folder,
// each through its own temporary file.
Status extractClientExe(const fs::path& package, std::string_view version, const fs::path& versionDir,
                        const Context& ctx) {
  auto zip = openPackage(package);
  if (!zip) return Fail(zip.error());
  auto layout = ReadPackageLayout(**zip, version);
  if (!layout) return Fail(layout.error());
  if (!layout->client) return Fail(Error::Format("{} not found in zip", ir::kClientExeName));
  // Modules go first and the client last, so a new client does not appear in the folder before its
  // modules. Each file is atomic by itself, the set as a whole is not.
  for (const PackageFile& m : layout->modules)
    if (auto st = extractEntryAtomic(**zip, m.index, versionDir, m.name, ctx); !st) return st;
  return extractEntryAtomic(**zip, layout->client->index, versionDir, layout->client->name, ctx);
}

Status applyAndFinalizeVersioned(const ApplyOptions& o, UpgradeRuntimeState* s, const fs::path& package, Clock& clock,
                                 const Context& ctx) {
  const std::string name = ir::SafeDirName(s->TargetVersion);
  const ir::Paths paths = ir::NewPaths(o.InstallRoot);
  const fs::path versionDir = paths.BinDir / name;
  const fs::path serviceDir = paths.HiddenDir / "service";
  auto failWith = [&](std::string_view prefix, const Error& e) -> Status {
    Error wrapped = Error::Wrap(e, std::string(prefix));
    markApplyFailed(o.StatePath, s, wrapped.Message(), clock);
    return Fail(std::move(wrapped));
  };
  // The manifest already names this version, as after a run that stopped between the manifest
  // write and finalise. The client files are left alone, the payload is extracted again, and the
  // state is brought to its end.
  if (manifestCurrent(o.ManifestPath) == name) {
    if (auto st = extractServicePayload(package, serviceDir, name, ctx); !st)
      return failWith("extract service payload", st.error());
    return finalise(o, s, package, clock);
  }
  if (auto st = MkdirAll(versionDir, 0755); !st) return failWith("mkdir bin/" + name, st.error());
  if (auto st = extractClientExe(package, s->TargetVersion, versionDir, ctx); !st) return failWith("extract", st.error());
  if (auto st = step("client-written"); !st) return failWith("extract", st.error());
  if (auto st = extractServicePayload(package, serviceDir, name, ctx); !st)
    return failWith("extract service payload", st.error());
  if (auto st = step("payload-written"); !st) return failWith("extract service payload", st.error());
  // This is the switch to the new version. It comes after the client and payload are complete, so
  // a stop any earlier leaves the manifest on its previous entry and the next start repeats the
  // extraction.
  if (auto st = updateManifestJSON(o.ManifestPath, name, clock); !st) return failWith("manifest write", st.error());
  if (auto st = step("manifest-written"); !st) return failWith("manifest write", st.error());
  return finalise(o, s, package, clock);
}

// ---- In-place apply ----

// Writes the new executable to <exe>.next (0755, flushed). An archive is
// told by its content: a zip yields its client entry (the candidate rule
// only without one); anything else is the executable itself.
Status writeNextFromPackage(const fs::path& package, std::string_view version, const fs::path& next,
                            const Context& ctx) {
  // A package that is not a zip is copied whole. For a zip, ResolveExecutableEntry picks the
  // entry, the same choice PackageClientDigest makes, which lets recovery compare an orphaned
  // .next with the package.
  if (!LooksLikeZip(package)) return copyExecutableAtomic(package, next);
  auto zip = ZipReader::Open(package);
  if (!zip) return Fail(Error::Wrap(zip.error(), "open zip package failed"));
  auto index = ResolveExecutableEntry(**zip, version);
  if (!index) return Fail(index.error());
  return extractEntryAtomic(**zip, *index, next.parent_path(), next.filename().string(), ctx);
}

Status replaceCurrentBinary(const ApplyOptions& o, const fs::path& package, std::string_view version,
                            const Context& ctx) {
  const fs::path exe = o.ExecutablePath;
  const fs::path next = withSuffix(exe, ".next");
  const fs::path old = withSuffix(exe, ".old");
  if (auto st = writeNextFromPackage(package, version, next, ctx); !st) {
    (void)RemoveFile(next);
    return st;
  }
  (void)RemoveFile(old);
  Status moved = step("rename-current");
  if (moved) moved = Rename(exe, old);
  // A missing current file is accepted, since there is then nothing to move aside. Any other
  // failure stops before the executable has changed.
  if (!moved && !IsError(moved.error(), ErrNotExist)) {
    (void)RemoveFile(next);
    return Fail(Error::Wrap(moved.error(), "rename current to .old failed"));
  }
  Status placed = step("rename-next");
  if (placed) placed = Rename(next, exe);
  // Tries to put the previous file back at once and ignores the outcome, because the caller also
  // restores from its backup after any error.
  if (!placed) {
    (void)Rename(old, exe);
    (void)RemoveFile(next);
    return Fail(Error::Wrap(placed.error(), "rename .next to current failed"));
  }
  (void)SyncDir(exe.parent_path());
  return Ok();
}

Status rollbackFromBackup(const fs::path& backup, const fs::path& exe) {
  if (backup.empty()) return Fail("backup path is empty");
  const fs::path tmp = withSuffix(exe, ".rollback");
  // The backup is copied, not moved, so it survives the rollback. The copy goes to a name beside
  // the executable, which is then replaced by a rename.
  if (auto st = copyExecutableAtomic(backup, tmp); !st) return st;
  // If the rename over the executable fails, it is tried once more with the old file removed
  // first.
  if (Rename(tmp, exe)) return Ok();
  (void)RemoveFile(exe);
  return Rename(tmp, exe);
}

Status markApplyRollback(const fs::path& statePath, UpgradeRuntimeState* s, const Error& applyErr,
                         const Status& rollback, Clock& clock) {
  const std::string text = "apply failed: " + applyErr.Message();
  if (auto st = Transition(s, kStateRollback, "", text, s->Progress, clock); !st) return st;
  // The state ends as idle when the rollback worked and as failed when it did not. Neither is
  // staged or applying, so the next start does not retry this package by itself. The state file is
  // written once, after both transitions.
  if (!rollback) {
    (void)Transition(s, kStateFailed, "", text + "; rollback failed: " + rollback.error().Message(), s->Progress,
                     clock);
  } else {
    (void)Transition(s, kStateIdle, "", text, 0, clock);
  }
  return SaveState(statePath, s, clock);
}

Status applyAndFinalize(const ApplyOptions& o, UpgradeRuntimeState* s, const fs::path& package, Clock& clock,
                        const Context& ctx) {
  auto info = Lstat(o.ExecutablePath);
  Status backedUp = Ok();
  if (!info) {
    backedUp = Fail(info.error());
  } else if (info->kind == FileKind::Missing) {
    // Without a current executable there is nothing to back up, so the apply fails before it
    // changes any program file. A run that stopped between the two renames is handled earlier, by
    // tryRecoverFromOrphanedNext.
    backedUp = Fail(ErrNotExist);
  }
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count();
  // The wall-clock nanoseconds in the name keep a new backup from replacing those of earlier
  // applies.
  const fs::path backup = o.BackupDir / ("current_" + std::to_string(ns) + ".bak");
  if (backedUp) backedUp = copyExecutableAtomic(o.ExecutablePath, backup);
  if (!backedUp) {
    Error e = Error::Wrap(backedUp.error(), "backup failed");
    markApplyFailed(o.StatePath, s, e.Message(), clock);
    return Fail(std::move(e));
  }
  if (auto replaced = replaceCurrentBinary(o, package, s->TargetVersion, ctx); !replaced) {
    // Runs after any failure of the replacement, even one that left the executable untouched;
    // restoring the same content then does no harm.
    Status rolled = rollbackFromBackup(backup, o.ExecutablePath);
    (void)markApplyRollback(o.StatePath, s, replaced.error(), rolled, clock);
    if (!rolled)
      return Fail(Error::Format("apply failed: {}, rollback failed: {}", replaced.error().Message(),
                                rolled.error().Message()));
    return Fail(Error::Wrap(replaced.error(), "apply failed and rollback completed"));
  }
  return finalise(o, s, package, clock);
}

// The staged package is the one staging recorded: a package staged without
// a digest, or changed since, is not applied.
Status checkStagedDigest(const UpgradeRuntimeState& s, const fs::path& package, const Context& ctx) {
  if (s.PackageSHA256.empty()) return Fail(Error::Wrap(ErrStagedDigestMismatch, "no digest recorded"));
  auto have = ComputeFileSHA256(package, ctx);
  if (!have) return Fail(have.error());
  if (*have != s.PackageSHA256) return Fail(ErrStagedDigestMismatch);
  return Ok();
}

// Finishes a replacement interrupted between its renames: <exe>.next is
// promoted only when it is the executable of the package the state file
// names.
Result<bool> tryRecoverFromOrphanedNext(const ApplyOptions& o, UpgradeRuntimeState* s, Clock& clock) {
  // Any doubt returns false, and the normal apply goes on: no regular .next file, no target
  // version, a package that fails its digest, or a .next that differs from the package's client. A
  // .next cut short while it was being written fails that last comparison.
  const fs::path exe = o.ExecutablePath;
  const fs::path next = withSuffix(exe, ".next");
  auto kind = LstatKind(next);
  if (!kind || *kind != FileKind::Regular) return false;
  if (s->TargetVersion.empty()) return false;
  const fs::path package = o.StagedDir / PackageFileName(s->TargetVersion);
  if (!checkStagedDigest(*s, package, Context())) return false;
  auto want = PackageClientDigest(package, s->TargetVersion);
  auto have = ComputeFileSHA256(next);
  if (!want || !have || *want != *have) return false;
  const fs::path old = withSuffix(exe, ".old");
  (void)RemoveFile(old);
  // A missing executable is the expected case here: the interrupted run had already moved it to
  // .old. Other rename errors stop the recovery before .next is touched.
  if (auto st = Rename(exe, old); !st && !IsError(st.error(), ErrNotExist)) return Fail(st.error());
  if (auto st = Rename(next, exe); !st) {
    (void)Rename(old, exe);
    return Fail(st.error());
  }
  // The swap is complete at this point, so trouble with loading or saving the state file does not
  // turn the result into a failure.
  if (auto fresh = EnsureStateFileAtPath(o.StatePath, o.CurrentVersion, clock)) {
    fresh->LastError.clear();
    fresh->Progress = 0;
    if (CanTransition(fresh->State, kStateIdle)) (void)Transition(&*fresh, kStateIdle, "", "", 0, clock);
    (void)SaveState(o.StatePath, &*fresh, clock);
  }
  return true;
}

}  // namespace

void SetApplyStepHook(ApplyStepHook hook) { g_hook.store(hook); }

Result<ApplyOptions> resolveApplyOptions(ApplyOptions o) {
  if (o.CurrentVersion.empty()) o.CurrentVersion = "unknown";
  if (o.ExecutablePath.empty()) return Fail("current binary path is required");
  // Asks for the default path only when the field is empty, so a caller who sets all three paths
  // does not depend on the defaults being available.
  auto fill = [](fs::path& field, Result<fs::path> (*def)()) -> Status {
    if (!field.empty()) return Ok();
    auto p = def();
    if (!p) return Fail(p.error());
    field = *p;
    return Ok();
  };
  if (auto st = fill(o.StatePath, RuntimeStatePath); !st) return Fail(st.error());
  if (auto st = fill(o.StagedDir, RuntimeStagedDir); !st) return Fail(st.error());
  if (auto st = fill(o.BackupDir, RuntimeBackupDir); !st) return Fail(st.error());
  if (!o.InstallRoot.empty() && o.ManifestPath.empty()) o.ManifestPath = ir::NewPaths(o.InstallRoot).ManifestPath;
  return o;
}

Result<std::string> PackageClientDigest(const fs::path& package, std::string_view version) {
  if (!LooksLikeZip(package)) return ComputeFileSHA256(package);
  auto zip = openPackage(package);
  if (!zip) return Fail(zip.error());
  auto index = ResolveExecutableEntry(**zip, version);
  if (!index) return Fail(index.error());
  Sha256Hasher h;
  // Hashes the entry from the chunks the callback receives, with -1 in place of an output
  // descriptor, so the client need not be unpacked to a file first.
  if (auto st = (*zip)->CopyTo(Context(), *index, -1, kMaxPackageEntryBytes,
                               [&](const char* p, size_t n) { h.Update(ByteView(std::string_view(p, n))); });
      !st)
    return Fail(st.error());
  return h.FinalHex();
}

Status extractServicePayload(const fs::path& package, const fs::path& serviceDir, std::string_view versionName,
                             const Context& ctx) {
  auto zip = openPackage(package);
  if (!zip) return Fail(zip.error());
  auto layout = ReadPackageLayout(**zip, versionName);
  if (!layout) return Fail(layout.error());
  // A package without a payload is valid; the service folder in place stays as it is.
  if (!layout->hasPayload) return Ok();
  const fs::path parent = serviceDir.parent_path();
  const fs::path old = withSuffix(serviceDir, ".old");
  if (auto st = MkdirAll(parent, 0755); !st) return st;
  removeServiceLeftovers(parent);
  // An earlier run stopped after moving the service folder aside and before publishing the new
  // one. Putting it back first means a failure further down still leaves a service in place, and
  // it keeps the clean-up of .old below from deleting the last copy.
  if (!Exists(serviceDir) && IsDirectory(old)) {
    if (auto st = Rename(old, serviceDir); !st) return Fail(Error::Wrap(st.error(), "recover previous service payload"));
  }
  std::string tmpl = (parent / (std::string(kServiceNextPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return Fail(errnoError("mkdir", tmpl, errno));
  // From here each early return removes the unpublished folder. mkdtemp made it with mode 0700,
  // which the chmod below opens for reading by others.
  TempDir tmp{fs::path(tmpl)};
  // The service control refuses folders others may write.
  if (::chmod(tmp.path.c_str(), 0755) != 0) return Fail(errnoError("chmod", tmp.path, errno));
  for (const PackageFile& f : layout->payload)
    if (auto st = extractZipEntry(**zip, f.index, tmp.path / f.name, ctx); !st)
      return Fail(Error::Wrap(st.error(), "extract " + f.name));
  std::string version(versionName);
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
  while (!version.empty() && std::isspace(static_cast<unsigned char>(version.front()))) version.erase(0, 1);
  AtomicWriteOptions wo;
  wo.mode = 0644;
  wo.sync = true;
  // The version file is written into the temporary folder, so the rename publishes it together
  // with the files it describes.
  if (auto st = WriteFileAtomic(tmp.path / kPayloadVersionName, version + "\n", wo); !st) return st;
  if (auto st = SyncDir(tmp.path); !st) return st;
  (void)RemoveAll(old);
  const bool hadPrevious = Exists(serviceDir);
  if (hadPrevious) {
    Status moved = step("service-backup");
    // A non-empty folder cannot be replaced by a rename, so the previous one is moved aside first.
    // Between this rename and the next no service folder exists, the gap that the recovery step
    // above closes.
    if (moved) moved = Rename(serviceDir, old);
    if (!moved) return Fail(Error::Wrap(moved.error(), "backup service payload"));
  }
  Status published = step("service-publish");
  if (published) published = Rename(tmp.path, serviceDir);
  if (!published) {
    // Puts the previous folder back after a failed publish; the new one is still under its
    // temporary name and goes with tmp.
    if (hadPrevious) (void)Rename(old, serviceDir);
    return Fail(Error::Wrap(published.error(), "publish service payload"));
  }
  // The folder now lives at serviceDir under its final name, so the guard has nothing left to
  // remove.
  tmp.path.clear();
  (void)SyncDir(parent);
  if (hadPrevious) (void)RemoveAll(old);
  return Ok();
}

// Gives true when a package was applied or an interrupted swap was completed, false when nothing
// is staged, and an error when an apply could not be finished.
Result<bool> ApplyStagedOnStartup(const ApplyOptions& in, Clock& clock, const Context& ctx) {
  auto opts = resolveApplyOptions(in);
  if (!opts) return Fail(opts.error());
  const ApplyOptions& o = *opts;
  if (auto st = MkdirAll(o.StagedDir, 0755); !st) return Fail(st.error());
  if (auto st = MkdirAll(o.BackupDir, 0755); !st) return Fail(st.error());
  if (!o.InstallRoot.empty()) removeServiceLeftovers(ir::NewPaths(o.InstallRoot).HiddenDir);
  auto state = EnsureStateFileAtPath(o.StatePath, o.CurrentVersion, clock);
  if (!state) return Fail(state.error());
  // Runs before the state is looked at, because the normal in-place route needs an existing
  // executable for its backup. An error from the recovery is not returned; the normal checks
  // follow.
  if (auto recovered = tryRecoverFromOrphanedNext(o, &*state, clock); recovered && *recovered) return true;
  // The applying state is accepted as well as staged: it means an earlier run did not finish, and
  // the whole apply is done again.
  if (state->State != kStateStaged && state->State != kStateApplying) return false;
  if (state->State == kStateStaged) {
    if (auto st = Transition(&*state, kStateApplying, "", "", 100, clock); !st) return Fail(st.error());
    // Saved before any program file changes, so a crash from here on is recognised as an
    // unfinished apply at the next start.
    if (auto st = SaveState(o.StatePath, &*state, clock); !st) return Fail(st.error());
  }
  if (auto st = step("applying-saved"); !st) return Fail(st.error());
  const fs::path package = o.StagedDir / PackageFileName(state->TargetVersion);
  auto kind = LstatKind(package);
  if (!kind || *kind != FileKind::Regular) {
    // Three cases get their own cause: the lookup failed, the package is not there, or the name
    // belongs to something other than a regular file.
    Error cause = !kind ? kind.error() : *kind == FileKind::Missing ? ErrNotExist : ErrNotRegular;
    Error e = Error::Wrap(cause, "staged package missing");
    markApplyFailed(o.StatePath, &*state, e.Message(), clock);
    return Fail(std::move(e));
  }
  if (auto st = checkStagedDigest(*state, package, ctx); !st) {
    // A cancelled digest computation says nothing about the package. The state stays at applying,
    // so the next start tries again instead of finding a failed update.
    if (ctx.Done()) return Fail(ctx.Err());
    Error e = Error::Wrap(st.error(), "staged package");
    markApplyFailed(o.StatePath, &*state, e.Message(), clock);
    return Fail(std::move(e));
  }
  Status applied = o.InstallRoot.empty() ? applyAndFinalize(o, &*state, package, clock, ctx)
                                         : applyAndFinalizeVersioned(o, &*state, package, clock, ctx);
  if (!applied) return Fail(applied.error());
  return true;
}

}  // namespace pelorvane::core::updater
