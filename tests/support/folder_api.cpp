#include "support/folder_api.h"

#include <nlohmann/json.hpp>

namespace pelorvane::testing {

namespace {
const char* const kPaths[] = {kFolderHandshakePath,           "/api/pv/folder/rooms",
                              "/api/pv/folder/rooms/unarchive", "/api/pv/folder/rooms/join",
                              "/api/pv/folder/rooms/leave",     "/api/pv/folder/devices"};
}

FolderAPI::FolderAPI(ProductServer& server) : server_(server) {
  for (const char* p : kPaths) {
    const std::string path = p;
    server.Route(path, [state = state_, path](const RecordedRequest& req) {
      std::unique_lock lk(state->mu);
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
        std::string machine = body.is_object() && body.value("machine_id", nlohmann::json()).is_string()
                                  ? body["machine_id"].get<std::string>()
                                  : std::string();
        std::string host = body.is_object() && body.value("hostname", nlohmann::json()).is_string()
                               ? body["hostname"].get<std::string>()
                               : std::string();
        auto [it, added] = state->devices.try_emplace(machine, "dev-" + std::to_string(state->devices.size() + 1));
        nlohmann::ordered_json data = {{"device_id", it->second},
                                       {"display_name", host},
                                       {"joined_rooms", nlohmann::json::array()},
                                       {"available_rooms", nlohmann::json::array()}};
        return ScriptedResponse{.status = 200, .body = Envelope("ok", "", data.dump())};
      }
      if (req.method == "GET") return ScriptedResponse{.status = 200, .body = Envelope("ok", "", R"({"items":[]})")};
      return ScriptedResponse{.status = 200, .body = Envelope("ok", "", "")};
    });
  }
}

FolderAPI::~FolderAPI() {
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  state_->cv.notify_all();
}

void FolderAPI::Queue(const std::string& path, ScriptedResponse r) {
  std::lock_guard lk(state_->mu);
  state_->queued[path].push_back(std::move(r));
}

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
  state_->arrived = false;
}

bool FolderAPI::WaitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [&] { return state_->arrived; });
}

void FolderAPI::Release() {
  std::lock_guard lk(state_->mu);
  state_->holding = false;
  state_->holdPath.clear();
  state_->cv.notify_all();
}

std::vector<RecordedRequest> FolderAPI::Requests(const std::string& path) const { return server_.RequestsTo(path); }

std::string FolderAPI::Envelope(const std::string& code, const std::string& message, const std::string& data) {
  std::string out = nlohmann::json{{"code", code}, {"message", message}}.dump();
  if (!data.empty()) out = out.substr(0, out.size() - 1) + ",\"data\":" + data + "}";
  return out;
}

}  // namespace pelorvane::testing
