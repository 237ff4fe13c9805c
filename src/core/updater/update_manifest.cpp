/*
 * Turns the server's answer into a checked manifest in two separate steps. ParseUpgradeManifest
 * reads the JSON and applies the field rules; VerifyManifestSignature then compares the channel
 * and tries the publisher keys. A caller needs both, since parsing alone says nothing about who
 * wrote the manifest. The signed bytes are rebuilt from the parsed fields, so the spacing and key
 * order of the JSON do not matter to the signature.
 */
#include "core/updater/update_manifest.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "core/updater/ascii_text.h"
#include "core/updater/update_url.h"

namespace pelorvane::core::updater {

const Error ErrInvalidManifest = Error::New("invalid update manifest");
const Error ErrUpdateUnverifiable = Error::New("update cannot be verified: no update publisher key is set");

namespace {

// The refusal is one fixed text whatever rule failed.
Error invalid(std::string_view) { return ErrInvalidManifest; }

bool isHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

bool IsPlainVersion(std::string_view v) {
  if (v.empty() || v.size() > 32) return false;
  int groups = 0;
  size_t i = 0;
  // The bound includes v.size() so that a trailing dot yields one more, empty part and is refused:
  // "1.2." has size 4 and comes back here with i = 4.
  while (i <= v.size()) {
    size_t dot = v.find('.', i);
    std::string_view part = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return groups == 3;
}

// The zero bytes mark where one field ends and the next begins. The digest is lowered first, so
// writing it in capitals does not change the message.
std::string ManifestSigningMessage(std::string_view channel, std::string_view latestVersion,
                                   std::string_view sha256) {
  std::string msg = "pelorvane/update-manifest/v1";
  msg.push_back('\0');
  msg.append(channel);
  msg.push_back('\0');
  msg.append(latestVersion);
  msg.push_back('\0');
  msg.append(LowerASCII(sha256));
  return msg;
}

Result<UpgradeManifest> ParseUpgradeManifest(std::string_view body) {
  if (body.size() > kMaxManifestBytes) return Fail(invalid("too large"));
  auto doc = ParseJson(body, kMaxManifestBytes);
  if (!doc || !doc->is_object()) return Fail(invalid("not a JSON object"));
  UpgradeManifest m;
  struct Text {
    std::string_view key;
    std::string* out;
  };
  for (const Text& f : {Text{"channel", &m.Channel}, Text{"latestVersion", &m.LatestVersion},
                        Text{"downloadUrl", &m.DownloadURL}, Text{"sha256", &m.SHA256},
                        Text{"signature", &m.Signature}, Text{"releaseNotes", &m.ReleaseNotes}}) {
    // An absent key is no error here and leaves its field empty; the version, address and digest
    // are then refused by the rules below.
    auto v = GetOptionalString(*doc, f.key);
    if (!v) return Fail(invalid(f.key));
    if (*v) *f.out = std::move(**v);
  }
  auto force = GetOptionalBool(*doc, "forceUpdate");
  if (!force) return Fail(invalid("forceUpdate"));
  m.ForceUpdate = force->value_or(false);

  if (!IsPlainVersion(m.LatestVersion)) return Fail(invalid("latestVersion"));
  auto url = ParseUpdateURL(m.DownloadURL);
  if (!url) return Fail(invalid("downloadUrl"));
  if (!isHexDigest(m.SHA256)) return Fail(invalid("sha256"));
  return m;
}

Status VerifyManifestSignature(const UpgradeManifest& m, std::string_view channel, const ManifestTrust& trust) {
  if (trust.allowUnsigned) return Ok();
  if (trust.keys.empty()) return Fail(ErrUpdateUnverifiable);
  // The signature covers the manifest's own channel, so it would also verify for a manifest
  // published for another one. Only this comparison ties it to the channel asked for.
  if (m.Channel != channel) return Fail(invalid("signed for another channel"));
  std::string_view sig = m.Signature;
  // base64url, with or without its padding.
  while (!sig.empty() && sig.back() == '=') sig.remove_suffix(1);
  auto raw = Base64RawURLDecode(sig);
  if (m.Signature.empty() || !raw || raw->size() != kEd25519SignatureSize) return Fail(invalid("signature"));
  const std::string msg = ManifestSigningMessage(m.Channel, m.LatestVersion, m.SHA256);
  const ByteView msgBytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  // One matching key is enough, whatever its place in the list.
  for (const auto& k : trust.keys) {
    if (Ed25519Verify(k.key, msgBytes, *raw)) return Ok();
  }
  return Fail(invalid("signature"));
}

}  // namespace pelorvane::core::updater
