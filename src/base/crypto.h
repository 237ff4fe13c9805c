// Cryptographic primitives over OpenSSL: digests (one-shot, streaming, of a
// file), HMAC-SHA256, HKDF-SHA256, X25519, Ed25519, AES-256-GCM, a
// cryptographic random source, constant-time comparison and secret wiping.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane {

inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kSha256Size = 32;
using Md5Digest = std::array<uint8_t, kMd5Size>;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

// ---- Secrets ----

// Overwrites memory so that the compiler cannot drop the write.
void SecureWipe(void* data, size_t size);
void SecureWipe(std::string& s);  // wipes the characters and clears
void SecureWipe(Bytes& b);        // wipes the bytes and clears

// A fixed-size byte buffer for key material, wiped on destruction and on
// reassignment. Its size never changes after construction, so no copy of the
// secret is left behind by a reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);  // zero-filled
  explicit SecretBytes(ByteView data);
  ~SecretBytes();
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return {data_.get(), size_}; }
  operator ByteView() const { return view(); }
  std::span<uint8_t> span() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// Equal length and equal bytes, in time that depends only on the length.
bool ConstantTimeEqual(ByteView a, ByteView b);

// ---- Random source ----

Status RandomFill(std::span<uint8_t> out);
Result<Bytes> RandomBytes(size_t n);
Result<SecretBytes> RandomSecret(size_t n);
Result<uint64_t> RandomUint64();
// Uniform in [0, bound); bound must be positive.
Result<uint64_t> RandomBelow(uint64_t bound);
// Uniform in [lo, hi], both included; lo must not exceed hi.
Result<int64_t> RandomInt(int64_t lo, int64_t hi);

// ---- Digests ----

Md5Digest Md5(ByteView data);
Sha256Digest Sha256(ByteView data);
std::string Md5Hex(ByteView data);
std::string Sha256Hex(ByteView data);

// Streaming digests: Update any number of times, then Final once. Final
// resets the object, so it can hash the next message. Not thread-safe.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(Md5Hasher&&) noexcept;
  Md5Hasher& operator=(Md5Hasher&&) noexcept;
  void Update(ByteView data);
  Md5Digest Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void Update(ByteView data);
  Sha256Digest Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Digests of files ----

struct FileHashOptions {
  bool md5 = false;
  bool sha256 = false;
  // Checked between blocks; a cancelled context ends the hashing with its error.
  Context ctx;
  // Called after each block with the number of bytes hashed so far.
  std::function<void(uint64_t)> progress;
};

struct FileHash {
  uint64_t size = 0;  // bytes hashed
  Bytes md5;          // raw digests; empty when not asked for
  Bytes sha256;
  std::string md5_hex;  // lowercase hexadecimal
  std::string sha256_hex;
};

// Reads the file once in large blocks (bounded memory) and computes the
// asked digests: the first on the calling thread, the second on a thread
// of its own over the same blocks.
Result<FileHash> HashFile(const std::filesystem::path& path, const FileHashOptions& options);
// Same from an open descriptor, from its current offset to its end. The
// descriptor stays open.
Result<FileHash> HashFd(int fd, const FileHashOptions& options);
// Lowercase hex of one digest of a file.
Result<std::string> Md5File(const std::filesystem::path& path, const Context& ctx = Context());
Result<std::string> Sha256File(const std::filesystem::path& path, const Context& ctx = Context());

// ---- MAC and key derivation ----

Sha256Digest HmacSha256(ByteView key, ByteView data);

// HKDF-SHA256: extract a pseudorandom key from input key material and salt
// (an empty salt means 32 zero bytes), then expand it with info to length
// bytes (at most 255 * 32).
SecretBytes HkdfExtract(ByteView salt, ByteView ikm);
Result<SecretBytes> HkdfExpand(ByteView prk, ByteView info, size_t length);
Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t length);

// ---- X25519 ----

inline constexpr size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<uint8_t, kX25519KeySize>;

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes
  X25519PublicKey public_key;
};

Result<X25519KeyPair> X25519Generate();
Result<X25519PublicKey> X25519PublicFromPrivate(ByteView private_key);
// Refuses keys of the wrong size and an all-zero result (a low-order peer key).
Result<SecretBytes> X25519SharedSecret(ByteView private_key, ByteView peer_public_key);

// ---- Ed25519 (pure, no pre-hash, no context) ----

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  SecretBytes seed;  // the 32-byte private key
  Ed25519PublicKey public_key;
};

Result<Ed25519KeyPair> Ed25519Generate();
Result<Ed25519PublicKey> Ed25519PublicFromSeed(ByteView seed);
Result<Ed25519Signature> Ed25519Sign(ByteView seed, ByteView message);
// False for keys or signatures of the wrong size and for invalid signatures.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// ---- AES-256-GCM ----

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

extern const Error ErrAuthFailed;  // "message authentication failed"

// A keyed AES-256-GCM cipher that can seal and open many messages. The
// sealed form is ciphertext followed by the 16-byte tag. Not thread-safe.
class AesGcm {
 public:
  static Result<AesGcm> New(ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;

  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad = {});
  // ErrAuthFailed when the tag does not match.
  Result<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad = {});

  // In place, without allocating: data is encrypted where it is and the tag
  // written to tag (16 bytes, not overlapping data).
  Status SealInPlace(ByteView nonce, std::span<uint8_t> data, std::span<uint8_t> tag, ByteView aad = {});
  // data is decrypted where it is, against tag (16 bytes). On ErrAuthFailed
  // data holds nothing usable and has been wiped.
  Status OpenInPlace(ByteView nonce, std::span<uint8_t> data, ByteView tag, ByteView aad = {});

 private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

}  // namespace pelorvane
