// Runs the product server double on 127.0.0.1 for the browser tests until
// SIGINT or SIGTERM. Writes its port to --port-file; serves one notice; and
// answers GET /__test/requests?path=/feedback with the bodies received there.
// The account double knows the key "pv-browser-key-0001"; GET
// /__test/account?profile=hold|401|keys scripts its profile answer.
// --ca-path FILE receives the path of the HTTPS test CA; --hub offline
// attaches the signalling hub that binds room sockets to offline identities.
// The account double also knows "pv-browser-key-0002". --chunk-db FILE
// starts a MariaDB holding offline chunks (its CA written to FILE): POST
// /__test/offline-grant {"id", "fileName", "content"} stores content as the
// chunks (the first call only) and answers the download grant of id
// ("chunkBytes" replaces the grant's chunk size; content of one chunk
// serves either size). A
// progress report ("POST .../download/progress") that is not scripted is
// answered "completed" when it carries the digest, else "downloading". The offline API
// ("/api/pv/offline/...") answers what POST /__test/offline scripts:
// {"call": "GET rooms", "answers": [{"status": 200, "body": ..., "delayMs": 0}, ...]};
// the answers are given in order and the last one stays.
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/offline_chunk_db.h"
#include "support/account_api.h"
#include "support/offline_api.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

using pelorvane::testing::AccountAPI;
using pelorvane::testing::ListenMode;
using pelorvane::testing::ProductServer;
using pelorvane::testing::RecordedRequest;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::SignalHub;

int main(int argc, char** argv) {
  std::string portFile;
  std::string caPath;
  std::string hubMode;
  std::string chunkCA;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port-file") == 0) portFile = argv[i + 1];
    if (std::strcmp(argv[i], "--ca-path") == 0) caPath = argv[i + 1];
    if (std::strcmp(argv[i], "--hub") == 0) hubMode = argv[i + 1];
    if (std::strcmp(argv[i], "--chunk-db") == 0) chunkCA = argv[i + 1];
  }
  if (portFile.empty()) {
    std::fprintf(stderr, "usage: product_server_host --port-file FILE\n");
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

  // The offline double's state outlives the server's threads that use it.
  std::mutex offlineMu;
  std::map<std::string, std::deque<ScriptedResponse>> offline;
  pelorvane::e2e::OfflineChunkDB chunks;
  bool chunksStored = false;

  std::string why;
  auto server = ProductServer::Start(ListenMode::Both, &why);
  if (!server) {
    std::fprintf(stderr, "product server double: %s\n", why.c_str());
    return 1;
  }
  ScriptedResponse notices;
  notices.body = R"([{"id":1,"title":"服务维护通知","content":"今晚 23:00 至 23:30 进行服务维护。","createdAt":"2026-05-09T08:00:00Z"}])";
  server->Respond("/api/notices", notices);
  AccountAPI account(*server);
  account.AddKey("pv-browser-key-0001", "u-browser", "浏览器测试");
  account.AddKey("pv-browser-key-0002", "u-browser-2", "浏览器测试二");
  std::unique_ptr<SignalHub> hub;
  if (hubMode == "offline") hub = SignalHub::Attach(*server, {.offlineBind = true});
  ProductServer* s = server.get();
  server->Route("/__test/account", [s, &account](const RecordedRequest& r) {
    ScriptedResponse out;
    if (r.query == "profile=hold") {
      ScriptedResponse hold;
      hold.hang = true;
      account.ScriptProfile(hold);
    } else if (r.query == "profile=401") {
      ScriptedResponse refused;
      refused.status = 401;
      refused.body = R"({"code":"unauthorized"})";
      account.ScriptProfile(refused);
    } else if (r.query == "profile=keys") {
      account.ScriptProfile(std::nullopt);
      s->ReleaseHangs();
    } else {
      out.status = 400;
    }
    out.body = "{}";
    return out;
  });
  server->Route("/__test/requests", [s](const RecordedRequest& r) {
    std::string path = "/feedback";
    if (r.query.rfind("path=", 0) == 0) path = r.query.substr(5);
    nlohmann::json bodies = nlohmann::json::array();
    for (const auto& got : s->RequestsTo(path)) bodies.push_back(got.body);
    ScriptedResponse out;
    out.body = bodies.dump();
    return out;
  });

  if (!chunkCA.empty()) {
    if (std::string bad = chunks.start(pelorvane::e2e::OfflineChunkDB::kHost); !bad.empty()) {
      std::fprintf(stderr, "chunk database: %s\n", bad.c_str());
      return 1;
    }
    std::ofstream f(chunkCA + ".tmp");
    f << chunks.server->caPEM();
    f.close();
    std::rename((chunkCA + ".tmp").c_str(), chunkCA.c_str());
  }
  server->Route("/__test/offline-grant", [&](const RecordedRequest& r) {
    ScriptedResponse out;
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (!chunks.server || !v.is_object() || !v.contains("content") || !v["content"].is_string()) {
      out.status = 400;
      out.body = "{}";
      return out;
    }
    const std::string content = v["content"].get<std::string>();
    std::lock_guard lk(offlineMu);
    if (!chunksStored) {
      if (auto st = pelorvane::testing::StoreOfflineChunks(*chunks.server, chunks.q + ".chunks", content,
                                                           pelorvane::e2e::OfflineChunkDB::kChunk);
          !st) {
        out.status = 500;
        out.body = nlohmann::json{{"error", st.error().Message()}}.dump();
        return out;
      }
      chunksStored = true;
    }
    pelorvane::ByteView b(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    auto grant = chunks.grant(v.value("id", ""), pelorvane::e2e::OfflineChunkDB::kHost, v.value("fileName", ""),
                              int64_t(content.size()), pelorvane::Sha256Hex(b));
    if (v.contains("chunkBytes")) grant["chunkBytes"] = v["chunkBytes"];
    out.body = grant.dump();
    return out;
  });
  server->Route("/__test/offline", [&](const RecordedRequest& r) {
    ScriptedResponse out;
    out.body = "{}";
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (!v.is_object() || !v.contains("call") || !v["call"].is_string() || !v.contains("answers") ||
        !v["answers"].is_array() || v["answers"].empty()) {
      out.status = 400;
      return out;
    }
    std::deque<ScriptedResponse> answers;
    for (const auto& a : v["answers"]) {
      ScriptedResponse one;
      one.status = a.value("status", 200);
      one.body = a.contains("body") ? a["body"].dump() : "{}";
      one.delay = std::chrono::milliseconds(a.value("delayMs", 0));
      answers.push_back(std::move(one));
    }
    std::lock_guard lk(offlineMu);
    offline[v["call"].get<std::string>()] = std::move(answers);
    return out;
  });
  server->RoutePrefix("/api/pv/offline/", [&](const RecordedRequest& r) {
    const std::string call = r.method + " " + r.path.substr(std::strlen("/api/pv/offline/"));
    std::lock_guard lk(offlineMu);
    auto it = offline.find(call);
    if ((it == offline.end() || it->second.empty()) && call.starts_with("POST ") && call.ends_with("/download/progress")) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      ScriptedResponse progress;
      progress.body = nlohmann::json{{"status", body.is_object() && body.contains("sha256") ? "completed" : "downloading"}}.dump();
      return progress;
    }
    if (it == offline.end() || it->second.empty()) {
      ScriptedResponse none;
      none.status = 404;
      none.body = R"({"code":"not_found"})";
      return none;
    }
    ScriptedResponse out = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return out;
  });

  if (!caPath.empty()) {
    std::ofstream f(caPath + ".tmp");
    f << server->caFile();
    f.close();
    std::rename((caPath + ".tmp").c_str(), caPath.c_str());
  }
  {
    std::ofstream f(portFile + ".tmp");
    f << server->port() << "\n";
  }
  std::rename((portFile + ".tmp").c_str(), portFile.c_str());

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
