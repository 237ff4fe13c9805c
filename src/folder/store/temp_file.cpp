/*
 * Puts new file content in place under a guarded folder, either by writing a temp file or by
 * moving an already downloaded one. CreateTemp opens a randomly named file in the target's own
 * directory; the caller writes to it, then Commit renames it to the final name or Abort deletes
 * it. For a downloaded file, install either swaps it with the existing target and deletes the old
 * content, or moves it to a name that must still be free. Paths are resolved through a
 * filesystemGuard, which a temp file keeps until it is committed or aborted.
 */
#include "folder/store/temp_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "base/crypto.h"
#include "base/files.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/filesystem_guard.h"
#include "folder/store/internal_layout.h"
#include "folder/store/store_internal.h"

namespace pelorvane::folder {

using namespace store_internal;

namespace {

// One mutex serialises the calls. The first Commit or Abort ends the file's life whatever its
// result, and Write and Sync fail from then on.
class basicTempFile final : public TempFile {
 public:
  basicTempFile(File f, filesystemGuard g, std::string tempRel, std::string finalRel)
      : f_(std::move(f)), guard_(std::move(g)), tempRel_(std::move(tempRel)), finalRel_(std::move(finalRel)) {}
  ~basicTempFile() override {
    // A file neither committed nor aborted is not left open with its pins.
    (void)Abort();
  }

  Result<size_t> Write(const void* data, size_t n) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("folder.TempFile: write after close");
    return f_.Write(data, n);
  }

  Status Sync() override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("folder.TempFile: sync after close");
    return f_.Sync();
  }

  Status Commit() override {
    std::lock_guard lock(mu_);
    if (closed_) {
      // Repeating a successful Commit is harmless. After a failed one, a further Commit gets the
      // same error as after an abort.
      if (committed_) return Ok();
      return Fail("folder.TempFile: commit after abort");
    }
    closed_ = true;
    // Closes the guard on every way out. It has to be the last step, since removing, renaming and
    // syncing the parent all go through the guard.
    auto done = [&](Status st) {
      guard_.Close();
      return st;
    };
    // Content is synced before the rename; otherwise a crash could leave the final name pointing
    // at data that never reached the disk.
    if (auto st = f_.Sync(); !st) {
      (void)f_.Close();
      (void)guard_.removeAt(tempRel_);
      return done(Fail(Error::Wrap(st.error(), "commit: fsync temp")));
    }
    if (auto st = f_.Close(); !st) {
      (void)guard_.removeAt(tempRel_);
      return done(Fail(Error::Wrap(st.error(), "commit: close temp")));
    }
    // One directory descriptor serves both names, because CreateTemp put the temp file beside its
    // target. Only the last path components are passed.
    auto st = platform::RenameAt(guard_.parentFd(), splitNative(tempRel_).second, guard_.parentFd(),
                                 splitNative(finalRel_).second, guard_.display(tempRel_), guard_.display(finalRel_));
    if (!st) {
      (void)guard_.removeAt(tempRel_);
      return done(Fail(Error::Wrap(mapped(st.error()), "commit: rename")));
    }
    guard_.syncParent(finalRel_);
    committed_ = true;
    return done(Ok());
  }

  // Does nothing after a Commit, which is why the destructor can call it unconditionally. A temp
  // file that has already vanished counts as removed; any other removal failure is returned, but
  // not tried again.
  Status Abort() override {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    (void)f_.Close();
    auto st = guard_.removeAt(tempRel_);
    closed_ = true;
    guard_.Close();
    if (!st && !errors::Is(st.error(), ErrNotExist)) return Fail(Error::Wrap(st.error(), "abort"));
    return Ok();
  }

 private:
  std::mutex mu_;
  File f_;
  filesystemGuard guard_;
  std::string tempRel_;
  std::string finalRel_;
  bool closed_ = false;
  bool committed_ = false;
};

// splitNative reports "." when a name has no directory, and that must not end up in the result:
// "." and "x" give "x", while "a/b" and "x" give "a/b/x".
std::string joinNative(std::string_view dir, std::string_view leaf) {
  if (dir == ".") return std::string(leaf);
  return std::string(dir) + "/" + std::string(leaf);
}

}  // namespace

// Changes only the text that gets hashed, so "a/b.txt" is hashed as "a\b.txt". The result is not
// used to open anything here.
std::string backslashNative(std::string_view native) {
  std::string out(native);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Hashes the target's path together with 8 random bytes, which random must point to, and keeps the
// first 8 hex digits. That is 32 bits after the prefix, so two names can in principle collide;
// O_EXCL in CreateTemp catches that.
std::string tempFileName(std::string_view finalNative, const uint8_t random[8]) {
  Sha256Hasher h;
  const std::string name = backslashNative(finalNative);
  h.Update(ByteView(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  h.Update(ByteView(random, 8));
  return std::string(kTempPrefix) + h.FinalHex().substr(0, 8);
}

Result<std::unique_ptr<TempFile>> BasicFilesystem::CreateTemp(std::string_view rel) const {
  // These paths name the folder itself, which has no last component to put a file under.
  if (rel.empty() || rel == "." || rel == "/") return Fail("folder.CreateTemp: empty rel path");
  auto gn = guard(rel, true);
  if (!gn) return Fail(gn.error());
  auto& [g, finalRel] = *gn;
  uint8_t random[8];
  if (auto st = RandomFill(std::span<uint8_t>(random, 8)); !st) {
    return Fail(Error::Wrap(st.error(), "folder.CreateTemp: rand"));
  }
  const std::string tempRel = joinNative(splitNative(finalRel).first, tempFileName(finalRel, random));
  // O_EXCL makes an existing file of that name an error instead of overwriting it. There is no
  // second try with new random bytes.
  auto fd = g.openAt(tempRel, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (!fd) return Fail(Error::Wrap(fd.error(), "folder.CreateTemp: open"));
  // The display name is taken here because the next statement moves the guard away.
  File f(std::move(*fd), g.display(tempRel));
  return std::unique_ptr<TempFile>(new basicTempFile(std::move(f), std::move(g), tempRel, finalRel));
}

// Goes the same way as OpenStable, but passes true to openProtected.
Result<File> BasicFilesystem::openForReplace(std::string_view rel) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  return gn->first.regularFile(gn->second, [](const filesystemGuard& g, const std::string& native) {
    return g.openProtected(native, true);
  });
}

namespace store_internal {
int (*unlinkDisplaced)(int dirFd, const char* name, int flags) = ::unlinkat;
}  // namespace store_internal

// Only the replacing branch can set left; installing a new file leaves it as the caller had it.
Status install(const filesystemGuard& g, std::string_view partNative, std::string_view finalNative, bool replace,
               std::optional<platform::EntryStatus>* left) {
  return replace ? replaceDownloadedFile(g, partNative, finalNative, left)
                 : installNewFile(g, partNative, finalNative);
}

// Exchanges the two names instead of renaming over the target, so the old file can be inspected
// before it is deleted. Both names must exist, or the exchange fails. If deleting the old file
// fails, the call still succeeds and its status goes to left, which may be null.
Status replaceDownloadedFile(const filesystemGuard& g, std::string_view sourceNative, std::string_view targetNative,
                             std::optional<platform::EntryStatus>* left) {
  UniqueFd srcHeld, dstHeld;
  std::string srcLeaf, dstLeaf;
  auto srcDir = g.dirOf(sourceNative, &srcHeld, &srcLeaf);
  if (!srcDir) return Fail(srcDir.error());
  auto dstDir = g.dirOf(targetNative, &dstHeld, &dstLeaf);
  if (!dstDir) return Fail(dstDir.error());
  const std::string context = fmt::format("replace {} {}", g.display(sourceNative), g.display(targetNative));
  if (::renameat2(*srcDir, srcLeaf.c_str(), *dstDir, dstLeaf.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because building the message below may change errno.
    const int err = errno;
    return Fail(Error::Wrap(PathError("exchange", g.display(targetNative), err).Cause(), context));
  }
  // The former target now has the source's name.
  auto displaced = platform::LstatAt(*srcDir, srcLeaf, g.display(sourceNative));
  // The target was a link, a directory or something else that is not a regular file, or could not
  // be examined. The names are exchanged back and nothing is deleted.
  if (!displaced || !displaced->IsRegular()) {
    (void)::renameat2(*srcDir, srcLeaf.c_str(), *dstDir, dstLeaf.c_str(), RENAME_EXCHANGE);
    return Fail(Error::Wrap(errLinkOrReplaced, context));
  }
  // The new content is in place: a failed removal only leaves the old file
  // under the source's name.
  if (store_internal::unlinkDisplaced(*srcDir, srcLeaf.c_str(), 0) != 0 && left) *left = *displaced;
  return Ok();
}

Status installNewFile(const filesystemGuard& g, std::string_view sourceNative, std::string_view targetNative) {
  return g.moveNoReplace(sourceNative, targetNative);
}

// Takes plain paths and works without a guard.
Status InstallNewFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  return MoveNoReplace(source, target);
}

// An empty error is no collision. ErrExist means that the target name was already taken.
bool isNewFileCollision(const Error& err) { return err && errors::Is(err, ErrExist); }

}  // namespace pelorvane::folder
