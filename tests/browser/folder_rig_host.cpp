// Runs the folder sync rig for the browser tests: two real clients, each a
// device of its own, signed in to one account of the doubles, with the block
// store in a real PostgreSQL. Client a has bound its folder to a new room
// named by --room-name. Prints one JSON line
//   {"room": id, "clients": [{"url", "folder", "device"}, ...]}
// then answers one JSON command per input line with one JSON line:
//   {"cmd": "conflict", "name": rel, "a": text, "b": text}: both clients
//     write their text to rel while the hub holds their index frames, each
//     sends its index, then the frames go through: a conflict on each side;
//   {"cmd": "requests", "path": p}: the bodies the doubles received at p.
// Ends, stopping the clients, at the end of input, on SIGINT or SIGTERM.
// Exit 77 with the reason when the rig cannot run here.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "e2e/folder_rig.h"

namespace {

using pelorvane::e2e::json;
namespace fs = std::filesystem;

int wakeFd = -1;
void onSignal(int) {
  const char c = 1;
  (void)!::write(wakeFd, &c, 1);
}

void say(const json& j) {
  std::cout << j.dump() << std::endl;
}

// Whether the hub saw, since frame from, an index frame of device that names sha.
bool indexSent(const pelorvane::testing::SignalHub& hub, const std::string& device, const std::string& sha, size_t from) {
  const auto frames = hub.Frames();
  for (size_t i = from; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (f.clientID != device || f.dropped) continue;
    if (f.text.find("folder_sync_index") != std::string::npos && f.text.find(sha) != std::string::npos) return true;
  }
  return false;
}

json conflict(pelorvane::e2e::FolderRig& rig, const std::string& room, const json& cmd) {
  const std::string rel = cmd.value("name", ""), textA = cmd.value("a", ""), textB = cmd.value("b", "");
  if (rel.empty() || rel.find('/') != std::string::npos || rel == "." || rel == "..") return {{"ok", false}, {"why", "bad name"}};
  const std::string shaA = pelorvane::Sha256Hex(pelorvane::ByteView(textA));
  const std::string shaB = pelorvane::Sha256Hex(pelorvane::ByteView(textB));
  pelorvane::testing::HubOptions held;
  held.dsn = rig.pg->URL();
  held.heldKinds = {"folder_sync_index", "folder_sync_index_update"};
  const size_t mark = rig.hub->Frames().size();
  rig.hub->SetOptions(held);
  pelorvane::testing::WriteText(rig.client(0).folder / rel, textA);
  pelorvane::testing::WriteText(rig.client(1).folder / rel, textB);
  (void)rig.proc(0).call("FolderSyncNow", {room});
  (void)rig.proc(1).call("FolderSyncNow", {room});
  const bool sent = pelorvane::e2e::eventually(
      [&] {
        return indexSent(*rig.hub, rig.client(0).device, shaA, mark) && indexSent(*rig.hub, rig.client(1).device, shaB, mark);
      },
      rig.kLimit);
  pelorvane::testing::HubOptions open;
  open.dsn = rig.pg->URL();
  rig.hub->SetOptions(open);
  if (!sent) return {{"ok", false}, {"why", "no index sent\n" + rig.tails()}};
  // A change elsewhere on each side sends its index again.
  pelorvane::testing::WriteText(rig.client(0).folder / ("nudge a " + shaA.substr(0, 8) + ".txt"), "a\n");
  pelorvane::testing::WriteText(rig.client(1).folder / ("nudge b " + shaB.substr(0, 8) + ".txt"), "b\n");
  return {{"ok", true}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string roomName = "同步文件夹";
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--room-name") == 0) roomName = argv[i + 1];

  int fds[2];
  if (::pipe(fds) != 0) return 1;
  wakeFd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  pelorvane::e2e::FolderRig rig(2);
  if (!rig.ok()) {
    say({{"skip", rig.why}});
    return 77;
  }
  if (!rig.startSignedIn(0) || !rig.startSignedIn(1)) {
    say({{"error", rig.why}});
    return 1;
  }
  const std::string room = rig.createFolder(0, roomName);
  if (room.empty()) {
    say({{"error", rig.why}});
    return 1;
  }
  json clients = json::array();
  for (size_t i = 0; i < 2; ++i)
    clients.push_back({{"url", rig.proc(i).shellURL()}, {"folder", rig.client(i).folder.string()}, {"device", rig.client(i).device}});
  say({{"room", room}, {"clients", clients}});

  std::string line;
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {fds[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    if (!p[0].revents) continue;
    if (!std::getline(std::cin, line)) break;
    json cmd = json::parse(line, nullptr, false);
    const std::string what = cmd.is_object() ? cmd.value("cmd", "") : "";
    if (what == "conflict") {
      say(conflict(rig, room, cmd));
    } else if (what == "requests") {
      json bodies = json::array();
      for (const auto& r : rig.server->RequestsTo(cmd.value("path", ""))) bodies.push_back(r.body);
      say({{"ok", true}, {"bodies", bodies}});
    } else {
      say({{"ok", false}, {"why", "unknown command"}});
    }
  }
  return 0;
}
