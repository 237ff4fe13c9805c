// Two clients started by scripts/run as a developer starts them (the second
// run attaches to the first run's development server), in a private network
// namespace: both sign in with the development key the server prints, join
// one room, and one offline delivery goes from the first to the second
// through the server's offline service, its object store and the MariaDB it
// starts on the first offline call; the file arrives identical. Then the
// first adds a file to the account's shared room and invites the second,
// which joins by the link and downloads the file identical.
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "base/crypto.h"
#include "base/uuid.h"
#include "room.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/mariadb_server.h"
#include "support/private_network.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kRoom = "devserver-offline-room";
// Three parts of the server's 8 MiB, the last one short and not a whole
// number of chunks.
constexpr size_t kSize = (size_t(17) << 20) + 12345;
// Three parts of a shared room's 2 MiB, the last one short.
constexpr size_t kSharedSize = (size_t(5) << 20) + 777;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bound call's result, parsed when the shell hands it as JSON text.
json resultOf(const json& reply) {
  json r = reply.value("result", json());
  if (r.is_string()) {
    json parsed = json::parse(r.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) return parsed;
  }
  return r;
}

// The first entry of a delivery list with this direction (null when none).
json deliveryOf(const json& list, const std::string& direction) {
  if (!list.is_array()) return json();
  for (const auto& d : list)
    if (d.value("direction", "") == direction) return d;
  return json();
}

TEST(DevServerOfflineE2E, ScriptsRunTwiceDeliversOneFileOfflineIdentical) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace and port 443 in it)";
  if (!testing::MariaDbServer::Available()) GTEST_SKIP() << "no MariaDB here";
  std::string why;
  auto net = testing::PrivateNetwork::Enter(&why);
  if (!net) GTEST_SKIP() << why;

  // The scripts in a tree of their own: the clients' dev slots go to its build/.
  testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  fs::create_directories(root / "scripts");
  for (const char* s : {"run", "env.sh"})
    fs::copy_file(fs::path(PV_SOURCE_DIR) / "scripts" / s, root / "scripts" / s);
  const fs::path xdg = dir.path() / "xdg";
  fs::create_directories(xdg);
  ::chmod(xdg.c_str(), 0700);
  const std::string listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackTcpPort());
  // The signalling host scripts/run names (ClientProcess sets one).
  const std::string named = "localhost:" + listen.substr(listen.rfind(':') + 1);
  const fs::path run = dir.path() / "run";
  const std::vector<std::string> env = {
      "PELORVANE_RUN_NO_BUILD=1",
      "PELORVANE_RUN_LISTEN=" + listen,
      "PELORVANE_RUN_DIR=" + run.string(),
      "PELORVANE_RUN_CLIENT=" + std::string(PV_BINARY_DIR) + "/cmd/client/Pelorvane-Client",
      "PELORVANE_RUN_DEVSERVER=" + std::string(PV_BINARY_DIR) + "/tools/pelorvane-devserver",
      "XDG_RUNTIME_DIR=" + xdg.string(),
      "CCACHE_DIR=" + (dir.path() / "ccache").string()};
  const std::string script = (root / "scripts" / "run").string();
  // The first client's file dialog picks the file it adds to the shared room.
  const fs::path sharedSource = dir.path() / "shared notes.bin";
  const fs::path dialogs = dir.path() / "dialogs.json";
  {
    std::ofstream out(dialogs);
    out << json::array({{{"kind", "file"}, {"value", sharedSource.string()}}}).dump();
  }
  auto start = [&](const char* name) {
    std::vector<std::string> own = env;
    if (std::string_view(name) == "a") own.push_back("PELORVANE_SHELL_DIALOG_SCRIPT=" + dialogs.string());
    auto c = std::make_unique<e2e::ClientProcess>(named, "", dir.path() / name, own, std::string(),
                                             std::vector<std::string>{}, script);
    EXPECT_TRUE(c->started());
    EXPECT_TRUE(c->waitForShell(120s)) << c->output() << readText(run / "devserver.log");
    return c;
  };
  auto a = start("a");
  ASSERT_FALSE(HasFailure());
  auto b = start("b");
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(a->output().find("listening on"), std::string::npos) << a->output();
  EXPECT_NE(b->output().find("attaching one more client"), std::string::npos) << b->output();

  // The key the terminal shows.
  std::smatch m;
  const std::string shown = a->output();
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("development API key: (\\S+)"))) << shown;
  const std::string key = m[1];
  const std::string log = (run / "devserver.log").string();
  for (e2e::ClientProcess* c : {a.get(), b.get()}) {
    json id = c->beginManualLogin();
    ASSERT_TRUE(id.contains("result")) << id.dump() << c->output();
    json in = c->call("LoginByApikey", {key, id.value("result", json())});
    ASSERT_TRUE(in.contains("result")) << in.dump() << c->output();
  }
  // Nothing asked for the offline service yet: its database is not started.
  EXPECT_EQ(readText(log).find("MariaDB on"), std::string::npos) << readText(log);

  const std::string idA = a->call("GetClientID").value("result", "");
  const std::string idB = b->call("GetClientID").value("result", "");
  ASSERT_FALSE(idA.empty());
  ASSERT_NE(idA, idB) << "two dev slots are two devices";
  for (e2e::ClientProcess* c : {a.get(), b.get()})
    ASSERT_TRUE(c->call("JoinGroup", {kRoom}).contains("result")) << c->output();

  const fs::path source = dir.path() / "offline report.bin";
  e2e::writeRandomFile(source, kSize);
  auto digest = Sha256File(source);
  ASSERT_TRUE(digest);
  json offers = resultOf(a->call("AddDroppedFiles", {json::array({source.string()})}));
  std::string offerID;
  if (offers.is_array())
    for (const auto& o : offers)
      if (o.value("fileName", "") == source.filename().string()) offerID = o.value("id", "");
  ASSERT_FALSE(offerID.empty()) << offers.dump() << a->output();

  // B asks for A's offer; A approves it once the offer is ready.
  json asked;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        asked = b->call("RequestOfflineRoomTransfer",
                        {{{"roomKey", kRoom}, {"offerId", offerID}, {"recipientId", idB}, {"retentionHours", 24}}});
        return asked.contains("result");
      },
      120s))
      << asked.dump() << b->output() << readText(log);
  const json request = resultOf(asked);
  EXPECT_EQ(request.value("status", ""), "pending");
  EXPECT_EQ(request.value("sizeBytes", int64_t(0)), int64_t(kSize));
  json approved;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        approved = a->call("ReviewOfflineRoomRequest", {request.value("id", ""), true});
        return approved.contains("result");
      },
      120s))
      << approved.dump() << a->output() << readText(log);
  EXPECT_EQ(resultOf(approved).value("status", ""), "approved");

  // A uploads the file into the object store.
  json sent = deliveryOf(resultOf(a->call("ListOfflineRoomDeliveries")), "sent");
  ASSERT_TRUE(sent.is_object()) << a->call("ListOfflineRoomDeliveries").dump();
  const std::string delivery = sent.value("id", "");
  EXPECT_EQ(sent.value("sha256", ""), *digest);
  json upload = a->call("StartOfflineRoomUpload", {delivery});
  ASSERT_TRUE(upload.contains("result")) << upload.dump() << a->output();

  // B sees it ready, claims it and receives it.
  json received;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        received = deliveryOf(resultOf(b->call("ListOfflineRoomDeliveries")), "received");
        return received.is_object() && received.value("status", "") == "ready";
      },
      300s))
      << received.dump() << a->call("ListOfflineRoomDeliveries").dump() << a->output() << readText(log);
  EXPECT_EQ(received.value("id", ""), delivery);
  EXPECT_NE(readText(log).find("MariaDB on 127.0.0.1:"), std::string::npos) << readText(log);
  json claimed = b->call("ClaimOfflineRoomDelivery", {delivery});
  ASSERT_TRUE(claimed.contains("result")) << claimed.dump() << b->output();
  const fs::path inbox = b->call("GetStoragePath").value("result", "");
  ASSERT_FALSE(inbox.empty());
  const fs::path got = inbox / source.filename();
  ASSERT_TRUE(testing::Eventually(
      [&] {
        std::error_code ec;
        json d = deliveryOf(resultOf(b->call("ListOfflineRoomDeliveries")), "received");
        return fs::file_size(got, ec) == kSize && d.value("status", "") == "completed";
      },
      300s))
      << b->call("ListOfflineRoomDeliveries").dump() << b->output() << readText(log);
  auto gotDigest = Sha256File(got);
  ASSERT_TRUE(gotDigest);
  EXPECT_EQ(*gotDigest, *digest);
  // Uploaded parts are gone once they are the delivery's chunks.
  bool partsLeft = false;
  for (const auto& e : fs::recursive_directory_iterator(run))
    if (e.path().string().find("offline-objects-") != std::string::npos && e.is_regular_file()) partsLeft = true;
  EXPECT_FALSE(partsLeft);

  // The account's shared room: A adds a file and invites; B (the same
  // account on another device) joins by the link and downloads the file.
  e2e::writeRandomFile(sharedSource, kSharedSize);
  auto sharedDigest = Sha256File(sharedSource);
  ASSERT_TRUE(sharedDigest);
  json rooms = resultOf(a->call("ListOfflineSharedRooms"));
  ASSERT_TRUE(rooms.is_array() && rooms.size() == 1) << rooms.dump() << readText(log);
  EXPECT_EQ(rooms[0].value("roomKey", ""), "开发共享房间");
  const std::string roomID = rooms[0].value("id", "");
  json added = a->call("UploadOfflineSharedFile", {roomID, ""});
  ASSERT_TRUE(added.contains("result")) << added.dump() << a->output() << readText(log);
  json shared;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        json listed = resultOf(b->call("ListOfflineSharedRooms"));
        shared = listed.is_array() && listed.size() == 1 ? listed[0].value("files", json::array()) : json();
        return shared.is_array() && shared.size() == 1 && shared[0].value("status", "") == "ready";
      },
      300s))
      << shared.dump() << readText(log);
  EXPECT_EQ(shared[0].value("sha256", ""), *sharedDigest);
  EXPECT_EQ(shared[0].value("sizeBytes", int64_t(0)), int64_t(kSharedSize));
  // A's invite link passes the client's checks; B redeems it (pasted with
  // blanks around it) and is in the room.
  json invite = resultOf(a->call("InviteOfflineSharedRoom", {roomID, 1}));
  const std::string link = invite.value("inviteUrl", "");
  ASSERT_NE(link.find("/pelorvane/join#i="), std::string::npos) << invite.dump() << a->output();
  json joined = b->call("JoinOfflineSharedRoom", {"  " + link + "\n"});
  ASSERT_TRUE(joined.contains("result")) << joined.dump() << b->output() << readText(log);
  EXPECT_EQ(resultOf(joined).value("id", ""), roomID);
  auto requestID = UUID::NewV4();
  ASSERT_TRUE(requestID);
  json fetched = b->call("DownloadOfflineSharedFile", {roomID, shared[0].value("id", ""), requestID->String()});
  ASSERT_TRUE(fetched.contains("result")) << fetched.dump() << b->output() << readText(log);
  const fs::path gotShared = inbox / sharedSource.filename();
  auto gotSharedDigest = Sha256File(gotShared);
  ASSERT_TRUE(gotSharedDigest) << gotShared;
  EXPECT_EQ(*gotSharedDigest, *sharedDigest);
  // Its uploaded parts are gone once they are the file's chunks.
  partsLeft = false;
  for (const auto& e : fs::recursive_directory_iterator(run))
    if (e.path().string().find("offline-objects-") != std::string::npos && e.is_regular_file()) partsLeft = true;
  EXPECT_FALSE(partsLeft);
  // A removes it; the room holds nothing then.
  json removed = a->call("RemoveOfflineSharedFile", {roomID, shared[0].value("id", "")});
  ASSERT_TRUE(removed.contains("result")) << removed.dump() << a->output();
  json emptied = resultOf(b->call("ListOfflineSharedRooms"));
  ASSERT_TRUE(emptied.is_array() && emptied.size() == 1) << emptied.dump();
  EXPECT_EQ(emptied[0].value("fileCount", -1), 0) << emptied.dump();

  b.reset();
  a.reset();
  // The server stopped with the last client, and its database with it
  // (its folder goes; the installed template stays for the next run).
  auto databaseFolders = [&] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run / "tmp", ec))
      n += e.path().filename().string().starts_with("pv_mdb_");
    return n;
  };
  EXPECT_TRUE(testing::Eventually([&] { return databaseFolders() == 0; }, 120s)) << readText(log);
}

}  // namespace
}  // namespace pelorvane
