#include "support/offline_api.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time_format.h"
#include "support/mariadb_server.h"
#include "support/transfer_service.h"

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
  std::optional<OfflineAPI::Uploads> uploads;
};

namespace {

ScriptedResponse reply(const json& v, int status = 200) { return {.status = status, .body = v.dump()}; }

// The upload calls of delivery id (what: "upload", "upload/parts/<n>", "upload/complete"); under st->mu.
ScriptedResponse uploadCall(const OfflineAPI::Uploads& u, const json& deliveries, const std::string& id,
                            const std::string& what) {
  int64_t size = -1;
  if (deliveries.is_array())
    for (const auto& d : deliveries)
      if (d.value("id", "") == id) size = d.value("sizeBytes", int64_t(-1));
  if (size < 0 || !u.store || u.partSize <= 0) return reply({{"code", "not_found"}}, 404);
  const int64_t count = (size + u.partSize - 1) / u.partSize;
  const std::string path = "/offline/uploads/" + id;
  auto part = [&](int64_t n) { return u.store->SignedObject(path, std::to_string(n)); };
  if (what == "upload") {
    json stored = json::array();
    for (int64_t n = 1; n <= count; ++n)
      if (part(n)) stored.push_back(n);
    return reply({{"status", "uploading"}, {"partSize", u.partSize}, {"partCount", count}, {"uploadedParts", stored}});
  }
  if (what.starts_with("upload/parts/")) {
    const std::string digits = what.substr(13);
    if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
      return reply({{"code", "bad_part"}}, 400);
    const int64_t n = std::stoll(digits);
    if (n < 1 || n > count) return reply({{"code", "bad_part"}}, 400);
    const int64_t offset = (n - 1) * u.partSize;
    const WallTime expires =
        std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now() + std::chrono::seconds(200));
    auto sig = RandomBytes(16);
    return reply({{"url", "https://" + std::string(TransferServiceDouble::kBucketHost) + path + "?partNumber=" +
                              std::to_string(n) + "&uploadId=up-" + id + "&x-oss-signature=" + HexEncode(*sig)},
                  {"offset", offset},
                  {"sizeBytes", std::min(u.partSize, size - offset)},
                  {"expiresAt", FormatRFC3339(expires)}});
  }
  if (what == "upload/complete") {
    std::string content;
    for (int64_t n = 1; n <= count; ++n) {
      auto p = part(n);
      if (!p) return reply({{"code", "parts_missing"}}, 409);
      content += *p;
    }
    if (int64_t(content.size()) != size) return reply({{"code", "size_mismatch"}}, 409);
    std::string status = u.complete ? u.complete(id, content) : std::string();
    return reply({{"status", status.empty() ? "ready" : status}});
  }
  return reply({{"code", "not_found"}}, 404);
}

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
      if (st->uploads && (what == "upload" || what.starts_with("upload/")))
        return uploadCall(*st->uploads, st->deliveries, id, what);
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
void OfflineAPI::ServeUploads(Uploads u) {
  std::lock_guard lk(state_->mu);
  state_->uploads = std::move(u);
}
size_t OfflineAPI::Count(const std::string& suffix) const {
  return server_.RequestsTo(std::string(kPrefix) + suffix).size();
}

Status StoreOfflineChunks(const MariaDbServer& db, const std::string& table, std::string_view content,
                          int64_t chunkBytes) {
  if (chunkBytes <= 0) return Failf("chunk size {}", chunkBytes);
  for (size_t i = 0, off = 0; off < content.size(); ++i, off += size_t(chunkBytes)) {
    std::string_view c = content.substr(off, size_t(chunkBytes));
    ByteView b(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    if (Status st = db.Exec("INSERT INTO " + table + " VALUES (" + std::to_string(i) + ", X'" + HexEncode(b) +
                            "', '" + Sha256Hex(b) + "')");
        !st)
      return st;
  }
  return Ok();
}

}  // namespace pelorvane::testing
