// A real client (env "dev", signed in with an API key) claims an
// offline delivery whose chunks a real MariaDB serves over TLS under a test
// host name that a private /etc/hosts maps to loopback. Killed part-way, it
// is started again, claims again and resumes: the file arrives identical
// beside a different file of the same name, and nothing is left behind.
#include "offline_chunk_db.h"
#include "room.h"
#include "support/account_api.h"
#include "support/eventually.h"
#include "support/mariadb_server.h"
#include "support/offline_api.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::ClientProcess;
using nlohmann::json;

constexpr const char* kKey = "pv-e2e-offline-key-0123456789";
constexpr const char* kRoom = "offline-e2e-room";
constexpr const char* kDelivery = "dlv_e2e_1";
const std::string kDBHost = e2e::OfflineChunkDB::kHost;
constexpr int64_t kChunk = e2e::OfflineChunkDB::kChunk;
constexpr int64_t kSize = int64_t(256) << 20;

// The largest regular file below dir, other than those named in skip.
int64_t largestFileUnder(const fs::path& dir, const std::vector<fs::path>& skip) {
  int64_t out = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || std::find(skip.begin(), skip.end(), it->path()) != skip.end()) continue;
    out = std::max<int64_t>(out, static_cast<int64_t>(it->file_size(e2)));
  }
  return out;
}

TEST(OfflineDeliveryE2E, KilledAt40PercentResumesToAnIdenticalFile) {
  std::string why;
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "needs root and unshare";
  if (!testing::MariaDbServer::Available()) GTEST_SKIP() << "no MariaDB here";
  // The delivery's chunks, read through a definer's procedure that also
  // counts the reads.
  e2e::OfflineChunkDB chunkDB;
  why = chunkDB.start(kDBHost);
  ASSERT_TRUE(why.empty()) << why;
  testing::MariaDbServer* db = chunkDB.server.get();
  const std::string& q = chunkDB.q;
  const std::string& password = chunkDB.password;
  testing::TempDir dir;
  const fs::path source = dir.path() / "source.bin";
  e2e::writeRandomFile(source, kSize);
  auto digest = Sha256File(source);
  ASSERT_TRUE(digest);
  const std::string sha = *digest;
  {
    std::ifstream in(source, std::ios::binary);
    std::string c(size_t(kChunk), '\0');
    for (int64_t i = 0; i * kChunk < kSize; ++i) {
      ASSERT_TRUE(in.read(c.data(), kChunk));
      ASSERT_TRUE(db->Exec("INSERT INTO " + q + ".chunks VALUES (" + std::to_string(i) + ", X'" +
                           HexEncode(ByteView(c)) + "', '" + Sha256Hex(c) + "')"));
    }
  }
  fs::remove(source);
  const int64_t chunks = kSize / kChunk;

  // The product server double with the account and the offline API.
  auto server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  testing::AccountAPI account(*server);
  account.AddKey(kKey, "u-offline", "Offline User");
  testing::OfflineAPI api(*server);
  api.SetDeliveries(json::array({{{"id", kDelivery}, {"offerId", "o-1"}, {"sha256", sha}, {"roomKey", kRoom},
                                  {"fileName", "movie.bin"}, {"sizeBytes", kSize}, {"direction", "received"},
                                  {"status", "ready"}, {"expiresAt", "2099-01-01T00:00:00Z"}, {"bytesDone", 0}}}));
  api.SetGrant([&](const std::string& id) { return chunkDB.grant(id, kDBHost, "movie.bin", kSize, sha); });
  // Both authorities in the one dev CA file; the DB name in a private hosts file.
  const fs::path caFile = dir.path() / "ca.pem";
  testing::WriteText(caFile, e2e::fileText(server->caFile()) + "\n" + db->caPEM());
  const fs::path hosts = dir.path() / "hosts";
  testing::WriteText(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + kDBHost + "\n");
  const std::string origin = "localhost:" + std::to_string(server->port());
  const std::vector<std::string> env = {"PELORVANE_ACCOUNT_API_BASE_URL=https://" + origin + "/",
                                        e2e::OfflineChunkDB::kHostSuffixSetting};
  const std::vector<std::string> launcher = e2e::withHostsFile(hosts);
  const fs::path home = dir.path() / "a";
  auto start = [&](std::unique_ptr<ClientProcess>& c) {
    c = std::make_unique<ClientProcess>(origin, caFile.string(), home, env, std::string(), launcher);
    ASSERT_TRUE(c->started());
    ASSERT_TRUE(c->waitForShell(60s)) << c->output();
    c->watchEvents();
    ASSERT_TRUE(testing::Eventually(
        [&] {
          json i = c->call("GetMembershipInfo").value("result", json::object());
          return i.value("status", "") == "signed_out" || i.value("status", "") == "verified";
        },
        60s))
        << c->output();
  };
  auto claim = [&](ClientProcess& c) {
    json r;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          r = c.call("ClaimOfflineRoomDelivery", {kDelivery});
          return r.contains("result");
        },
        60s))
        << r.dump() << " claims " << api.Count("deliveries/" + std::string(kDelivery) + "/claim") << " grants "
        << api.Count("deliveries/" + std::string(kDelivery) + "/download") << " lists " << api.Count("deliveries")
        << c.output();
  };

  std::unique_ptr<ClientProcess> c;
  start(c);
  json id = c->beginManualLogin();
  ASSERT_TRUE(id.contains("result")) << id.dump();
  ASSERT_TRUE(c->call("LoginByApikey", {kKey, id["result"]}).contains("result")) << c->output();
  const fs::path inbox = c->call("GetStoragePath").value("result", "");
  ASSERT_FALSE(inbox.empty());
  fs::create_directories(inbox);
  const fs::path other = inbox / "movie.bin";
  testing::WriteText(other, "a different file of the same name");
  claim(*c);

  // Killed once about 40 % has been written to its private files.
  ASSERT_TRUE(testing::Eventually([&] { return largestFileUnder(home, {other}) >= kSize * 2 / 5; }, 600s))
      << c->output();
  c->killHard();
  auto readsBefore = db->Scalar("SELECT COUNT(*) FROM " + q + ".chunk_reads");
  ASSERT_TRUE(readsBefore);
  const int64_t firstRun = std::stoll(*readsBefore);
  ASSERT_LT(firstRun, chunks) << "killed before the end";
  EXPECT_FALSE(fs::exists(inbox / "movie (1).bin"));

  start(c);
  claim(*c);
  const fs::path got = inbox / "movie (1).bin";
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(got, ec) == uint64_t(kSize) && api.Count("deliveries/" + std::string(kDelivery) +
                                                                      "/download/progress") > 0 &&
               c->call("ListOfflineRoomDeliveries").dump().find("\"completed\"") != std::string::npos;
      },
      900s))
      << c->output();
  auto gotDigest = Sha256File(got);
  ASSERT_TRUE(gotDigest);
  EXPECT_EQ(*gotDigest, sha);
  EXPECT_EQ(e2e::fileText(other), "a different file of the same name");
  auto readsAfter = db->Scalar("SELECT COUNT(*) FROM " + q + ".chunk_reads");
  ASSERT_TRUE(readsAfter);
  // The second run resumed: it read far fewer chunks than the file has.
  EXPECT_LT(std::stoll(*readsAfter) - firstRun, chunks - chunks / 4) << "first run read " << firstRun;

  // The service marks it completed: the private files are retired.
  api.SetDeliveries(json::array({{{"id", kDelivery}, {"offerId", "o-1"}, {"sha256", sha}, {"roomKey", kRoom},
                                  {"fileName", "movie.bin"}, {"sizeBytes", kSize}, {"direction", "received"},
                                  {"status", "completed"}, {"expiresAt", "2099-01-01T00:00:00Z"},
                                  {"bytesDone", kSize}}}));
  ASSERT_TRUE(c->call("ListOfflineRoomDeliveries").contains("result"));
  EXPECT_TRUE(testing::Eventually([&] { return largestFileUnder(home, {other, got}) < (1 << 20); }, 60s))
      << "a copy of the content is left behind";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inbox)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"movie (1).bin", "movie.bin"}));
  EXPECT_EQ((c->output() + c->eventsText()).find(password), std::string::npos);
}

}  // namespace
}  // namespace pelorvane
