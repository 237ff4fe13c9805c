// The installation identities: secret file names, safe creation by several
// threads and processes, refusal of links and bad files, the guest token
// and the route-device signature.
#include "auth/installation_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "auth/route_identity.h"
#include "base/encoding.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace pelorvane::auth {
namespace {

namespace fs = std::filesystem;
using platform::DataProtection;
using SignResult = std::pair<std::string, std::string>;

// A missing file reads as an empty string, because a stream that failed to open yields no
// characters. Comparing with known non-empty content therefore also proves that the file exists.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, std::string_view bytes) {
  // The stream creates the file but not its folders, so they have to exist first. Tests may then
  // plant a file before anything else has made the config tree.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Looks for temporary files by their name prefix. With the error-code overload a folder that
// cannot be listed gives an empty range instead of an exception, so a missing folder also answers
// false.
bool leftTemporaries(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".install-")) return true;
  }
  return false;
}

// Gives each test its own config tree, protection key and secret path. The members are initialised
// in this order and the later ones are built from tmp, so tmp has to stay first. Neither the
// secret nor its folder exists until a test creates it.
class IdentityTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path config = tmp / "config";
  // The protection key lies outside config, so a test can check separately whether the config tree
  // or the key file was touched.
  DataProtection protection{tmp / "keys" / "user.key"};
  fs::path secret = RouteIdentitySecretPath(config, "/opt/Pelorvane");
};

TEST(InstallationPaths, CleanedScopeAndNames) {
  // The expected form is lower case with backslashes. In the second case the double slash and "."
  // vanish, "data/.." cancels out and the final slash goes. A ".." above the root is dropped, but
  // a relative path keeps it: "rel/../../x" leaves "..\x".
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/Pelorvane", "\\opt\\pelorvane"},
      {"/opt//pelorvane/./data/../", "\\opt\\pelorvane"},
      {"/../opt/x/..", "\\opt"},
      {"/", "\\"},
      {"rel/../../x", "..\\x"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanScopePath(in), want) << in;

  const fs::path cfg = "/home/u/.config";
  // The hash is taken over the cleaned scope, so the capital letter and the trailing slash here do
  // not lead to another file name.
  EXPECT_EQ(RouteIdentitySecretPath(cfg, "/opt/Pelorvane/"),
            cfg / "Pelorvane" / "online-route-identities" / (Sha256Hex("\\opt\\pelorvane") + ".key"));
  // The guest name hashes the origin and the cleaned scope with a newline between them, so the
  // same installation has a different guest secret for each origin.
  EXPECT_EQ(GuestSecretPath(cfg, "https://console.pelorvane.com:443", "/opt/pelorvane"),
            cfg / "Pelorvane" / "offline-guests" /
                (Sha256Hex("https://console.pelorvane.com:443\n\\opt\\pelorvane") + ".key"));
  // Two installations, two identities.
  EXPECT_NE(RouteIdentitySecretPath(cfg, "/opt/a"), RouteIdentitySecretPath(cfg, "/opt/b"));
}

TEST(InstallationPaths, GuestIdentityOnlyForTheConsoleOrLoopbackInDevelopment) {
  struct Case {
    const char* base;
    bool dev;
    const char* config;
    const char* scope;
    bool allowed;
  };
  // The rows cover one condition after another. The config folder and the scope must both be
  // absolute, and the base must be the console or, in development only, a loopback address.
  // Loopback still needs https, and development does not admit other hosts.
  const Case cases[] = {
      {"https://console.pelorvane.com", false, "/home/u/.config", "/opt/p", true},
      {"https://console.pelorvane.com:443/", false, "/home/u/.config", "/opt/p", true},
      {"https://console.pelorvane.com", false, "/home/u/.config", "opt/p", false},
      {"https://console.pelorvane.com", false, "config", "/opt/p", false},
      {"https://other.example.com", false, "/home/u/.config", "/opt/p", false},
      {"https://other.example.com", true, "/home/u/.config", "/opt/p", false},
      {"https://127.0.0.1:8443", true, "/home/u/.config", "/opt/p", true},
      {"https://[::1]:8443", true, "/home/u/.config", "/opt/p", true},
      {"https://127.0.0.1:8443", false, "/home/u/.config", "/opt/p", false},
      {"http://127.0.0.1:8080", true, "/home/u/.config", "/opt/p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    HTTPClient client(nullptr, c.base, c.dev);
    client.ConfigureOfflineGuest(c.config, c.scope);
    if (c.allowed) {
      // The expected path uses the client's own origin and not c.base, since a base may carry a
      // trailing slash or leave out the port.
      EXPECT_EQ(client.OfflineGuestPath(), GuestSecretPath(c.config, client.accountOrigin(), c.scope));
    } else {
      EXPECT_TRUE(client.OfflineGuestPath().empty());
    }
  }
}

TEST_F(IdentityTest, GuestTokenIsCreatedOnceWithItsFolders) {
  const fs::path guest = GuestSecretPath(config, "https://console.pelorvane.com:443", "/opt/pelorvane");
  auto first = LoadOrCreateGuest(guest, protection);
  ASSERT_TRUE(first) << first.error().Message();
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters of unpadded base64.
  EXPECT_EQ(first->size(), 43u);
  auto again = LoadOrCreateGuest(guest, protection);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  struct stat st {};
  ASSERT_EQ(::stat(guest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A count of 1 shows that no second hard link, such as a temporary name, still points at the
  // secret.
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::stat(guest.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(leftTemporaries(guest.parent_path()));
}

TEST_F(IdentityTest, ThreadsCreateOneSecret) {
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that is already full size, so no lock is needed.
    threads.emplace_back([&, i] {
      auto s = LoadOrCreateInstallationSecret(secret, protection);
      got[i] = s ? HexEncode(*s) : "error: " + s.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Equal results alone would also pass if every thread failed with the same message. 64 hex
  // digits stand for a 32-byte secret.
  EXPECT_EQ(got[0].size(), 64u);
  EXPECT_FALSE(leftTemporaries(secret.parent_path()));
}

TEST_F(IdentityTest, ProcessesCreateOneSecret) {
  constexpr int kProcs = 4;
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kProcs; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its pipe and makes no test assertions. It leaves with _exit, which
    // skips destructors and exit handlers, so it neither tears down the fixture it inherited nor
    // goes on with the parent's loop.
    if (pid == 0) {
      ::close(fds[0]);
      auto s = LoadOrCreateInstallationSecret(secret, protection);
      const std::string out = s ? HexEncode(*s) : "error";
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    children.emplace_back(pid, fds[0]);
  }
  std::set<std::string> secrets;
  for (auto [pid, fd] : children) {
    std::string out;
    char buf[128];
    // The read ends only when no process holds the write end any more. The parent closed its own
    // copy right after the fork, before the next child could inherit it, so the end of the child
    // is enough.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    secrets.insert(out);
  }
  // The set merges equal answers, so one entry means that the children agreed. This must be an
  // ASSERT, because the next lines dereference the first element.
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets.begin()->size(), 64u);
  // The parent reads the file itself, which proves that the agreed secret is the one on disk and
  // not just a value the children held in memory.
  auto mine = ReadInstallationSecret(secret, protection);
  ASSERT_TRUE(mine);
  EXPECT_EQ(HexEncode(*mine), *secrets.begin());
  EXPECT_FALSE(leftTemporaries(secret.parent_path()));
}

TEST_F(IdentityTest, LinksAreRefusedAndLeftAlone) {
  ASSERT_TRUE(LoadOrCreateInstallationSecret(secret, protection));
  const std::string original = readAll(secret);
  const fs::path dir = secret.parent_path();

  // The secret swapped for a link to another file, then for a dangling one.
  const fs::path elsewhere = tmp / "elsewhere.key";
  // The link leads to the genuine secret with valid bytes, so a refusal can only come from the
  // link and not from the content.
  fs::rename(secret, elsewhere);
  fs::create_symlink(elsewhere, secret);
  // The first pass has a link whose target exists. At its end the target is moved away, which
  // makes the same link dangling for the second pass.
  for (int dangling = 0; dangling < 2; ++dangling) {
    SCOPED_TRACE(dangling ? "dangling link" : "link");
    auto r = ReadInstallationSecret(secret, protection);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Same(ErrOfflineUnavailable)) << r.error().Message();
    // The creating call is the critical one for a dangling link: if it took the link for a missing
    // file, it could create the secret at the link's target. The check after the loop shows that
    // nothing appeared there.
    auto c = LoadOrCreateInstallationSecret(secret, protection);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Same(ErrOfflineUnavailable)) << c.error().Message();
    EXPECT_TRUE(fs::is_symlink(secret));
    EXPECT_FALSE(leftTemporaries(dir));
    if (!dangling) {
      EXPECT_EQ(readAll(elsewhere), original);
      fs::rename(elsewhere, tmp / "moved.key");
    }
  }
  EXPECT_FALSE(fs::exists(elsewhere));
  // Removing a symlink removes the link and not its target. The real secret then returns to its
  // place for the folder cases.
  fs::remove(secret);
  fs::rename(tmp / "moved.key", secret);

  // The folder swapped for a link to a folder holding the same file.
  const fs::path realDir = tmp / "real-dir";
  fs::rename(dir, realDir);
  fs::create_directory_symlink(realDir, dir);
  auto r = LoadOrCreateInstallationSecret(secret, protection);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrOfflineUnavailable)) << r.error().Message();
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_EQ(readAll(realDir / secret.filename()), original);
  EXPECT_FALSE(leftTemporaries(realDir));
  // A dangling link in place of the folder is not created through.
  fs::remove(dir);
  fs::create_directory_symlink(tmp / "missing-dir", dir);
  EXPECT_FALSE(LoadOrCreateInstallationSecret(secret, protection));
  EXPECT_FALSE(fs::exists(tmp / "missing-dir"));
}

TEST_F(IdentityTest, BadSecretFilesAreRefusedAndKept) {
  // Makes a correctly protected blob around n bytes, so that the length inside is the only thing
  // wrong with it.
  auto protect = [&](size_t n) {
    auto blob = protection.Protect(std::string(n, 's'));
    EXPECT_TRUE(blob);
    return blob ? std::string(blob->begin(), blob->end()) : std::string();
  };
  std::string damaged = protect(32);
  // One bit is flipped in a blob that holds the right 32 bytes, so only the damage can cause the
  // refusal.
  damaged[20] ^= 1;
  // A second protection with its own key file plays the other user. Its blob is intact and has the
  // right length inside, but it was made under a different key.
  DataProtection otherUser(tmp / "other-keys" / "user.key");
  auto foreignBlob = otherUser.Protect(std::string(32, 's'));
  ASSERT_TRUE(foreignBlob);
  const std::pair<const char*, std::string> cases[] = {
      {"0 bytes", ""},
      {"4,097 bytes", std::string(4097, 'x')},
      {"31 bytes inside", protect(31)},
      {"33 bytes inside", protect(33)},
      {"damaged", damaged},
      {"another user's", std::string(foreignBlob->begin(), foreignBlob->end())},
      {"not protected", std::string(32, 's')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    writeAll(secret, bytes);
    auto c = LoadOrCreateInstallationSecret(secret, protection);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Same(ErrOfflineUnavailable)) << c.error().Message();
    // A refused file must keep its bytes. Replacing it with a new secret would silently give the
    // installation another identity.
    EXPECT_EQ(readAll(secret), bytes);
    // Sign reports failure as a pair of empty strings, not as an error, and it must leave the bad
    // file alone as well.
    EXPECT_EQ(OnlineRouteIdentity(secret, protection).Sign("h:443", "c", "r", "s"), SignResult{});
    EXPECT_EQ(readAll(secret), bytes);
  }
  // A folder in the secret's place.
  fs::remove(secret);
  fs::create_directory(secret);
  auto d = ReadInstallationSecret(secret, protection);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Same(ErrOfflineUnavailable));
}

TEST_F(IdentityTest, SignGoldenVector) {
  // Secret 00 01 .. 1f; checked with:
  //   printf 'pelorvane/online-route-device/v1\0signal.example.com:443' |
  //     openssl dgst -sha256 -mac HMAC -macopt hexkey:000102..1f -binary      (the seed)
  //   openssl pkeyutl -sign -rawin -inkey <the seed as a PKCS#8 Ed25519 key> -in <the message>
  std::string raw;
  for (int i = 0; i < 32; ++i) raw.push_back(char(i));
  // The known secret is stored in protected form, so Sign gets it through the same reading path as
  // a real one.
  auto blob = protection.Protect(raw);
  ASSERT_TRUE(blob);
  writeAll(secret, std::string(blob->begin(), blob->end()));
  const std::string challenge = Base64RawURLEncode(std::string(32, '\xab'));
  const std::string message = RouteDeviceMessage(challenge, "a<b", "client-1");
  EXPECT_EQ(message, R"(["pelorvane/online-route-device/v1",")" + challenge + R"(","a\u003cb","client-1"])");
  OnlineRouteIdentity id(secret, protection);
  // The endpoint is not part of the message. It takes effect through the seed, so it selects the
  // key pair, while the other three arguments make up the signed text.
  auto [pub, sig] = id.Sign("signal.example.com:443", challenge, "a<b", "client-1");
  EXPECT_EQ(pub, "fpyYfMe15zQwpzM5tvVhBOvA3uVgeOosAaAhhblL1rQ");
  EXPECT_EQ(sig, "rrYSR89sv4KTqYjg5Xhu-QbymQlCDE8ZzkF6hmU8RLE2Xl0DO3B1jhSBfWrevqddQG3SfEukT8JAE8pvYCrTAQ");
  auto pubBytes = Base64RawURLDecode(pub);
  auto sigBytes = Base64RawURLDecode(sig);
  ASSERT_TRUE(pubBytes && sigBytes);
  // Checks the pair against the message independently of the two constants, so the public key is
  // shown to belong to the signature.
  EXPECT_TRUE(Ed25519Verify(*pubBytes, message, *sigBytes));
}

TEST_F(IdentityTest, SignPerEndpointAndDeterministic) {
  auto id = NewOnlineRouteIdentity(config, "/opt/pelorvane", protection);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->path(), RouteIdentitySecretPath(config, "/opt/pelorvane"));
  auto a = id->Sign("a.example.com:443", "ch", "room", "me");
  auto again = id->Sign("a.example.com:443", "ch", "room", "me");
  auto b = id->Sign("b.example.com:443", "ch", "room", "me");
  EXPECT_EQ(a.first.size(), 43u);
  // An Ed25519 signature has 64 bytes, or 512 bits, which take 86 base64 characters. The 32-byte
  // public key takes 43.
  EXPECT_EQ(a.second.size(), 86u);
  EXPECT_EQ(a, again);
  // One secret gives each endpoint its own public key, so two endpoints cannot match the device by
  // its key.
  EXPECT_NE(a.first, b.first);
  // A relative config folder and an empty scope give no identity at all. The scope has to be
  // refused explicitly, since path cleaning would turn "" into ".".
  EXPECT_FALSE(NewOnlineRouteIdentity("config", "/opt/p", protection));
  EXPECT_FALSE(NewOnlineRouteIdentity(config, "", protection));
}

TEST_F(IdentityTest, EmptyArgumentsTouchNoFile) {
  OnlineRouteIdentity id(secret, protection);
  const std::string_view args[4] = {"h:443", "challenge", "room", "sender"};
  for (int empty = 0; empty < 4; ++empty) {
    // The array is copied afresh in each round, so exactly one argument is empty and the other
    // three are valid.
    std::string_view a[4] = {args[0], args[1], args[2], args[3]};
    a[empty] = "";
    EXPECT_EQ(id.Sign(a[0], a[1], a[2], a[3]), SignResult{});
  }
  // The arguments have to be checked before the secret is loaded, as loading would create the
  // folders, the secret and the protection key.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(protection.keyFile()));
  EXPECT_EQ(OnlineRouteIdentity("", protection).Sign("h:443", "c", "r", "s"), SignResult{});
}

}  // namespace
}  // namespace pelorvane::auth
