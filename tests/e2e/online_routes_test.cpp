// Files through the server's planned channels between two client processes:
// the signalling double hands both a transfer policy and a sealed database
// address, plans [ark_files, mysql, pg, peer_relay] and answers each
// channel's "open" as the case asks; the database channel runs on the test
// PostgreSQL.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "pg_room.h"
#include "support/transfer_service.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

constexpr const char* kPlan = R"({"channels":["ark_files","mysql","pg","peer_relay"]})";
// A role token of the strict form (32 bytes, unpadded base64url).
constexpr const char* kRoleToken = R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";

json policyConfig() {
  json policy = {{"schema_version", 1},
                 {"revision", 1},
                 {"pg_size_limit_bytes", int64_t(1) << 30},
                 {"channel_order", {"pg", "pion", "p2p", "peer_relay", "server_relay"}},
                 {"resources", {{{"id", "pg-default"}, {"kind", "pg"}, {"enabled", true}}}}};
  return {{"transfer_policy", policy}};
}

// How the server answers the "open" of a channel before the database one.
enum class Turn { Skip, Stop, Fail };

testing::FileRouteAnswer answerFor(Turn t) {
  switch (t) {
    case Turn::Skip:
      return {"skipped", ""};
    case Turn::Stop:
      return {"stop", ""};
    case Turn::Fail:
      break;
  }
  // Admitted: the stage runs and fails (no part store is reachable from the
  // client processes), and the server confirms the close.
  return {"ready", kRoleToken};
}

const char* nameOf(Turn t) { return t == Turn::Skip ? "skipped" : t == Turn::Stop ? "stop" : "ready"; }

// The clients' account API base URL names the transfer service double on
// loopback, so that no part-store stage reaches beyond this machine.
std::vector<std::string> serviceEnv(const testing::TransferServiceDouble* service) {
  if (!service) return {};
  return {"PELORVANE_ACCOUNT_API_BASE_URL=" + service->baseURL()};
}

struct RoutesRoom {
  std::string why;
  std::vector<std::string> env;
  std::unique_ptr<testing::TransferServiceDouble> service = testing::TransferServiceDouble::Start(&why);
  e2e::PGRoom base;
  e2e::Room& room = base.room;
  explicit RoutesRoom(std::string key) : base(std::move(key), serviceEnv(service.get())) {
    if (!service || !base.pg) return;
    env = serviceEnv(service.get());
    testing::HubOptions o;
    o.dsn = base.pg->URL();
    o.configExtra = policyConfig().dump();
    room.hub->SetOptions(o);
  }
  bool ready() const { return service && base.pg; }
  std::string whyNot() const { return why + base.why; }
  void script(Turn ark, Turn mysql, testing::FileRouteAnswer pg = {"ready", ""},
              testing::FileRouteAnswer peerRelay = {"skipped", ""}) {
    testing::FileRouteScript s;
    s.answers["plan"] = {{"plan", kPlan}};
    s.answers["open/ark_files"] = {answerFor(ark)};
    s.answers["open/mysql"] = {answerFor(mysql)};
    s.answers["open/pg"] = {pg};
    s.answers["open/peer_relay"] = {peerRelay};
    s.answers["close"] = {{"closed", ""}};
    room.hub->SetFileRouteScript(std::move(s));
  }
  json status(e2e::ClientProcess& c, const std::string& taskID) { return base.status(c, taskID); }
};

std::set<std::string> filesIn(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  return names;
}

// The rate snapshots a page was sent for a task.
std::vector<json> ratesOf(e2e::ClientProcess& c, const std::string& taskID) {
  std::vector<json> out;
  for (const json& d : e2e::Room::events(c, "online_transport_rates_updated")) {
    const json r = d.is_array() && !d.empty() ? d[0] : d;
    if (r.is_object() && r.value("taskId", "") == taskID) out.push_back(r);
  }
  return out;
}

struct ChannelCase {
  const char* name;
  Turn ark, mysql;
  // The stages that ran, as the panel's rate readings tell: dual or not.
  std::vector<bool> observations;
};

// Each channel before the database one made to skip, stop or fail in turn;
// the database channel delivers every time.
TEST(OnlineRoutes, EarlierChannelsSkipStopOrFailAndTheDatabaseDelivers) {
  RoutesRoom f("e2eroutes");
  ASSERT_TRUE(f.ready()) << f.whyNot();
  ASSERT_TRUE(f.room.join()) << f.room.clients[0]->output();
  auto& a = *f.room.clients[0];
  auto& b = *f.room.clients[1];
  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
  ASSERT_FALSE(storage.empty());

  const ChannelCase cases[] = {
      {"ark_files fails, mysql skipped", Turn::Fail, Turn::Skip, {true, false}},
      {"ark_files skipped, mysql fails", Turn::Skip, Turn::Fail, {false, false}},
      {"both stopped by the server", Turn::Stop, Turn::Stop, {false}},
  };
  std::set<std::string> installed;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.script(c.ark, c.mysql);
    const std::string name = "routes-" + std::to_string(n) + ".bin";
    const auto src = f.room.dir.path() / name;
    e2e::writeRandomFile(src, (size_t(3) << 20) + size_t(n) * 4096);
    const std::string taskID = f.base.deliver(src, 300s);
    ASSERT_FALSE(taskID.empty()) << f.base.why;
    const json done = f.status(b, taskID);
    EXPECT_EQ(done.value("transport", ""), "PGRelay") << done.dump();

    ++n;
    installed.insert(name);
    EXPECT_EQ(filesIn(storage), installed);
    const std::string digest = Sha256File(src).value();
    EXPECT_EQ(Sha256File(storage / name).value(), digest);

    // Both sides opened the channels in the plan's order up to the database
    // one, were answered as scripted, and closed the database stage complete
    // (the sender may close after the receiver has finished).
    auto completeClose = [&](const std::string& id) {
      for (const auto& r : f.room.hub->FileRouteRequests()) {
        json p = json::parse(r.payload, nullptr, false);
        if (r.clientID == id && p.is_object() && p.value("task_id", "") == taskID &&
            p.value("command", "") == "close" && p.value("channel", "") == "pg" &&
            p.value("outcome", "") == "complete")
          return true;
      }
      return false;
    };
    EXPECT_TRUE(eventually([&] { return completeClose(f.room.ids[0]) && completeClose(f.room.ids[1]); }, 60s));
    for (const auto& id : f.room.ids) {
      SCOPED_TRACE(id);
      std::vector<std::string> opened;
      std::map<std::string, std::string> answered;
      for (const auto& r : f.room.hub->FileRouteRequests()) {
        if (r.clientID != id) continue;
        json p = json::parse(r.payload, nullptr, false);
        if (!p.is_object() || p.value("task_id", "") != taskID || p.value("command", "") != "open") continue;
        const std::string channel = p.value("channel", "");
        if (opened.empty() || opened.back() != channel) opened.push_back(channel);
        answered[channel] = r.answered;
        // The part stores' opens carry a fresh key, and the sender's the file's digest.
        if (channel == "ark_files" || channel == "mysql") {
          EXPECT_EQ(p.value("public_key", "").size(), 43u) << p.dump();
          EXPECT_EQ(p.value("sha256", ""), id == f.room.ids[0] ? digest : "") << p.dump();
        }
      }
      EXPECT_EQ(opened, (std::vector<std::string>{"ark_files", "mysql", "pg"}));
      EXPECT_EQ(answered["ark_files"], nameOf(c.ark));
      EXPECT_EQ(answered["mysql"], nameOf(c.mysql));
    }

    // The task panels: the database transport, and one rate observation
    // per stage whose body ran on that side (dual on the HTTPS part store
    // only). A failing stage's body runs on one side at least; the other may
    // have seen its peer close before it saw it ready and skipped it.
    std::vector<bool> withoutFailing = c.observations;
    if (withoutFailing.size() > 1) withoutFailing.erase(withoutFailing.begin());
    int fullSides = 0;
    for (auto* side : {&a, &b}) {
      SCOPED_TRACE(side == &a ? "sender" : "receiver");
      auto started = [&] {
        std::vector<bool> out;
        for (const json& r : ratesOf(*side, taskID))
          if (!r.contains("closed") && !r.contains("local") && !r.contains("peer")) out.push_back(r.value("dual", false));
        return out;
      };
      // The page's stream may lag behind the task.
      (void)eventually([&] { return started() == c.observations; }, 30s);
      const std::vector<bool> seen = started();
      fullSides += seen == c.observations;
      if (seen != c.observations) {
        EXPECT_EQ(seen, withoutFailing);
      }
      for (const json& r : ratesOf(*side, taskID))
        EXPECT_EQ(r.value("direction", ""), side == &a ? "upload" : "download");
      const json panel = f.status(*side, taskID);
      EXPECT_EQ(panel.value("transport", ""), "PGRelay");
      EXPECT_FALSE(panel.value("onlineTransportRates", json::object()).value("dual", true)) << panel.dump();
    }
    EXPECT_GE(fullSides, 1) << "no side ran the failing stage";
  }
}

// While the database stage runs (each chunk's insert slowed to 0.4 s), both
// panels show its transport and their local rate readings.
TEST(OnlineRoutes, ThePanelsShowTheDatabaseTransportAndItsRates) {
  RoutesRoom f("e2erates");
  ASSERT_TRUE(f.ready()) << f.whyNot();
  ASSERT_TRUE(f.base.pg->Exec("CREATE OR REPLACE FUNCTION pv_slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ "
                              "BEGIN PERFORM pg_sleep(0.4); RETURN NEW; END $$; "
                              "CREATE TRIGGER pv_slow BEFORE INSERT ON transfer_" + f.room.key +
                              " FOR EACH ROW EXECUTE FUNCTION pv_slow_insert();"));
  ASSERT_TRUE(f.room.join());
  f.script(Turn::Skip, Turn::Skip);
  const auto src = f.room.dir.path() / "rates.bin";
  const int64_t size = int64_t(12) << 20;
  e2e::writeRandomFile(src, size_t(size));

  // The panels are read while the stage runs, until each showed a reading.
  std::map<e2e::ClientProcess*, json> seen;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      for (auto& c : f.room.clients) {
        json snap = c->call("GetTransferSnapshot").value("result", json());
        if (!snap.is_object() || snap.value("status", "") != "transferring") continue;
        const json rates = snap.value("onlineTransportRates", json::object());
        if (rates.contains("local") && !seen.contains(c.get())) seen[c.get()] = snap;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string taskID = f.base.deliver(src, 300s);
  stop = true;
  watcher.join();
  ASSERT_FALSE(taskID.empty()) << f.base.why;

  for (auto& c : f.room.clients) {
    const bool sender = c.get() == f.room.clients[0].get();
    SCOPED_TRACE(sender ? "sender" : "receiver");
    ASSERT_TRUE(seen.contains(c.get())) << json(ratesOf(*c, taskID)).dump();
    const json& panel = seen[c.get()];
    EXPECT_EQ(panel.value("id", ""), taskID);
    EXPECT_EQ(panel.value("transport", ""), "PGRelay");
    const json rates = panel["onlineTransportRates"];
    EXPECT_EQ(rates.value("direction", ""), sender ? "upload" : "download");
    EXPECT_FALSE(rates.value("dual", true));
    EXPECT_GT(rates["local"].value("bytesPerSecond", int64_t(0)), 0);
    EXPECT_LE(rates["local"].value("bytesPerSecond", int64_t(0)), size);
    EXPECT_GT(rates["local"].value("lastDataAtUnixMs", int64_t(0)), 0);
    EXPECT_FALSE(rates.contains("peer"));
    // The page was sent such readings too.
    EXPECT_TRUE(eventually([&] {
      for (const json& r : ratesOf(*c, taskID))
        if (r.contains("local")) return true;
      return false;
    }, 30s));
  }
  const std::filesystem::path storage = f.room.clients[1]->call("GetStoragePath").value("result", "");
  EXPECT_EQ(filesIn(storage), std::set<std::string>{"rates.bin"});
  EXPECT_EQ(Sha256File(storage / "rates.bin").value(), Sha256File(src).value());
}

// The first open of a channel a client sent for a task, as JSON.
json openOf(const testing::SignalHub& hub, const std::string& clientID, const std::string& taskID,
            const std::string& channel) {
  for (const auto& r : hub.FileRouteRequests()) {
    if (r.clientID != clientID) continue;
    json p = json::parse(r.payload, nullptr, false);
    if (p.is_object() && p.value("task_id", "") == taskID && p.value("command", "") == "open" &&
        p.value("channel", "") == channel)
      return p;
  }
  return json();
}

// A client in a PID namespace of its own (as root): its development client
// ID ends with its process ID, which stays the same across restarts there.
const std::vector<std::string> kOwnPIDs = {"/usr/bin/unshare", "--pid", "--kill-child=SIGKILL", "/bin/sh", "-c",
                                           "\"$0\" & wait"};

// Ends client 1 at once and starts it again on its folders (in its own PID
// namespace), once the room saw the old one (member id, if any) leave;
// false when the new one's shell does not come up.
bool restartReceiver(RoutesRoom& f, const std::string& id = {}) {
  f.room.clients[1]->killHard();
  if (!id.empty() && !f.room.hub->WaitUntil([&](const testing::SignalHub& h) {
        const auto members = h.Members(f.room.key);
        return std::find(members.begin(), members.end(), id) == members.end();
      }))
    return false;
  const std::filesystem::path dirB = f.room.dir.path() / "b";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dirB / "build", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    std::filesystem::remove(it->path() / ".pelorvane" / ".dev.lock", ec);
  f.room.clients[1] = std::make_unique<e2e::ClientProcess>(f.room.server->hostPort(), f.room.server->caFile(), dirB,
                                                           f.env, "", kOwnPIDs);
  return f.room.clients[1]->started() && f.room.clients[1]->waitForShell(30s);
}

// A file delivered through the database channel is asked for again with
// only the peer-relay channel open: the receiver's verified copy completes
// that stage and its delivery receipt is written. Restarted on the same
// folders, the receiver answers the sender's "route-query" of that stage
// from the receipt.
TEST(OnlineRoutes, ARestartedReceiverAnswersARouteQueryFromItsReceipt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  RoutesRoom f("e2ereceipt");
  ASSERT_TRUE(f.ready()) << f.whyNot();
  ASSERT_TRUE(f.room.clients[1]->started() && f.room.clients[1]->waitForShell(30s));
  ASSERT_TRUE(restartReceiver(f));
  ASSERT_TRUE(f.room.join());
  f.script(Turn::Skip, Turn::Skip);
  const auto src = f.room.dir.path() / "again.bin";
  e2e::writeRandomFile(src, size_t(5) << 20);
  ASSERT_FALSE(f.base.deliver(src, 300s).empty()) << f.base.why;
  auto& b = *f.room.clients[1];
  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");

  f.script(Turn::Skip, Turn::Skip, {"skipped", ""}, {"ready", ""});
  const std::string taskID = f.base.deliver(src, 300s);
  ASSERT_FALSE(taskID.empty()) << f.base.why;
  EXPECT_EQ(filesIn(storage), std::set<std::string>{"again.bin"});
  EXPECT_EQ(Sha256File(storage / "again.bin").value(), Sha256File(src).value());
  const std::string sender = f.room.ids[0], receiver = f.room.ids[1];
  const json open = openOf(*f.room.hub, receiver, taskID, "peer_relay");
  ASSERT_TRUE(open.is_object());
  EXPECT_EQ(open.value("attempt_id", ""), openOf(*f.room.hub, sender, taskID, "peer_relay").value("attempt_id", "?"));

  const json done = f.status(b, taskID);
  ASSERT_EQ(done.value("status", ""), "completed");

  // The receiver restarts on its folders and joins again.
  ASSERT_TRUE(restartReceiver(f, receiver));
  auto& again = *f.room.clients[1];
  again.watchEvents();
  ASSERT_EQ(again.call("GetClientID").value("result", ""), receiver);
  ASSERT_TRUE(again.call("JoinGroup", {f.room.key}).contains("result"));
  ASSERT_TRUE(f.room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(f.room.key).size() == 2; }));

  const size_t before = f.room.written(receiver, "file_req").size();
  const json query = {{"online_policy_control", "route-query"},
                      {"online_session_id", open.value("session_id", "")},
                      {"task_id", taskID},
                      {"offer_id", done.value("offerId", "")},
                      {"target_client_id", receiver},
                      {"file_size", int64_t(5) << 20},
                      {"file_md5", done.value("fileMD5", "")},
                      {"route_attempt", open.value("attempt_id", "")},
                      {"route_channel", "peer_relay"},
                      {"route_stage", open.value("index", 0)}};
  f.room.inject(1, "file_req", sender, query);
  json answer;
  ASSERT_TRUE(eventually([&] {
    const auto sent = f.room.written(receiver, "file_req");
    for (size_t i = before; i < sent.size(); ++i)
      if ((*sent[i].payload).value("online_policy_control", "") == "route-state") answer = *sent[i].payload;
    return answer.is_object();
  }, 60s)) << again.output();
  EXPECT_EQ(answer.value("target_client_id", ""), sender);
  EXPECT_EQ(answer.value("route_state", ""), "closed");
  EXPECT_EQ(answer.value("route_outcome", ""), "complete");
  EXPECT_EQ(answer.value("route_attempt", ""), open.value("attempt_id", ""));
  EXPECT_EQ(answer.value("bytes", int64_t(0)), int64_t(5) << 20);
}

}  // namespace
}  // namespace pelorvane
