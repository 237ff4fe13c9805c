// The installation secrets: 32 random bytes per installation, each in a file
// under the user's configuration folder, protected for the current user
// (platform/protected_data.h). The guest secret stands for this computer in
// offline rooms; the route-identity secret seeds the keys that sign room
// joins. File names derive from the installation's folder (and, for the
// guest, the account origin), so installations of one user never share one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "platform/protected_data.h"

namespace pelorvane::auth {

inline constexpr size_t kInstallationSecretSize = 32;
// A secret file holds 1 to this many bytes.
inline constexpr size_t kMaxSecretFileBytes = 4096;

// The installation folder in the form the file names hash: every "/" made
// "\", repeated separators and "." removed, ".." resolved, no trailing
// separator, lower-cased (ASCII).
std::string CleanScopePath(std::string_view path);

// <configDir>/Pelorvane/offline-guests/<sha256hex(origin "\n" cleaned scope)>.key
std::filesystem::path GuestSecretPath(const std::filesystem::path& configDir, std::string_view accountOrigin,
                                      const std::filesystem::path& scopeDir);
// <configDir>/Pelorvane/online-route-identities/<sha256hex(cleaned scope)>.key
std::filesystem::path RouteIdentitySecretPath(const std::filesystem::path& configDir,
                                              const std::filesystem::path& scopeDir);

// Reads a secret: its folder and file must be real (no link) and the user's,
// 1 to 4,096 bytes that open to exactly 32. A missing folder or file keeps
// its ErrNotExist; every other refusal is ErrOfflineUnavailable. Nothing on
// disk is changed.
Result<SecretBytes> ReadInstallationSecret(const std::filesystem::path& path,
                                           const platform::DataProtection& protection);
// The secret, created first when the file or its folder does not exist
// (see platform::CreatePrivateFileOnce: every concurrent creator, in any
// process, ends with the secret of the first link).
Result<SecretBytes> LoadOrCreateInstallationSecret(const std::filesystem::path& path,
                                                   const platform::DataProtection& protection);
// The secret file's bytes opened: ErrOfflineUnavailable unless they are 1 to
// 4,096 bytes that open to exactly 32.
Result<SecretBytes> OpenInstallationSecret(ByteView fileBytes, const platform::DataProtection& protection);

// The guest token: the guest secret in unpadded base64url (43 characters).
Result<std::string> LoadOrCreateGuest(const std::filesystem::path& path, const platform::DataProtection& protection);

}  // namespace pelorvane::auth
