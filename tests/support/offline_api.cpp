#include "support/offline_api.h"

namespace pelorvane::testing {

using nlohmann::json;

struct OfflineAPI::State {
  std::mutex mu;
  std::string bindStatus = "bound";
  std::vector<json> bindings;
  json deliveries;
  std::function<json(const std::string&)> grant;
  std::function<std::string(const json&)> progress;
  json requests = json::array();
  std::function<json(const json&)> create;
  std::vector<std::pair<std::string, json>> reviews;
  int nextID = 1;
};

namespace {

ScriptedResponse reply(const json& v, int status = 200) { return {.status = status, .body = v.dump()}; }

}  // namespace

OfflineAPI::OfflineAPI(ProductServer& server) : server_(server), state_(std::make_shared<State>()) {
  auto st = state_;
  server_.RoutePrefix(kPrefix, [st](const RecordedRequest& r) -> ScriptedResponse {
    const std::string rest = r.path.substr(std::string_view(kPrefix).size());
    json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
    std::lock_guard lk(st->mu);
    if (rest == "bindings" && r.method == "POST") {
      st->bindings.push_back(body);
      return reply({{"status", st->bindStatus}});
    }
    if (rest == "deliveries" && r.method == "GET") return reply(st->deliveries);
    if (rest.starts_with("deliveries/") && r.method == "POST") {
      std::string id = rest.substr(11);
      const auto slash = id.find('/');
      const std::string what = slash == std::string::npos ? "" : id.substr(slash + 1);
      id = id.substr(0, slash);
      if (what == "claim") return reply({{"status", "claimed"}});
      if (what == "download") {
        if (!st->grant) return reply({{"code", "none"}}, 409);
        return reply(st->grant(id));
      }
      if (what == "download/progress") {
        std::string s = st->progress ? st->progress(body)
                        : body.contains("sha256") ? "completed"
                                                  : "downloading";
        return reply({{"status", s}});
      }
    }
    if (rest == "requests" && r.method == "GET") return reply(st->requests);
    if (rest == "requests" && r.method == "POST") {
      if (st->create) return reply(st->create(body));
      json out = body;
      out["id"] = "req-" + std::to_string(st->nextID++);
      out["status"] = "pending";
      return reply(out);
    }
    if (rest.starts_with("requests/") && r.method == "POST") {
      std::string id = rest.substr(9);
      const auto slash = id.find('/');
      const std::string what = slash == std::string::npos ? "" : id.substr(slash + 1);
      id = id.substr(0, slash);
      st->reviews.emplace_back(rest, body);
      for (const auto& e : st->requests) {
        if (e.value("id", "") != id) continue;
        json out = e;
        out["status"] = what == "approve" ? "approved" : "rejected";
        return reply(out);
      }
      return reply({{"code", "gone"}}, 410);
    }
    return reply({{"code", "not_found"}}, 404);
  });
}

void OfflineAPI::SetBindStatus(std::string status) {
  std::lock_guard lk(state_->mu);
  state_->bindStatus = std::move(status);
}
std::vector<json> OfflineAPI::Bindings() const {
  std::lock_guard lk(state_->mu);
  return state_->bindings;
}
void OfflineAPI::SetDeliveries(json list) {
  std::lock_guard lk(state_->mu);
  state_->deliveries = std::move(list);
}
void OfflineAPI::SetGrant(std::function<json(const std::string&)> fn) {
  std::lock_guard lk(state_->mu);
  state_->grant = std::move(fn);
}
void OfflineAPI::SetProgress(std::function<std::string(const json&)> fn) {
  std::lock_guard lk(state_->mu);
  state_->progress = std::move(fn);
}
void OfflineAPI::SetRequests(json list) {
  std::lock_guard lk(state_->mu);
  state_->requests = std::move(list);
}
void OfflineAPI::SetCreate(std::function<json(const json&)> fn) {
  std::lock_guard lk(state_->mu);
  state_->create = std::move(fn);
}
std::vector<std::pair<std::string, json>> OfflineAPI::Reviews() const {
  std::lock_guard lk(state_->mu);
  return state_->reviews;
}
size_t OfflineAPI::Count(const std::string& suffix) const {
  return server_.RequestsTo(std::string(kPrefix) + suffix).size();
}

}  // namespace pelorvane::testing
