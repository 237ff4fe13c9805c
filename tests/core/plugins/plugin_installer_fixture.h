// Signed releases for the installer tests: the first RFC 8032 test key as
// the publisher, archives served by the product server double over HTTPS
// on loopback, and an install tree in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "common/transport_plugin_catalog.h"
#include "core/plugins/plugin_installer.h"
#include "support/product_server.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace pelorvane::core::testing {

namespace fs = std::filesystem;
using common::TransportPluginRelease;
using pelorvane::testing::ZipTestEntry;

// testSign signs with this seed and testTrustKeys publishes the public key below, so the two must
// stay a pair. Change one alone and the signatures made here no longer match the trusted key.
inline const std::string kTestSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline const std::string kTestPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// In seconds and too large for a signed 32-bit integer, hence int64_t.
inline constexpr int64_t kReleaseExpiry = 4000000000;

inline common::TransportPluginTrustKeys testTrustKeys() {
  auto pub = HexDecode(kTestPublicHex);
  return {{"test-key", std::vector<uint8_t>(pub->begin(), pub->end())}};
}

inline std::string testSign(std::string_view bytes) {
  auto seed = HexDecode(kTestSeedHex);
  auto sig = Ed25519Sign(ByteView(*seed), ByteView(bytes));
  return Base64Encode(ByteView(sig->data(), sig->size()));
}

// SigningBytes is taken after the old signature is cleared. A test that edits a signed field must
// call this again, or the release fails as untrusted.
inline void signRelease(TransportPluginRelease& r) {
  r.signature.clear();
  r.signature = testSign(*r.SigningBytes());
}

class InstallerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = pelorvane::testing::ProductServer::Start(pelorvane::testing::ListenMode::Https, &why);
    ASSERT_TRUE(server) << why;
  }

  // Needs a started server, since the client has to trust its CA file. The platform pair is fixed,
  // so the tests do not depend on the host they run on.
  TransportPluginInstallerOptions options() {
    TransportPluginInstallerOptions o;
    o.root = (dir / "plugins" / "packages").string();
    o.keys = testTrustKeys();
    http::ClientOptions co;
    co.extraCAFile = server->caFile();
    co.timeout = std::chrono::seconds(60);
    o.client = co;
    o.os = "windows";
    o.arch = "amd64";
    return o;
  }

  // A signed release of the archive served at path, its program the entry
  // "bin/tool.exe" with the given content.
  TransportPluginRelease release(const std::string& archive, const std::string& program,
                                 const std::string& path = "/pkg/plugin.zip") {
    TransportPluginRelease r;
    r.schema_version = 1;
    r.id = "pv-test";
    r.version = "v1.0.0";
    r.runtime = "pelorvane-stream-v1";
    r.os = "windows";
    r.arch = "amd64";
    r.control_api = 1;
    r.wire_protocol = 1;
    r.url = server->httpsURL(path);
    // Both loopback names are listed so that a redirect can go from one allowed host to another.
    r.download_hosts = {"127.0.0.1", "localhost"};
    // One digest covers the zip as served, the other the program before packing. The two arguments
    // are not compared, so a test can describe a package that does not match its archive.
    r.archive_sha256 = Sha256Hex(ByteView(archive));
    r.program_sha256 = Sha256Hex(ByteView(program));
    r.program = "bin/tool.exe";
    r.archive_bytes = int64_t(archive.size());
    // A roomy ceiling of 1 MiB, not the real size. Tests of the limit set their own value and sign
    // again.
    r.unpacked_bytes = 1 << 20;
    r.expires_at = kReleaseExpiry;
    r.key_id = "test-key";
    signRelease(r);
    return r;
  }

  void serve(const std::string& path, const std::string& body) {
    pelorvane::testing::ScriptedResponse s;
    s.body = body;
    s.contentType = "application/zip";
    server->Respond(path, s);
  }

  // The package itself lies one level deeper, in a folder named after the archive's digest.
  fs::path versionDir(const TransportPluginRelease& r) { return dir / "plugins" / "packages" / r.id / r.version; }

  // What a failed install leaves in the version folder (nothing).
  std::vector<std::string> versionEntries(const TransportPluginRelease& r) {
    // With the error code a version folder that does not exist gives an empty list instead of an
    // exception.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(versionDir(r), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  pelorvane::testing::TempDir dir;
  std::unique_ptr<pelorvane::testing::ProductServer> server;
};

}  // namespace pelorvane::core::testing
