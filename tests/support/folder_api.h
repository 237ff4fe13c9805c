// Test double of the account console's folder API under "/api/pv/folder/"
// on a product server double. By default the device handshake registers a
// device per machine id (the same id and name on every later handshake)
// and the other endpoints answer {"code":"ok"} with an empty result; queued
// or fixed scripts replace the answers of one path, and a held path keeps
// its next request waiting until Release. Requests are recorded by the server.
//
// With ServeRooms the double answers as the server does for the devices of
// one account: created rooms are listed with their device counts, a join
// (and a leave) changes the room's members, and each device's handshake
// names the rooms it joined (with its local path and settings) and the
// account's other rooms as available; a device's display name set by PATCH
// stands in the device list and in its handshake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/product_server.h"

namespace pelorvane::testing {

inline constexpr const char* kFolderHandshakePath = "/api/pv/folder/device-handshake";

class FolderAPI {
 public:
  explicit FolderAPI(ProductServer& server);
  ~FolderAPI();

  // The next answers to path, in order, before the fixed or default one.
  void Queue(const std::string& path, ScriptedResponse r);
  // Every answer to path (nullopt: the default again).
  void Script(const std::string& path, std::optional<ScriptedResponse> r);
  // The next request to path waits until Release (or the double ends).
  void HoldNext(const std::string& path);
  // Blocks until the held request arrived; false after limit.
  bool WaitHeld(std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  void Release();

  std::vector<RecordedRequest> Requests(const std::string& path) const;

  // Keeps rooms and memberships as the server does (see above).
  void ServeRooms();
  // The devices that joined a room, in the order they joined.
  std::vector<std::string> Members(const std::string& room) const;

  // Every request passes through the gate: answer() gives the double's
  // answer, and the gate may do work before or after it or answer in its
  // place. Called outside the double's lock.
  using Gate = std::function<ScriptedResponse(const RecordedRequest&, const std::function<ScriptedResponse()>& answer)>;
  void SetGate(Gate gate);

  // {"code":code,"message":message,"data":data} (data: JSON text, left out when empty).
  static std::string Envelope(const std::string& code, const std::string& message, const std::string& data);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::deque<ScriptedResponse>> queued;
    std::map<std::string, ScriptedResponse> fixed;
    std::string holdPath;
    bool holding = false;
    bool arrived = false;
    bool closed = false;
    std::map<std::string, std::string> devices;  // machine id -> device id
    bool rooms = false;
    std::map<std::string, std::string> hosts, names;  // device id -> hostname, display name set
    struct Member {
      std::string device, localPath, settings;  // settings: JSON text
    };
    struct Room {
      std::string id, name, createdBy;
      std::vector<Member> members;
    };
    std::vector<Room> roomList;
    Gate gate;
  };
  static ScriptedResponse answer(State* state, const std::string& path, const RecordedRequest& req);
  static std::optional<ScriptedResponse> roomsAnswer(State& st, const std::string& path, const RecordedRequest& req);

  ProductServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelorvane::testing
