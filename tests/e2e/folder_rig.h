// Folder sync between client processes: two or three real clients, each a
// device of its own (its own /etc/machine-id in a mount namespace of its
// own, see OwnMachineLauncher), all signed in to one account of the account
// and folder API doubles, the folder rooms on the signalling double and the
// rooms' block store in a real PostgreSQL. The steps the scenarios share:
// sign in, create a folder on one client, join it on another, the "in sync"
// predicate, trees compared file by file, a client killed and restarted.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "client_process.h"
#include "folder/sync/room_socket.h"
#include "room.h"
#include "support/account_api.h"
#include "support/eventually.h"
#include "support/folder_api.h"
#include "support/pg_server.h"

namespace pelorvane::e2e {

namespace fs = std::filesystem;

// A bound call's result as JSON (the shell may hand the method's JSON text
// back as a string); null when the call failed.
inline json callResult(ClientProcess& c, const std::string& name, json args = json::array()) {
  json r = c.call(name, std::move(args));
  if (!r.contains("result")) return json();
  json v = r["result"];
  if (v.is_string()) {
    json p = json::parse(v.get<std::string>(), nullptr, false);
    if (!p.is_discarded()) return p;
  }
  return v;
}

// A room's engine once it has settled after its scan with the room's store
// open: alone in the room the engine reads "no-peer", with a known peer
// "idle".
inline bool engineSettled(const json& s) {
  if (!s.is_object() || s.value("waiting_channel", true)) return false;
  const std::string state = s.value("state", "");
  return state == "idle" || state == "no-peer";
}

// Every log a client wrote: its output and the files of its log folders.
inline std::string logsOf(const fs::path& home, ClientProcess* c) {
  std::string out = c ? c->output() + c->eventsText() : std::string();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const fs::path& p = it->path();
    if (p.extension() == ".log" || p.filename() == "out.txt" || p.parent_path().filename() == "logs")
      out += testing::ReadText(p);
  }
  return out;
}

// Signs a started client in with an API key of the account double; the
// error text, "" on success.
inline std::string signInByKey(ClientProcess& c, const std::string& key) {
  json id = c.beginManualLogin(std::chrono::seconds(120));
  if (!id.contains("result")) return "no login id: " + id.dump();
  json signedIn = c.call("LoginByApikey", {key, id["result"]});
  if (!signedIn.contains("result")) return "sign-in refused: " + signedIn.dump();
  return "";
}

// A folder's content: each file's SHA-256 ("dir" for a folder, "link:" and
// the target for a link) by its path below the root, the system's own
// metadata left out; part and temporary files found are listed apart.
struct FolderTree {
  std::map<std::string, std::string> entries;
  std::vector<std::string> leftovers;

  static FolderTree Read(const fs::path& root) {
    FolderTree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(root).generic_string();
      const std::string name = it->path().filename().string();
      if (it.depth() == 0 && (name == ".pvsync" || name == ".pvsync-state" || name == ".pvsync-versions")) {
        it.disable_recursion_pending();
        continue;
      }
      if (name.starts_with(".pvsync.part.") || name.starts_with(".pvsync.tmp.")) {
        t.leftovers.push_back(rel);
        continue;
      }
      std::error_code e2;
      if (it->is_symlink(e2)) {
        t.entries[rel] = "link:" + fs::read_symlink(it->path(), e2).string();
      } else if (it->is_directory(e2)) {
        t.entries[rel] = "dir";
      } else {
        t.entries[rel] = fileSha256(it->path());
      }
    }
    return t;
  }
  static std::string fileSha256(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "unreadable";
    Sha256Hasher h;
    std::string buf(1 << 20, '\0');
    while (in) {
      in.read(buf.data(), std::streamsize(buf.size()));
      if (in.gcount() > 0) h.Update(ByteView(std::string_view(buf.data(), size_t(in.gcount()))));
    }
    return h.FinalHex();
  }
  // The differences from another tree, one line each ("" when none).
  std::string diff(const FolderTree& o) const {
    std::string out;
    for (const auto& [p, d] : entries) {
      auto it = o.entries.find(p);
      if (it == o.entries.end()) out += "only here: " + p + "\n";
      else if (it->second != d) out += "differs: " + p + "\n";
    }
    for (const auto& [p, d] : o.entries)
      if (!entries.contains(p)) out += "only there: " + p + "\n";
    return out;
  }
};

// One client of the rig.
struct FolderClient {
  std::string name;        // "a", "b", "c"
  fs::path home, folder;   // its data folder; the folder it syncs
  fs::path machineIDFile;  // bound over /etc/machine-id
  std::string device;      // its device id at the folder API
  std::unique_ptr<ClientProcess> proc;
  std::string earlierLogs;  // output of its earlier runs
};

class FolderRig {
 public:
  static constexpr const char* kKey = "pv-e2e-folder-rig-key-0123456789";
  static constexpr std::chrono::seconds kLimit{180};
  // The clients' quiet period before a change is indexed (their engines'
  // default is 10 s, waited out twice a change); kEngineDefault keeps the
  // default.
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::chrono::milliseconds kEngineDefault{0};

  // n clients, not started yet; ok() false (why says why) when a part is
  // missing: tests skip then.
  explicit FolderRig(size_t n, std::vector<std::string> env = {}, std::chrono::milliseconds quiet = kQuiet)
      : env_(std::move(env)) {
    if (quiet > std::chrono::milliseconds(0))
      env_.push_back("PELORVANE_TEST_FOLDER_QUIET_MS=" + std::to_string(quiet.count()));
    if (!CanOwnMachineID(dir.path() / "probe", &why)) return;
    pg = testing::SharedPgServer(&why);
    if (!pg) return;
    server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
    if (!server) return;
    account = std::make_unique<testing::AccountAPI>(*server);
    account->AddKey(kKey, "u-folder-rig", "Folder Rig");
    api = std::make_unique<testing::FolderAPI>(*server);
    api->ServeRooms();
    // A full index travels as one frame, as large as the clients read.
    testing::HubOptions hubOptions;
    hubOptions.maxMessageBytes = folder::kMaxFolderWSFrameBytes;
    hub = testing::SignalHub::Attach(*server, hubOptions);
    hub->SetDSN(pg->URL());
    for (size_t i = 0; i < n; ++i) {
      FolderClient c;
      c.name = std::string(1, char('a' + i));
      c.home = dir.path() / c.name;
      c.folder = dir.path() / ("folder-" + c.name);
      c.machineIDFile = dir.path() / ("machine-id-" + c.name);
      fs::create_directories(c.home);
      fs::create_directories(c.folder);
      testing::WriteText(c.machineIDFile, Sha256Hex(ByteView(c.name + dir.path().string())).substr(0, 32) + "\n");
      clients.push_back(std::move(c));
    }
    ready_ = true;
  }
  ~FolderRig() {
    for (auto& c : clients) c.proc.reset();
    hub.reset();
    if (pg)
      for (const auto& r : rooms_) (void)pg->DropChunkTable(r);
  }
  bool ok() const { return ready_; }
  FolderClient& client(size_t i) { return clients.at(i); }
  ClientProcess& proc(size_t i) { return *clients.at(i).proc; }

  // Starts client i in its data folder (again after a stop or a kill).
  bool start(size_t i) {
    FolderClient& c = clients.at(i);
    if (c.proc) stop(i);
    RemoveDevSlotLocks(c.home);
    c.proc = std::make_unique<ClientProcess>(server->hostPort(), server->caFile(), c.home, env_, std::string(),
                                             OwnMachineLauncher(c.machineIDFile));
    if (!c.proc->started() || !c.proc->waitForShell(std::chrono::seconds(120)))
      return failed(c.name + ": no shell\n" + c.proc->output());
    c.proc->watchEvents();
    return true;
  }
  // Stops client i as a user would quit it.
  void stop(size_t i) {
    FolderClient& c = clients.at(i);
    if (!c.proc) return;
    const std::string out = c.proc->output() + c.proc->eventsText();
    c.proc.reset();
    c.earlierLogs += out;
  }
  // Ends client i at once, as a crash would; its slot lock goes with it.
  void kill(size_t i) {
    FolderClient& c = clients.at(i);
    if (!c.proc) return;
    c.proc->killHard();
    c.earlierLogs += c.proc->output() + c.proc->eventsText();
    c.proc.reset();
    RemoveDevSlotLocks(c.home);
  }

  // Starts client i and signs it in; its device id is then known.
  bool startSignedIn(size_t i) {
    if (!start(i)) return false;
    FolderClient& c = clients[i];
    if (std::string e = signInByKey(*c.proc, kKey); !e.empty()) return failed(c.name + ": " + e + "\n" + c.proc->output());
    json hs;
    if (!testing::Eventually(
            [&] {
              hs = callResult(*c.proc, "FolderRefreshHandshake");
              return hs.is_object() && !hs.value("device_id", "").empty();
            },
            kLimit))
      return failed(c.name + ": no device handshake: " + hs.dump() + "\n" + c.proc->output());
    c.device = hs["device_id"];
    return true;
  }

  // Client i binds its folder to a new room named name: the room id, else ""
  // (why says why). The room's block table is made in the store.
  std::string createFolder(size_t i, const std::string& name) {
    json added = addLocal(i, "", name);
    if (!added.is_object()) return {};
    const std::string room = added.value("room_id", "");
    if (room.empty()) {
      failed(clients[i].name + ": no room id in " + added.dump());
      return {};
    }
    if (auto st = pg->CreateChunkTable(ContentGroupKeyOf(room)); !st) {
      failed("chunk table: " + st.error().Message());
      return {};
    }
    rooms_.push_back(room);
    return settle(i, room) ? room : "";
  }
  // Client i joins the room with its own folder.
  bool join(size_t i, const std::string& room) {
    json added = addLocal(i, room, "");
    return added.is_object() && settle(i, room);
  }

  // Every client started and signed in, the first one's folder bound to a
  // new room named name, the others joined, all in sync: the room id, else
  // "" (why says why).
  std::string startInSync(const std::string& name) {
    for (size_t i = 0; i < clients.size(); ++i)
      if (!startSignedIn(i)) return {};
    const std::string room = createFolder(0, name);
    if (room.empty()) return {};
    for (size_t i = 1; i < clients.size(); ++i)
      if (!join(i, room)) return {};
    return waitSynced(room) ? room : "";
  }

  // The room's overview as client i reads it (null while it cannot).
  json overview(size_t i, const std::string& room) {
    return clients[i].proc ? callResult(*clients[i].proc, "FolderSyncOverview", {room}) : json();
  }
  // Every running client settled (a room that reached "no-peer" stays there
  // when peers connect) with nothing pending or failed, no scan waiting, and
  // each of the other running clients a connected peer whose index matches
  // its own.
  bool inSync(const std::string& room, std::string* state = nullptr) {
    std::vector<std::string> devices;
    for (auto& c : clients)
      if (c.proc) devices.push_back(c.device);
    std::string seen;
    bool all = true;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!clients[i].proc) continue;
      json o = overview(i, room);
      seen += clients[i].name + ": " + o.dump() + "\n";
      if (!engineSettled(o) || o.value("pending_files", 1) != 0 || o.value("failed_files", 1) != 0 || o.value("scan_pending", true) ||
          o.value("manual_scan_pending", true)) {
        all = false;
        continue;
      }
      for (const std::string& d : devices) {
        if (d == clients[i].device) continue;
        bool matched = false;
        for (const json& p : o.value("peers", json::array()))
          if (p.value("device_id", "") == d && p.value("connected", false) && p.value("index_matched", false))
            matched = true;
        all = all && matched;
      }
    }
    if (state) *state = seen;
    return all;
  }
  // Waits until the room is in sync and every running client's folder holds
  // the same files; the differences and the overviews in why otherwise.
  bool waitSynced(const std::string& room, std::chrono::seconds limit = kLimit) {
    std::string state, diff;
    const bool done = testing::Eventually(
        [&] {
          diff.clear();
          if (!inSync(room, &state)) return false;
          std::optional<FolderTree> first;
          for (auto& c : clients) {
            if (!c.proc) continue;
            FolderTree t = FolderTree::Read(c.folder);
            for (const auto& l : t.leftovers) diff += c.name + " leftover " + l + "\n";
            if (!first) first = std::move(t);
            else diff += first->diff(t);
          }
          return diff.empty();
        },
        limit);
    if (!done) failed("not in sync:\n" + state + diff + describe(room) + tails());
    return done;
  }

  // The texts of the frames of one kind client i sent to its folder room
  // (block requests: "folder_sync_request").
  std::vector<std::string> framesFrom(size_t i, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& f : hub->Frames()) {
      if (f.clientID != clients.at(i).device || f.dropped) continue;
      auto m = common::ParseSignalMessage(f.text);
      if (m && m->type == type) out.push_back(f.text);
    }
    return out;
  }
  // The room's conflicts on client i (-1 when it cannot tell).
  int64_t conflicts(size_t i, const std::string& room) {
    json n = callResult(*clients.at(i).proc, "FolderCountConflicts", {room});
    return n.is_number_integer() ? n.get<int64_t>() : -1;
  }

  // Everything every client logged so far (its runs before included).
  std::string logs() {
    std::string out;
    for (auto& c : clients) out += c.earlierLogs + logsOf(c.home, c.proc.get());
    return out;
  }
  // Whether the store's connection string appears in a log.
  bool dsnLogged() { return logs().find(pg->URL()) != std::string::npos; }
  // What each running client reads of the room: overview, queue and
  // conflicts, for failure messages.
  std::string describe(const std::string& room) {
    std::string out;
    for (auto& c : clients) {
      if (!c.proc) continue;
      out += c.name + " overview: " + callResult(*c.proc, "FolderSyncOverview", {room}).dump() + "\n";
      out += c.name + " queue: " + callResult(*c.proc, "FolderQueueItems", {room}).dump() + "\n";
      out += c.name + " conflicts: " + callResult(*c.proc, "FolderListConflicts", {room}).dump() + "\n";
    }
    return out;
  }
  // The end of each client's output, for failure messages.
  std::string tails(size_t bytes = 6000) {
    std::string out;
    for (auto& c : clients) {
      if (!c.proc) continue;
      const std::string o = c.proc->output();
      out += "---- " + c.name + " ----\n" + (o.size() > bytes ? o.substr(o.size() - bytes) : o) + "\n";
    }
    return out;
  }

  // "fs" + 40 hex digits of the room id's SHA-256: the room's table key.
  static std::string ContentGroupKeyOf(const std::string& room) {
    return "fs" + Sha256Hex(ByteView(room)).substr(0, 40);
  }

  testing::TempDir dir;
  std::string why;
  testing::PgServer* pg = nullptr;
  std::unique_ptr<testing::ProductServer> server;
  std::unique_ptr<testing::AccountAPI> account;
  std::unique_ptr<testing::FolderAPI> api;
  std::unique_ptr<testing::SignalHub> hub;
  std::vector<FolderClient> clients;

 private:
  bool failed(std::string reason) {
    why = std::move(reason);
    return false;
  }
  // FolderAddLocal, asked again while the set-up may still be finishing.
  json addLocal(size_t i, const std::string& room, const std::string& name) {
    FolderClient& c = clients.at(i);
    json added;
    if (!testing::Eventually(
            [&] {
              added = c.proc->call("FolderAddLocal", {room, c.folder.string(), name});
              return added.contains("result");
            },
            kLimit)) {
      failed(c.name + ": FolderAddLocal: " + added.dump() + "\n" + c.proc->output());
      return json();
    }
    json v = added["result"];
    return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
  }
  bool settle(size_t i, const std::string& room) {
    json s;
    if (testing::Eventually([&] { return engineSettled(s = callResult(*clients[i].proc, "FolderEngineStatusGet", {room})); },
                            kLimit))
      return true;
    return failed(clients[i].name + ": engine not settled: " + s.dump() + "\n" + clients[i].proc->output());
  }

  std::vector<std::string> env_;
  std::vector<std::string> rooms_;
  bool ready_ = false;
};

}  // namespace pelorvane::e2e
