// Two real clients (env "dev", signed in with API keys) in one room: B asks
// for A's offered file and ends; A approves and uploads it in parts to the
// object-store double's bucket host (a private /etc/hosts maps the bucket
// and database names to loopback, a proxy puts the store on port 443). On
// completion the offline API double writes the parts as the chunks of B's
// lease in a real MariaDB; B, started again on its folder and signed in,
// claims the ready delivery and receives it through the chunk procedure.
#include "offline_chunk_db.h"
#include "room.h"
#include "support/account_api.h"
#include "support/eventually.h"
#include "support/offline_api.h"
#include "support/tcp_proxy.h"
#include "support/transfer_service.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::ClientProcess;
using nlohmann::json;

constexpr const char* kKeyA = "pv-e2e-upload-key-a-0123456789";
constexpr const char* kKeyB = "pv-e2e-upload-key-b-0123456789";
constexpr const char* kRoom = "offline-upload-e2e-room";
constexpr const char* kDelivery = "dlv_e2e_up_1";
constexpr const char* kRequest = "req_e2e_up_1";
const std::string kDBHost = e2e::OfflineChunkDB::kHost;
// Parts and chunks of different sizes, neither dividing the file.
constexpr int64_t kPart = 300000;
constexpr int64_t kSize = (int64_t(1) << 20) + 12345;

TEST(OfflineUploadE2E, ApprovedUploadReachesTheRecipientThroughItsChunks) {
  std::string why;
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::geteuid() != 0) GTEST_SKIP() << "needs root and unshare";
  if (!testing::MariaDbServer::Available()) GTEST_SKIP() << "no MariaDB here";
  e2e::OfflineChunkDB chunks;
  why = chunks.start(kDBHost);
  ASSERT_TRUE(why.empty()) << why;

  // The room's servers, the offline API and the object store behind 443 on
  // an address of its own.
  e2e::Room::Placement at;
  at.hub.offlineBind = true;
  e2e::Room room(0, kRoom, {}, &at);
  ASSERT_TRUE(room.server && room.hub);
  testing::ProductServer& server = *room.server;
  testing::AccountAPI account(server);
  account.AddKey(kKeyA, "u-upload-a", "Sender");
  account.AddKey(kKeyB, "u-upload-b", "Recipient");
  testing::OfflineAPI api(server);
  auto store = testing::TransferServiceDouble::Start(&why);
  ASSERT_TRUE(store) << why;
  auto octet = RandomBytes(2);
  ASSERT_TRUE(octet);
  const std::string bucketIP =
      "127.77." + std::to_string((*octet)[0]) + "." + std::to_string(1 + (*octet)[1] % 254);
  auto proxy = testing::TcpProxy::StartOn(bucketIP, 443, store->server().port(), &why);
  ASSERT_TRUE(proxy) << why;
  std::atomic<int> completions{0};
  api.ServeUploads({.store = store.get(), .partSize = kPart, .complete = [&](const std::string&, const std::string& c) {
                      Status st = testing::StoreOfflineChunks(*chunks.server, chunks.q + ".chunks", c,
                                                              e2e::OfflineChunkDB::kChunk);
                      if (!st) return std::string("upload_failed");
                      ++completions;
                      return std::string("ready");
                    }});

  // Every authority in the one dev CA file; the test names in a private hosts file.
  const fs::path& dir = room.dir.path();
  const fs::path caFile = dir / "ca.pem";
  testing::WriteText(caFile,
                     e2e::fileText(server.caFile()) + "\n" + e2e::fileText(store->caFile()) + "\n" + chunks.server->caPEM());
  const fs::path hosts = dir / "hosts";
  testing::WriteText(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + kDBHost + "\n" + bucketIP + " " +
                                testing::TransferServiceDouble::kBucketHost + "\n");
  const std::string origin = "localhost:" + std::to_string(server.port());
  const std::vector<std::string> env = {
      "PELORVANE_ACCOUNT_API_BASE_URL=https://" + origin + "/",
      e2e::OfflineChunkDB::kHostSuffixSetting,
      std::string("PELORVANE_OFFLINE_OBJECT_DOMAIN=") + testing::TransferServiceDouble::kBucketDomain};
  const std::vector<std::string> launcher = e2e::withHostsFile(hosts);
  auto client = [&](const fs::path& home, const char* key) {
    auto c = std::make_unique<ClientProcess>(origin, caFile.string(), home, env, std::string(), launcher);
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(c->waitForShell(60s)) << c->output();
    json id = c->beginManualLogin();
    EXPECT_TRUE(id.contains("result")) << id.dump() << c->output();
    EXPECT_TRUE(c->call("LoginByApikey", {key, id.value("result", json())}).contains("result")) << c->output();
    return c;
  };
  room.clients.push_back(client(dir / "a", kKeyA));
  room.clients.push_back(client(dir / "b", kKeyB));
  ASSERT_FALSE(HasFailure());
  for (auto& c : room.clients) {
    c->watchEvents();
    room.ids.push_back(c->call("GetClientID").value("result", ""));
    ASSERT_TRUE(c->call("JoinGroup", {kRoom}).contains("result")) << c->output();
  }
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 2; }, 120s));
  ClientProcess& a = *room.clients[0];

  // A offers the file; B asks for it and ends.
  const fs::path source = dir / "report.bin";
  e2e::writeRandomFile(source, size_t(kSize));
  auto digest = Sha256File(source);
  ASSERT_TRUE(digest);
  const std::string sha = *digest;
  const std::string offerID = room.offerPath(0, source, 60s);
  ASSERT_FALSE(offerID.empty()) << a.output();
  json record;
  api.SetCreate([&](const json& body) {
    record = body;
    record["id"] = kRequest;
    record["fileName"] = "report.bin";
    record["sizeBytes"] = kSize;
    record["status"] = "pending";
    record["expiresAt"] = "2099-01-01T00:00:00Z";
    return record;
  });
  json asked;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        asked = room.clients[1]->call("RequestOfflineRoomTransfer",
                                      {{{"roomKey", kRoom}, {"offerId", offerID}, {"recipientId", room.ids[1]},
                                        {"retentionHours", 24}}});
        return asked.contains("result");
      },
      60s))
      << asked.dump() << " bindings " << api.Bindings().size() << room.clients[1]->output();
  EXPECT_EQ(asked["result"].value("status", ""), "pending");
  room.clients[1].reset();
  api.SetRequests(json::array({record}));

  // A approves with the file's digest and uploads it.
  json approved;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        approved = a.call("ReviewOfflineRoomRequest", {kRequest, true});
        return approved.contains("result");
      },
      60s))
      << approved.dump() << a.output();
  EXPECT_EQ(approved["result"].value("status", ""), "approved");
  auto reviews = api.Reviews();
  ASSERT_FALSE(reviews.empty());
  EXPECT_EQ(reviews.back().first, std::string("requests/") + kRequest + "/approve");
  EXPECT_EQ(reviews.back().second.value("sha256", ""), sha);
  auto delivery = [&](const char* direction, const char* status) {
    return json::array({{{"id", kDelivery}, {"offerId", offerID}, {"sha256", sha}, {"roomKey", kRoom},
                         {"fileName", "report.bin"}, {"sizeBytes", kSize}, {"direction", direction},
                         {"status", status}, {"expiresAt", "2099-01-01T00:00:00Z"}, {"bytesDone", 0}}});
  };
  api.SetDeliveries(delivery("sent", "waiting_upload"));
  json started = a.call("StartOfflineRoomUpload", {kDelivery});
  ASSERT_TRUE(started.contains("result")) << started.dump() << a.output();
  ASSERT_TRUE(testing::Eventually([&] { return completions.load() > 0; }, 180s))
      << "parts stored " << store->SignedPuts().size() << " complete calls "
      << api.Count(std::string("deliveries/") + kDelivery + "/upload/complete") << a.output();
  const int64_t parts = (kSize + kPart - 1) / kPart;
  EXPECT_EQ(int64_t(store->SignedPuts().size()), parts);
  EXPECT_EQ(completions.load(), 1);
  for (const auto& p : store->SignedPuts()) EXPECT_EQ(p.host, testing::TransferServiceDouble::kBucketHost);
  EXPECT_EQ(chunks.server->Scalar("SELECT COUNT(*) FROM " + chunks.q + ".chunks").value_or(""),
            std::to_string((kSize + e2e::OfflineChunkDB::kChunk - 1) / e2e::OfflineChunkDB::kChunk));

  // B, started again on its folder, claims the ready delivery and receives it.
  api.SetDeliveries(delivery("received", "ready"));
  api.SetGrant([&](const std::string& id) { return chunks.grant(id, kDBHost, "report.bin", kSize, sha); });
  room.clients[1] = client(dir / "b", kKeyB);
  ASSERT_FALSE(HasFailure());
  ClientProcess& b = *room.clients[1];
  const fs::path inbox = b.call("GetStoragePath").value("result", "");
  ASSERT_FALSE(inbox.empty());
  json claimed;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        claimed = b.call("ClaimOfflineRoomDelivery", {kDelivery});
        return claimed.contains("result");
      },
      60s))
      << claimed.dump() << " grants " << api.Count(std::string("deliveries/") + kDelivery + "/download")
      << b.output();
  const fs::path got = inbox / "report.bin";
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(got, ec) == uint64_t(kSize) &&
               b.call("ListOfflineRoomDeliveries").dump().find("\"completed\"") != std::string::npos;
      },
      180s))
      << b.output();
  auto gotDigest = Sha256File(got);
  ASSERT_TRUE(gotDigest);
  EXPECT_EQ(*gotDigest, sha);
  EXPECT_GT(chunks.reads(), 0) << "read through the procedure";
  EXPECT_EQ((b.output() + b.eventsText()).find(chunks.password), std::string::npos);
}

}  // namespace
}  // namespace pelorvane
