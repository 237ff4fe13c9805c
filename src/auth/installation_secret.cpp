/*
 * Turns an installation folder into the path of its secret file, and reads or creates the secret
 * kept there. The folder is cleaned to one spelling and hashed into the file name, so it must
 * clean to the same text on each run or the earlier secret is no longer found. A newly created
 * secret is read back through the same checks as an old one. The guest token is that secret
 * encoded, and the client is given a guest path only when its origin may have one.
 */
#include "auth/installation_secret.h"

#include <vector>

#include "auth/account_origin.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "config/deployment.h"
#include "platform/private_file.h"

namespace pelorvane::auth {

namespace fs = std::filesystem;

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Only the hash of the text reaches the file name, so the name has a fixed length and shows
// neither folder nor origin.
fs::path secretFile(const fs::path& configDir, std::string_view folder, std::string_view hashed) {
  return configDir / "Pelorvane" / std::string(folder) / (Sha256Hex(hashed) + ".key");
}

}  // namespace

// Treats the parts as a stack: C:/Apps/./Tool/../Data/ gives c:\apps\data. After a leading
// separator a surplus .. is dropped; in a relative path it is kept, so ..\..\x stays as it is. A
// path whose parts cancel out, such as a\.., becomes a single dot.
std::string CleanScopePath(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const bool rooted = !p.empty() && p[0] == '\\';
  // The parts are views into p, so p must stay unchanged until out has been built.
  std::vector<std::string_view> parts;
  std::string_view rest(p);
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "\\" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  for (char& c : out) c = lowerASCII(c);
  return out;
}

fs::path GuestSecretPath(const fs::path& configDir, std::string_view accountOrigin, const fs::path& scopeDir) {
  return secretFile(configDir, "offline-guests", std::string(accountOrigin) + "\n" + CleanScopePath(scopeDir.string()));
}

fs::path RouteIdentitySecretPath(const fs::path& configDir, const fs::path& scopeDir) {
  return secretFile(configDir, "online-route-identities", CleanScopePath(scopeDir.string()));
}

Result<SecretBytes> OpenInstallationSecret(ByteView fileBytes, const platform::DataProtection& protection) {
  if (fileBytes.empty() || fileBytes.size() > kMaxSecretFileBytes) return Fail(ErrOfflineUnavailable);
  auto secret = protection.Unprotect(fileBytes);
  if (!secret || secret->size() != kInstallationSecretSize) return Fail(ErrOfflineUnavailable);
  return secret;
}

Result<SecretBytes> ReadInstallationSecret(const fs::path& path, const platform::DataProtection& protection) {
  auto bytes = platform::ReadPrivateFile(path, kMaxSecretFileBytes);
  if (!bytes) {
    // LoadOrCreateInstallationSecret creates a secret on this error alone. Other failures must not
    // be turned into it, since a secret may already be there.
    if (errors::Is(bytes.error(), ErrNotExist)) return Fail(bytes.error());
    if (errors::Is(bytes.error(), platform::ErrNotPrivateFile) || errors::Is(bytes.error(), ErrFileTooLarge)) {
      return Fail(ErrOfflineUnavailable);
    }
    return Fail(bytes.error());
  }
  return OpenInstallationSecret(*bytes, protection);
}

Result<SecretBytes> LoadOrCreateInstallationSecret(const fs::path& path, const platform::DataProtection& protection) {
  auto secret = ReadInstallationSecret(path, protection);
  // A damaged or unreadable secret is reported here and not replaced, which would change the
  // installation's identity.
  if (secret || !errors::Is(secret.error(), ErrNotExist)) return secret;
  auto fresh = RandomSecret(kInstallationSecretSize);
  if (!fresh) return Fail(fresh.error());
  auto blob = protection.Protect(*fresh);
  if (!blob) return Fail(Error::Wrap(blob.error(), ErrOfflineUnavailable.Own()));
  Status made = platform::CreatePrivateFileOnce(path, *blob);
  if (!made) {
    if (errors::Is(made.error(), platform::ErrNotPrivateFile)) return Fail(ErrOfflineUnavailable);
    return Fail(made.error());
  }
  // Whoever linked first decides the secret.
  return ReadInstallationSecret(path, protection);
}

Result<std::string> LoadOrCreateGuest(const fs::path& path, const platform::DataProtection& protection) {
  auto secret = LoadOrCreateInstallationSecret(path, protection);
  if (!secret) return Fail(secret.error());
  return Base64RawURLEncode(*secret);
}

void HTTPClient::ConfigureOfflineGuest(const fs::path& userConfigDir, const fs::path& scopeDir) {
  // A refused call returns without touching the path set by an earlier one.
  if (!userConfigDir.is_absolute() || !scopeDir.is_absolute() || origin_.empty()) return;
  bool allowed = origin_ == AccountOrigin(config::kAccountConsoleOrigin, false);
  if (!allowed && allowLoopbackHTTP_ && origin_.starts_with("https://")) {
    std::string_view host = std::string_view(origin_).substr(8);
    host = host.substr(0, host.rfind(':'));
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
    allowed = IsLoopbackIPLiteral(host);
  }
  if (!allowed) return;
  fs::path path = GuestSecretPath(userConfigDir, origin_, scopeDir);
  std::lock_guard e(expiryMu_);
  offlineGuestPath_ = std::move(path);
}

fs::path HTTPClient::OfflineGuestPath() {
  std::lock_guard e(expiryMu_);
  return offlineGuestPath_;
}

}  // namespace pelorvane::auth
