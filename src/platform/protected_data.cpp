/*
 * Seals and opens small blobs with AES-GCM under a key kept in a private file. Protect loads the
 * key, creating it on first use, and writes version, nonce, ciphertext and tag in that order;
 * Unprotect checks the size and version, loads the same key and takes the blob apart at the same
 * offsets. Objects hold just the key's path, so the key is read anew on each call.
 */
#include "platform/protected_data.h"

#include "base/files.h"
#include "platform/private_file.h"
#include "platform/user_dirs.h"

namespace pelorvane::platform {

const Error ErrProtectedDataForeign = Error::New("protected data cannot be opened by this user");

namespace {

constexpr uint8_t kBlobVersion = 1;
// Larger than a key, so a file of the wrong length up to this size reaches the length check in
// readKey and gets its clearer error.
constexpr size_t kKeyFileMax = 4096;

Result<SecretBytes> readKey(const std::filesystem::path& keyFile) {
  auto key = ReadPrivateFile(keyFile, kKeyFileMax);
  if (!key) return Fail(Error::Wrap(key.error(), "data protection key"));
  if (key->size() != kAesGcmKeySize) {
    return Fail(Error(fmt::format("data protection key {}: not {} bytes", keyFile.string(), kAesGcmKeySize),
                      ErrNotPrivateFile));
  }
  return key;
}

}  // namespace

Result<DataProtection> DataProtection::ForCurrentUser() {
  auto dir = UserConfigDir();
  if (!dir) return Fail(dir.error());
  return DataProtection(*dir / "Pelorvane" / "data-protection" / "user.key");
}

Result<Bytes> DataProtection::Protect(ByteView plain) const {
  if (plain.size() > kMaxProtectedDataBytes - kProtectedDataOverhead) return Fail("protect: data too large");
  auto key = readKey(keyFile_);
  // Only a missing file leads to a new key. Replacing one that is unreadable or of the wrong
  // length would make earlier blobs impossible to open.
  if (!key && errors::Is(key.error(), ErrNotExist)) {
    auto fresh = RandomSecret(kAesGcmKeySize);
    if (!fresh) return Fail(fresh.error());
    if (Status st = CreatePrivateFileOnce(keyFile_, *fresh); !st) return Fail(Error::Wrap(st.error(), "data protection key"));
    // Whoever linked first decides the key.
    key = readKey(keyFile_);
  }
  if (!key) return Fail(key.error());
  // GCM must not see the same nonce twice under one key, hence fresh random bytes for each blob.
  auto nonce = RandomBytes(kAesGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  const uint8_t version = kBlobVersion;
  auto sealed = AesGcmSeal(*key, *nonce, plain, ByteView(&version, 1));
  if (!sealed) return Fail(sealed.error());
  Bytes blob;
  // Five plain bytes give 1 + 12 + 5 + 16 = 34 bytes.
  blob.reserve(1 + nonce->size() + sealed->size());
  blob.push_back(version);
  blob.insert(blob.end(), nonce->begin(), nonce->end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Result<SecretBytes> DataProtection::Unprotect(ByteView blob) const {
  // The lower bound also keeps the subtractions below from wrapping: a blob of 29 bytes leaves 16
  // for sealed, which is the tag alone, and an empty result.
  if (blob.size() < kProtectedDataOverhead || blob.size() > kMaxProtectedDataBytes || blob[0] != kBlobVersion) {
    return Fail(ErrProtectedDataForeign);
  }
  auto key = readKey(keyFile_);
  if (!key) return Fail(Error::Detailed(ErrProtectedDataForeign, key.error().Message()));
  ByteView nonce(blob.data() + 1, kAesGcmNonceSize);
  ByteView sealed(blob.data() + 1 + kAesGcmNonceSize, blob.size() - 1 - kAesGcmNonceSize);
  auto cipher = AesGcm::New(*key);
  if (!cipher) return Fail(cipher.error());
  SecretBytes out(sealed.size() - kAesGcmTagSize);
  // Decryption works in place, so the ciphertext is first copied into the secret buffer and the
  // plain text appears nowhere else here.
  std::copy(sealed.begin(), sealed.end() - kAesGcmTagSize, out.data());
  ByteView tag(sealed.end() - kAesGcmTagSize, kAesGcmTagSize);
  const uint8_t version = kBlobVersion;
  if (Status st = cipher->OpenInPlace(nonce, out.span(), tag, ByteView(&version, 1)); !st) {
    return Fail(ErrProtectedDataForeign);
  }
  return out;
}

}  // namespace pelorvane::platform
