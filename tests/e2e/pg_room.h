// A room of two client processes whose sealed "config" names the test
// PostgreSQL, with the room's chunk table made there (and dropped after).
#pragma once

#include "room.h"
#include "support/pg_server.h"

namespace pelorvane::e2e {

struct PGRoom {
  testing::PgServer* pg = nullptr;
  std::string why;
  Room room;
  explicit PGRoom(std::string key, const std::vector<std::string>& env = {}) : room(2, key, env) {
    pg = testing::SharedPgServer(&why);
    if (!pg || !room.server) return;
    if (auto st = pg->CreateChunkTable(key); !st) {
      why = st.error().Message();
      pg = nullptr;
      return;
    }
    room.hub->SetDSN(pg->URL());
  }
  ~PGRoom() {
    if (pg) (void)pg->DropChunkTable(room.key);
  }
  // The client's task snapshot when it shows this task, else an empty object
  // (the snapshot is null until the task starts).
  json status(ClientProcess& c, const std::string& taskID) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json::object();
  }
  // Client 0 offers src and client 1 downloads it: the task id once the
  // download completed within limit, else "" (and why says what failed).
  std::string deliver(const std::filesystem::path& src, std::chrono::milliseconds limit) {
    ClientProcess& a = *room.clients[0];
    ClientProcess& b = *room.clients[1];
    const std::string offerID = room.offerPath(0, src, 60s);
    if (offerID.empty()) return failed("no offer\n" + a.output());
    if (!eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }))
      return failed("offer not seen\n" + b.output());
    const std::string taskID = room.download(1, offerID);
    if (taskID.empty()) return failed("no download\n" + b.output());
    if (!eventually([&] { return status(b, taskID).value("status", "") == "completed"; }, limit))
      return failed("not completed\n" + b.output() + "\n---- sender ----\n" + a.output());
    return taskID;
  }
  std::string failed(std::string reason) {
    why = std::move(reason);
    return {};
  }
};

}  // namespace pelorvane::e2e
