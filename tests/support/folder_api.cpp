/*
 * Installs one handler per known path on the product server, and each handler works on a State
 * shared with the FolderAPI object. A request passes the gate, if one is set, and then goes
 * through a fixed order: hold, queued answer, fixed answer, handshake, room model, plain ok. The
 * first of these that has an answer wins, so a scripted path leaves the devices and rooms as they
 * were. The State mutex guards everything in it, and test calls change the same State that later
 * requests read.
 */
#include "support/folder_api.h"

#include <nlohmann/json.hpp>

namespace pelorvane::testing {

namespace {
// Only these paths get a handler, so a script, queue or hold set for another path has no effect.
const char* const kPaths[] = {kFolderHandshakePath,           "/api/pv/folder/rooms",
                              "/api/pv/folder/rooms/unarchive", "/api/pv/folder/rooms/join",
                              "/api/pv/folder/rooms/leave",     "/api/pv/folder/devices"};

using oj = nlohmann::ordered_json;

// Gives an empty string for a missing key, a value that is not a string, or a body that failed to
// parse. The is_object check must come first because value() throws on anything but an object.
std::string stringField(const nlohmann::json& body, const char* key) {
  return body.is_object() && body.value(key, nlohmann::json()).is_string() ? body[key].get<std::string>()
                                                                           : std::string();
}

// The value of key in a query string (the test's ids need no unescaping).
std::string queryValue(const std::string& query, const std::string& key) {
  // For "a=1&device_id=dev-1" the first part ends at 3, the search goes on at 4, and "dev-1" is
  // returned. After the last part, at becomes size + 1, which ends the loop.
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(at, end - at);
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    at = end + 1;
  }
  return {};
}

ScriptedResponse okAnswer(const std::string& data) { return {.status = 200, .body = FolderAPI::Envelope("ok", "", data)}; }

oj roomJSON(const std::string& id, const std::string& name, const std::string& createdBy) {
  return {{"room_id", id},
          {"user_uid", 1},
          {"display_name", name},
          {"created_at", "2026-01-01T00:00:00Z"},
          {"created_by_device_id", createdBy}};
}

}  // namespace

// The handlers capture the shared state and not this object, so a request still running when the
// object goes keeps valid data. The server is held by reference and must outlive the object.
FolderAPI::FolderAPI(ProductServer& server) : server_(server) {
  for (const char* p : kPaths) {
    const std::string path = p;
    server.Route(path, [state = state_, path](const RecordedRequest& req) {
      Gate gate;
      {
        // The gate is copied out and called without the lock, since answer() takes the same mutex.
        std::lock_guard lk(state->mu);
        gate = state->gate;
      }
      if (!gate) return answer(state.get(), path, req);
      return gate(req, [&] { return answer(state.get(), path, req); });
    });
  }
}

ScriptedResponse FolderAPI::answer(State* state, const std::string& path, const RecordedRequest& req) {
  std::unique_lock lk(state->mu);
  // Arrival clears holdPath, so just one request is held and later ones to the path pass. The wait
  // gives up the mutex, which lets other requests and test calls go on meanwhile.
  if (state->holding && state->holdPath == path) {
    state->holdPath.clear();
    state->arrived = true;
    state->cv.notify_all();
    state->cv.wait(lk, [&] { return !state->holding || state->closed; });
  }
  if (auto q = state->queued.find(path); q != state->queued.end() && !q->second.empty()) {
    ScriptedResponse r = std::move(q->second.front());
    q->second.pop_front();
    return r;
  }
  if (auto f = state->fixed.find(path); f != state->fixed.end()) return f->second;
  if (path == kFolderHandshakePath) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string machine = stringField(body, "machine_id"), host = stringField(body, "hostname");
    // Ids count up from the number of known devices: the first machine gets dev-1, the second
    // dev-2. A known machine keeps its entry, and as devices are never removed no id is given
    // twice.
    auto [it, added] = state->devices.try_emplace(machine, "dev-" + std::to_string(state->devices.size() + 1));
    state->hosts[it->second] = host;
    const auto named = state->names.find(it->second);
    // Without ServeRooms the room list stays empty, so both arrays are empty too.
    oj joined = oj::array(), available = oj::array();
    for (const auto& room : state->roomList) {
      const State::Member* own = nullptr;
      for (const auto& m : room.members)
        if (m.device == it->second) own = &m;
      if (!own) {
        available.push_back({{"room_id", room.id}, {"display_name", room.name}});
        continue;
      }
      // Missing or unparsable settings are answered as null.
      oj settings = own->settings.empty() ? oj() : oj::parse(own->settings, nullptr, false);
      joined.push_back({{"room_id", room.id},
                        {"display_name", room.name},
                        {"local_path", own->localPath},
                        {"settings", settings.is_discarded() ? oj() : settings}});
    }
    oj data = {{"device_id", it->second},
               {"display_name", named != state->names.end() ? named->second : host},
               {"joined_rooms", joined},
               {"available_rooms", available}};
    return okAnswer(data.dump());
  }
  if (state->rooms) {
    if (auto r = roomsAnswer(*state, path, req)) return *r;
  }
  if (req.method == "GET") return ScriptedResponse{.status = 200, .body = Envelope("ok", "", R"({"items":[]})")};
  return ScriptedResponse{.status = 200, .body = Envelope("ok", "", "")};
}

void FolderAPI::SetGate(Gate gate) {
  std::lock_guard lk(state_->mu);
  state_->gate = std::move(gate);
}

// Runs with the caller holding st.mu. Returning nullopt, as for unarchive, hands the request back
// to the plain ok answers.
std::optional<ScriptedResponse> FolderAPI::roomsAnswer(State& st, const std::string& path,
                                                       const RecordedRequest& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  // The pointer is valid only until roomList grows.
  auto find = [&](const std::string& id) -> State::Room* {
    for (auto& r : st.roomList)
      if (r.id == id) return &r;
    return nullptr;
  };
  const ScriptedResponse noRoom{.status = 404, .body = Envelope("room_not_found", "room not found", "")};
  if (path == "/api/pv/folder/rooms" && req.method == "GET") {
    oj items = oj::array();
    for (const auto& r : st.roomList)
      items.push_back({{"room", roomJSON(r.id, r.name, r.createdBy)}, {"device_count", r.members.size()}});
    return okAnswer(oj{{"items", items}}.dump());
  }
  if (path == "/api/pv/folder/rooms" && req.method == "POST") {
    // The creator comes from the query and the name from the body. The creator is not made a
    // member, so device_count is 0 until a device joins.
    State::Room r{"room-" + std::to_string(st.roomList.size() + 1), stringField(body, "display_name"),
                  queryValue(req.query, "device_id"), {}};
    st.roomList.push_back(r);
    return okAnswer(roomJSON(r.id, r.name, r.createdBy).dump());
  }
  if (path == "/api/pv/folder/rooms/join") {
    State::Room* r = find(stringField(body, "room_id"));
    if (!r) return noRoom;
    const std::string device = stringField(body, "device_id");
    // Dropping the old entry first means that a second join replaces the path and settings and
    // moves the device to the end, without counting it twice.
    std::erase_if(r->members, [&](const State::Member& m) { return m.device == device; });
    const bool hasSettings = body.is_object() && body.contains("settings") && !body["settings"].is_null();
    r->members.push_back({device, stringField(body, "local_path"), hasSettings ? body["settings"].dump() : ""});
    return okAnswer("");
  }
  if (path == "/api/pv/folder/rooms/leave") {
    State::Room* r = find(stringField(body, "room_id"));
    if (!r) return noRoom;
    const std::string device = stringField(body, "device_id");
    // Leaving a room the device never joined also answers ok.
    std::erase_if(r->members, [&](const State::Member& m) { return m.device == device; });
    return okAnswer("");
  }
  if (path == "/api/pv/folder/devices" && req.method == "GET") {
    oj items = oj::array();
    for (const auto& [machine, id] : st.devices) {
      oj d = {{"device_id", id}, {"user_uid", 1}, {"machine_id", machine}, {"hostname", st.hosts[id]},
              {"platform", "linux"}};
      // display_name is left out until a PATCH has set one; the handshake falls back to the
      // hostname instead.
      if (auto n = st.names.find(id); n != st.names.end()) d["display_name"] = n->second;
      d["registered_at"] = "2026-01-01T00:00:00Z";
      d["last_seen"] = "2026-01-01T00:00:00Z";
      items.push_back(std::move(d));
    }
    return okAnswer(oj{{"items", items}}.dump());
  }
  if (path == "/api/pv/folder/devices" && req.method == "PATCH") {
    const std::string device = stringField(body, "device_id");
    bool known = false;
    for (const auto& [machine, id] : st.devices) known = known || id == device;
    if (!known) return ScriptedResponse{.status = 404, .body = Envelope("device_not_found", "device not found", "")};
    st.names[device] = stringField(body, "display_name");
    return okAnswer("");
  }
  return std::nullopt;
}

void FolderAPI::ServeRooms() {
  std::lock_guard lk(state_->mu);
  state_->rooms = true;
}

// An unknown room gives an empty list, the same as a room without members.
std::vector<std::string> FolderAPI::Members(const std::string& room) const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->roomList)
    if (r.id == room)
      for (const auto& m : r.members) out.push_back(m.device);
  return out;
}

// Wakes a held request so that it can finish with its normal answer; once closed is set, no later
// request waits.
FolderAPI::~FolderAPI() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

void FolderAPI::Queue(const std::string& path, ScriptedResponse r) {
  std::lock_guard lk(state_->mu);
  state_->queued[path].push_back(std::move(r));
}

// Queued answers for the path are kept and still go out before the fixed one.
void FolderAPI::Script(const std::string& path, std::optional<ScriptedResponse> r) {
  std::lock_guard lk(state_->mu);
  if (r) {
    state_->fixed[path] = std::move(*r);
  } else {
    state_->fixed.erase(path);
  }
}

void FolderAPI::HoldNext(const std::string& path) {
  std::lock_guard lk(state_->mu);
  state_->holdPath = path;
  state_->holding = true;
  // Reset here so that WaitHeld reports the new request and not one held earlier.
  state_->arrived = false;
}

bool FolderAPI::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  // The predicate also covers a request that arrived before this call. arrived stays true after
  // Release, until the next HoldNext.
  return state_->cv.wait_for(lk, limit, [&] { return state_->arrived; });
}

// Also cancels a hold that no request has reached yet.
void FolderAPI::Release() {
  std::lock_guard lk(state_->mu);
  state_->holding = false;
  state_->holdPath.clear();
  state_->cv.notify_all();
}

std::vector<RecordedRequest> FolderAPI::Requests(const std::string& path) const { return server_.RequestsTo(path); }

std::string FolderAPI::Envelope(const std::string& code, const std::string& message, const std::string& data) {
  std::string out = nlohmann::json{{"code", code}, {"message", message}}.dump();
  // Cuts the closing brace and appends data as it stands, unchecked: with "[]",
  // {"code":"ok","message":""} becomes {"code":"ok","message":"","data":[]}.
  if (!data.empty()) out = out.substr(0, out.size() - 1) + ",\"data\":" + data + "}";
  return out;
}

}  // namespace pelorvane::testing
