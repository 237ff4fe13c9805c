// The plugin transfer's files on the local file system.
#include "app/plugins/plugin_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/resume/resume_state.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

// Implements the transfer's file access with POSIX calls on open descriptors. LocalStore opens a
// source, a verified file or a temporary file, checks that the descriptor is a regular file and
// hands it to a LocalFile, which owns it from then on. The checks look at the descriptor and not
// at the path again, so they hold for the very file that is read or written.
// PluginCheckpointChunks turns a byte offset into the list of finished chunks.
const Error ErrPluginFileClosed = Error::New("plugin transfer file closed");
const Error ErrPluginFileIrregular = Error::New("plugin transfer file is not a regular file");
const Error ErrPluginFileChanged = Error::New("plugin transfer file changed while opening");

namespace {

PluginFileIdentity identityOf(const struct stat& st) {
  PluginFileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes first
  // so that the product is computed in 64 bits.
  id.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = uint64_t(st.st_size);
  id.regular = S_ISREG(st.st_mode);
  return id;
}

class LocalFile : public PluginTransferFile {
 public:
  LocalFile(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // May return fewer bytes than asked for, and 0 at the end of the file; only an interrupted call
  // is repeated.
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), buf.data(), buf.size(), offset);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
  }
  // Writes the whole buffer or fails. If the first call takes 4 of 10 bytes at offset 100, the
  // next one writes 6 bytes at 104.
  Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pwrite(fd_.get(), buf.data() + done, buf.size() - done, offset + int64_t(done));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so it is reported as EIO instead of looping without progress.
      if (n <= 0) return Fail(PathError("write", path_, n < 0 ? errno : EIO));
      done += size_t(n);
    }
    return done;
  }
  Status Sync() override {
    if (closed_) return Fail(ErrPluginFileClosed);
    if (::fdatasync(fd_.get()) != 0) return Fail(PathError("sync", path_, errno));
    return Ok();
  }
  Status Truncate(int64_t size) override {
    if (closed_) return Fail(ErrPluginFileClosed);
    if (::ftruncate(fd_.get(), off_t(size)) != 0) return Fail(PathError("truncate", path_, errno));
    return Ok();
  }
  Result<PluginFileIdentity> Inspect() override {
    if (closed_) return Fail(ErrPluginFileClosed);
    struct stat st{};
    if (::fstat(fd_.get(), &st) != 0) return Fail(PathError("stat", path_, errno));
    return identityOf(st);
  }
  Status Close() override {
    if (closed_) return Ok();
    // Set before the result is known, so a failed close is reported once and not repeated; a
    // second close could hit a descriptor number already reused.
    closed_ = true;
    return fd_.Close();
  }
  bool Closed() const override { return closed_; }

 private:
  UniqueFd fd_;
  fs::path path_;
  bool closed_ = false;
};

// Opens path without following a link as its last element and without
// blocking on a FIFO; the result must be a regular file.
Result<std::pair<UniqueFd, struct stat>> openRegular(const fs::path& path, int flags, mode_t mode) {
  auto fd = OpenFile(path, flags | O_NONBLOCK, mode);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrPluginFileIrregular);
  // Back to blocking I/O for the regular file.
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::pair{std::move(*fd), st};
}

class LocalStore : public PluginFileStore {
 public:
  Result<std::unique_ptr<PluginTransferFile>> OpenSource(const fs::path& path) override {
    // The user's own offered file: a link to it is fine.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(PathError("open", path, errno));
    // Takes ownership before the checks, so the error returns below do not leak the descriptor.
    UniqueFd owned(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return Fail(ErrPluginFileIrregular);
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return std::make_unique<LocalFile>(std::move(owned), path);
  }
  Result<std::unique_ptr<PluginTransferFile>> OpenVerified(const fs::path& path) override {
    // The mode has no effect here, since without O_CREAT no file is created.
    auto r = openRegular(path, O_RDONLY, 0600);
    if (!r) return Fail(r.error());
    return std::make_unique<LocalFile>(std::move(r->first), path);
  }
  Result<std::unique_ptr<PluginTransferFile>> OpenTemp(const fs::path& path) override {
    auto before = Lstat(path);
    if (!before) return Fail(before.error());
    if (before->kind != FileKind::Missing && before->kind != FileKind::Regular) return Fail(ErrPluginFileIrregular);
    struct stat seen{};
    const bool existed = before->kind == FileKind::Regular;
    // Keeps device and inode of the entry for the comparison after the open.
    if (existed && ::lstat(path.c_str(), &seen) != 0) return Fail(PathError("stat", path, errno));
    // Opened without O_TRUNC, so the content of an existing temporary file is kept.
    auto r = openRegular(path, O_RDWR | O_CREAT, 0600);
    if (!r) return Fail(r.error());
    // A different device or inode means that the path was replaced between the look and the open.
    // A path that was missing has no identity to compare.
    if (existed && (r->second.st_dev != seen.st_dev || r->second.st_ino != seen.st_ino)) {
      return Fail(ErrPluginFileChanged);
    }
    return std::make_unique<LocalFile>(std::move(r->first), path);
  }
  Status SaveCheckpoint(const fs::path& base, const core::ResumeState& state, Clock* clock) override {
    return core::SaveResumeState(base, state, clock);
  }
};

}  // namespace

// With chunks of 2097152 bytes, offset 5242880 gives 0 and 1, and also 2 if that is the file size.
// A file of exactly 4194304 bytes ends with 0 and 1, as no partial chunk is left.
std::vector<int64_t> PluginCheckpointChunks(int64_t offset, int64_t fileSize) {
  std::vector<int64_t> out;
  if (offset <= 0) return out;
  const int64_t whole = offset / kPluginCheckpointChunk;
  out.reserve(size_t(whole) + 1);
  for (int64_t i = 0; i < whole; i++) out.push_back(i);
  if (offset == fileSize && offset % kPluginCheckpointChunk != 0) out.push_back(whole);
  return out;
}

std::shared_ptr<PluginFileStore> LocalPluginFileStore() {
  // The store has no fields of its own, so all callers can share one object; the static is
  // initialized once, even with concurrent first calls.
  static const std::shared_ptr<PluginFileStore> store = std::make_shared<LocalStore>();
  return store;
}

}  // namespace pelorvane::app
