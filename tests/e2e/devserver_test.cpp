// The development server serves this machine only: a --listen address off
// loopback is refused with a clear error; a loopback one serves until a
// signal ends it. What it forwards is released once written: its memory
// stays flat under a flood, also towards a member that reads nothing. It
// serves the folder API of the development account, and starts the rooms'
// chunk store on the first folder request, stopping it when it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/websocket_client.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/postgres_user.h"
#include "support/temp_dir.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;

// The tests run this built executable as a child process and judge it from outside: by its log,
// its exit status, its sockets and the files in its run folder.
const std::string kDevServer = std::string(PV_BINARY_DIR) + "/tools/pelorvane-devserver";

// A file that can't be opened reads as an empty string, so callers can poll a log before it
// exists. Nothing is trimmed: a trailing newline counts towards the size of what is returned.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The server's resident memory in bytes (0 when unreadable).
int64_t residentBytes(pid_t pid) {
  // The kernel gives the figure in kB after blanks. std::stoll skips the blanks and stops before
  // the unit, so a line saying 2048 kB yields 2048 * 1024 = 2097152 bytes.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// A development server on a free loopback port, ended with SIGTERM.
struct DevServer {
  // Declared before runDir because members are initialised in declaration order and runDir's
  // default is built from dir.path(). The destructor stops the process before this folder object
  // is destroyed.
  testing::TempDir dir;
  // Above zero only while there is a child to signal and reap; stop() sets it back to -1.
  pid_t pid = -1;
  // Stays empty when the server did not report its address in time. The constructor doesn't fail
  // by itself, so each test asserts that this is set before it goes on.
  std::string hostPort;
  // Can be another server's folder, while the log and the CA file always go to this object's own
  // dir. Two servers on one run folder therefore keep separate logs.
  std::filesystem::path runDir;
  // runDir: where it keeps its store (empty: a folder of its own).
  explicit DevServer(std::filesystem::path keepIn = {}) : runDir(keepIn.empty() ? dir.path() / "run" : keepIn) {
    const auto log = dir.path() / "served.log";
    // Port 0 lets the kernel pick a free port, so servers can run side by side. The port it picked
    // is known only from the log, which the loop below reads.
    pid = testing::SpawnLogged({kDevServer, "--listen", "127.0.0.1:0", "--ca-file", (dir.path() / "ca.pem").string(),
                                "--run-dir", run().string()},
                               log.string());
    const std::regex listening("listening on (127\\.0\\.0\\.1:[0-9]+)");
    // At most 600 rounds of 50 ms, about 30 seconds. The loop is skipped when the spawn gave no
    // process and ends as soon as the address is found.
    for (int i = 0; i < 600 && pid > 0 && hostPort.empty(); i++) {
      std::smatch m;
      // Kept in a named string because the match results hold iterators into it; m[1] is copied
      // into hostPort while the text is still alive.
      const std::string text = readAll(log);
      if (std::regex_search(text, m, listening)) hostPort = m[1];
      else std::this_thread::sleep_for(50ms);
    }
  }
  // Harmless after an explicit stop(), which leaves pid at -1 and makes this second call return at
  // once.
  ~DevServer() { stop(); }
  // Ends it with SIGTERM; its exit status.
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    // This is the raw wait status, not the exit code: 0 means a normal exit with code 0, exit code
    // 1 shows as 256 on Linux, and death by a signal is nonzero too. Comparing with 0 thus covers
    // both kinds of failure.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid = -1;
    return status;
  }
  std::filesystem::path run() const { return runDir; }
  std::string log() const { return readAll(dir.path() / "served.log"); }
  // A plain HTTP request with a JSON body: the status and the body.
  std::pair<int, std::string> request(const std::string& method, const std::string& target, const std::string& body) {
    // Speaks HTTP by hand over one fresh connection for each call. Failures come back as status 0,
    // which no HTTP reply has, with the reason or the partial reply as the body.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint16_t port = uint16_t(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
    sockaddr_in a = testing::LoopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {0, "connect failed"};
    }
    // "Connection: close" is what ends the receive loop below: it reads until the server closes
    // and never looks at the reply's Content-Length. The length sent here counts bytes and is 0
    // for an empty body.
    const std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + hostPort +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(n));
    ::close(fd);
    const size_t sep = resp.find("\r\n\r\n");
    // Twelve characters is the shortest text that holds a status, as in "HTTP/1.1 200". The code
    // starts at offset 9, after "HTTP/1.1 ", and atoi stops at the blank that follows it. The body
    // begins after the four characters of the blank line.
    if (resp.size() < 12 || sep == std::string::npos) return {0, resp};
    return {std::atoi(resp.c_str() + 9), resp.substr(sep + 4)};
  }
  // Dials the same port that serves plain HTTP and enters "flood-room", the group the flood frames
  // name. Returns null when the dial or the join message fails. The id is put into the JSON
  // unescaped, so it must be plain text such as "a".
  std::unique_ptr<websocket::Conn> join(const std::string& id) {
    websocket::DialOptions o;
    o.proxy = [](const websocket::URL&) { return std::optional<std::string>(); };
    // A flood frame is 1 MiB of payload plus its JSON envelope, so a limit of exactly 1 MiB would
    // be too small; 4 MiB leaves room.
    o.maxMessageBytes = size_t{4} << 20;
    auto c = websocket::Conn::Dial(Context::Background(), "ws://" + hostPort + "/ws", o);
    if (!c) return nullptr;
    if (!(*c)->WriteText(R"({"type":"join","group_key":"flood-room","sender_id":")" + id + R"(","payload":null})"))
      return nullptr;
    return std::move(*c);
  }
};

// a floods the room; c reads everything (once c has it all, the server has
// taken it all in); b reads everything too, or nothing at all.
TEST(DevServer, ForwardsAFloodInFlatMemory) {
  constexpr size_t kFrameBytes = size_t{1} << 20;
  constexpr int kFrames = 384;  // 384 MiB, about twice the bound below
  // Growth is measured after the first 8 frames, so 376 frames of 1 MiB remain. A server that kept
  // each of them even once would grow by about 376 MiB, well past these 200 MiB.
  constexpr int64_t kBound = int64_t{200} << 20;
  const std::string frame =
      R"({"type":"flood","group_key":"flood-room","sender_id":"a","payload":")" + std::string(kFrameBytes, 'x') + R"("})";
  // Each round starts a server of its own, so memory used in the first round can't raise the
  // baseline of the second.
  for (const bool bReads : {true, false}) {
    SCOPED_TRACE(bReads ? "b reads all" : "b reads nothing");
    DevServer server;
    ASSERT_FALSE(server.hostPort.empty());
    // Each one's first answer is its member list: it is in the room before a sends.
    auto b = server.join("b");
    ASSERT_TRUE(b && b->Read());
    auto c = server.join("c");
    ASSERT_TRUE(c && c->Read());
    auto a = server.join("a");
    ASSERT_TRUE(a && a->Read());
    std::atomic<int> gotB{0}, gotC{0};
    // Counts only messages longer than the payload size. A flood frame passes because its envelope
    // comes on top of the 1 MiB, while small room messages such as member lists are skipped. It
    // ends at the full count or when a read fails.
    auto readAllOf = [](websocket::Conn& conn, std::atomic<int>& got) {
      while (got < kFrames) {
        auto m = conn.Read();
        if (!m) return;
        if (m->data.size() > kFrameBytes) ++got;
      }
    };
    // Started only after c's first answer was read above, so one thread at a time reads from the
    // connection. The counters are atomic because the main thread polls them meanwhile.
    std::thread readerC([&] { readAllOf(*c, gotC); });
    std::thread readerB;
    if (bReads) readerB = std::thread([&] { readAllOf(*b, gotB); });
    // Warm-up: the baseline is taken once these frames have passed through, so buffers the server
    // sets up for its first large frames are not counted as growth.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(a->WriteText(frame));
    ASSERT_TRUE(testing::Eventually([&] { return gotC >= 8 && (!bReads || gotB >= 8); }, 120s));
    const int64_t before = residentBytes(server.pid);
    ASSERT_GT(before, 0);
    for (int i = 8; i < kFrames; ++i) ASSERT_TRUE(a->WriteText(frame));
    EXPECT_TRUE(testing::Eventually([&] { return gotC >= kFrames && (!bReads || gotB >= kFrames); }, 600s))
        << gotB << " " << gotC;
    // Measured while all three connections are still open, so frames held back for a silent b
    // would show up here.
    const int64_t after = residentBytes(server.pid);
    EXPECT_LT(after - before, kBound) << "before " << before << ", after " << after;
    readerC.join();
    if (readerB.joinable()) readerB.join();
  }
}

// The offline service answers its callers only, and what it cannot take
// with the statuses the client reads as its texts.
TEST(DevServer, OfflineServiceRefusesBadCalls) {
  DevServer server;
  ASSERT_FALSE(server.hostPort.empty());
  http::ClientOptions o;
  // The server is told to write its CA certificate to this path, and the client needs it to verify
  // the HTTPS connection. The same port also takes the plain HTTP and WebSocket connections made
  // by DevServer's methods.
  o.extraCAFile = (server.dir.path() / "ca.pem").string();
  http::Client client(o);
  const std::string base = "https://localhost:" + server.hostPort.substr(server.hostPort.rfind(':') + 1) +
                           "/api/pv/offline/";
  // The order matters, since all cases run against one server. Guest g1 gets 403 for room "r 1"
  // (r%201 in the query) until its binding is posted, then 200, while k1 still gets 403 there
  // because it has not bound that room. The last three "requests" bodies with roomKey "r" differ
  // in one field at a time: zero hours gives 400, a path in offerId gives 400, and the well-formed
  // one gets 422.
  struct Case {
    const char* method;
    const char* path;
    const char* auth;
    const char* body;
    int status;
  } cases[] = {
      {"GET", "deliveries", "", "", 401},
      {"GET", "deliveries", "Basic a2V5", "", 401},
      {"GET", "deliveries", "Bearer k1", "", 200},
      {"GET", "requests?roomKey=r%201", "Pelorvane-Guest g1", "", 403},
      {"POST", "bindings", "Pelorvane-Guest g1", R"({"roomKey":"r 1","deviceId":"d","challenge":"c"})", 200},
      {"GET", "requests?roomKey=r%201", "Pelorvane-Guest g1", "", 200},
      {"GET", "requests?roomKey=r%201", "Bearer k1", "", 403},
      {"POST", "bindings", "Bearer k1", R"({"roomKey":"r","deviceId":"d","challenge":"c"})", 200},
      {"GET", "rooms", "Pelorvane-Guest g1", "", 200},
      {"POST", "bindings", "Bearer k1", R"({"roomKey":"r","deviceId":"d"})", 400},
      {"POST", "requests", "Bearer k1", "{not json", 400},
      {"POST", "requests", "Bearer k1", R"({"roomKey":"r","offerId":"o-1","recipientId":"m","retentionHours":0})", 400},
      {"POST", "requests", "Bearer k1", R"({"roomKey":"r","offerId":"../x","recipientId":"m","retentionHours":24})", 400},
      {"POST", "requests", "Bearer k1", R"({"roomKey":"r","offerId":"o-1","recipientId":"m","retentionHours":24})", 422},
      {"POST", "requests/req_1/approve", "Bearer k1", R"({"sha256":"00"})", 404},
      {"POST", "requests/req_1", "Bearer k1", "", 404},
      {"POST", "deliveries/dlv_1/claim", "Bearer k1", "", 404},
      {"POST", "deliveries/dlv_1/upload/parts/1", "Bearer k1", "", 404},
      {"POST", "deliveries/dlv_1/download", "Bearer k1", "", 404},
      {"DELETE", "rooms/r1/files/f1", "Bearer k1", "", 404},
      {"GET", "rooms/r1", "Bearer k1", "", 404},
      {"GET", "rooms/..%2Fr1", "Bearer k1", "", 404},
      {"POST", "rooms", "Bearer k1", "", 405},
      {"POST", "rooms/r1/invites", "Bearer k1", R"({"maxUses":1})", 404},
      {"POST", "invites/redeem", "Pelorvane-Guest g1", R"({"token":"short"})", 400},
      {"POST", "invites/redeem", "Pelorvane-Guest g1", R"({"token":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.auth);
    http::Request r;
    r.method = c.method;
    r.url = base + c.path;
    r.body = c.body;
    // An empty auth sends no Authorization header at all, which is how the first case asks as
    // nobody.
    if (*c.auth) r.headers.push_back({"Authorization", c.auth});
    if (*c.body) r.headers.push_back({"Content-Type", "application/json"});
    auto resp = client.Do(Context::Background(), r);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // The bindings made along the way add nothing to the lists, so each successful GET in the
    // table must answer an empty array.
    if (c.status == 200 && std::string_view(c.method) == "GET") {
      EXPECT_EQ(resp->body, "[]");
    }
  }
}

// An account has one shared room of its own; the service refuses what
// breaks its bounds or rights with the statuses the client reads.
TEST(DevServer, OfflineSharedRoomRefusesBadCalls) {
  DevServer server;
  ASSERT_FALSE(server.hostPort.empty());
  http::ClientOptions o;
  o.extraCAFile = (server.dir.path() / "ca.pem").string();
  http::Client client(o);
  const std::string base = "https://localhost:" + server.hostPort.substr(server.hostPort.rfind(':') + 1) +
                           "/api/pv/offline/";
  std::map<std::string, std::string> saved;  // {room}, {file}, {invite}, {token} of earlier replies
  auto call = [&](const std::string& method, std::string path, const std::string& auth, std::string body) {
    // Path and body are by-value copies, so the step table keeps its placeholders. With {room}
    // saved as r7, "rooms/{room}/files" is sent as "rooms/r7/files". A name not saved yet goes out
    // literally. A saved value must not contain its own placeholder, or the replacement would
    // never end.
    for (auto* text : {&path, &body})
      for (const auto& [k, v] : saved)
        for (size_t at; (at = text->find(k)) != std::string::npos;) text->replace(at, k.size(), v);
    http::Request r;
    r.method = method;
    r.url = base + path;
    r.body = body;
    r.headers.push_back({"Authorization", auth});
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    auto resp = client.Do(Context::Background(), r);
    // ASSERT can't be used in a lambda that returns a value, so a failed transport is recorded
    // here and handed back as status 0 with null JSON. A body that isn't JSON becomes a discarded
    // value instead of an exception.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? std::make_pair(resp->status, nlohmann::json::parse(resp->body, nullptr, false))
                : std::make_pair(0, nlohmann::json());
  };
  auto [listed, rooms] = call("GET", "rooms", "Bearer k1", "");
  ASSERT_EQ(listed, 200);
  ASSERT_TRUE(rooms.is_array() && rooms.size() == 1) << rooms.dump();
  EXPECT_EQ(rooms[0].value("roomKey", ""), "开发共享房间");
  EXPECT_TRUE(rooms[0].value("isOwner", false));
  EXPECT_TRUE(rooms[0].value("canUpload", false));
  // The later paths name the room as {room}, so this must be set before the first step runs.
  saved["{room}"] = rooms[0].value("id", "");
  // The same account asking again keeps its one room.
  EXPECT_EQ(call("GET", "rooms", "Bearer k1", "").second.size(), 1u);

  // Has only the form of a SHA-256 digest, 64 lowercase hex digits. No file with this digest
  // exists here, and the entry is accepted without one.
  const std::string sha(64, 'a');
  auto file = [&](const char* rid, const std::string& name, int64_t size, const std::string& digest) {
    return nlohmann::json{{"requestId", rid}, {"fileName", name}, {"sizeBytes", size}, {"sha256", digest}}.dump();
  };
  // rid1 is used to repeat a request: the same id with the same fields gets 200 again, but with
  // another file name 409. The same id in capitals is refused with 400.
  const char* rid1 = "8f14e45f-ceea-4e7a-9d3b-2f1c0a5b6d7e";
  const char* rid2 = "9a14e45f-ceea-4e7a-9d3b-2f1c0a5b6d7e";
  // 10 GiB is both the largest file accepted and the whole room's limit. In parts of 2 MiB it
  // makes 5120, numbered 0 to 5119, which is why part 5120 is refused below.
  const int64_t tenGiB = int64_t(10) << 30;
  // The steps form one story and can't be reordered: part 0 gets 409 before the upload is started
  // and 200 after it, and rid2 gets 507 while the room is full but succeeds once the large file is
  // deleted. Two invites are made, so one can be redeemed and the other revoked.
  struct Step {
    const char* method;
    std::string path;
    const char* auth;
    std::string body;
    int status;
    const char* save = nullptr;  // a field of the reply kept as {field}
    const char* code = nullptr;  // the reply's "code"
  } steps[] = {
      {"GET", "rooms/{room}", "Pelorvane-Guest g1", "", 404},
      {"POST", "rooms/{room}/invites", "Bearer k1", R"({"maxUses":0})", 400},
      {"POST", "rooms/{room}/invites", "Bearer k1", R"({"maxUses":"2"})", 400},
      {"POST", "rooms/{room}/files", "Bearer k1", file("8F14E45F-CEEA-4E7A-9D3B-2F1C0A5B6D7E", "a.bin", 1, sha), 400},
      {"POST", "rooms/{room}/files", "Bearer k1", file("00000000-0000-0000-0000-000000000000x", "a.bin", 1, sha), 400},
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid1, "../a.bin", 1, sha), 400},
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid1, "a.bin", tenGiB + 1, sha), 400},
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid1, "a.bin", 1, "AA"), 400},
      // A whole room in one file, then one byte more is over its limit.
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid1, "a.bin", tenGiB, sha), 200, "id"},
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid1, "a.bin", tenGiB, sha), 200},
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid1, "b.bin", tenGiB, sha), 409},
      {"POST", "rooms/{room}/files", "Bearer k1", file(rid2, "b.bin", 1, sha), 507, nullptr, "room_limit"},
      {"POST", "rooms/{room}/files/{id}/parts/0", "Bearer k1", R"({"md5B64":"1B2M2Y8AsgTpgAmY7PhCfg=="})", 409},
      {"POST", "rooms/{room}/files/{id}/upload", "Bearer k1", "", 200},
      {"POST", "rooms/{room}/files/{id}/parts/5120", "Bearer k1", R"({"md5B64":"1B2M2Y8AsgTpgAmY7PhCfg=="})", 400},
      {"POST", "rooms/{room}/files/{id}/parts/0", "Bearer k1", R"({"md5B64":"1B2M2Y8AsgTpgAmY7PhCf"})", 400},
      {"POST", "rooms/{room}/files/{id}/parts/0", "Bearer k1", R"({"md5B64":"1B2M2Y8AsgTpgAmY7PhCfg=="})", 200},
      {"POST", "rooms/{room}/files/{id}/complete", "Bearer k1", "", 409},
      {"POST", "rooms/{room}/files/{id}/download", "Bearer k1", R"({"requestId":"x"})", 409},
      // Invites: a guest joins by one, once; it is no owner and removes
      // nothing of others.
      {"POST", "rooms/{room}/invites", "Bearer k1", R"({"maxUses":1})", 200, "inviteId"},
      {"POST", "rooms/{room}/invites", "Bearer k1", R"({"maxUses":1})", 200, "inviteUrl"},
      {"POST", "invites/redeem", "Pelorvane-Guest g1", R"({"token":"{token}"})", 200},
      {"POST", "invites/redeem", "Pelorvane-Guest g2", R"({"token":"{token}"})", 410},
      {"GET", "rooms/{room}", "Pelorvane-Guest g1", "", 200},
      {"POST", "rooms/{room}/invites", "Pelorvane-Guest g1", R"({"maxUses":1})", 403},
      {"DELETE", "rooms/{room}/files/{id}", "Pelorvane-Guest g1", "", 403},
      {"POST", "rooms/{room}/files/{id}/upload", "Pelorvane-Guest g1", "", 403},
      {"DELETE", "rooms/{room}/invites/inv_none", "Bearer k1", "", 404},
      {"DELETE", "rooms/{room}/invites/{inviteId}", "Pelorvane-Guest g1", "", 403},
      {"DELETE", "rooms/{room}/invites/{inviteId}", "Bearer k1", "", 200},
      {"DELETE", "rooms/{room}/invites/{inviteId}", "Bearer k1", "", 404},
      // A removed file frees the room.
      {"DELETE", "rooms/{room}/files/{id}", "Bearer k1", "", 200},
      {"POST", "rooms/{room}/files/{id}/upload", "Bearer k1", "", 404},
      {"POST", "rooms/{room}/files", "Pelorvane-Guest g1", file(rid2, "b.bin", 1, sha), 200},
  };
  // The trace shows the placeholders, not the values put in for them. A wrong status doesn't stop
  // the loop, so later steps may fail as a consequence; look at the first failure.
  for (const auto& c : steps) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.auth + " " + c.body);
    auto [status, got] = call(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(status, c.status) << got.dump();
    if (c.code) {
      EXPECT_EQ(got.value("code", ""), c.code) << got.dump();
    }
    // A field is stored under its own name in braces, so "id" fills {id} in the steps after it.
    // The invite's secret isn't a field of its own: it is the part of the link after the three
    // characters "#i=", so a link ending in "#i=abc" gives abc.
    if (c.save && got.is_object()) {
      const std::string v = got.value(c.save, "");
      saved[std::string("{") + c.save + "}"] = v;
      if (std::string_view(c.save) == "inviteUrl") saved["{token}"] = v.substr(v.find("#i=") + 3);
    }
  }
  // The guest sees the room it joined, the owner its file list.
  auto [joined, guestRooms] = call("GET", "rooms", "Pelorvane-Guest g1", "");
  ASSERT_TRUE(guestRooms.is_array() && guestRooms.size() == 1) << guestRooms.dump();
  // The default is the opposite of what is expected, so a reply lacking the field fails as well.
  EXPECT_FALSE(guestRooms[0].value("isOwner", true));
  EXPECT_FALSE(guestRooms[0].contains("invites"));
  auto [again, ownRoom] = call("GET", "rooms/{room}", "Bearer k1", "");
  // Just the guest's one-byte file from the last step. It counts although none of its parts was
  // uploaded, and the deleted 10 GiB no longer do.
  EXPECT_EQ(ownRoom.value("fileCount", 0), 1) << ownRoom.dump();
  EXPECT_EQ(ownRoom.value("usedBytes", 0), 1) << ownRoom.dump();
}

// A session of the rooms' user over TLS verified with the store's CA (off:
// without TLS): psql's exit status.
int psql(const DevServer& s, const std::string& sslmode, const std::string& sql) {
  // The store's port is read from the configuration in its data folder. For a line "port = 54321",
  // the digits start 7 characters after the match and run to the end of the line. Without a
  // configuration the result is -1.
  const std::string conf = readAll(s.run() / "pg" / "data" / "devserver.conf");
  const size_t at = conf.find("port = ");
  if (at == std::string::npos) return -1;
  const std::string port = conf.substr(at + 7, conf.find('\n', at) - at - 7);
  // The password goes into the URL unescaped, so it must consist of characters with no meaning
  // there. With verify-full, libpq checks both the certificate chain against the given CA and the
  // host name.
  const std::string url = "postgresql://pvuser:" + readAll(s.run() / "pg-password") + "@127.0.0.1:" + port +
                          "/pelorvane?sslmode=" + sslmode + "&sslrootcert=" + (s.run() / "pg-ca.pem").string() +
                          "&connect_timeout=30";
  return testing::RunLogged({std::string(testing::kPg15BinDir) + "/psql", url, "-v", "ON_ERROR_STOP=1", "-c", sql},
                            (s.dir.path() / "psql.log").string());
}

TEST(DevServer, ServesTheFolderAPIAndItsStoreOnFirstUse) {
  if (!testing::Pg15Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  DevServer server;
  ASSERT_FALSE(server.hostPort.empty()) << server.log();
  // PostgreSQL keeps this file while it runs and removes it on a clean shutdown, so its presence
  // stands for a running store.
  const auto pidFile = server.run() / "pg" / "data" / "postmaster.pid";
  // Started, it runs no database yet.
  EXPECT_FALSE(std::filesystem::exists(server.run() / "pg"));

  auto [hs, hsBody] = server.request("POST", "/api/pv/folder/device-handshake",
                                     R"({"machine_id":"machine_a_dev_bin1","hostname":"box","platform":"linux"})");
  ASSERT_EQ(hs, 200) << hsBody;
  // Devices are numbered in order of their first handshake. The next machine's reply is dropped,
  // and the join and the device list below rely on it having become dev-2.
  EXPECT_NE(hsBody.find(R"("device_id":"dev-1")"), std::string::npos) << hsBody;
  (void)server.request("POST", "/api/pv/folder/device-handshake", R"({"machine_id":"machine_a_dev_bin2","hostname":"box"})");
  auto [made, madeBody] = server.request("POST", "/api/pv/folder/rooms?device_id=dev-1", R"({"display_name":"Docs"})");
  ASSERT_EQ(made, 200) << madeBody << "\n" << server.log();
  EXPECT_NE(madeBody.find(R"("room_id":"room-1")"), std::string::npos) << madeBody;
  auto [joined, joinedBody] =
      server.request("POST", "/api/pv/folder/rooms/join", R"({"room_id":"room-1","device_id":"dev-2","local_path":"/b"})");
  EXPECT_EQ(joined, 200) << joinedBody;
  auto [listed, listedBody] = server.request("GET", "/api/pv/folder/rooms", "");
  EXPECT_EQ(listed, 200);
  EXPECT_NE(listedBody.find(R"("device_count":1)"), std::string::npos) << listedBody;
  auto [devices, devicesBody] = server.request("GET", "/api/pv/folder/devices", "");
  EXPECT_NE(devicesBody.find("dev-2"), std::string::npos) << devicesBody;

  // The store runs, its secrets are private, and the room's table is there
  // for the rooms' user over verified TLS only.
  EXPECT_TRUE(std::filesystem::exists(pidFile));
  struct stat st {};
  // st_mode also carries the file type, so the mask keeps just the permission bits: 0100600 & 0777
  // is 0600.
  ASSERT_EQ(::stat((server.run() / "pg-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((server.run() / "pg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readAll(server.run() / "pg-password").size(), 32u);
  EXPECT_EQ(server.log().find(readAll(server.run() / "pg-password")), std::string::npos) << "the password was logged";
  // Has to be derived just as the server does it: the prefix plus the first 40 hex digits of the
  // room id's SHA-256. That makes 51 characters, within PostgreSQL's limit of 63 bytes for a name.
  const std::string table = "transfer_fs" + Sha256Hex(ByteView(std::string("room-1"))).substr(0, 40);
  EXPECT_EQ(psql(server, "verify-full", "INSERT INTO " + table + " (file_name, chunk_idx, data) VALUES ('f', 0, 'x')"),
            0)
      << readAll(server.dir.path() / "psql.log");
  // User, password and database are the same as in the insert above, so the missing TLS is what
  // makes the difference.
  EXPECT_NE(psql(server, "disable", "SELECT 1"), 0) << "a session without TLS was let in";

  // A second server on the same run folder gets no store: a room's creation
  // says why instead of making a room no device could sync.
  {
    // Lives in this inner block so that it has been stopped before the check below, which shows
    // that its end left the first server's store running.
    DevServer other(server.run());
    ASSERT_FALSE(other.hostPort.empty()) << other.log();
    auto [refused, refusedBody] = other.request("POST", "/api/pv/folder/rooms?device_id=dev-1", R"({"display_name":"X"})");
    EXPECT_EQ(refused, 503) << refusedBody;
    EXPECT_NE(refusedBody.find("chunk_store_unavailable"), std::string::npos) << refusedBody;
    EXPECT_NE(refusedBody.find("another development server uses"), std::string::npos) << refusedBody;
    // The first server named its first room room-1, so the absence of that id shows both that
    // rooms aren't shared through the folder and that the refused creation left none behind.
    auto [rooms, roomsBody] = other.request("GET", "/api/pv/folder/rooms", "");
    EXPECT_EQ(roomsBody.find("room-1"), std::string::npos) << roomsBody;
  }
  EXPECT_EQ(psql(server, "verify-full", "SELECT 1"), 0) << "the first server's store went with the second server";

  // It stops with the server; the next start finds the cluster made.
  EXPECT_EQ(server.stop(), 0) << server.log();
  EXPECT_FALSE(std::filesystem::exists(pidFile));
  // The stopped server object stays in scope because its temporary folder holds the run folder.
  // Objects are destroyed in reverse order, so this second process ends before that folder's owner
  // goes.
  DevServer again(server.run());
  ASSERT_FALSE(again.hostPort.empty()) << again.log();
  auto [hs2, hs2Body] = again.request("POST", "/api/pv/folder/rooms?device_id=dev-1", R"({"display_name":"Docs"})");
  EXPECT_EQ(hs2, 200) << hs2Body << again.log();
  // This log belongs to the new object alone, so the message from the first start, when the
  // cluster was made, can't be in it.
  EXPECT_EQ(again.log().find("making a PostgreSQL cluster"), std::string::npos) << again.log();
  EXPECT_EQ(psql(again, "verify-full", "SELECT count(*) FROM " + table), 0) << readAll(again.dir.path() / "psql.log");
}

TEST(DevServer, ListensOnLoopbackOnly) {
  testing::TempDir dir;
  const auto ca = (dir.path() / "ca.pem").string();
  struct Case {
    // The list has an outside address, the wildcards of IPv4 and IPv6, and the name "localhost",
    // which is refused although it usually means this machine: a literal loopback address is
    // required.
    const char* listen;
  } refused[] = {{"192.0.2.1:0"}, {"0.0.0.0:0"}, {"[::]:0"}, {"localhost:0"}};
  for (const auto& c : refused) {
    const auto log = dir.path() / "refused.log";
    const int status = testing::RunLogged({kDevServer, "--listen", c.listen, "--ca-file", ca}, log.string());
    EXPECT_EQ(status, 2) << c.listen << ": " << readAll(log);
    EXPECT_NE(readAll(log).find("listens on a loopback address only"), std::string::npos) << readAll(log);
  }

  const auto log = dir.path() / "served.log";
  pid_t pid = testing::SpawnLogged({kDevServer, "--listen", "127.0.0.1:0", "--ca-file", ca}, log.string());
  ASSERT_GT(pid, 0);
  bool listening = false;
  // Up to 300 rounds of 50 ms, about 15 seconds; the last text read decides.
  for (int i = 0; i < 300 && !listening; i++) {
    listening = readAll(log).find("pelorvane-devserver listening on 127.0.0.1:") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listening) << readAll(log);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED tells a server that handled SIGTERM and exited with 0 from one that the signal
  // simply killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(log);
}

}  // namespace
}  // namespace pelorvane
