// Test double of the update host: the product server's manifest endpoint
// with manifests signed by a publisher key made at start, and release
// packages generated while they are sent (HEAD, "Range", scripted
// statuses, "Content-Range", cuts, drops and redirects through a hook).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/product_server.h"

namespace pelorvane::testing {

struct ManifestFields {
  std::string channel = "stable";
  std::string latestVersion;
  std::string downloadUrl;
  std::string sha256;
  std::string releaseNotes;
  bool forceUpdate = false;
};

class UpdateHost {
 public:
  // On 127.0.0.1, http and https on one port; nullptr (reason in *why) on failure.
  static std::unique_ptr<UpdateHost> Start(std::string* why = nullptr);
  ~UpdateHost();

  ProductServer& server() { return *server_; }
  // "http://127.0.0.1:<port>", the base URL of the manifest request.
  std::string baseURL() const;
  std::string httpsURL(std::string_view path) const { return server_->httpsURL(path); }
  std::string httpURL(std::string_view path) const { return server_->httpURL(path); }
  const std::string& caFile() const { return server_->caFile(); }

  // "<key id>:<standard base64 of the public key>" of the signing key.
  std::string PublisherKeySetting() const;
  // base64url (no padding) Ed25519 signature over the update manifest's
  // signed bytes, with this host's key or with seed (32 bytes).
  std::string Sign(std::string_view channel, std::string_view version, std::string_view sha256) const;
  static std::string SignWithSeed(std::string_view seed, std::string_view channel, std::string_view version,
                                  std::string_view sha256);
  // The manifest JSON signed with this host's key; signature "" leaves it out,
  // any other text is used as given.
  std::string SignedManifest(const ManifestFields& f) const;
  std::string ManifestJSON(const ManifestFields& f, std::string_view signature) const;
  // Every request to "/api/upgrade/manifest" gets this answer.
  void ServeManifest(ScriptedResponse r);

  // Deterministic package bytes of a seed, any piece at any offset.
  static void FillPackage(uint32_t seed, uint64_t offset, std::span<char> out);
  static std::string PackageSHA256(uint32_t seed, uint64_t size);
  // Serves a package of size bytes at path: HEAD, GET, and "Range: bytes=N-"
  // answered 206 with its "Content-Range" (N past the end: 416). tweak, when
  // set, may change every answer before it is sent.
  using Tweak = std::function<void(const RecordedRequest&, ScriptedResponse&)>;
  void ServePackage(const std::string& path, uint64_t size, uint32_t seed, Tweak tweak = nullptr);
  // The same for a package given as its bytes.
  void ServePackageBytes(const std::string& path, std::shared_ptr<const std::string> bytes);

 private:
  UpdateHost() = default;
  void servePackageBody(const std::string& path, uint64_t size, std::function<void(uint64_t, std::span<char>)> fill,
                        Tweak tweak);
  std::unique_ptr<ProductServer> server_;
  std::string seed_;       // the signing key's 32-byte seed
  std::string publicKey_;  // 32 bytes
};

}  // namespace pelorvane::testing
