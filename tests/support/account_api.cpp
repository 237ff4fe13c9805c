/*
 * Answers the profile route from a table of keys that tests fill in, and serves an escaped login
 * page. The route handler and this object share one State behind its mutex, so a key or script set
 * in mid-test counts from the next request on. The server is held by reference and must outlive
 * this object.
 */
#include "support/account_api.h"

#include <nlohmann/json.hpp>

namespace pelorvane::testing {

namespace {
constexpr const char* kProfilePath = "/api/pv/me/profile";
}

AccountAPI::AccountAPI(ProductServer& server) : server_(server) {
  // The handler keeps its own reference to the state, so the server can still call it after this
  // object is gone.
  server.Route(kProfilePath, [state = state_](const RecordedRequest& req) {
    std::lock_guard lk(state->mu);
    // Checked before the key, so a script also answers requests that carry no valid key.
    if (state->script) return *state->script;
    ScriptedResponse unauthorized{.status = 401, .body = R"({"code":"unauthorized"})"};
    auto auth = req.Header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return unauthorized;
    auto it = state->keys.find(auth->substr(7));
    if (it == state->keys.end()) return unauthorized;
    return ScriptedResponse{.status = 200, .body = ProfileBody(it->second.first, it->second.second)};
  });
}

void AccountAPI::AddKey(const std::string& key, std::string userUID, std::string nickname) {
  std::lock_guard lk(state_->mu);
  state_->keys[key] = {std::move(userUID), std::move(nickname)};
}

void AccountAPI::ScriptProfile(std::optional<ScriptedResponse> r) {
  std::lock_guard lk(state_->mu);
  state_->script = std::move(r);
}

void AccountAPI::ServeLoginPage(std::string text) {
  std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Pelorvane console</title><p>";
  for (char c : text) {
    switch (c) {
      case '<': page += "&lt;"; break;
      case '>': page += "&gt;"; break;
      case '&': page += "&amp;"; break;
      default: page += c;
    }
  }
  page += "</p>\n";
  server_.Respond("/login", ScriptedResponse{.status = 200, .body = std::move(page), .contentType = "text/html; charset=utf-8"});
}

std::vector<RecordedRequest> AccountAPI::ProfileRequests() const { return server_.RequestsTo(kProfilePath); }

std::string AccountAPI::ProfileBody(const std::string& userUID, const std::string& nickname,
                                    std::optional<size_t> size) {
  nlohmann::ordered_json j = {{"code", "ok"}, {"data", {{"user_uid", userUID}, {"nickname", nickname}}}};
  std::string body = j.dump();
  if (!size) return body;
  // ,"pad":"" adds 9 bytes before the padding itself.
  const size_t bare = body.size() + 9;
  // A 53-byte body has bare = 62: size 100 adds 38 x's, size 62 an empty pad, and 61 or less
  // returns the body unpadded.
  if (*size < bare) return body;
  j["pad"] = std::string(*size - bare, 'x');
  return j.dump();
}

}  // namespace pelorvane::testing
