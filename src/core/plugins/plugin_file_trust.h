// Trust in plugin files: the trusted-path check (no symbolic link on the way
// and, when this process runs as a system account, every entry owned by root
// or this user and writable by nobody else), the trusted-folder rule and the
// executable check that runs before every start of a plugin program.
//
// The executable check hashes one open descriptor and can hand that
// descriptor on, so the program that is started is the one that was checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "core/plugins/transport_plugin_config.h"
#include "platform/file_trust.h"

namespace pelorvane::core {

extern const Error ErrUnsafePluginPath;            // "unsafe transport plugin path"
extern const Error ErrPluginIdentityUnavailable;   // "transport plugin execution identity unavailable"
extern const Error ErrPluginPermissionsUnavailable;// "transport plugin service permissions unavailable"
extern const Error ErrPluginUntrustedOwner;        // "transport plugin service path has an untrusted owner"
extern const Error ErrPluginNotProtected;          // "transport plugin service path is not protected"
extern const Error ErrPluginPermissionsUnsupported;// "transport plugin service permissions are unsupported"
extern const Error ErrPluginUserWritable;          // "transport plugin service path is user-writable"
extern const Error ErrPluginReleaseExpired;        // "transport plugin release has expired"
extern const Error ErrPluginVersionUnsupported;    // "unsupported transport plugin version"
extern const Error ErrBuiltinTransportUnavailable; // "built-in transport configuration is unavailable"
extern const Error ErrPluginSHA256Required;        // "transport plugin executable SHA256 is required"
extern const Error ErrPluginExecutableNotAbsolute; // "transport plugin executable must use an absolute path"
extern const Error ErrPluginExecutableUntrusted;   // "transport plugin executable path is not trusted"
extern const Error ErrPluginExecutableUnbounded;   // "transport plugin executable is not a bounded regular file"
extern const Error ErrPluginExecutableUnreadable;  // "transport plugin executable cannot be read"
extern const Error ErrPluginIntegrityCancelled;    // "transport plugin integrity validation timed out or cancelled"
extern const Error ErrPluginSHA256Mismatch;        // "transport plugin executable SHA256 mismatch"

inline constexpr uint64_t kMaxTransportPluginExecutableBytes = 536870912;
inline constexpr size_t kTransportPluginHashReadBytes = 65536;

// The path made absolute and cleaned ("." and ".." and redundant separators
// removed, no trailing separator).
std::filesystem::path cleanPluginPath(const std::filesystem::path& path);

// True when the entry is a symbolic link or its status cannot be read.
bool pluginPathReparsePoint(platform::FileTrust& trust, const std::filesystem::path& path);

// The trusted-path check.
Status validatePluginPath(platform::FileTrust& trust, const std::filesystem::path& path);
Status validatePluginPath(const std::filesystem::path& path);

// Ownership rules: only a system account checks owners and write rights.
Status validatePluginServicePath(platform::FileTrust& trust, const std::filesystem::path& path);
// The rules for the path and every parent, as seen by the user uid.
Status validateProtectedPluginPath(platform::FileTrust& trust, const std::filesystem::path& path, uint32_t uid);
// One entry's owner and write rights.
Status validatePluginServiceDescriptor(const platform::TrustSecurity& sec, uint32_t uid);

// Creates a missing folder (0700) below a trusted existing one and checks
// the result. Platform errors pass through unchanged.
Status ensurePluginDirectory(platform::FileTrust& trust, const std::filesystem::path& path);
Status ensurePluginDirectory(const std::filesystem::path& path);

// A checked program: the open descriptor whose content matched the digest
// (empty for the built-in transport, which has no program file).
struct VerifiedTransportPluginProgram {
  UniqueFd fd;
  uint64_t size = 0;
};

// The executable check; the descriptor it hashed is returned open.
Result<VerifiedTransportPluginProgram> openVerifiedTransportPluginExecutable(const Context& ctx,
                                                                             const TransportPluginConfig& cfg,
                                                                             platform::FileTrust& trust);
Status validateTransportPluginExecutable(const Context& ctx, const TransportPluginConfig& cfg,
                                         platform::FileTrust& trust);
Status validateTransportPluginExecutable(const Context& ctx, const TransportPluginConfig& cfg);

}  // namespace pelorvane::core
