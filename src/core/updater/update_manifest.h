// The update manifest: the product server's answer naming the newest client
// release of a channel, its package address and digest, signed by the
// update publisher.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/upgrade_settings.h"

namespace pelorvane::core::updater {

struct UpgradeManifest {
  std::string Channel;        // "channel"
  std::string LatestVersion;  // "latestVersion"
  std::string DownloadURL;    // "downloadUrl"
  std::string SHA256;         // "sha256"
  std::string Signature;      // "signature", omitted when empty
  std::string ReleaseNotes;   // "releaseNotes", omitted when empty
  bool ForceUpdate = false;   // "forceUpdate"
};

// The manifest's largest accepted size.
inline constexpr size_t kMaxManifestBytes = 65536;

// Every refused manifest: bad JSON, a broken rule, a missing or wrong
// signature.
extern const Error ErrInvalidManifest;  // "invalid update manifest"
// No publisher key is set and unsigned manifests are refused.
extern const Error ErrUpdateUnverifiable;  // "update cannot be verified: no update publisher key is set"

// Three decimal numbers joined by dots, without leading zeros (a lone 0
// allowed), at most 32 bytes: what both this client and the launcher take
// as a version.
bool IsPlainVersion(std::string_view v);

// The signed bytes: "pelorvane/update-manifest/v1", 0x00, channel, 0x00,
// latestVersion, 0x00, lower-case sha256.
std::string ManifestSigningMessage(std::string_view channel, std::string_view latestVersion,
                                   std::string_view sha256);

// Parses a manifest body (at most kMaxManifestBytes) and applies the rules
// of its fields: a plain version, an http or https URL with a host and no
// user information, 64 hexadecimal digits. Signatures are not looked at.
Result<UpgradeManifest> ParseUpgradeManifest(std::string_view body);

struct ManifestTrust {
  std::vector<config::UpdatePublisherKey> keys;
  bool allowUnsigned = false;
};

// Checks that the manifest was signed for channel by one of the keys
// ("signature": Ed25519, base64url with or without padding, over
// ManifestSigningMessage). ErrInvalidManifest when it was not;
// ErrUpdateUnverifiable when there is no key and unsigned ones are refused.
Status VerifyManifestSignature(const UpgradeManifest& m, std::string_view channel, const ManifestTrust& trust);

}  // namespace pelorvane::core::updater
