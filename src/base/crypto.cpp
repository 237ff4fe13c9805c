/*
 * Turns raw byte views into digests, MACs, derived keys, signatures and sealed messages by way of
 * OpenSSL. Failures a caller can meet come back as Result or Status, with OpenSSL's own reason
 * added where sslError builds the error; failures that no input should cause end the process in
 * fatal. File hashing goes from HashFile to HashFd, which picks either a plain read loop or a ring
 * of blocks shared with worker threads. Key generation draws on the random source, HKDF is built
 * on HMAC, and the one-shot AES-GCM calls build a keyed AesGcm object for each message.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelorvane {

const Error ErrAuthFailed = Error::New("message authentication failed");

namespace {

// A byte that gives OpenSSL a valid pointer for empty inputs.
const uint8_t kEmpty[1] = {0};
const uint8_t* ptr(ByteView v) { return v.data() ? v.data() : kEmpty; }

// OpenSSL failing where no input can make it fail (allocation, a digest
// that the default provider always has) leaves nothing sensible to return.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

// The error for a failed OpenSSL call; the thread's error queue is cleared
// so that no stale entry is reported by a later, unrelated call.
Error sslError(const char* what) {
  // ERR_get_error removes the oldest entry, the one nearest the root cause; the clear on the next
  // line drops the others. Zero means OpenSSL recorded nothing, so only the caller's label is
  // reported.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::Format("{}: {}", what, buf);
}

// The fetched object is never freed: callers keep it in a function-local static, so the provider
// lookup runs once per algorithm and the pointer stays valid for every later use. C++ makes that
// first initialization thread-safe.
const EVP_MD* fetchMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) fatal(name);
  return md;
}
const EVP_MD* md5Md() {
  static const EVP_MD* md = fetchMd("MD5");
  return md;
}
const EVP_MD* sha256Md() {
  static const EVP_MD* md = fetchMd("SHA256");
  return md;
}
const EVP_CIPHER* aesGcmCipher() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!c) fatal("AES-256-GCM fetch");
    return c;
  }();
  return c;
}

// N must be the digest's own output size, which is why a different reported length is treated as
// fatal rather than returned.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) fatal("digest");
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Loads a raw 32-byte key of the given EVP_PKEY type. The size is checked first so that a wrong
// length gives a precise message, and what names the algorithm in both errors.
Result<Pkey> rawPrivate(int type, ByteView key, const char* what) {
  if (key.size() != 32) return Failf("{}: private key must be 32 bytes, got {}", what, key.size());
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size());
  if (!k) return Fail(sslError(what));
  return Pkey(k);
}

// The 32-byte public key of a raw 32-byte private key.
Result<std::array<uint8_t, 32>> publicOf(int type, ByteView private_key, const char* what) {
  auto k = rawPrivate(type, private_key, what);
  if (!k) return Fail(k.error());
  std::array<uint8_t, 32> pub;
  // len goes in as the buffer's capacity and comes back as the bytes written, so it must be set
  // before the call and checked after it.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k->get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(sslError(what));
  }
  return pub;
}

// A fresh random private key and its public key.
template <typename Pair>
Result<Pair> generatePair(int type, const char* what) {
  // Any 32 random bytes will do as a private key for both algorithms used here: X25519 clamps the
  // scalar itself and Ed25519 hashes its seed.
  auto priv = RandomSecret(32);
  if (!priv) return Fail(Error::Wrap(priv.error(), what));
  auto pub = publicOf(type, *priv, what);
  if (!pub) return Fail(pub.error());
  // Pair must be an aggregate with the SecretBytes member first and the public key second. Moving
  // the private key hands over its buffer instead of making a second copy of the secret.
  return Pair{std::move(*priv), *pub};
}

}  // namespace

// ---- Secrets ----

void SecureWipe(void* data, size_t size) {
  if (data && size) OPENSSL_cleanse(data, size);
}
void SecureWipe(std::string& s) {
  // The wipe has to come before clear, since clear sets the size to zero and a wipe after it would
  // cover nothing.
  SecureWipe(s.data(), s.size());
  s.clear();
}
void SecureWipe(Bytes& b) {
  SecureWipe(b.data(), b.size());
  b.clear();
}

// Size zero allocates nothing and leaves data() null, so code that takes the pointer must allow
// for that. The trailing parentheses zero the array.
SecretBytes::SecretBytes(size_t size) : data_(size ? new uint8_t[size]() : nullptr), size_(size) {}
SecretBytes::SecretBytes(ByteView data) : SecretBytes(data.size()) {
  // memcpy must not be given a null pointer even for zero bytes, hence the guard.
  if (size_) std::memcpy(data_.get(), data.data(), size_);
}
// The body runs before data_ is destroyed, so the memory is still owned while it is being wiped.
SecretBytes::~SecretBytes() { SecureWipe(data_.get(), size_); }
SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // Builds the copy first and then goes through move assignment, which wipes the old contents. If
  // the allocation throws, this object still holds its old value.
  if (this != &other) *this = SecretBytes(other.view());
  return *this;
}
// Setting the source's size to zero along with its pointer keeps the two in step; a stale size
// beside a null pointer would make the source's destructor wipe through null-based memory.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped here because the next assignment frees its buffer.
    SecureWipe(data_.get(), size_);
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // A length mismatch returns at once, so the lengths themselves are not hidden, only the
  // contents.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Random source ----

Status RandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so larger requests are split. 3 GiB (3221225472 bytes)
    // becomes one call for 2147483647 bytes and one for 1073741825. After a failure, out may be
    // partly filled and must not be used.
    int n = static_cast<int>(std::min<size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, n) != 1) return Fail(sslError("random source unavailable"));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (auto st = RandomFill(out); !st) return Fail(st.error());
  return out;
}

Result<SecretBytes> RandomSecret(size_t n) {
  SecretBytes out(n);
  if (auto st = RandomFill(out.span()); !st) return Fail(st.error());
  return out;
}

Result<uint64_t> RandomUint64() {
  uint64_t v = 0;
  if (auto st = RandomFill({reinterpret_cast<uint8_t*>(&v), sizeof v}); !st) return Fail(st.error());
  return v;
}

// Rejection sampling: draws below threshold are thrown away so that the number of accepted values
// is an exact multiple of bound. In unsigned arithmetic, 0 - bound is 2^64 - bound, so threshold
// equals 2^64 mod bound. For bound 10 it is 6: draws 0 to 5 are retried, and each last digit is
// then equally likely. Fewer than half of all draws are rejected, so the loop ends quickly on
// average.
Result<uint64_t> RandomBelow(uint64_t bound) {
  if (bound == 0) return Fail("random: bound must be positive");
  // Values below threshold would make the low residues more likely.
  const uint64_t threshold = (0 - bound) % bound;
  for (;;) {
    auto r = RandomUint64();
    if (!r) return r;
    if (*r >= threshold) return *r % bound;
  }
}

Result<int64_t> RandomInt(int64_t lo, int64_t hi) {
  if (lo > hi) return Failf("random: empty range [{}, {}]", lo, hi);
  // Subtracting as unsigned avoids signed overflow for wide ranges. For lo -5 and hi 5 the span is
  // 10, and RandomBelow(11) gives an offset of 0 to 10.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  // The full 64-bit range has 2^64 values, so span + 1 would wrap to 0 and be refused as a bound;
  // a raw draw is already uniform there.
  auto r = span == UINT64_MAX ? RandomUint64() : RandomBelow(span + 1);
  if (!r) return Fail(r.error());
  // The offset is added modulo 2^64 and converted back, so a negative lo works: -5 with offset 7
  // gives 2.
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + *r);
}

// ---- Digests ----

Md5Digest Md5(ByteView data) { return digest<kMd5Size>(md5Md(), data); }
Sha256Digest Sha256(ByteView data) { return digest<kSha256Size>(sha256Md(), data); }
std::string Md5Hex(ByteView data) { return HexEncode(Md5(data)); }
std::string Sha256Hex(ByteView data) { return HexEncode(Sha256(data)); }

namespace {
// A streaming EVP digest that restarts after each Final.
class EvpHash {
 public:
  // Starts the digest at once, and Final starts it again, so the context is ready for Update at
  // any time. Calling Final with no Update gives the digest of the empty message.
  explicit EvpHash(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) fatal("digest context");
    init();
  }
  void Update(ByteView data) {
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fatal("digest update");
  }
  template <size_t N>
  std::array<uint8_t, N> Final() {
    std::array<uint8_t, N> out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != N) fatal("digest final");
    init();
    return out;
  }

 private:
  void init() {
    if (EVP_DigestInit_ex(ctx_.get(), md_, nullptr) != 1) fatal("digest init");
  }
  const EVP_MD* md_;
  MdCtx ctx_;
};
}  // namespace

struct Md5Hasher::Impl : EvpHash {
  Impl() : EvpHash(md5Md()) {}
};
Md5Hasher::Md5Hasher() : impl_(std::make_unique<Impl>()) {}
// The special members are defaulted here and not in the class because unique_ptr needs the
// complete Impl to delete it. A moved-from hasher has a null impl_ and may only be destroyed or
// assigned to.
Md5Hasher::~Md5Hasher() = default;
Md5Hasher::Md5Hasher(Md5Hasher&&) noexcept = default;
Md5Hasher& Md5Hasher::operator=(Md5Hasher&&) noexcept = default;
void Md5Hasher::Update(ByteView data) { impl_->Update(data); }
Md5Digest Md5Hasher::Final() { return impl_->Final<kMd5Size>(); }
std::string Md5Hasher::FinalHex() { return HexEncode(Final()); }

struct Sha256Hasher::Impl : EvpHash {
  Impl() : EvpHash(sha256Md()) {}
};
Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
void Sha256Hasher::Update(ByteView data) { impl_->Update(data); }
Sha256Digest Sha256Hasher::Final() { return impl_->Final<kSha256Size>(); }
std::string Sha256Hasher::FinalHex() { return HexEncode(Final()); }

// ---- Digests of files ----

namespace {

constexpr size_t kFileBlock = size_t{1} << 20;  // one read
constexpr size_t kFileSlots = 4;                 // blocks in flight

// Memory from std::aligned_alloc must go back through std::free, not delete.
struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};

// Reads up to size bytes, retrying short reads; 0 at end of file.
Result<size_t> readFull(int fd, uint8_t* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing was lost, so the same read is tried
      // again.
      if (errno == EINTR) continue;
      return Failf("read: {}", std::strerror(errno));
    }
    // End of file after some bytes returns the short count; the next call then returns 0, which
    // callers take as the end.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The digests being computed over a file's blocks; each digester runs on
// one thread.
struct FileDigester {
  // HashFd fills one optional in each object. Two separate objects let the two digests run on
  // different threads without sharing a hasher.
  std::optional<Md5Hasher> md5;
  std::optional<Sha256Hasher> sha256;
  void Update(ByteView b) {
    if (md5) md5->Update(b);
    if (sha256) sha256->Update(b);
  }
};

// The blocks shared by the reading thread and the digest threads: slot
// seq % kFileSlots holds block seq until every digester has hashed it.
class BlockRing {
 public:
  // mem must hold kFileSlots blocks of kFileBlock bytes and outlive the ring. consumers counts
  // everyone who will call Release for each block, the reading thread included.
  BlockRing(uint8_t* mem, size_t consumers) : mem_(mem), consumers_(consumers) {}

  uint8_t* WaitFree(uint64_t seq) {
    std::unique_lock lk(mu_);
    // Blocks the reader when the slowest digester is a full ring behind. Block 5 uses slot 1, at
    // offset 1 MiB, and so waits until block 1 has been released by all consumers. Slots start
    // with pending 0, so the first four blocks never wait.
    free_.wait(lk, [&] { return slots_[seq % kFileSlots].pending == 0; });
    return mem_ + (seq % kFileSlots) * kFileBlock;
  }
  // Publishes block seq (its slot must be free); len 0 marks the end.
  void Publish(uint64_t seq, size_t len) {
    {
      std::lock_guard lk(mu_);
      slots_[seq % kFileSlots] = {len, consumers_};
      // published_ is one past the newest block, which is why WaitFilled tests for greater than
      // seq.
      published_ = seq + 1;
    }
    filled_.notify_all();
  }
  // The returned view stays valid until the caller releases seq, because the slot cannot be
  // refilled while this consumer still counts as pending.
  ByteView WaitFilled(uint64_t seq) {
    std::unique_lock lk(mu_);
    filled_.wait(lk, [&] { return published_ > seq; });
    return {mem_ + (seq % kFileSlots) * kFileBlock, slots_[seq % kFileSlots].len};
  }
  // Each consumer calls this exactly once per block, after its last use of the bytes. With two
  // consumers pending goes 2, 1, 0; only the last one adds the length to hashed_ and wakes the
  // reader.
  void Release(uint64_t seq) {
    bool freed = false;
    {
      std::lock_guard lk(mu_);
      Slot& s = slots_[seq % kFileSlots];
      if (--s.pending == 0) {
        hashed_ += s.len;
        freed = true;
      }
    }
    if (freed) free_.notify_all();
  }
  uint64_t Hashed() {
    std::lock_guard lk(mu_);
    return hashed_;
  }

 private:
  struct Slot {
    size_t len = 0;
    size_t pending = 0;
  };
  uint8_t* mem_;
  size_t consumers_;
  std::mutex mu_;
  std::condition_variable free_, filled_;
  Slot slots_[kFileSlots];
  uint64_t published_ = 0;
  uint64_t hashed_ = 0;
};

// Reads and hashes in turn on the calling thread, with a single block of buffer. total is updated
// as it goes, and cancellation is noticed only between blocks.
Status hashInline(int fd, uint8_t* buf, std::vector<FileDigester*>& ds, uint64_t& total,
                  const FileHashOptions& o) {
  for (;;) {
    if (o.ctx.Done()) return Fail(o.ctx.Err());
    auto n = readFull(fd, buf, kFileBlock);
    if (!n) return Fail(n.error());
    if (*n == 0) return Ok();
    for (FileDigester* d : ds) d->Update(ByteView(buf, *n));
    total += *n;
    if (o.progress) o.progress(total);
  }
}

// The calling thread reads each block and runs the first digester on it
// while every other digester hashes the same block on a thread of its own.
Status hashShared(int fd, uint8_t* mem, std::vector<FileDigester*>& ds, uint64_t& total,
                  const FileHashOptions& o) {
  BlockRing ring(mem, ds.size());
  std::vector<std::thread> workers;
  // The next block to be published. finish puts its end marker there, so it must not move past a
  // block that was never published.
  uint64_t seq = 0;
  // Every exit after a worker may have started must go through here. The empty block follows all
  // real ones, so workers hash what is queued and then stop. Joining is essential: the workers use
  // ring and mem, and destroying a joinable std::thread terminates the program.
  auto finish = [&](Status st) {
    ring.WaitFree(seq);
    ring.Publish(seq, 0);
    ring.Release(seq);
    for (auto& t : workers) t.join();
    return st;
  };
  try {
    // Starts at 1 because ds[0] is run by the reading thread below.
    for (size_t i = 1; i < ds.size(); ++i) {
      // d is copied into the lambda since the loop variable changes; ring is held by reference,
      // which is sound because finish joins before ring goes out of scope.
      workers.emplace_back([&ring, d = ds[i]] {
        for (uint64_t s = 0;; ++s) {
          ByteView b = ring.WaitFilled(s);
          if (!b.empty()) d->Update(b);
          // Released only after Update returns, as the reader may overwrite the slot from this
          // moment. The end marker is released too, to keep the count even.
          ring.Release(s);
          if (b.empty()) return;
        }
      });
    }
  } catch (const std::system_error&) {
    // No thread to be had: stop the started ones (they saw no block) and
    // hash everything on this thread instead.
    finish(Ok());
    return hashInline(fd, mem, ds, total, o);
  }
  for (;; ++seq) {
    if (o.ctx.Done()) return finish(Fail(o.ctx.Err()));
    uint8_t* buf = ring.WaitFree(seq);
    auto n = readFull(fd, buf, kFileBlock);
    if (!n) return finish(Fail(n.error()));
    if (*n == 0) break;
    // Published before this thread hashes the block itself, so that the workers hash it at the
    // same time.
    ring.Publish(seq, *n);
    ds[0]->Update(ByteView(buf, *n));
    ring.Release(seq);
    total += *n;
    // Hashed counts only blocks that all digesters have finished, so it can lag behind total, the
    // bytes read, while a worker is still busy.
    if (o.progress) o.progress(ring.Hashed());
  }
  Status st = finish(Ok());
  // finish has joined the workers, so everything read has now been hashed and the final figure can
  // be reported.
  if (o.progress) o.progress(total);
  return st;
}

}  // namespace

// Each requested digest gets its own digester. If neither is requested, the data is still read
// through and counted in size.
Result<FileHash> HashFd(int fd, const FileHashOptions& options) {
  FileDigester md5, sha256;
  std::vector<FileDigester*> ds;
  if (options.md5) md5.md5.emplace(), ds.push_back(&md5);
  if (options.sha256) sha256.sha256.emplace(), ds.push_back(&sha256);

  struct stat st{};
  if (::fstat(fd, &st) != 0) return Failf("hash file: stat: {}", std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return Fail("hash file: is a directory");
  // Pipes and other non-regular files get -1: their remaining length is unknown, so no read-ahead
  // hint is given and the small-file shortcut is not used.
  off_t pos = S_ISREG(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (pos >= 0) ::posix_fadvise(fd, pos, 0, POSIX_FADV_SEQUENTIAL);
  // One digest runs on this thread; small files are not worth a thread.
  const bool inline_only = ds.size() <= 1 || (pos >= 0 && st.st_size - pos <= static_cast<off_t>(2 * kFileBlock));

  // aligned_alloc wants a size that is a multiple of the alignment, and 1 MiB is 256 times 4096.
  // The inline path needs one block, the ring four.
  std::unique_ptr<uint8_t, AlignedFree> mem(
      static_cast<uint8_t*>(std::aligned_alloc(4096, (inline_only ? 1 : kFileSlots) * kFileBlock)));
  if (!mem) return Fail("hash file: out of memory");

  FileHash out;
  Status done = inline_only ? hashInline(fd, mem.get(), ds, out.size, options)
                            : hashShared(fd, mem.get(), ds, out.size, options);
  if (!done) return Fail(Error::Wrap(done.error(), "hash file"));
  if (md5.md5) {
    auto d = md5.md5->Final();
    out.md5.assign(d.begin(), d.end());
    out.md5_hex = HexEncode(d);
  }
  if (sha256.sha256) {
    auto d = sha256.sha256->Final();
    out.sha256.assign(d.begin(), d.end());
    out.sha256_hex = HexEncode(d);
  }
  return out;
}

Result<FileHash> HashFile(const std::filesystem::path& path, const FileHashOptions& options) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("hash file: open {}: {}", path.string(), std::strerror(errno));
  // HashFd leaves the descriptor open, so it is closed here whether hashing succeeded or not.
  auto r = HashFd(fd, options);
  ::close(fd);
  return r;
}

Result<std::string> Md5File(const std::filesystem::path& path, const Context& ctx) {
  auto r = HashFile(path, {.md5 = true, .ctx = ctx});
  if (!r) return Fail(r.error());
  return std::move(r->md5_hex);
}

Result<std::string> Sha256File(const std::filesystem::path& path, const Context& ctx) {
  auto r = HashFile(path, {.sha256 = true, .ctx = ctx});
  if (!r) return Fail(r.error());
  return std::move(r->sha256_hex);
}

// ---- MAC and key derivation ----

Sha256Digest HmacSha256(ByteView key, ByteView data) {
  Sha256Digest out;
  unsigned int len = 0;
  // ptr keeps both pointers non-null when the key or the data is empty, which is a valid input for
  // HMAC.
  if (!HMAC(sha256Md(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &len) ||
      len != kSha256Size) {
    fatal("HMAC");
  }
  return out;
}

SecretBytes HkdfExtract(ByteView salt, ByteView ikm) {
  // HMAC pads a short key with zeros, so an empty salt is the same as 32 zero bytes.
  Sha256Digest prk = HmacSha256(salt, ikm);
  SecretBytes out{ByteView(prk)};
  // out holds its own copy; the plain array has no destructor that would clear it from the stack.
  SecureWipe(prk.data(), prk.size());
  return out;
}

Result<SecretBytes> HkdfExpand(ByteView prk, ByteView info, size_t length) {
  // The block counter is a single byte starting at 1, so at most 255 blocks of 32 bytes, 8160 in
  // all, can be made.
  if (length > 255 * kSha256Size) return Failf("hkdf: output length {} exceeds {}", length, 255 * kSha256Size);
  SecretBytes out(length);
  // Each block is HMAC(prk, previous block || info || counter).
  SecretBytes input(kSha256Size + info.size() + 1);
  size_t prev = 0;  // bytes of the previous block at the start of input
  size_t done = 0;
  for (uint8_t counter = 1; done < length; ++counter) {
    if (!info.empty()) std::memcpy(input.data() + prev, info.data(), info.size());
    input.data()[prev + info.size()] = counter;
    Sha256Digest t = HmacSha256(prk, ByteView(input.data(), prev + info.size() + 1));
    // The last block is cut to fit: a length of 42 takes 32 bytes from block 1 and 10 from block
    // 2. A length of 0 skips the loop and returns an empty secret.
    size_t n = std::min(length - done, kSha256Size);
    std::memcpy(out.data() + done, t.data(), n);
    std::memcpy(input.data(), t.data(), kSha256Size);
    SecureWipe(t.data(), t.size());
    prev = kSha256Size;
    done += n;
  }
  return out;
}

Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  // HkdfExtract takes the salt first, the reverse of this function's order. Both are plain byte
  // views, so the compiler would not notice a swap.
  SecretBytes prk = HkdfExtract(salt, ikm);
  return HkdfExpand(prk, info, length);
}

// ---- X25519 ----

Result<X25519PublicKey> X25519PublicFromPrivate(ByteView private_key) {
  return publicOf(EVP_PKEY_X25519, private_key, "x25519");
}

Result<X25519KeyPair> X25519Generate() { return generatePair<X25519KeyPair>(EVP_PKEY_X25519, "x25519"); }

Result<SecretBytes> X25519SharedSecret(ByteView private_key, ByteView peer_public_key) {
  if (peer_public_key.size() != kX25519KeySize) {
    return Failf("x25519: peer public key must be 32 bytes, got {}", peer_public_key.size());
  }
  auto k = rawPrivate(EVP_PKEY_X25519, private_key, "x25519");
  if (!k) return Fail(k.error());
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), kX25519KeySize));
  if (!peer) return Fail(sslError("x25519 peer public key"));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new(k->get(), nullptr));
  if (!ctx) fatal("key context");
  SecretBytes out(kX25519KeySize);
  size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != kX25519KeySize) {
    // Any failed step gives the same message, so the queued OpenSSL detail is dropped rather than
    // left for a later call to report.
    ERR_clear_error();
    return Fail("x25519: key agreement failed (low-order or invalid peer public key)");
  }
  static const uint8_t kZeros[kX25519KeySize] = {};
  // Some providers may return such a result without an error, so it is checked here as well; the
  // constant-time compare does not reveal how many leading bytes matched.
  if (ConstantTimeEqual(out, ByteView(kZeros, sizeof kZeros))) {
    return Fail("x25519: key agreement failed (low-order or invalid peer public key)");
  }
  return out;
}

// ---- Ed25519 ----

Result<Ed25519PublicKey> Ed25519PublicFromSeed(ByteView seed) { return publicOf(EVP_PKEY_ED25519, seed, "ed25519"); }

Result<Ed25519KeyPair> Ed25519Generate() { return generatePair<Ed25519KeyPair>(EVP_PKEY_ED25519, "ed25519"); }

Result<Ed25519Signature> Ed25519Sign(ByteView seed, ByteView message) {
  auto k = rawPrivate(EVP_PKEY_ED25519, seed, "ed25519");
  if (!k) return Fail(k.error());
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("digest context");
  Ed25519Signature sig;
  size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing. For the same reason the
  // whole message goes into one EVP_DigestSign call instead of streaming updates.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 || len != sig.size()) {
    return Fail(sslError("ed25519 sign"));
  }
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!k) {
    ERR_clear_error();
    return false;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("digest context");
  bool ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message), message.size()) == 1;
  // A rejected signature may leave entries in the error queue. It is an ordinary false here, so
  // they are cleared for the sake of later calls.
  ERR_clear_error();
  return ok;
}

// ---- AES-256-GCM ----

namespace {
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Runs EVP update calls in pieces that fit OpenSSL's int lengths.
template <typename F>
bool updateChunked(ByteView in, uint8_t* out, F&& update) {
  size_t done = 0;
  while (done < in.size()) {
    // 2^30 fits in an int, so 2.5 GiB goes through as two pieces of 1 GiB and one of 0.5 GiB. GCM
    // works as a stream cipher and holds nothing back, so each call must report exactly n bytes.
    int n = static_cast<int>(std::min<size_t>(in.size() - done, size_t{1} << 30));
    int outl = 0;
    // A null out tells OpenSSL that the input is additional data: authenticated, but producing no
    // output.
    if (update(out ? out + done : nullptr, &outl, in.data() + done, n) != 1 || outl != n) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Only the length can be checked here. Callers must never seal two messages with the same key and
// nonce, since GCM loses both secrecy and authenticity then.
Status checkNonce(ByteView nonce) {
  if (nonce.size() != kAesGcmNonceSize) return Failf("aes-gcm: nonce must be 12 bytes, got {}", nonce.size());
  return Ok();
}
}  // namespace

// One context per direction, each keyed once in New, so sealing and opening can alternate without
// setting up the key again.
struct AesGcm::Impl {
  CipherCtx enc;
  CipherCtx dec;
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kAesGcmKeySize) return Failf("aes-gcm: key must be 32 bytes, got {}", key.size());
  auto impl = std::make_unique<Impl>();
  impl->enc.reset(EVP_CIPHER_CTX_new());
  impl->dec.reset(EVP_CIPHER_CTX_new());
  if (!impl->enc || !impl->dec) fatal("cipher context");
  // The nonce is left null at this stage; each message supplies its own in a later init call that
  // keeps the cipher and key.
  if (EVP_EncryptInit_ex(impl->enc.get(), aesGcmCipher(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec.get(), aesGcmCipher(), nullptr, key.data(), nullptr) != 1) {
    return Fail(sslError("aes-gcm key setup"));
  }
  return AesGcm(std::move(impl));
}

namespace {

// Encrypts in to out (the same bytes, or not overlapping) and writes the tag.
bool gcmSeal(EVP_CIPHER_CTX* c, ByteView nonce, ByteView in, uint8_t* out, uint8_t* tag, ByteView aad) {
  int outl = 0;
  auto update = [c](uint8_t* o, int* ol, const uint8_t* i, int n) { return EVP_EncryptUpdate(c, o, ol, i, n); };
  // The order is fixed by GCM: nonce, then all additional data, then the text, then final, and
  // only after that can the tag be read.
  return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) == 1 && updateChunked(aad, nullptr, update) &&
         updateChunked(in, out, update) && EVP_EncryptFinal_ex(c, out + in.size(), &outl) == 1 && outl == 0 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, tag) == 1;
}

enum class GcmOpen { Ok, AuthFailed, Error };

// Decrypts in to out (the same bytes, or not overlapping) against tag.
GcmOpen gcmOpen(EVP_CIPHER_CTX* c, ByteView nonce, ByteView in, uint8_t* out, ByteView tag, ByteView aad) {
  uint8_t want[kAesGcmTagSize];
  // The control call takes a non-const pointer, so the tag is copied; callers must have checked
  // that it has kAesGcmTagSize bytes.
  std::memcpy(want, tag.data(), kAesGcmTagSize);
  int outl = 0;
  auto update = [c](uint8_t* o, int* ol, const uint8_t* i, int len) { return EVP_DecryptUpdate(c, o, ol, i, len); };
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 || !updateChunked(aad, nullptr, update) ||
      !updateChunked(in, out, update) || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, want) != 1) {
    return GcmOpen::Error;
  }
  // The tag is compared in this call. Until it succeeds, the bytes already written to out are
  // unauthenticated, and callers must wipe them on any other result. The Error path above leaves
  // the queue alone so that sslError can read it.
  if (EVP_DecryptFinal_ex(c, out + in.size(), &outl) != 1) {
    ERR_clear_error();
    return GcmOpen::AuthFailed;
  }
  return GcmOpen::Ok;
}

}  // namespace

Result<Bytes> AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  if (auto st = checkNonce(nonce); !st) return Fail(st.error());
  // Ciphertext is as long as the plaintext, and the tag goes right after it: 100 bytes in give 116
  // out.
  Bytes out(plaintext.size() + kAesGcmTagSize);
  if (!gcmSeal(impl_->enc.get(), nonce, plaintext, out.data(), out.data() + plaintext.size(), aad)) {
    return Fail(sslError("aes-gcm seal"));
  }
  return out;
}

Status AesGcm::SealInPlace(ByteView nonce, std::span<uint8_t> data, std::span<uint8_t> tag, ByteView aad) {
  if (auto st = checkNonce(nonce); !st) return st;
  if (tag.size() != kAesGcmTagSize) return Failf("aes-gcm: tag must be 16 bytes, got {}", tag.size());
  if (!gcmSeal(impl_->enc.get(), nonce, data, data.data(), tag.data(), aad)) return Fail(sslError("aes-gcm seal"));
  return Ok();
}

Result<Bytes> AesGcm::Open(ByteView nonce, ByteView sealed, ByteView aad) {
  if (auto st = checkNonce(nonce); !st) return Fail(st.error());
  // Anything shorter than a tag cannot have come from Seal, so it is reported like a forged
  // message. Exactly 16 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < kAesGcmTagSize) return Fail(ErrAuthFailed);
  const size_t n = sealed.size() - kAesGcmTagSize;
  Bytes out(n);
  switch (gcmOpen(impl_->dec.get(), nonce, ByteView(sealed.data(), n), out.data(), ByteView(sealed.data() + n, kAesGcmTagSize), aad)) {
    case GcmOpen::Ok:
      return out;
    case GcmOpen::AuthFailed:
      // The buffer holds decrypted but unverified bytes, which are erased before the memory is
      // freed.
      SecureWipe(out);
      return Fail(ErrAuthFailed);
    case GcmOpen::Error:
      break;
  }
  SecureWipe(out);
  return Fail(sslError("aes-gcm open"));
}

Status AesGcm::OpenInPlace(ByteView nonce, std::span<uint8_t> data, ByteView tag, ByteView aad) {
  if (auto st = checkNonce(nonce); !st) return st;
  if (tag.size() != kAesGcmTagSize) return Fail(ErrAuthFailed);
  switch (gcmOpen(impl_->dec.get(), nonce, data, data.data(), tag, aad)) {
    case GcmOpen::Ok:
      return Ok();
    case GcmOpen::AuthFailed:
      SecureWipe(data.data(), data.size());
      return Fail(ErrAuthFailed);
    case GcmOpen::Error:
      break;
  }
  SecureWipe(data.data(), data.size());
  return Fail(sslError("aes-gcm open"));
}

// Sets up the key anew on each call; for many messages under one key, keeping an AesGcm object
// avoids that cost.
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  auto g = AesGcm::New(key);
  if (!g) return Fail(g.error());
  return g->Seal(nonce, plaintext, aad);
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  auto g = AesGcm::New(key);
  if (!g) return Fail(g.error());
  return g->Open(nonce, sealed, aad);
}

}  // namespace pelorvane
