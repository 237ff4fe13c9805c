// Data protection for the current user: bytes sealed so that only this user,
// on this machine, can open them again (the role the Windows data-protection
// call plays). Sealed with AES-256-GCM under a per-user 32-byte key file,
// kept private like the other secrets of the user (platform/private_file.h)
// and made on the first Protect.
//
// Blob: version byte 1, 12-byte random nonce, ciphertext, 16-byte tag (the
// version byte is authenticated too). A damaged blob, or one sealed under
// another user's (or another machine's) key file, fails with
// ErrProtectedDataForeign.
#pragma once

#include <filesystem>

#include "base/crypto.h"
#include "base/error.h"

namespace pelorvane::platform {

// "protected data cannot be opened by this user"
extern const Error ErrProtectedDataForeign;

inline constexpr size_t kProtectedDataOverhead = 1 + 12 + 16;
// Larger blobs are refused before anything is read from them.
inline constexpr size_t kMaxProtectedDataBytes = 1 << 20;

class DataProtection {
 public:
  // The key file of the current user: "Pelorvane/data-protection/user.key"
  // under the user's configuration folder.
  static Result<DataProtection> ForCurrentUser();
  explicit DataProtection(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

  const std::filesystem::path& keyFile() const { return keyFile_; }

  // Creates the key file when it does not exist yet. A key file that is a
  // link, another user's or not 32 bytes is refused, never replaced.
  Result<Bytes> Protect(ByteView plain) const;
  // Never creates the key file: without it every blob is foreign.
  Result<SecretBytes> Unprotect(ByteView blob) const;

 private:
  std::filesystem::path keyFile_;
};

}  // namespace pelorvane::platform
