// A standard WebRTC peer (libwebrtc from Node) as a room member of the
// signalling double, against a real client, both ways: it downloads the
// client's offer, and the client downloads its offer, over the chunk
// protocol of direct transfers.
#include <condition_variable>
#include <deque>
#include <random>

#include "base/crypto.h"
#include "base/encoding.h"
#include "interop/node_peer.h"
#include "room.h"
#include "support/hostile_member.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;
using testing::NodePeer;

constexpr const char* kNodeID = "client_node_libwebrtc";
constexpr size_t kChunk = 16384;

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string randomContent(size_t n) {
  std::mt19937_64 rng(n * 7);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The Node peer joined to the room, with the signalling between the two.
struct NodeMember {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<common::SignalMessage> frames;  // what the room sent the member
  std::unique_ptr<testing::HostileMember> member;
  std::unique_ptr<NodePeer> peer;
  std::thread pump;
  std::atomic<bool> stop{false};
  std::function<void(const json&)> onChannelMessage;  // decoded chunk-protocol messages
  std::function<void()> onOpen;
  std::atomic<bool> opened{false};

  bool join(const std::string& hostPort, const std::string& room) {
    std::string why;
    member = testing::HostileMember::Join(hostPort, room, kNodeID, &why, [this](const std::string& text) {
      auto m = common::ParseSignalMessage(text);
      if (!m) return;
      std::lock_guard lk(mu);
      frames.push_back(*m);
      cv.notify_all();
    });
    return member != nullptr;
  }
  std::optional<common::SignalMessage> next(std::string_view type, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    std::optional<common::SignalMessage> out;
    cv.wait_for(lk, limit, [&] {
      for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (it->type == type) {
          out = *it;
          frames.erase(it);
          return true;
        }
      }
      return false;
    });
    return out;
  }
  void send(std::string_view type, const json& payload) { member->Send(member->Frame(type, payload)); }
  void sendOnChannel(const json& m) {
    const std::string text = m.dump();
    peer->Send(json{{"cmd", "send"}, {"data", Base64Encode(view(text))}}.dump());
  }
  // Starts the peer and carries descriptions and candidates both ways.
  void start(const std::string& mode) {
    peer = std::make_unique<NodePeer>(std::vector<std::string>{mode, "--no-echo"});
    pump = std::thread([this] {
      while (!stop) {
        // The client's signals to the peer.
        for (const char* kind : {"offer", "answer", "candidate"}) {
          while (auto m = next(kind, 0ms)) {
            json p = m->payload.IsString() ? json::parse(m->payload->get<std::string>(), nullptr, false) : *m->payload;
            if (std::string_view(kind) == "candidate") peer->Send(json{{"candidate", p}}.dump());
            else peer->Send(p.dump());
          }
        }
        // The peer's lines.
        auto line = peer->Next(20ms);
        if (!line) continue;
        json l = json::parse(*line, nullptr, false);
        if (!l.is_object()) continue;
        if (l.contains("sdp")) {
          send(l["sdp"].value("type", ""), json(l["sdp"].dump()));
        } else if (l.contains("candidate")) {
          if (!l["candidate"].is_null()) send("candidate", json(l["candidate"].dump()));
        } else if ((l.value("event", "") == "open" || l.value("event", "") == "datachannel") &&
                   l.value("label", "") == "file-transfer") {
          // A channel the far end opened may be open already when it arrives.
          if (onOpen && !opened.exchange(true)) onOpen();
        } else if (l.value("event", "") == "message" && l.contains("data")) {
          auto bytes = Base64Decode(l["data"].get<std::string>());
          if (!bytes) continue;
          json m = json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
          if (m.is_object() && onChannelMessage) onChannelMessage(m);
        }
      }
    });
  }
  ~NodeMember() {
    stop = true;
    if (pump.joinable()) pump.join();
    if (peer) peer->Send(R"({"cmd":"close"})");
    peer.reset();
    member.reset();
  }
};

TEST(NodePeerInterop, DownloadsTheClientsOfferAndTheClientDownloadsItsOffer) {
  if (!NodePeer::Available()) GTEST_SKIP() << "node modules missing (run scripts/setup)";
  e2e::Room room(1, "e2e-node-peer");
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  NodeMember node;
  ASSERT_TRUE(node.join(room.server->hostPort(), room.key));
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(room.key).size() == 2; }));

  // 1. The Node peer downloads the client's offer: it asks, offers the connection and takes the chunks.
  const std::string content = randomContent(300000);  // 19 chunks, the last one short
  const std::string offerID = room.offer(0, "to-node.bin", content);
  ASSERT_FALSE(offerID.empty());
  std::mutex gotMu;
  std::map<int64_t, std::string> got;
  std::atomic<bool> ended{false};
  node.onChannelMessage = [&](const json& m) {
    std::lock_guard lk(gotMu);
    if (m.value("idx", int64_t(-2)) >= 0) {
      auto bytes = Base64Decode(m.value("data", ""));
      if (bytes) got[m["idx"].get<int64_t>()] = std::string(bytes->begin(), bytes->end());
    } else if (m.value("end", false)) {
      const size_t want = (content.size() + kChunk - 1) / kChunk;
      if (got.size() == want) {
        node.sendOnChannel({{"all_received", true}});
        ended = true;
      }
    }
  };
  node.send("file_req", {{"offerId", offerID}, {"task_id", "task_node_download"}, {"qos", "default"},
                         {"startup_probe_gate", false}, {"adaptive_version", 0}});
  ASSERT_TRUE(eventually([&] {
    json snap = a.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == "task_node_download" && snap.value("direction", "") == "upload";
  }, 30s)) << a.output();
  node.start("offer");
  ASSERT_TRUE(eventually([&] { return ended.load(); }, 120s)) << a.output();
  ASSERT_TRUE(eventually([&] {
    json snap = a.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("status", "") == "completed";
  }, 60s)) << a.output();
  {
    std::lock_guard lk(gotMu);
    std::string whole;
    for (auto& [i, c] : got) whole += c;
    EXPECT_TRUE(whole == content) << whole.size();
  }
  node.stop = true;
  node.pump.join();
  node.peer.reset();
  node.stop = false;

  // 2. The client downloads the Node peer's offer: the client offers the connection, the peer streams the chunks.
  const std::string theirs = randomContent(100000);
  const std::string theirID = "offer_" + std::string(32, 'a');
  // The peer speaks no transfer policy, so its offer names no policy version.
  node.send("file_offer", {{"id", theirID}, {"fileName", "from-node.bin"}, {"fileSize", theirs.size()},
                           {"fileMD5", Md5Hex(view(theirs))}, {"status", "available"}});
  ASSERT_TRUE(eventually([&] { return a.eventsText().find(theirID) != std::string::npos; }));
  std::atomic<bool> confirmed{false};
  auto sendChunk = [&](size_t idx) {
    const std::string piece = theirs.substr(idx * kChunk, kChunk);
    node.sendOnChannel({{"idx", idx}, {"data", Base64Encode(view(piece))}});
  };
  // What the receiver asks for again (it may have missed what came before its handler was set).
  node.onChannelMessage = [&](const json& m) {
    if (m.value("all_received", false)) confirmed = true;
    if (m.contains("missing_chunks") && m["missing_chunks"].is_array()) {
      for (const auto& i : m["missing_chunks"])
        if (i.is_number_integer() && i.get<int64_t>() >= 0 && size_t(i.get<int64_t>()) * kChunk < theirs.size())
          sendChunk(size_t(i.get<int64_t>()));
      node.sendOnChannel({{"idx", -1}, {"end", true}});
    }
  };
  node.onOpen = [&] {
    for (size_t idx = 0; idx * kChunk < theirs.size(); idx++) sendChunk(idx);
    node.sendOnChannel({{"idx", -1}, {"end", true}});
  };
  node.start("answer");
  ASSERT_TRUE(a.call("StartDownload", {theirID}).contains("result"));
  ASSERT_TRUE(eventually([&] { return confirmed.load(); }, 120s)) << a.output();
  ASSERT_TRUE(eventually([&] {
    json snap = a.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("status", "") == "completed" && snap.value("direction", "") == "download";
  }, 60s)) << a.output();
  const std::filesystem::path storage = a.call("GetStoragePath").value("result", "");
  std::ifstream in(storage / "from-node.bin", std::ios::binary);
  const std::string received((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(received == theirs) << received.size();
  EXPECT_EQ(a.call("GetTransferSnapshot")["result"].value("transport", ""), "DirectP2P");
}

}  // namespace
}  // namespace pelorvane
