// A file between two client processes over the adaptive stage's managed
// TURN path: the room's relay node is a TURN node too (coturn behind a TLS
// 1.3 front with the node's certificate, the node's gateway leasing
// coturn's user), the server's "config" turns adaptive paths on, and the hub
// passes no signal of a direct path, so the file can only go relayed.
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "core/plugins/managed_turn.h"
#include "plugin_room.h"
#include "support/managed_turn_relay.h"
#include "support/plugin_program.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

constexpr size_t kSender = 0, kReceiver = 1;
// The sanitizer build moves data several times slower: a quarter of the
// file there, still eight checkpoints long.
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kFileBytes = size_t(16) << 20;
#else
constexpr size_t kFileBytes = size_t(64) << 20;
#endif

// The "adaptive_path" payloads the clients wrote, in order.
std::vector<json> adaptiveFrames(const testing::SignalHub& hub) {
  std::vector<json> out;
  for (const auto& f : hub.Frames()) {
    auto m = common::ParseSignalMessage(f.text);
    if (m && m->type == "adaptive_path" && m->payload.IsObject()) out.push_back(m->payload.get());
  }
  return out;
}

// Processes whose working folder or program lies under dir: the clients run
// in their folders there, and so do the programs they start.
size_t processesUnder(const std::filesystem::path& dir) {
  size_t n = 0;
  const std::string prefix = dir.string() + "/";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* link : {"cwd", "exe"}) {
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(e.path() / link, ec).string();
      if (!ec && (target + "/").starts_with(prefix)) {
        n++;
        break;
      }
    }
  }
  return n;
}

// Without a direct path the receiver's first choice is the turn path, and
// no direct path can later take the file from it: the whole file moves at
// epoch 1 from offset 0 through the node's relay, and arrives identical.
TEST(PluginTransfer, AdaptiveStageCarriesTheFileOverAManagedTURNPath) {
  if (!testing::CoturnServer::Available()) GTEST_SKIP() << "coturn is not installed";
  e2e::PluginRoom r("e2e-plugin-turn");
  ASSERT_TRUE(r.ready()) << r.why;
  std::string why;
  auto turn = testing::CoturnServer::Start({}, &why);
  ASSERT_TRUE(turn) << why;
  auto front = testing::StartTURNFront(*turn, r.nodeCert.cert, r.nodeCert.key, &why);
  ASSERT_TRUE(front) << why;
  // Tickets live two minutes (a managed TURN lease takes no longer ones),
  // renewed as they go; the gateway's lease (set below) ends before the
  // tickets of its registrations.
  r.room->hub->SetRelayAdmissionScript({.mode = testing::RelayAdmissionScript::Mode::Ticket, .expiresIn = 120});
  r.gateway->SetStatus(std::string(core::kManagedTURNRegisterPath), 200);

  // The server turns adaptive paths on; a direct path's signals go nowhere.
  r.hubOptions.configExtra = R"({"adaptive_path_version":1})";
  r.hubOptions.beforeForward = [](const std::string&, const std::string&, const common::SignalMessage& m) {
    const bool direct = m.type == "adaptive_path" && m.payload.IsObject() && m.payload->value("kind", "") == "direct";
    return testing::HubForward{{}, direct};
  };
  r.room->hub->SetOptions(r.hubOptions);

  ASSERT_TRUE(r.join()) << r.why;

  auto& up = r.at(kSender);
  auto& down = r.at(kReceiver);
  const std::filesystem::path source = r.room->dir.path() / "turn.bin";
  e2e::writeRandomFile(source, kFileBytes);
  const std::string want = Sha256File(source).value();
  const std::string offerID = r.room->offerPath(kSender, source, 120s);
  ASSERT_FALSE(offerID.empty()) << up.output();
  ASSERT_TRUE(eventually([&] { return down.eventsText().find(offerID) != std::string::npos; }, 60s));
  r.gateway->SetBody(std::string(core::kManagedTURNRegisterPath),
                     testing::TURNLeaseReply(*turn, front->Port(), int64_t(std::time(nullptr)) + 110));
  const std::string taskID = r.room->download(kReceiver, offerID);
  ASSERT_FALSE(taskID.empty()) << down.output();

  auto frames = [&] {
    std::string out;
    for (const json& p : adaptiveFrames(*r.room->hub)) out += p.dump() + "\n";
    return out.substr(0, 8000);
  };
  ASSERT_TRUE(eventually([&] { return r.task(kReceiver, taskID).value("status", "") == "completed"; }, 400s))
      << frames() << r.report(kReceiver) << "\n---- sender ----\n" << r.report(kSender);
  ASSERT_TRUE(eventually([&] { return r.task(kSender, taskID).value("status", "") == "completed"; }, 60s)) << up.output();
  EXPECT_EQ(r.receivedSha256("turn.bin"), want) << "the file arrived identical";

  // Every selection the ends exchanged names one path, a turn path of the
  // room's node, at epoch 1 and offset 0.
  std::map<std::string, std::string> kinds;
  std::set<std::string> selected;
  for (const json& p : adaptiveFrames(*r.room->hub)) {
    if (p.value("task_id", "") != taskID) continue;
    const std::string id = p.value("path_id", ""), phase = p.value("phase", "");
    if (phase == "path") kinds[id] = p.value("kind", "") + "/" + p.value("node_id", "");
    if (phase != "select" && phase != "selected") continue;
    selected.insert(id);
    EXPECT_EQ(p.value("epoch", uint64_t(0)), 1u) << p.dump();
    EXPECT_EQ(p.value("offset", int64_t(0)), 0) << p.dump();  // 0 is left out
  }
  ASSERT_EQ(selected.size(), 1u) << frames();
  EXPECT_EQ(kinds[*selected.begin()], "turn/node-1") << frames();
  // Both ends' relay legs went through the node's TLS front: the sender's
  // bytes in, the receiver's out.
  EXPECT_GE(front->StreamBytesIn(), kFileBytes);
  EXPECT_GE(front->StreamBytesOut(), kFileBytes);
  for (size_t i : {kSender, kReceiver})
    EXPECT_TRUE(e2e::Room::sawActivePath(r.at(i), taskID, "relay")) << r.at(i).eventsText().substr(0, 4000);
  EXPECT_EQ(r.task(kReceiver, taskID).value("transport", ""), "ServerSTUNRelay");

  // Nothing of the clients, coturn or the plugin programs outlives the test.
  r.room->clients.clear();
  EXPECT_EQ(processesUnder(r.room->dir.path()), 0u);
  front.reset();
  turn.reset();
  EXPECT_EQ(testing::ChildProcessCount(), 0u);
}

}  // namespace
}  // namespace pelorvane
