// The approval's file proof and the room socket's TLS check.
#include "offline/proof.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fstream>

#include "base/crypto.h"
#include "base/websocket_client.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::offline {
namespace {

namespace fs = std::filesystem;

// The stream truncates and writes in binary mode, so the file holds exactly the bytes the tests
// hash. It is closed at the end of the statement, so the data is on disk before FileDigest opens
// it.
void write(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}
ByteView bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(OfflineFileDigest, Cases) {
  testing::TempDir dir;
  // 600,004 bytes with a tail unlike the rest, so a digest that stops early or drops the last part
  // cannot match.
  const std::string content = std::string(600000, 'x') + "tail";
  const fs::path file = dir.path() / "a.bin";
  write(file, content);
  const std::string md5 = Md5Hex(bytes(content));
  std::string upper = md5;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const fs::path empty = dir.path() / "empty";
  write(empty, "");
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);

  struct Case {
    const char* name;
    fs::path path;
    int64_t size;
    std::string md5;
    bool ok;
  };
  // Size and MD5 must both match, and the path must itself be a regular file: the link is refused
  // although it leads to the right content. Each refused row for the offered file changes just one
  // input, the size or the MD5.
  const Case cases[] = {
      {"the offered file", file, int64_t(content.size()), md5, true},
      {"an upper-case MD5", file, int64_t(content.size()), upper, true},
      {"an empty file with the MD5 of nothing", empty, 0, Md5Hex({}), true},
      {"another size", file, int64_t(content.size()) - 1, md5, false},
      {"another MD5", file, int64_t(content.size()), Md5Hex(bytes("y")), false},
      {"an MD5 not yet computed", file, int64_t(content.size()), "", false},
      {"a directory", dir.path(), 0, Md5Hex({}), false},
      {"a link", link, int64_t(content.size()), md5, false},
      {"missing", dir.path() / "none", 0, Md5Hex({}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = FileDigest(Context::Background(), c.path, c.size, c.md5);
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().Message());
    // The MD5 only admits the file; what comes back is the SHA-256 of its content.
    if (c.ok)
      EXPECT_EQ(*d, Sha256Hex(bytes(c.size ? std::string_view(content) : std::string_view())));
    else
      EXPECT_TRUE(d.error().Same(ErrFileUnverified));
  }
  // The file, size and MD5 all match here, so cancellation is the only reason to fail. Its error
  // must stay distinct from ErrFileUnverified, or a caller would take a cancelled check for a
  // wrong file.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto d = FileDigest(ctx, file, int64_t(content.size()), md5);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Same(ErrFileUnverified));
}

// Converts a PEM certificate to DER, the form the TLS state holds. Text that does not parse gives
// an empty result.
Bytes der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  Bytes out;
  if (!x) return out;
  // The first call, with a null output, only returns the length. The second advances the pointer
  // it is given past what it wrote, so it gets the copy p and not the buffer's own pointer.
  int n = i2d_X509(x, nullptr);
  out.resize(size_t(n));
  unsigned char* p = out.data();
  i2d_X509(x, &p);
  X509_free(x);
  return out;
}

TEST(OfflineTLS, Cases) {
  const int64_t start = 1800000000, end = start + 86400;
  auto cert = testing::MakeSelfSignedCertificate({"console.example.test", "api.example.test"}, {}, start, end);
  ASSERT_TRUE(cert);
  // The baseline passes every rule; each case spoils its own copy of it.
  websocket::TLSState good;
  good.handshakeComplete = true;
  good.chainVerified = true;
  good.serverName = "console.example.test";
  good.verifiedChains = {{der(*cert)}};
  good.peerCertificates = good.verifiedChains[0];
  const WallTime mid(std::chrono::seconds(start + 100));
  const std::string account = "console.example.test", product = "api.example.test";

  struct Case {
    const char* name;
    std::function<void(websocket::TLSState&, std::string&, WallTime&)> change;
    bool ok;
  };
  // Validity is half open: the second at start is accepted, the one at end (start + 86400) is
  // refused. Server names compare without regard to case.
  const Case cases[] = {
      {"the account host", [](auto&, auto&, auto&) {}, true},
      {"the product server, another case", [](auto& s, auto&, auto&) { s.serverName = "API.Example.TEST"; }, true},
      {"at the start of validity", [&](auto&, auto&, auto& now) { now = WallTime(std::chrono::seconds(start)); }, true},
      {"at the end of validity", [&](auto&, auto&, auto& now) { now = WallTime(std::chrono::seconds(end)); }, false},
      {"before validity", [&](auto&, auto&, auto& now) { now = WallTime(std::chrono::seconds(start - 1)); }, false},
      {"no server name (an IP dial)", [](auto& s, auto&, auto&) { s.serverName.clear(); }, false},
      {"another server name", [](auto& s, auto&, auto&) { s.serverName = "other.example.test"; }, false},
      {"no account host (http origin)", [](auto&, auto& a, auto&) { a.clear(); }, false},
      {"the name not in the certificate",
       [](auto& s, auto& a, auto&) {
         // Both names change together so that they still agree with each other; only the
         // certificate's own names can then cause the refusal.
         a = "else.example.test";
         s.serverName = "else.example.test";
       },
       false},
      {"no verified chain", [](auto& s, auto&, auto&) { s.verifiedChains.clear(); }, false},
      {"an empty first chain", [](auto& s, auto&, auto&) { s.verifiedChains = {{}}; }, false},
      {"handshake not complete", [](auto& s, auto&, auto&) { s.handshakeComplete = false; }, false},
      {"a chain that does not parse", [](auto& s, auto&, auto&) { s.verifiedChains = {{Bytes{1, 2, 3}}}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    websocket::TLSState s = good;
    std::string a = account;
    WallTime now = mid;
    c.change(s, a, now);
    EXPECT_EQ(VerifiedOfflineTLS(a, product, &s, now), c.ok);
  }
  // A null state stands for a connection without TLS and must be refused rather than dereferenced.
  EXPECT_FALSE(VerifiedOfflineTLS(account, product, nullptr, mid)) << "a plain ws socket";
}

}  // namespace
}  // namespace pelorvane::offline
