// The chunk reader against a real MariaDB over TLS, reached by a test host
// name under the provider suffix that a private /etc/hosts maps to loopback.
#include "offline/chunk_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/uuid.h"
#include "config/deployment.h"
#include "core/mysql/trust.h"
#include "support/closing_server.h"
#include "support/mariadb_server.h"
#include "support/private_hosts.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::offline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::MariaDbServer;

constexpr std::string_view kSuffix = ".mysql.offline.test";
const std::string kHost = "db-1.mysql.offline.test";
const std::string kOtherName = "db-2.mysql.offline.test";  // not in the certificate
const std::string kPlain = "plain.mysql.offline.test";

struct Lease {
  std::string id, user, password;
};

Lease newLease() {
  auto u = UUID::NewV4();
  Lease l;
  l.id = u->String();
  l.user = "pvdl_" + HexEncode(ByteView(u->bytes().data(), u->bytes().size())).substr(0, 24);
  l.password = HexEncode(*RandomBytes(16));
  return l;
}

std::string sqlHex(ByteView b) { return "X'" + HexEncode(b) + "'"; }

class OfflineChunkReader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = MariaDbServer::Start(&why, {kHost}).release();
    if (!server_) why_ = why;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << why_;
  }

  // The offline database: chunks per lease user, read through a definer's
  // procedure that finds the lease by USER() (the caller), never by
  // CURRENT_USER() (the definer). Grant users may only execute it.
  void makeDatabase() {
    db_ = "pv_offline_" + HexEncode(*RandomBytes(6));
    const std::string db = "`" + db_ + "`";
    for (const std::string& sql : {
             "CREATE DATABASE " + db,
             "CREATE TABLE " + db +
                 ".chunks (lease_user VARCHAR(128) NOT NULL, idx BIGINT NOT NULL, data LONGBLOB NOT NULL, "
                 "digest VARBINARY(64) NOT NULL, PRIMARY KEY (lease_user, idx))",
             "CREATE DEFINER = CURRENT_USER PROCEDURE " + db +
                 ".pv_offline_read_chunk(IN p_idx BIGINT) SQL SECURITY DEFINER BEGIN "
                 "SELECT data, digest FROM chunks WHERE lease_user = SUBSTRING_INDEX(USER(), '@', 1) "
                 "AND idx = p_idx; SELECT 'a further result set'; END",
         }) {
      ASSERT_TRUE(server_->Exec(sql)) << sql;
    }
  }
  void addUser(const Lease& l) {
    const std::string who = "'" + l.user + "'@'%'";
    ASSERT_TRUE(server_->Exec("CREATE USER " + who + " IDENTIFIED BY '" + l.password + "' REQUIRE SSL"));
    ASSERT_TRUE(server_->Exec("GRANT EXECUTE ON PROCEDURE `" + db_ + "`.pv_offline_read_chunk TO " + who));
  }
  void addChunk(const Lease& l, int64_t idx, const std::string& data, const std::string& digestSQL) {
    ASSERT_TRUE(server_->Exec("INSERT INTO `" + db_ + "`.chunks VALUES ('" + l.user + "', " + std::to_string(idx) +
                              ", " + sqlHex(ByteView(data)) + ", " + digestSQL + ")"));
  }

  Grant grantFor(const Lease& l, const File& f, const std::string& host, uint16_t port) const {
    Grant g;
    g.file = f;
    g.Status = "downloading";
    g.LeaseID = l.id;
    g.Expires = std::chrono::system_clock::now() + 120s;
    g.Endpoint = host;
    g.Port = port;
    g.Database = db_;
    g.Username = l.user;
    g.Password = l.password;
    g.ChunkBytes = kDeliveryChunkBytes;
    return g;
  }

  // Runs body in a child inside a private /etc/hosts; the child's failures
  // fail the test.
  void inPrivateHosts(const std::function<void()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string why;
      if (!testing::PrivateHosts::Enter({kHost, kOtherName, kPlain}, &why)) {
        std::fprintf(stderr, "private hosts: %s\n", why.c_str());
        ::_exit(2);
      }
      body();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // A child that never ends fails the test instead of hanging it.
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 2400 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(100ms);
    if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the child did not end within 240 s";
    }
    ASSERT_EQ(got, pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see above)";
  }

  static MariaDbServer* server_;
  static std::string why_;
  std::string db_;
};

MariaDbServer* OfflineChunkReader::server_ = nullptr;
std::string OfflineChunkReader::why_;

TEST_F(OfflineChunkReader, AGrantReadsOnlyItsOwnChunks) {
  makeDatabase();
  const Lease a = newLease(), b = newLease();
  addUser(a);
  addUser(b);
  const std::string c0 = std::string(kDeliveryChunkBytes, 'x'), c1 = "the last chunk", other = "b's chunk";
  const Sha256Digest d0 = Sha256(ByteView(c0));
  addChunk(a, 0, c0, sqlHex(ByteView(d0.data(), d0.size())));  // 32 raw bytes
  std::string upper = Sha256Hex(c1);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  addChunk(a, 1, c1, "'" + upper + "'");  // 64 hexadecimal characters
  addChunk(b, 2, other, "'" + Sha256Hex(other) + "'");
  addChunk(a, 3, "x", "'" + std::string(63, 'a') + "'");  // a malformed digest
  const File file{"dlv_1", "f.bin", static_cast<int64_t>(c0.size() + c1.size()),
                  Sha256Hex(c0 + c1)};
  ReaderOptions options{std::string(kSuffix), server_->caPEM()};
  const uint16_t port = server_->port();

  inPrivateHosts([&] {
    const Context ctx = Context::Background();
    auto reader = Reader::Open(ctx, grantFor(a, file, kHost, port), file, options);
    ASSERT_TRUE(reader) << reader.error().Message();
    auto first = (*reader)->ChunkAt(ctx, 0);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->data.size(), c0.size());
    EXPECT_EQ(first->digest, Sha256Hex(c0));
    auto second = (*reader)->ChunkAt(ctx, 1);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(std::string(second->data.begin(), second->data.end()), c1);
    EXPECT_EQ(second->digest, Sha256Hex(c1));
    // b's chunk is not a's: no row.
    auto foreign = (*reader)->ChunkAt(ctx, 2);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(errors::Is(foreign.error(), ErrGrantUnavailable));
    EXPECT_EQ(foreign.error().Message(), ErrGrantUnavailable.Message());
    auto bad = (*reader)->ChunkAt(ctx, 3);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(errors::Is(bad.error(), ErrContentMismatch));
    // The reader goes on after a refusal.
    EXPECT_TRUE((*reader)->ChunkAt(ctx, 1));
    EXPECT_TRUE((*reader)->Close());

    // b's grant reads b's chunk.
    auto rb = Reader::Open(ctx, grantFor(b, file, kHost, port), file, options);
    ASSERT_TRUE(rb) << rb.error().Message();
    auto own = (*rb)->ChunkAt(ctx, 2);
    ASSERT_TRUE(own) << own.error().Message();
    EXPECT_EQ(std::string(own->data.begin(), own->data.end()), other);
    EXPECT_FALSE((*rb)->ChunkAt(ctx, 0));
  });
}

TEST_F(OfflineChunkReader, RefusedConnectionsGiveTheGrantError) {
  makeDatabase();
  const Lease a = newLease();
  addUser(a);
  addChunk(a, 0, "data", "'" + Sha256Hex(std::string("data")) + "'");
  const File file{"dlv_2", "f.bin", 4, Sha256Hex(std::string("data"))};
  ReaderOptions options{std::string(kSuffix), server_->caPEM()};
  const uint16_t port = server_->port();

  inPrivateHosts([&] {
    // Started in the child: a thread alive at fork() could hold a lock the
    // child then waits on forever.
    auto plain = testing::ClosingServer::Start(false);
    ASSERT_TRUE(plain);
    const uint16_t plainPort = plain->port();
    const Context ctx = Context::Background();
    auto isGrantError = [](const auto& r) {
      return !r && errors::Is(r.error(), ErrGrantUnavailable) && r.error().Message() == ErrGrantUnavailable.Message();
    };
    // A name the certificate does not hold.
    EXPECT_TRUE(isGrantError(Reader::Open(ctx, grantFor(a, file, kOtherName, port), file, options)));
    // The system's roots alone do not know the test CA.
    EXPECT_TRUE(isGrantError(Reader::Open(ctx, grantFor(a, file, kHost, port), file, {std::string(kSuffix), ""})));
    // A server that speaks no TLS.
    EXPECT_TRUE(isGrantError(Reader::Open(ctx, grantFor(a, file, kPlain, plainPort), file, options)));
    // A wrong password.
    Grant wrong = grantFor(a, file, kHost, port);
    wrong.Password = "not the password";
    EXPECT_TRUE(isGrantError(Reader::Open(ctx, wrong, file, options)));
    // An expired grant never connects; one that expires while open ends its calls.
    Grant expired = grantFor(a, file, kHost, port);
    expired.Expires = std::chrono::system_clock::now() - 1s;
    EXPECT_TRUE(isGrantError(Reader::Open(ctx, expired, file, options)));
    Grant shortLived = grantFor(a, file, kHost, port);
    shortLived.Expires = std::chrono::system_clock::now() + 3s;
    auto reader = Reader::Open(ctx, shortLived, file, options);
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_TRUE((*reader)->ChunkAt(ctx, 0));
    while (std::chrono::system_clock::now() <= shortLived.Expires) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(isGrantError((*reader)->ChunkAt(ctx, 0)));
    // A cancelled caller's call ends too.
    auto fresh = Reader::Open(ctx, grantFor(a, file, kHost, port), file, options);
    ASSERT_TRUE(fresh);
    auto [cctx, cancel] = WithCancel(ctx);
    cancel();
    EXPECT_FALSE((*fresh)->ChunkAt(cctx, 0));
  });
}

TEST_F(OfflineChunkReader, DevCAFileIsTrustedInEnvDev) {
  makeDatabase();
  const Lease a = newLease();
  addUser(a);
  addChunk(a, 0, "data", "'" + Sha256Hex(std::string("data")) + "'");
  const File file{"dlv_3", "f.bin", 4, Sha256Hex(std::string("data"))};
  testing::TempDir tmp;
  testing::WriteText(tmp / "ca.pem", server_->caPEM());
  testing::ScopedEnv env(config::kEnvVar, nullptr);
  testing::ScopedEnv ca(config::kSignalingCAFileVar, (tmp / "ca.pem").c_str());
  config::AppConfig dev, prod;
  dev.Env = "dev";
  prod.Env = "prod";
  auto devOptions = ReaderOptionsFor(&dev);
  auto prodOptions = ReaderOptionsFor(&prod);
  ASSERT_TRUE(devOptions) << devOptions.error().Message();
  ASSERT_TRUE(prodOptions) << prodOptions.error().Message();
  // The test endpoint lies under the test suffix, not the build's.
  devOptions->providerSuffix = prodOptions->providerSuffix = std::string(kSuffix);
  const uint16_t port = server_->port();

  inPrivateHosts([&] {
    const Context ctx = Context::Background();
    auto reader = Reader::Open(ctx, grantFor(a, file, kHost, port), file, *devOptions);
    ASSERT_TRUE(reader) << reader.error().Message();
    auto chunk = (*reader)->ChunkAt(ctx, 0);
    ASSERT_TRUE(chunk) << chunk.error().Message();
    EXPECT_EQ(std::string(chunk->data.begin(), chunk->data.end()), "data");
    // Outside env "dev" the file plays no part: the system's roots alone.
    auto refused = Reader::Open(ctx, grantFor(a, file, kHost, port), file, *prodOptions);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrGrantUnavailable));
  });
}

// Which environments read the file, and files that cannot be used: the grant
// error naming the variable and the path.
TEST(OfflineReaderOptions, DevCAFileByEnvironmentAndBadFiles) {
  auto certs = testing::MakeTestCertificates();
  ASSERT_TRUE(certs);
  testing::TempDir tmp;
  const fs::path ca = tmp / "ca.pem", big = tmp / "big.pem", leaf = tmp / "server.pem", junk = tmp / "junk.pem",
                 fifo = tmp / "fifo", missing = tmp / "missing.pem";
  testing::WriteText(ca, certs->caCert);
  std::string many;
  while (many.size() <= core::kMaxMySQLCAPEMChars) many += certs->caCert;
  testing::WriteText(big, many);
  testing::WriteText(leaf, certs->serverCert);
  testing::WriteText(junk, "not a certificate\n");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::ScopedEnv env(config::kEnvVar, nullptr);

  struct Case {
    std::string env;
    std::optional<std::string> file;  // the variable; unset when absent
    bool ok;
    std::string extra;  // the authorities taken
  };
  const std::vector<Case> cases = {
      {"prod", ca.string(), true, ""},
      {"", ca.string(), true, ""},
      {"test", ca.string(), true, ""},
      {"dev", std::nullopt, true, ""},
      {"dev", "", true, ""},
      {"dev", ca.string(), true, certs->caCert},
      {"DEV", ca.string(), true, certs->caCert},
      {"dev", missing.string(), false, ""},
      {"dev", tmp.path().string(), false, ""},
      {"dev", fifo.string(), false, ""},
      {"dev", big.string(), false, ""},
      {"dev", leaf.string(), false, ""},
      {"dev", junk.string(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.file.value_or("(unset)"));
    config::AppConfig cfg;
    cfg.Env = c.env;
    testing::ScopedEnv var(config::kSignalingCAFileVar, c.file ? c.file->c_str() : nullptr);
    auto o = ReaderOptionsFor(&cfg);
    if (c.ok) {
      ASSERT_TRUE(o) << o.error().Message();
      EXPECT_EQ(o->providerSuffix, config::kOfflineMySQLHostSuffix);
      EXPECT_EQ(o->extraCAPEM, c.extra);
    } else {
      ASSERT_FALSE(o);
      EXPECT_TRUE(errors::Is(o.error(), ErrGrantUnavailable));
      const std::string text = o.error().Message();
      EXPECT_NE(text.find(config::kSignalingCAFileVar), std::string::npos) << text;
      EXPECT_NE(text.find(*c.file), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace pelorvane::offline
