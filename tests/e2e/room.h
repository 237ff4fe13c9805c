// Client processes in one room of the signalling double, with the steps the
// end-to-end tests share: join, the frames each client wrote, frames pushed
// to a client as if a member had sent them, offering and downloading a file.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client_process.h"
#include "common/signal_message.h"

namespace pelorvane::e2e {

// A random file of n bytes written in pieces.
inline void writeRandomFile(const std::filesystem::path& path, size_t n) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(n);
  std::string piece(1 << 20, '\0');
  for (size_t done = 0; done < n; done += piece.size()) {
    for (size_t i = 0; i < piece.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(piece.data() + i, &v, 8);
    }
    out.write(piece.data(), std::streamsize(std::min(piece.size(), n - done)));
  }
}

struct Room {
  std::string key;
  std::unique_ptr<testing::ProductServer> server;
  std::unique_ptr<testing::SignalHub> hub;
  testing::TempDir dir;
  std::vector<std::unique_ptr<ClientProcess>> clients;
  std::vector<std::string> ids;

  // Tasks that must stay running for a test fail their direct mode on purpose.
  static inline const std::vector<std::string> kNoDirectTransfer = {"PELORVANE_TEST_FORCE_TRANSPORT=p2p_fail_then_pg"};

  // Where the servers and clients of a room run when not all on loopback:
  // the double in a network namespace on one of its addresses, client i in
  // clientNs[i] (the caller's namespace when there is none).
  struct Placement {
    std::string serverNs, serverIp;
    std::vector<std::string> clientNs;
    testing::HubOptions hub;
  };

  Room(size_t n, std::string roomKey, const std::vector<std::string>& extraEnv = {}, const Placement* at = nullptr)
      : key(std::move(roomKey)) {
    std::string why;
    server = at && !at->serverNs.empty()
                 ? testing::ProductServer::StartInNetns(at->serverNs, at->serverIp, testing::ListenMode::Both, &why)
                 : testing::ProductServer::Start(testing::ListenMode::Both, &why);
    if (!server) return;
    hub = testing::SignalHub::Attach(*server, at ? at->hub : testing::HubOptions{});
    for (size_t i = 0; i < n; ++i) {
      std::string ns = at && i < at->clientNs.size() ? at->clientNs[i] : std::string();
      clients.push_back(std::make_unique<ClientProcess>(server->hostPort(), server->caFile(),
                                                        dir.path() / std::string(1, char('a' + i)), extraEnv,
                                                        std::move(ns)));
    }
  }
  ~Room() {
    clients.clear();
    hub.reset();
  }
  bool join() {
    for (auto& c : clients) {
      if (!c->started() || !c->waitForShell(30s)) return false;
      c->watchEvents();
      ids.push_back(c->call("GetClientID").value("result", ""));
      if (!c->call("JoinGroup", {key}).contains("result")) return false;
    }
    return hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(key).size() == clients.size(); });
  }
  // The frames a client wrote of one kind, decoded.
  std::vector<common::SignalMessage> written(const std::string& id, std::string_view type) {
    std::vector<common::SignalMessage> out;
    for (const auto& f : hub->Frames()) {
      if (f.clientID != id || f.dropped) continue;
      auto m = common::ParseSignalMessage(f.text);
      if (m && m->type == type) out.push_back(*m);
    }
    return out;
  }
  // The data of every event of a name a client's page was sent.
  static std::vector<json> events(ClientProcess& c, std::string_view name) {
    std::vector<json> out;
    const std::string text = c.eventsText();
    const std::string tag = "data: {\"name\":\"" + std::string(name) + "\"";
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
      const size_t start = at + 6, end = text.find('\n', start);
      if (end == std::string::npos) break;
      json e = json::parse(text.substr(start, end - start), nullptr, false);
      if (!e.is_discarded()) out.push_back(e["data"]);
    }
    return out;
  }
  // Whether a page was told of an active path of the task on route ("p2p", "relay").
  static bool sawActivePath(ClientProcess& c, const std::string& taskID, std::string_view route) {
    for (const json& d : events(c, "transport_path_updated")) {
      const json p = d.is_array() && !d.empty() ? d[0] : d;
      if (p.is_object() && p.value("taskId", p.value("task_id", taskID)) == taskID && p.value("route", "") == route &&
          p.value("phase", "") == "active")
        return true;
    }
    return false;
  }
  void inject(size_t to, std::string type, std::string sender, json payload) {
    hub->SendMessage(ids[to], common::SignalMessage{std::move(type), key, std::move(sender),
                                                    common::JsonValue(std::move(payload))});
  }
  // Client i downloads an offer: its task sends the request. Returns the
  // request's task id once the client wrote it, else "". Requests written
  // before this call (an earlier task of the same offer) are not read.
  std::string download(size_t i, const std::string& offerID) {
    const size_t before = written(ids[i], "file_req").size();
    if (clients[i]->call("StartDownload", {offerID}) != json{{"result", nullptr}}) return "";
    std::string taskID;
    eventually([&] {
      const auto sent = written(ids[i], "file_req");
      for (size_t n = before; n < sent.size() && taskID.empty(); ++n) {
        const json& p = *sent[n].payload;
        if (!p.contains("capability_refresh") && p.value("offerId", "") == offerID) taskID = p.value("task_id", "");
      }
      return !taskID.empty();
    });
    return taskID;
  }
  // Client i serves the task as an upload.
  bool uploading(size_t i, const std::string& taskID) {
    return eventually([&] {
      json snap = clients[i]->call("GetTransferSnapshot").value("result", json());
      return snap.is_object() && snap.value("id", "") == taskID && snap.value("direction", "") == "upload";
    });
  }
  // Offers a new file from client i; returns its offer id once announced.
  std::string offer(size_t i, const std::string& name, const std::string& content) {
    auto path = dir.path() / name;
    testing::WriteText(path, content);
    return offerPath(i, path);
  }
  // Offers an existing file from client i (hashing it may take long).
  std::string offerPath(size_t i, const std::filesystem::path& path, std::chrono::milliseconds limit = 15s) {
    const std::string name = path.filename().string();
    // An earlier offer of the same file (announced again at times) is not this one.
    std::set<std::string> earlier;
    for (const auto& m : written(ids[i], "file_offer")) earlier.insert((*m.payload).value("id", ""));
    if (!clients[i]->call("AddDroppedFiles", {json::array({path.string()})}).contains("result")) return "";
    std::string id;
    eventually([&] {
      for (const auto& m : written(ids[i], "file_offer"))
        if ((*m.payload)["fileName"] == name && (*m.payload)["status"] == "available" &&
            !earlier.count((*m.payload).value("id", "")))
          id = (*m.payload)["id"];
      return !id.empty();
    }, limit);
    return id;
  }
};

// The display name c's member list shows for member ("" when none).
// The resume checkpoints (".json" files of a "resume" folder) below a
// client's folder.
inline std::vector<std::filesystem::path> resumeFilesUnder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json" && it->path().parent_path().filename() == "resume") out.push_back(it->path());
  return out;
}

inline std::string resumeFilesText(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& p : resumeFilesUnder(dir)) out += p.string() + " ";
  return out;
}

inline std::string displayNameSeenBy(ClientProcess& c, const std::string& member) {
  nlohmann::json r = c.call("GetMemberProfiles");
  if (!r.contains("result") || !r["result"].contains(member)) return "";
  return r["result"][member].value("display_name", "");
}

}  // namespace pelorvane::e2e
