/*
 * Adds an offline delivery service to the dev server: files go in as signed part uploads, a
 * background worker checks them and stores them as chunks in MariaDB, and clients read the chunks
 * through short-lived database users. API calls enter at State::serve, part uploads at put and
 * putShared, and offers seen on the signal hub at watch. They share one State guarded by mu, and
 * slow work such as starting the database or storing chunks is queued as jobs for one worker
 * thread. One-to-one deliveries run from offer to request, approval, upload and download, while
 * shared rooms let members register files directly. ServeOffline wires this together, and the
 * Service it returns takes it down again.
 */
#include "devserver_offline.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/time_format.h"
#include "base/uuid.h"
#include "config/deployment.h"
#include "support/mariadb_server.h"
#include "support/product_server.h"
#include "support/signal_hub.h"
#include "support/tcp_proxy.h"

namespace pelorvane::devserver {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using Clock = std::chrono::system_clock;

constexpr std::string_view kPrefix = "/api/pv/offline/";
constexpr std::string_view kObjectPrefix = "/offline/uploads/";
// Chunk size of a delivery. limits.partSize must be a multiple of it, or a short chunk would land
// in the middle of a file.
constexpr int64_t kChunkBytes = 262144;
// How long a signed part URL holds. The expiry is part of the signed text, so put and putShared
// can trust the number in the query once the signature matches.
constexpr auto kPartLifetime = std::chrono::seconds(200);
// The lifetime told to the client as the grant's expiresAt.
constexpr auto kGrantLifetime = std::chrono::seconds(240);
constexpr auto kRequestLifetime = std::chrono::hours(24);
// Bound on remembered room bindings over all rooms together; bind forgets the oldest beyond it.
constexpr size_t kMembers = 4096;
// Newest reader users kept per delivery or room file, so a client that asks again can still
// overlap with its earlier grants.
constexpr size_t kUsersPerDelivery = 4;
constexpr std::string_view kSharedObjectPrefix = "/offline/v1/";
// Both the part size and the chunk size of room files, so one uploaded part becomes one chunk.
constexpr int64_t kSharedPart = 2097152;
// 10 GiB per room, counted by registered sizes rather than by bytes that have arrived.
constexpr int64_t kRoomBytes = int64_t(10) << 30;
constexpr size_t kRoomFiles = 100;
constexpr size_t kRoomMembers = 64;
constexpr size_t kInvitesPerRoom = 16;
constexpr int64_t kRoomHours = 168;

ScriptedResponse reply(const json& v, int status = 200) { return {.status = status, .body = v.dump()}; }
ScriptedResponse fail(int status, const char* code) { return reply({{"code", code}}, status); }

// Accepts 1 to 128 letters, digits, "_" or "-". Ids that pass hold no slash, dot or newline, which
// matters because they become folder names and lines of the signed text.
bool offlineID(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// A SHA-256 in hex is 64 digits. Only lower case passes, since digests are later compared as plain
// text with HexEncode-style output.
bool sha256Hex(std::string_view s) { return IsLowerHex(s, 64); }

std::string timeText(Clock::time_point t) {
  return FormatRFC3339(std::chrono::time_point_cast<WallTime::duration>(t), false);
}

// Gives two hex digits per byte, so randomHex(12) is 24 characters, or an empty string when no
// random bytes could be had.
std::string randomHex(size_t bytes) {
  auto b = RandomBytes(bytes);
  return b ? HexEncode(*b) : std::string();
}

// A missing key, a value of another type and a body that is no object all read as "", so callers
// need just one check for empty.
std::string textOf(const json& o, const char* k) {
  if (!o.is_object()) return {};
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes JSON integers only: 5 passes, while 5.0 and "5" count as missing.
std::optional<int64_t> integerOf(const json& o, const char* k) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(k);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// A query value, %-escapes and "+" decoded; nullopt for a bad escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both hex digits must lie inside the text: for "%41" i is 0 and i + 2 is 2, below the size
      // 3; for "%4" it equals the size and the escape is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

// The first value of key in a query ("" when it is missing).
std::string queryValue(std::string_view query, std::string_view key) {
  // Cuts one "key=value" off the front per round. The key is compared undecoded, a pair without
  // "=" is passed over, and a value with a bad escape reads as "", the same as a missing one.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = kv.find('=');
    if (kv.substr(0, eq) == key && eq != std::string_view::npos) return unescape(kv.substr(eq + 1)).value_or("");
  }
  return {};
}

// A file that cannot be opened reads as "". storeChunks notices that through the length check.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces path with text (through a temporary file and a rename).
bool writeFile(const fs::path& p, std::string_view text) {
  // The rename means a reader of the CA file or of a part sees either the old content or the new,
  // not half of one. Nothing is synced to disk, as the data need not outlive the run.
  return WriteFileAtomic(p, text, AtomicWriteOptions{.mode = 0644, .sync = false}).has_value();
}

// A file offered on the hub, as watch last saw it. The owner is the sender id, which is the device
// half of a members key.
struct Offer {
  std::string owner, name;
  int64_t size = 0;
};

// Somebody's wish to get an offered file. The status goes from pending to approved, rejected or
// expired and does not return; room, recipient and offer are kept as ids and looked up again at
// approval.
struct Request {
  std::string id, room, offer, recipient, name, creator;
  int64_t size = 0, hours = 0;
  std::string status = "pending";
  Clock::time_point expires;
};

// An approved transfer. The usual path is waiting_upload, uploading, verifying, ready,
// downloading, completed. A failed check gives upload_failed, from which the sender may start
// uploading again, and sweepLocked turns a delivery expired once its time is up.
struct Delivery {
  std::string id, offer, sha, room, name, sender, recipient, status = "waiting_upload";
  int64_t size = 0, done = 0;
  Clock::time_point expires;
  std::string database;                              // set once its chunks are stored
  std::deque<std::string> users;                     // database users of its grants, newest last
  bool dropped = false;                              // its parts and database are gone
};

// A room's file. The status goes from waiting_upload through uploading and verifying to ready or
// failed, and dropFileLocked sets expired. Downloads leave it at ready, since several members may
// read the same file.
struct SharedFile {
  std::string id, version, name, sha, uploader, requestId, status = "waiting_upload";
  int64_t size = 0;
  Clock::time_point created;  // whole seconds: part of its object paths
  std::string database;       // set once its chunks are stored
  std::deque<std::string> users;
};

// A token that lets up to maxUses new members into a room.
struct Invite {
  std::string id, token;
  int64_t maxUses = 0, used = 0;
  Clock::time_point expires;
};

struct SharedRoom {
  std::string id, key, owner;
  std::vector<std::string> members;  // identities, the owner first
  Clock::time_point uploadDeadline, expires;
  std::vector<SharedFile> files;
  std::vector<Invite> invites;
  // Set once by sweepRoomsLocked. The ended room stays in the list, so members still see it as
  // expired, until ownRoomLocked needs its place.
  bool ended = false;
};

// Everything the handlers and the worker share. Methods ending in Locked need mu held by the
// caller; jobs run without it and take it themselves where they touch shared fields.
struct State {
  explicit State(Limits l) : limits(l) {}

  Limits limits;
  fs::path objects;  // uploaded parts, objects/<delivery>/<part number>
  fs::path caFile;
  // Not changed after the worker starts, which is why the database job can append to a copy of it
  // and rewrite the whole file.
  std::string baseCAs;  // the clients' CAs before the database's
  // Key of the part URL signatures, made fresh for each run, so URLs from an earlier run no longer
  // match.
  Bytes secret;
  std::unique_ptr<testing::ProductServer> store;
  std::unique_ptr<testing::TcpProxy> proxy;

  std::mutex mu;
  std::condition_variable wake;
  // Run one at a time in the order posted. Chunk loading relies on that: the job that starts the
  // database is posted first and has ended, up or failed, before a load begins.
  std::deque<std::function<void()>> jobs;
  bool quit = false;
  std::thread worker;

  enum class DB { Off, Starting, Up, Failed } dbState = DB::Off;
  // Assigned only by a job on the worker thread and reset after that thread has been joined, so
  // other jobs may read it without mu.
  std::unique_ptr<testing::MariaDbServer> db;

  std::map<std::pair<std::string, std::string>, Offer> offers;  // (room, offer id)
  // Keys in order of arrival, because the map is sorted by key and cannot tell which entry is the
  // oldest.
  std::deque<std::pair<std::string, std::string>> offerOrder;
  std::map<std::pair<std::string, std::string>, std::string> members;  // (room, device) -> identity
  std::deque<std::pair<std::string, std::string>> memberOrder;
  std::vector<Request> requests;
  std::vector<Delivery> deliveries;
  // Raised when a delivery is approved or a room file registered, lowered when it is dropped. Each
  // raise needs exactly one matching drop, or limits.storedBytes drifts.
  int64_t reserved = 0;  // bytes of the live deliveries and room files
  std::vector<SharedRoom> rooms;

  // The worker's loop. It holds mu except while a job runs.
  void run() {
    std::unique_lock lk(mu);
    while (true) {
      wake.wait(lk, [&] { return quit || !jobs.empty(); });
      // Quitting wins over waiting jobs: those still queued are not run. That suits teardown,
      // where the database server and the parts folder go as a whole.
      if (quit) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // Jobs lock mu themselves, and std::mutex is not recursive, so calling one with the lock
      // held would deadlock. It also keeps API calls answering during slow database work.
      lk.unlock();
      job();
      lk.lock();
    }
  }

  // Under mu.
  void postLocked(std::function<void()> job) {
    jobs.push_back(std::move(job));
    wake.notify_all();
  }

  // Under mu: the database starts in the background on the first offline call.
  void startDatabaseLocked() {
    // One attempt per run: after a failure the state is Failed, not Off, so later calls do not try
    // again.
    if (dbState != DB::Off) return;
    dbState = DB::Starting;
    postLocked([this] {
      std::string why = "mariadbd is not installed (Debian's mariadb-server)";
      auto started = testing::MariaDbServer::Available() ? testing::MariaDbServer::Start(&why) : nullptr;
      std::lock_guard lk(mu);
      // Whether the package is missing or the start failed, the service goes on without a store.
      // Uploads then end as failed and downloads answer 503.
      if (!started) {
        dbState = DB::Failed;
        std::fprintf(stderr, "pelorvane-devserver: offline delivery is off: MariaDB did not start: %s\n", why.c_str());
        return;
      }
      db = std::move(started);
      dbState = DB::Up;
      // Clients must trust the database's certificate as well. The file is rebuilt from baseCAs,
      // which keeps the CAs that were there before.
      if (!writeFile(caFile, baseCAs + "\n" + db->caPEM()))
        std::fprintf(stderr, "pelorvane-devserver: cannot add the database's CA to %s\n", caFile.c_str());
      std::fprintf(stderr, "pelorvane-devserver: offline part store: MariaDB on 127.0.0.1:%u and ::1\n", db->port());
    });
  }

  // The pointer holds only while mu is held: another call may add or erase deliveries and so move
  // the elements.
  Delivery* findLocked(const std::string& id) {
    for (auto& d : deliveries)
      if (d.id == id) return &d;
    return nullptr;
  }

  // Rounds up. With a partSize of 1000, a file of 2500 bytes has (2500 + 999) / 1000 = 3 parts,
  // and an empty file has none.
  int64_t partCount(int64_t size) const { return (size + limits.partSize - 1) / limits.partSize; }
  // Parts count from 1 here, unlike those of room files. With a partSize of 1000 and a size of
  // 2500, parts 1 and 2 hold 1000 bytes and part 3 holds 2500 - 2000 = 500. n must lie within 1
  // and partCount.
  int64_t partLength(int64_t size, int64_t n) const {
    return std::min(limits.partSize, size - (n - 1) * limits.partSize);
  }
  fs::path partPath(const std::string& id, int64_t n) const { return objects / id / std::to_string(n); }
  // Judges by the file's size alone; the content is checked against the digest later, in
  // storeChunks. A missing file sets ec and so counts as not stored.
  bool partStored(const Delivery& d, int64_t n) const {
    std::error_code ec;
    return fs::file_size(partPath(d.id, n), ec) == uint64_t(partLength(d.size, n)) && !ec;
  }
  // Binds the id, the part number and the expiry together, one per line, so changing one of them
  // in a URL breaks the signature. put computes it again from the request and compares.
  std::string signature(const std::string& id, int64_t n, int64_t expires) const {
    const std::string text = id + "\n" + std::to_string(n) + "\n" + std::to_string(expires);
    auto mac = HmacSha256(ByteView(secret.data(), secret.size()),
                          ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return HexEncode(ByteView(mac.data(), mac.size()));
  }
  // A room part's: its object path and MD5.
  std::string signature(const std::string& object, int64_t expires) const {
    // The leading "shared" line keeps these texts apart from those of deliveries, whose ids cannot
    // contain a newline. The part number is fixed at 0, as the object path already names the part.
    return signature("shared\n" + object, 0, expires);
  }

  // Under mu: its parts, database and users go (in the background).
  void dropLocked(Delivery& d) {
    // Both a finished download and the sweep may drop the same delivery, and reserved must go down
    // just once.
    if (d.dropped) return;
    d.dropped = true;
    reserved -= d.size;
    std::string database = d.database;
    std::deque<std::string> users = std::move(d.users);
    fs::path parts = objects / d.id;
    // The job gets copies, because the delivery may be erased from the list before the worker
    // comes to it.
    postLocked([this, database, users, parts] {
      std::error_code ec;
      fs::remove_all(parts, ec);
      testing::MariaDbServer* server = nullptr;
      {
        std::lock_guard lk(mu);
        if (dbState == DB::Up) server = db.get();
      }
      // Without a running database there are no users or chunks to remove; the parts folder is
      // gone by now either way.
      if (!server) return;
      for (const auto& u : users) (void)server->Exec("DROP USER IF EXISTS '" + u + "'@'%'");
      if (!database.empty()) (void)server->Exec("DROP DATABASE IF EXISTS `" + database + "`");
    });
  }

  // Under mu: past their time, requests and deliveries expire; the oldest
  // finished ones are forgotten beyond the limits.
  void sweepLocked() {
    // Nothing runs on a timer: serve calls this at the start of a call, so handlers see statuses
    // that are up to date.
    const auto now = Clock::now();
    for (auto& r : requests)
      if (r.status == "pending" && r.expires <= now) r.status = "expired";
    for (auto& d : deliveries) {
      // A completed delivery also turns expired when its time comes. Its storage has gone already,
      // and dropLocked then does nothing.
      if (d.expires <= now && d.status != "expired") {
        d.status = "expired";
        dropLocked(d);
      }
    }
    auto finished = [](const std::string& s) { return s == "completed" || s == "expired" || s == "rejected"; };
    // Entries are added at the back, so the first finished one is the oldest. If none is finished
    // the list stays above its limit rather than losing a live delivery.
    while (deliveries.size() > limits.deliveries) {
      auto it = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) { return finished(d.status); });
      if (it == deliveries.end()) break;
      dropLocked(*it);
      deliveries.erase(it);
    }
    while (requests.size() > limits.requests) {
      auto it = std::find_if(requests.begin(), requests.end(), [&](const Request& r) { return r.status != "pending"; });
      if (it == requests.end()) break;
      requests.erase(it);
    }
  }

  // Stores the parts (each of its expected length, together of digest sha)
  // as chunks of chunkBytes in a new database with the read procedure; its
  // name, or "" when they do not add up or the server refuses.
  std::string storeChunks(testing::MariaDbServer& server, const std::string& what, const std::vector<fs::path>& parts,
                          const std::vector<int64_t>& lengths, int64_t chunkBytes, const std::string& sha) {
    // A first pass over the files checks lengths and digest before anything is created, so a bad
    // upload leaves no database behind. For an empty file there are no parts, and sha must be the
    // digest of no bytes.
    Sha256Hasher whole;
    for (size_t n = 0; n < parts.size(); ++n) {
      std::string part = readFile(parts[n]);
      if (int64_t(part.size()) != lengths[n]) return {};
      whole.Update(ByteView(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
    if (whole.FinalHex() != sha) return {};
    // A fresh name for each load, so a second try never meets leftovers of the first. It holds
    // only lower-case letters, digits and "_" and can be put into SQL without escaping.
    const std::string database = "pv_offline_" + randomHex(8);
    const std::string q = "`" + database + "`";
    // The procedure runs with the rights of its definer, so a reader needs nothing but EXECUTE on
    // it and cannot query the table itself.
    for (const std::string& sql : {
             "CREATE DATABASE " + q,
             "CREATE TABLE " + q + ".chunks (idx BIGINT PRIMARY KEY, data LONGBLOB NOT NULL, digest CHAR(64) NOT NULL)",
             "CREATE DEFINER = CURRENT_USER PROCEDURE " + q +
                 ".pv_offline_read_chunk(IN p_idx BIGINT) SQL SECURITY DEFINER BEGIN "
                 "SELECT data, digest FROM chunks WHERE idx = p_idx; END",
         }) {
      // A half-made database is removed again, because the caller learns only "" and has no name
      // to clean up by.
      if (Status st = server.Exec(sql); !st) {
        std::fprintf(stderr, "pelorvane-devserver: %s: %s\n", what.c_str(), st.error().Message().c_str());
        (void)server.Exec("DROP DATABASE IF EXISTS " + q);
        return {};
      }
    }
    // A part holds whole chunks (the part size is a multiple of the chunk
    // size): one statement per part.
    int64_t idx = 0;
    // The parts are read a second time, one after the other, so that no more than one is in memory
    // at once.
    for (const auto& path : parts) {
      std::string part = readFile(path);
      std::string sql = "INSERT INTO " + q + ".chunks VALUES ";
      // idx runs on across parts. With parts of 1048576 bytes and chunks of 262144, the first part
      // fills rows 0 to 3 and the second starts at row 4. Room files pass equal sizes and get one
      // row per part.
      for (size_t off = 0; off < part.size(); off += size_t(chunkBytes), ++idx) {
        ByteView c(reinterpret_cast<const uint8_t*>(part.data()) + off, std::min(size_t(chunkBytes), part.size() - off));
        if (off) sql += ",";
        // Hex takes two characters per byte, so a part of 2097152 bytes makes a statement of more
        // than 4 MiB, which the server must be set to accept. Each row carries its own digest, so
        // a reader can check chunks singly.
        sql += "(" + std::to_string(idx) + ", X'" + HexEncode(c) + "', '" + Sha256Hex(c) + "')";
      }
      // With no row the statement would end after VALUES and be refused.
      if (part.empty()) continue;
      if (Status st = server.Exec(sql); !st) {
        std::fprintf(stderr, "pelorvane-devserver: %s: %s\n", what.c_str(), st.error().Message().c_str());
        (void)server.Exec("DROP DATABASE IF EXISTS " + q);
        return {};
      }
    }
    return database;
  }

  // The uploaded parts of a delivery become its chunks in the database.
  void loadChunks(const std::string& id) {
    // The details are copied under the lock, and the long work then runs on the copy without it.
    Delivery copy;
    testing::MariaDbServer* server = nullptr;
    {
      std::unique_lock lk(mu);
      Delivery* d = findLocked(id);
      // The delivery may have expired or been forgotten while the job waited in the queue.
      if (!d || d->status != "verifying") return;
      copy = *d;
      if (dbState == DB::Up) server = db.get();
    }
    // Looks the delivery up again, since its place in the list may have changed during the load,
    // and writes the outcome only if it is still being verified.
    auto finish = [&](const char* status, const std::string& database) {
      std::lock_guard lk(mu);
      Delivery* d = findLocked(id);
      if (!d || d->status != "verifying") return;
      d->status = status;
      d->database = database;
      if (d->dropped && !database.empty()) {
        d->database.clear();
        postLocked([this, database] {
          if (db) (void)db->Exec("DROP DATABASE IF EXISTS `" + database + "`");
        });
      }
    };
    if (!server) {
      std::fprintf(stderr, "pelorvane-devserver: delivery %s: the offline part store is not running\n", id.c_str());
      return finish("upload_failed", "");
    }
    std::vector<fs::path> parts;
    std::vector<int64_t> lengths;
    // Same numbering as the part files on disk, from 1 to partCount inclusive.
    for (int64_t n = 1; n <= partCount(copy.size); ++n) {
      parts.push_back(partPath(id, n));
      lengths.push_back(partLength(copy.size, n));
    }
    const std::string database = storeChunks(*server, "delivery " + id, parts, lengths, kChunkBytes, copy.sha);
    // The part files stay on failure. The next "upload" call reports them as stored, and the
    // sender may overwrite those it wants to replace.
    if (database.empty()) return finish("upload_failed", "");
    std::error_code ec;
    // Once the chunks are in the database the part files are no longer read.
    fs::remove_all(objects / id, ec);
    finish("ready", database);
  }

  // ---- the offline API ----

  ScriptedResponse serve(const RecordedRequest& r) {
    // Entry point of the API calls, run on the product server's threads. It finds out who is
    // calling, parses the body, tidies up expired items and hands over to one handler per path.
    const std::string auth = r.Header("Authorization").value_or("");
    if (!auth.starts_with("Bearer ") && !auth.starts_with("Pelorvane-Guest ")) return fail(401, "unauthorized");
    // The caller's identity is the digest of the whole header, scheme included. The credential
    // itself is not kept, and a caller who sends a different one counts as someone else.
    const std::string who = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(auth.data()), auth.size()));
    const std::string rest = r.path.substr(kPrefix.size());
    // An empty body becomes a JSON null, whose fields then read as missing. The last argument
    // turns off exceptions, so a syntax error comes back as a discarded value.
    json body = r.body.empty() ? json() : json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return fail(400, "bad_json");

    // Held to the end of the call, so handlers may use plain pointers into the lists. The
    // exception is newReader, which lets go of it for a while.
    std::unique_lock lk(mu);
    startDatabaseLocked();
    sweepLocked();
    if (rest == "bindings" && r.method == "POST") return bind(who, body);
    if (rest == "requests" && r.method == "POST") {
      if (!boundLocked(who, textOf(body, "roomKey"))) return fail(403, "not_bound");
      return createRequest(who, body);
    }
    if (rest == "requests" && r.method == "GET") {
      json list = json::array();
      const std::string room = queryValue(r.query, "roomKey");
      if (!boundLocked(who, room)) return fail(403, "not_bound");
      for (const auto& q : requests)
        if (q.room == room) list.push_back(requestJSON(q));
      return reply(list);
    }
    if (rest.starts_with("requests/") && r.method == "POST") {
      // Splits "requests/<id>/<action>": 9 is the length of "requests/". For "req_1/approve" the
      // slash is at 5, which gives the action "approve" and the id "req_1".
      std::string id = rest.substr(9);
      const size_t slash = id.find('/');
      if (slash == std::string::npos) return fail(404, "not_found");
      const std::string what = id.substr(slash + 1);
      id.resize(slash);
      if (what == "approve" || what == "reject") return review(who, id, what == "approve", body);
      return fail(404, "not_found");
    }
    if (rest == "deliveries" && r.method == "GET") {
      // Somebody who is both sender and recipient gets the delivery twice, once for each
      // direction.
      json list = json::array();
      for (const auto& d : deliveries) {
        if (d.sender == who) list.push_back(deliveryJSON(d, "sent"));
        if (d.recipient == who) list.push_back(deliveryJSON(d, "received"));
      }
      return reply(list);
    }
    if (rest.starts_with("deliveries/") && r.method == "POST") {
      std::string id = rest.substr(11);
      const size_t slash = id.find('/');
      if (slash == std::string::npos) return fail(404, "not_found");
      const std::string what = id.substr(slash + 1);
      id.resize(slash);
      Delivery* d = findLocked(id);
      // A caller who has no part in the delivery gets the same answer as for an unknown id.
      if (!d || (d->sender != who && d->recipient != who)) return fail(404, "not_found");
      if (what == "upload" || what.starts_with("upload/")) {
        if (d->sender != who) return fail(403, "not_sender");
        return upload(*d, what);
      }
      if (d->recipient != who) return fail(403, "not_recipient");
      // A claim only reports whether the file can be fetched and changes nothing, so repeating it
      // does no harm. The grant comes with "download".
      if (what == "claim") {
        if (d->status == "expired") return fail(410, "expired");
        if (d->status != "ready" && d->status != "downloading" && d->status != "download_failed" &&
            d->status != "completed")
          return fail(409, "not_ready");
        return reply({{"status", d->status == "completed" ? "completed" : "claimed"}});
      }
      // Takes the id instead of the delivery, because the lock is released on the way and a
      // reference might not outlast that.
      if (what == "download") return grant(lk, id);
      if (what == "download/progress") return progress(*d, body);
    }
    // The third argument tells accounts from guests: a Bearer caller gets a room of its own, a
    // guest can only join one.
    if (rest == "rooms" || rest.starts_with("rooms/") || rest == "invites/redeem")
      return roomCall(lk, who, auth.starts_with("Bearer "), r.method, rest, body);
    return fail(404, "not_found");
  }

  // Under mu: whether the identity redeemed a binding of a member of room
  // (the room-bound calls need one).
  bool boundLocked(const std::string& who, const std::string& room) const {
    // The map is sorted by room first, and an empty device id sorts before others, so this starts
    // at the room's first binding and stops where the next room begins.
    for (auto it = members.lower_bound({room, std::string()}); it != members.end() && it->first.first == room; ++it)
      if (it->second == who) return true;
    return false;
  }

  // Ties a device in a room to the caller's identity. Later calls need it to tell who owns an
  // offer and who is to receive a file.
  ScriptedResponse bind(const std::string& who, const json& body) {
    const std::string room = textOf(body, "roomKey"), device = textOf(body, "deviceId");
    if (room.empty() || room.size() > 512 || device.empty() || device.size() > 128 || textOf(body, "challenge").empty())
      return fail(400, "bad_binding");
    auto key = std::make_pair(room, device);
    // Only a new pair takes a place in the order. Binding a known pair again replaces its identity
    // and leaves its age as it was.
    if (members.find(key) == members.end()) {
      memberOrder.push_back(key);
      if (memberOrder.size() > kMembers) {
        members.erase(memberOrder.front());
        memberOrder.pop_front();
      }
    }
    members[key] = who;
    return reply({{"status", "bound"}});
  }

  json requestJSON(const Request& q) const {
    return {{"id", q.id},         {"roomKey", q.room},  {"offerId", q.offer},          {"recipientId", q.recipient},
            {"fileName", q.name}, {"sizeBytes", q.size}, {"retentionHours", q.hours}, {"status", q.status},
            {"expiresAt", timeText(q.expires)}};
  }

  // The same delivery seen from one side; the direction depends on who asks, so it is passed in
  // and not stored.
  json deliveryJSON(const Delivery& d, const char* direction) const {
    return {{"id", d.id},
            {"offerId", d.offer},
            {"sha256", d.sha},
            {"roomKey", d.room},
            {"fileName", d.name},
            {"sizeBytes", d.size},
            {"direction", direction},
            {"status", d.status},
            {"expiresAt", timeText(d.expires)},
            {"serverTime", timeText(Clock::now())},
            {"bytesDone", d.done}};
  }

  ScriptedResponse createRequest(const std::string& who, const json& body) {
    Request q;
    q.room = textOf(body, "roomKey");
    q.offer = textOf(body, "offerId");
    q.recipient = textOf(body, "recipientId");
    // A missing or non-integer value becomes 0, which the range check of 1 to 168 hours below
    // refuses.
    q.hours = integerOf(body, "retentionHours").value_or(0);
    if (q.room.empty() || q.room.size() > 512 || !offlineID(q.offer) || q.recipient.empty() ||
        q.recipient.size() > 128 || q.hours < 1 || q.hours > 168)
      return fail(400, "bad_request");
    // The offer must have passed through the hub, where watch recorded it. Name and size are taken
    // from that record, not from the caller. A device cannot be the recipient of its own offer.
    auto it = offers.find({q.room, q.offer});
    if (it == offers.end() || it->second.owner == q.recipient) return fail(422, "unknown_offer");
    if (it->second.size > limits.fileBytes) return fail(507, "too_large");
    size_t pending = 0;
    // Only pending requests count against the limit, as sweepLocked can forget the others to make
    // room.
    for (const auto& e : requests) pending += e.status == "pending";
    if (pending >= limits.requests) return fail(507, "too_many_requests");
    q.id = "req_" + randomHex(12);
    q.name = it->second.name;
    q.size = it->second.size;
    q.creator = who;
    q.expires = Clock::now() + kRequestLifetime;
    requests.push_back(q);
    return reply(requestJSON(q));
  }

  // Approves or rejects a pending request; an approval creates the delivery. The checks come
  // before the first change, so a refused call leaves the request pending and it can be reviewed
  // again.
  ScriptedResponse review(const std::string& who, const std::string& id, bool approve, const json& body) {
    Request* q = nullptr;
    for (auto& e : requests)
      if (e.id == id) q = &e;
    if (!q) return fail(404, "not_found");
    if (q->status == "expired") return fail(410, "expired");
    if (q->status != "pending") return fail(409, "reviewed");
    // Only the offer's owner reviews (as far as its room binding tells).
    auto offer = offers.find({q->room, q->offer});
    // A revoked or pushed-out offer can no longer be approved or rejected, even if the request was
    // made in time.
    if (offer == offers.end()) return fail(409, "offer_gone");
    if (auto owner = members.find({q->room, offer->second.owner}); owner != members.end() && owner->second != who)
      return fail(403, "not_owner");
    if (!approve) {
      q->status = "rejected";
      return reply(requestJSON(*q));
    }
    // Only the owner has the file at this point, so the digest comes with the approval.
    // storeChunks later holds the upload against it.
    const std::string sha = textOf(body, "sha256");
    if (!sha256Hex(sha)) return fail(400, "bad_digest");
    size_t live = 0;
    for (const auto& d : deliveries) live += !d.dropped;
    // The full size is set aside now, before a byte arrives, so approved uploads cannot together
    // outgrow the store.
    if (live >= limits.deliveries || reserved + q->size > limits.storedBytes) return fail(507, "full");
    Delivery d;
    d.id = "dlv_" + randomHex(12);
    d.offer = q->offer;
    d.sha = sha;
    d.room = q->room;
    d.name = q->name;
    d.size = q->size;
    d.sender = who;
    auto recipient = members.find({q->room, q->recipient});
    // The recipient was named by device id. If that device has no binding in the room, the
    // identity that made the request receives the file.
    d.recipient = recipient != members.end() ? recipient->second : q->creator;
    d.expires = Clock::now() + std::chrono::hours(q->hours);
    reserved += d.size;
    deliveries.push_back(std::move(d));
    q->status = "approved";
    return reply(requestJSON(*q));
  }

  // The sender's three steps: "upload" opens or resumes, "upload/parts/<n>" signs one URL, and
  // "upload/complete" hands over to the worker.
  ScriptedResponse upload(Delivery& d, const std::string& what) {
    const int64_t count = partCount(d.size);
    if (what == "upload") {
      // Calling it again while uploading changes nothing and returns the list of parts already
      // there, which is how an interrupted upload is resumed. In later states only the status is
      // returned.
      if (d.status == "waiting_upload" || d.status == "upload_failed") d.status = "uploading";
      if (d.status != "uploading") return reply({{"status", d.status}});
      json stored = json::array();
      for (int64_t n = 1; n <= count; ++n)
        if (partStored(d, n)) stored.push_back(n);
      return reply({{"status", "uploading"}, {"partSize", limits.partSize}, {"partCount", count}, {"uploadedParts", stored}});
    }
    if (d.status != "uploading") return fail(409, "not_uploading");
    if (what.starts_with("upload/parts/")) {
      const std::string digits = what.substr(13);
      // Six digits at most, so stoll can neither throw nor overflow.
      if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
        return fail(400, "bad_part");
      const int64_t n = std::stoll(digits);
      if (n < 1 || n > count) return fail(400, "bad_part");
      const auto expires = Clock::now() + kPartLifetime;
      // Whole seconds, because the same number goes into both the query and the signed text and
      // must compare equal in put.
      const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
      const std::string url = "https://" + std::string(kBucketHost) + std::string(kObjectPrefix) + d.id +
                              "?partNumber=" + std::to_string(n) + "&uploadId=up-" + d.id +
                              "&x-oss-expires=" + std::to_string(unix) +
                              "&x-oss-signature=" + signature(d.id, n, unix);
      // The offset tells the sender where in its file the part begins: part 3 starts at 2 *
      // partSize, since parts count from 1.
      return reply({{"url", url},
                    {"offset", (n - 1) * limits.partSize},
                    {"sizeBytes", partLength(d.size, n)},
                    {"expiresAt", timeText(expires)}});
    }
    if (what == "upload/complete") {
      // An empty file has no parts and passes at once. The digest is not looked at here; that is
      // the worker's task.
      for (int64_t n = 1; n <= count; ++n)
        if (!partStored(d, n)) return fail(409, "parts_missing");
      d.status = "verifying";
      d.done = d.size;
      const std::string id = d.id;
      // Captures the id, not d: by the time the job runs the delivery may have moved or gone.
      postLocked([this, id] { loadChunks(id); });
      return reply({{"status", "verifying"}});
    }
    return fail(404, "not_found");
  }

  // Under lk (let go meanwhile): a fresh database user of its own, named
  // after a new lease, that may run the read procedure of database; the grant
  // for file without "bytesDone", or a failure reply (stillThere, asked under
  // lk again, says whether the file is still served).
  struct Reader {
    std::string user;
    json grant;
  };
  std::variant<Reader, ScriptedResponse> newReader(std::unique_lock<std::mutex>& lk, const std::string& database,
                                                   const json& file, int64_t chunkBytes, const std::string& what,
                                                   const std::function<bool()>& stillThere) {
    // A database that is still starting also answers 503, so a client can simply try again.
    if (dbState != DB::Up || database.empty()) return fail(503, "store_down");
    auto lease = UUID::NewV4();
    if (!lease) return fail(503, "no_lease");
    // The first 24 of the lease's 32 hex digits, so the name is 29 characters long. Name and
    // password hold no quotes and need no escaping in the SQL below.
    const std::string user = "pvdl_" + HexEncode(ByteView(lease->bytes().data(), lease->bytes().size())).substr(0, 24);
    const std::string password = randomHex(16);
    testing::MariaDbServer* server = db.get();
    // Creating the user may take a while, and other calls should not wait for it. Pointers into
    // the lists taken before this line must be looked up again afterwards.
    lk.unlock();
    Status st = server->Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "' REQUIRE SSL");
    if (st) st = server->Exec("GRANT EXECUTE ON PROCEDURE `" + database + "`.pv_offline_read_chunk TO '" + user + "'@'%'");
    lk.lock();
    // The file may have been dropped while the lock was free, and its drop job did not know of
    // this user. The user is therefore removed here, also when just the GRANT failed.
    if (!st || !stillThere()) {
      postLocked([this, user] {
        if (db) (void)db->Exec("DROP USER IF EXISTS '" + user + "'@'%'");
      });
      if (!st) std::fprintf(stderr, "pelorvane-devserver: grant of %s: %s\n", what.c_str(), st.error().Message().c_str());
      return fail(st ? 410 : 503, st ? "gone" : "store_down");
    }
    const auto now = Clock::now();
    // The caller's description of the file comes first, then the access data are merged in. The
    // password is sent in this reply and not stored.
    json g = file;
    g.update({{"status", "downloading"},
              {"leaseId", lease->String()},
              {"expiresAt", timeText(now + kGrantLifetime)},
              {"serverTime", timeText(now)},
              {"endpoint", kDatabaseHost},
              {"port", server->port()},
              {"database", database},
              {"username", user},
              {"password", password},
              {"chunkBytes", chunkBytes}});
    return Reader{user, std::move(g)};
  }

  // Under mu: a reader's user is kept; beyond the newest few the oldest go.
  void keepUserLocked(std::deque<std::string>& users, std::string user) {
    users.push_back(std::move(user));
    // With four users kept, the fifth grant removes the first one. It is done by a job, since the
    // caller holds mu.
    while (users.size() > kUsersPerDelivery) {
      std::string old = users.front();
      users.pop_front();
      postLocked([this, old] {
        if (db) (void)db->Exec("DROP USER IF EXISTS '" + old + "'@'%'");
      });
    }
  }

  // A grant of a fresh database user of its own for the delivery's chunks.
  ScriptedResponse grant(std::unique_lock<std::mutex>& lk, const std::string& id) {
    // serve has just found this id under the same lock, so the result is not null.
    Delivery* d = findLocked(id);
    if (d->status == "expired") return fail(410, "expired");
    if (d->status != "ready" && d->status != "downloading" && d->status != "download_failed")
      return fail(409, "not_ready");
    const json file = {{"deliveryId", d->id}, {"fileName", d->name}, {"sizeBytes", d->size}, {"sha256", d->sha}};
    const int64_t done = d->done;
    // Run by newReader once it holds the lock again. It renews d, which the lines below use, as
    // the old pointer may no longer be valid.
    auto made = newReader(lk, d->database, file, kChunkBytes, id, [&] {
      d = findLocked(id);
      return d && !d->dropped;
    });
    if (auto* refused = std::get_if<ScriptedResponse>(&made)) return *refused;
    auto& r = std::get<Reader>(made);
    keepUserLocked(d->users, r.user);
    d->status = "downloading";
    r.grant["bytesDone"] = done;
    return reply(r.grant);
  }

  ScriptedResponse progress(Delivery& d, const json& body) {
    // A repeated final report gets the same answer, so a client that lost the first reply can send
    // it again.
    if (d.status == "completed") return reply({{"status", "completed"}});
    if (d.status != "downloading") return fail(409, "not_downloading");
    const auto done = integerOf(body, "bytesDone");
    if (!done || *done < 0 || *done > d.size || textOf(body, "leaseId").empty()) return fail(400, "bad_progress");
    d.done = *done;
    // The digest is sent only with the last report. It must match and the count must equal the
    // full size before the delivery is completed.
    if (body.contains("sha256")) {
      if (textOf(body, "sha256") != d.sha || *done != d.size) return fail(409, "digest_mismatch");
      d.status = "completed";
      // Chunks, users and reserved bytes go right away; the entry itself stays in the lists until
      // sweepLocked needs the space.
      dropLocked(d);
    }
    return reply({{"status", d.status}});
  }

  // ---- shared rooms ----

  SharedRoom* roomLocked(const std::string& id) {
    for (auto& room : rooms)
      if (room.id == id) return &room;
    return nullptr;
  }
  static bool memberOf(const SharedRoom& room, const std::string& who) {
    return std::find(room.members.begin(), room.members.end(), who) != room.members.end();
  }
  static SharedFile* fileOf(SharedRoom& room, const std::string& id) {
    for (auto& f : room.files)
      if (f.id == id) return &f;
    return nullptr;
  }
  // Rounds up: 5000000 bytes make (5000000 + 2097151) / 2097152 = 3 parts, and an empty file has
  // none.
  static int64_t sharedParts(int64_t size) { return (size + kSharedPart - 1) / kSharedPart; }
  // Room parts count from 0. For 5000000 bytes, part 2 is the last and holds 5000000 - 4194304 =
  // 805696.
  static int64_t sharedPartLength(int64_t size, int64_t i) { return std::min(kSharedPart, size - i * kSharedPart); }
  fs::path sharedPartPath(const SharedFile& f, int64_t i) const {
    // The folder is named by version, a random id made at registration, so two files of a room do
    // not share one.
    return objects / ("shared-" + f.version) / std::to_string(i);
  }
  bool sharedPartStored(const SharedFile& f, int64_t i) const {
    std::error_code ec;
    return fs::file_size(sharedPartPath(f, i), ec) == uint64_t(sharedPartLength(f.size, i)) && !ec;
  }
  // The object path of a part: the file's registration time, room, file,
  // version and part index.
  static std::string sharedObject(const SharedRoom& room, const SharedFile& f, int64_t i) {
    // In UTC, so the path does not depend on the machine's time zone. It is built both for signing
    // and for checking the upload, and must come out the same each time.
    const std::time_t t = Clock::to_time_t(f.created);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char when[64], index[24];
    // A file registered at 07:08:09 gets "070809Z" as the last piece of the time.
    std::snprintf(when, sizeof when, "%04d/%02d/%02d/%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Part 3 becomes "000003".
    std::snprintf(index, sizeof index, "%06lld", static_cast<long long>(i));
    return std::string(kSharedObjectPrefix) + when + "/" + room.id + "/" + f.id + "/" + f.version + "/" + index;
  }

  // Under mu: a file's parts, database and users go (in the background).
  void dropFileLocked(SharedFile& f) {
    // Unlike dropLocked this has no guard of its own, so it must be called once per file. Callers
    // see to it by erasing the file next or by ending its room.
    reserved -= f.size;
    std::string database = std::move(f.database);
    std::deque<std::string> users = std::move(f.users);
    f.database.clear();
    f.status = "expired";
    fs::path parts = objects / ("shared-" + f.version);
    postLocked([this, database, users, parts] {
      std::error_code ec;
      fs::remove_all(parts, ec);
      if (!db) return;
      for (const auto& u : users) (void)db->Exec("DROP USER IF EXISTS '" + u + "'@'%'");
      if (!database.empty()) (void)db->Exec("DROP DATABASE IF EXISTS `" + database + "`");
    });
  }

  // Under mu: rooms past their time end and let their files go.
  void sweepRoomsLocked() {
    const auto now = Clock::now();
    for (auto& room : rooms) {
      // Ending is done once per room, so its files are not dropped a second time. The room's
      // invites go as well, and their tokens then read as unknown.
      if (room.ended || room.expires > now) continue;
      room.ended = true;
      room.invites.clear();
      for (auto& f : room.files) dropFileLocked(f);
    }
  }

  // The view of one member: the canUpload and canRemove flags depend on who asks. open tells
  // whether the room still takes uploads.
  json sharedFileJSON(const SharedRoom& room, const SharedFile& f, const std::string& who, bool open) const {
    const bool mine = f.uploader == who;
    const bool pending = f.status == "waiting_upload" || f.status == "uploading";
    return {{"id", f.id},
            {"versionId", f.version},
            {"fileName", f.name},
            {"sizeBytes", f.size},
            {"sha256", f.sha},
            {"status", f.status},
            {"canUpload", mine && pending && open},
            {"canRemove", !room.ended && (mine || room.owner == who)},
            {"uploadedByMe", mine},
            {"createdAt", timeText(f.created)}};
  }

  json roomJSON(const SharedRoom& room, const std::string& who) const {
    const auto now = Clock::now();
    const bool open = !room.ended && room.uploadDeadline > now;
    int64_t used = 0;
    json files = json::array();
    for (const auto& f : room.files) {
      // The files of an ended room are marked expired but still in the vector. They are left out
      // of both the list and the sums.
      if (f.status == "expired") continue;
      used += f.size;
      files.push_back(sharedFileJSON(room, f, who, open));
    }
    json j = {{"id", room.id},
              {"roomKey", room.key},
              {"retentionHours", kRoomHours},
              {"status", room.ended ? "expired" : "active"},
              {"expiresAt", timeText(room.expires)},
              {"uploadDeadline", timeText(room.uploadDeadline)},
              {"serverTime", timeText(now)},
              {"usedBytes", used},
              {"fileCount", int64_t(files.size())},
              {"isOwner", room.owner == who},
              {"canUpload", open},
              {"files", std::move(files)}};
    // Just the owner sees the invites, and without their tokens: the link is given out only in the
    // reply that creates it.
    if (room.owner == who && !room.invites.empty()) {
      json invites = json::array();
      for (const auto& i : room.invites)
        invites.push_back({{"inviteId", i.id}, {"maxUses", i.maxUses}, {"used", i.used}, {"expiresAt", timeText(i.expires)}});
      j["invites"] = std::move(invites);
    }
    return j;
  }

  // Under mu: an account gets its own room at its first rooms call.
  void ownRoomLocked(const std::string& who) {
    // An ended room still counts as the account's own, so a new one is made only after the old one
    // has been erased.
    for (const auto& room : rooms)
      if (room.owner == who) return;
    // At the limit the first ended room in the list makes way. If none has ended, the account
    // simply gets no room and its list may be empty.
    if (rooms.size() >= limits.rooms) {
      auto ended = std::find_if(rooms.begin(), rooms.end(), [](const SharedRoom& r) { return r.ended; });
      if (ended == rooms.end()) return;
      rooms.erase(ended);
    }
    SharedRoom room;
    room.id = "shr_" + randomHex(12);
    room.key = "开发共享房间";
    room.owner = who;
    room.members.push_back(who);
    // Whole seconds, matching the times of the room's files. Uploads close one hour before the
    // end, so after 167 of the 168 hours.
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
    room.expires = now + std::chrono::hours(kRoomHours);
    room.uploadDeadline = room.expires - std::chrono::hours(1);
    rooms.push_back(std::move(room));
  }

  ScriptedResponse roomCall(std::unique_lock<std::mutex>& lk, const std::string& who, bool account, const std::string& method,
                        const std::string& rest, const json& body) {
    // Room expiry is worked out here, when a rooms call comes in, and not in sweepLocked.
    sweepRoomsLocked();
    if (account) ownRoomLocked(who);
    if (rest == "rooms") {
      if (method != "GET") return fail(405, "method");
      json list = json::array();
      for (const auto& room : rooms)
        if (memberOf(room, who)) list.push_back(roomJSON(room, who));
      return reply(list);
    }
    if (rest == "invites/redeem") {
      if (method != "POST") return fail(405, "method");
      return redeem(who, textOf(body, "token"));
    }
    // rooms/<id>[/invites[/<id>] | /files[/<id>[/...]]]
    std::vector<std::string> seg;
    // Starts behind "rooms/", which is 6 long. "rooms/shr_1/files/fil_2/parts/3" gives shr_1,
    // files, fil_2, parts, 3. There is at least one segment, perhaps empty, so seg[0] below
    // exists.
    for (size_t at = 6; at <= rest.size();) {
      size_t slash = rest.find('/', at);
      if (slash == std::string::npos) slash = rest.size();
      seg.push_back(rest.substr(at, slash - at));
      at = slash + 1;
      if (seg.size() > 6) return fail(404, "not_found");
    }
    // Also turns away empty segments, such as the one a trailing slash makes.
    for (const auto& s : seg)
      if (!offlineID(s)) return fail(404, "not_found");
    SharedRoom* room = roomLocked(seg[0]);
    // Somebody who is no member gets the same answer as for an unknown room.
    if (!room || !memberOf(*room, who)) return fail(404, "not_found");
    const auto now = Clock::now();
    if (seg.size() == 1) return method == "GET" ? reply(roomJSON(*room, who)) : fail(405, "method");
    if (seg[1] == "invites") {
      if (room->owner != who) return fail(403, "not_owner");
      if (room->ended) return fail(410, "expired");
      if (seg.size() == 2 && method == "POST") {
        const auto uses = integerOf(body, "maxUses");
        if (!uses || *uses < 1 || *uses > int64_t(kRoomMembers)) return fail(400, "bad_invite");
        if (room->invites.size() >= kInvitesPerRoom) return fail(507, "too_many_invites");
        auto secret = RandomBytes(32);
        if (!secret) return fail(503, "no_token");
        Invite inv;
        inv.id = "inv_" + randomHex(12);
        // 32 bytes in unpadded Base64 are 43 characters, the length redeem asks for.
        inv.token = Base64RawURLEncode(ByteView(secret->data(), secret->size()));
        inv.maxUses = *uses;
        // Three days, but not beyond the end of the room.
        inv.expires = std::min(room->expires, now + std::chrono::hours(72));
        std::string_view origin = config::kAccountConsoleOrigin;
        // The token stands behind "#", a part of the address that browsers do not send to the
        // server.
        const std::string url = std::string(origin) + "/pelorvane/join#i=" + inv.token;
        room->invites.push_back(inv);
        return reply({{"inviteUrl", url}, {"inviteId", inv.id}});
      }
      if (seg.size() == 3 && method == "DELETE") {
        auto it = std::find_if(room->invites.begin(), room->invites.end(), [&](const Invite& i) { return i.id == seg[2]; });
        if (it == room->invites.end()) return fail(404, "not_found");
        room->invites.erase(it);
        return reply({{"status", "revoked"}});
      }
      return fail(404, "not_found");
    }
    if (seg[1] != "files") return fail(404, "not_found");
    if (seg.size() == 2) return method == "POST" ? registerFile(*room, who, body) : fail(405, "method");
    SharedFile* f = fileOf(*room, seg[2]);
    // In an ended room the files are marked expired, so the answer is 410 there; in a live room
    // the file is unknown and gets 404.
    if (!f || f->status == "expired") return fail(room->ended ? 410 : 404, room->ended ? "expired" : "not_found");
    // The rest behind the file id: 7 is the length of "/files/" and the last 1 the slash after the
    // id. "rooms/shr_1/files/fil_2/parts/3" gives "parts/3".
    const std::string what = seg.size() > 3 ? rest.substr(rest.find("/files/") + 7 + seg[2].size() + 1) : "";
    if (seg.size() == 3) {
      if (method != "DELETE") return fail(405, "method");
      // The uploader may remove its own file, the room's owner anybody's.
      if (f->uploader != who && room->owner != who) return fail(403, "not_allowed");
      dropFileLocked(*f);
      // The vector is contiguous, so the distance from its start is the index. f must not be used
      // after the erase.
      room->files.erase(room->files.begin() + (f - room->files.data()));
      return reply({{"status", "deleted"}});
    }
    if (method != "POST") return fail(405, "method");
    if (what == "download") return sharedGrant(lk, room->id, f->id);
    if (what == "download/progress") return sharedProgress(*f, body);
    // Downloads above are open to each member of the room; from here on only the uploader may go
    // on.
    if (f->uploader != who) return fail(403, "not_uploader");
    return sharedUpload(*room, *f, what, body);
  }

  ScriptedResponse redeem(const std::string& who, const std::string& token) {
    // A token of another length cannot match, and is told apart as 400.
    if (token.size() != 43) return fail(400, "bad_token");
    const auto now = Clock::now();
    for (auto& room : rooms) {
      for (auto& inv : room.invites) {
        if (inv.token != token) continue;
        if (room.ended || inv.expires <= now) return fail(410, "expired");
        // A member who opens the link again gets the room without using up the invite, even if no
        // uses are left.
        if (memberOf(room, who)) return reply(roomJSON(room, who));
        if (inv.used >= inv.maxUses || room.members.size() >= kRoomMembers) return fail(410, "used_up");
        ++inv.used;
        room.members.push_back(who);
        return reply(roomJSON(room, who));
      }
    }
    return fail(404, "not_found");
  }

  // Announces a file before its upload. requestId makes the call repeatable: the same id with the
  // same details returns the file made the first time.
  ScriptedResponse registerFile(SharedRoom& room, const std::string& who, const json& body) {
    const std::string requestId = textOf(body, "requestId"), name = textOf(body, "fileName"),
                      sha = textOf(body, "sha256");
    const auto size = integerOf(body, "sizeBytes");
    // Only the canonical spelling is taken, as the id is later compared as text. The explicit
    // length 3 keeps the zero byte in the set of characters a name may not contain.
    auto parsed = UUID::Parse(requestId);
    if (!parsed || parsed->String() != requestId || name.empty() || name.size() > 255 ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos || name == "." || name == ".." || !size ||
        *size < 0 || *size > kRoomBytes || !sha256Hex(sha))
      return fail(400, "bad_file");
    const auto now = Clock::now();
    if (room.ended) return fail(410, "expired");
    if (room.uploadDeadline <= now) return fail(409, "upload_closed");
    for (const auto& f : room.files)
      if (f.uploader == who && f.requestId == requestId) {
        // The same id with another name, size or digest is a different request and is refused
        // instead of quietly returning the old file.
        if (f.name != name || f.size != *size || f.sha != sha) return fail(409, "request_reused");
        return reply(sharedFileJSON(room, f, who, true));
      }
    int64_t used = 0;
    size_t count = 0;
    for (const auto& f : room.files)
      if (f.status != "expired") used += f.size, ++count;
    // Two separate limits follow: what this room may hold, and below it what all deliveries and
    // rooms together may take up on disk.
    if (count >= kRoomFiles || used + *size > kRoomBytes) return fail(507, "room_limit");
    if (reserved + *size > limits.storedBytes) return fail(507, "full");
    // Removed files are forgotten at the latest here.
    std::erase_if(room.files, [](const SharedFile& f) { return f.status == "expired"; });
    SharedFile f;
    f.id = "fil_" + randomHex(12);
    f.version = "ver_" + randomHex(12);
    f.name = name;
    f.sha = sha;
    f.size = *size;
    // Kept with requestId, so two members may happen to use the same request id.
    f.uploader = who;
    f.requestId = requestId;
    f.created = std::chrono::time_point_cast<std::chrono::seconds>(now);
    reserved += f.size;
    room.files.push_back(f);
    return reply(sharedFileJSON(room, f, who, true));
  }

  ScriptedResponse sharedUpload(SharedRoom& room, SharedFile& f, const std::string& what, const json& body) {
    const int64_t count = sharedParts(f.size);
    if (what == "upload") {
      // As with deliveries, a repeated call lists the stored parts for resuming. A file that has
      // failed is not reopened here; it answers with its status.
      if (f.status == "waiting_upload") f.status = "uploading";
      if (f.status != "uploading") return reply({{"status", f.status}});
      json stored = json::array();
      for (int64_t i = 0; i < count; ++i)
        if (sharedPartStored(f, i)) stored.push_back(i);
      return reply({{"status", "uploading"}, {"partSize", kSharedPart}, {"partCount", count}, {"uploadedParts", stored}});
    }
    if (f.status != "uploading") return fail(409, "not_uploading");
    if (what.starts_with("parts/")) {
      const std::string digits = what.substr(6);
      if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
        return fail(400, "bad_part");
      const int64_t i = std::stoll(digits);
      const std::string md5 = textOf(body, "md5B64");
      auto raw = Base64Decode(md5);
      // 16 bytes of MD5 make 24 Base64 characters with padding. Parts count from 0, so the last
      // valid index is count - 1.
      if (i >= count || md5.size() != 24 || !raw || raw->size() != kMd5Size) return fail(400, "bad_part");
      const auto now = Clock::now();
      const auto expires = now + kPartLifetime;
      const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
      // The signature covers the path and the MD5 together, so the URL takes just the announced
      // content for this one part.
      const std::string object = sharedObject(room, f, i);
      const std::string url = "https://" + std::string(kBucketHost) + object + "?x-oss-expires=" +
                              std::to_string(unix) + "&x-oss-signature=" + signature(object + "\n" + md5, unix);
      // The headers are what the client has to send with its PUT; putShared reads Content-MD5 and
      // needs it unchanged. "uploaded" lets the client skip a part that is already there.
      return reply({{"url", url},
                    {"offset", i * kSharedPart},
                    {"sizeBytes", sharedPartLength(f.size, i)},
                    {"expiresAt", timeText(expires)},
                    {"serverTime", timeText(now)},
                    {"headers",
                     {{"Content-Type", "application/octet-stream"}, {"Content-MD5", md5}, {"x-oss-meta-pv-part-md5", md5}}},
                    {"uploaded", sharedPartStored(f, i)}});
    }
    if (what == "complete") {
      for (int64_t i = 0; i < count; ++i)
        if (!sharedPartStored(f, i)) return fail(409, "parts_missing");
      f.status = "verifying";
      // The job keeps both ids and searches again, as rooms and files can move within their
      // vectors or disappear.
      postLocked([this, room = room.id, id = f.id] { loadSharedChunks(room, id); });
      return reply({{"status", "verifying"}});
    }
    return fail(404, "not_found");
  }

  // The uploaded parts of a room file become its chunks (one per part).
  void loadSharedChunks(const std::string& roomId, const std::string& id) {
    SharedFile copy;
    testing::MariaDbServer* server = nullptr;
    std::vector<fs::path> parts;
    std::vector<int64_t> lengths;
    {
      std::lock_guard lk(mu);
      SharedRoom* room = roomLocked(roomId);
      SharedFile* f = room ? fileOf(*room, id) : nullptr;
      if (!f || f->status != "verifying") return;
      copy = *f;
      if (dbState == DB::Up) server = db.get();
      // The paths are worked out under the lock, and the files are read after it is released.
      for (int64_t i = 0; i < sharedParts(f->size); ++i) {
        parts.push_back(sharedPartPath(*f, i));
        lengths.push_back(sharedPartLength(f->size, i));
      }
    }
    // Stays empty when the database is not running or storeChunks refuses; both end as "failed"
    // below.
    std::string database;
    if (server) database = storeChunks(*server, "room file " + id, parts, lengths, kSharedPart, copy.sha);
    else std::fprintf(stderr, "pelorvane-devserver: room file %s: the offline part store is not running\n", id.c_str());
    std::lock_guard lk(mu);
    SharedRoom* room = roomLocked(roomId);
    SharedFile* f = room ? fileOf(*room, id) : nullptr;
    // The file was deleted or its room ended during the load. Nobody else knows the new database's
    // name, so it has to be removed from here.
    if (!f || f->status != "verifying") {
      if (!database.empty())
        postLocked([this, database] {
          if (db) (void)db->Exec("DROP DATABASE IF EXISTS `" + database + "`");
        });
      return;
    }
    std::error_code ec;
    // The parts go after a failure too, unlike those of a delivery: a failed room file is not
    // uploaded again under the same id.
    fs::remove_all(objects / ("shared-" + f->version), ec);
    f->status = database.empty() ? "failed" : "ready";
    f->database = database;
  }

  ScriptedResponse sharedGrant(std::unique_lock<std::mutex>& lk, const std::string& roomId, const std::string& id) {
    SharedRoom* room = roomLocked(roomId);
    SharedFile* f = fileOf(*room, id);
    // The status stays ready after a grant, so several members can download at the same time.
    if (f->status != "ready") return fail(409, "not_ready");
    const json file = {{"deliveryId", f->version}, {"fileName", f->name}, {"sizeBytes", f->size}, {"sha256", f->sha}};
    // The check runs after the lock has been free. It renews both room and f, because either
    // vector may have changed.
    auto made = newReader(lk, f->database, file, kSharedPart, id, [&] {
      room = roomLocked(roomId);
      f = room ? fileOf(*room, id) : nullptr;
      return f && f->status == "ready";
    });
    if (auto* refused = std::get_if<ScriptedResponse>(&made)) return *refused;
    auto& r = std::get<Reader>(made);
    keepUserLocked(f->users, r.user);
    // No progress is kept for room files, so a download is always reported as starting from zero.
    r.grant["bytesDone"] = 0;
    return reply(r.grant);
  }

  ScriptedResponse sharedProgress(const SharedFile& f, const json& body) {
    // Checks the report and answers, but stores nothing; f is const for that reason. A digest
    // marks the final report and must come with the full size.
    if (f.status != "ready") return fail(409, "not_ready");
    const auto done = integerOf(body, "bytesDone");
    auto request = UUID::Parse(textOf(body, "requestId"));
    if (!done || *done < 0 || *done > f.size || textOf(body, "leaseId").empty() || !request) return fail(400, "bad_progress");
    if (!body.contains("sha256")) return reply({{"status", "downloading"}});
    if (textOf(body, "sha256") != f.sha || *done != f.size) return fail(409, "digest_mismatch");
    return reply({{"status", "completed"}});
  }

  // A room part's object, written when its signature and MD5 hold.
  ScriptedResponse putShared(const RecordedRequest& r) {
    auto forbidden = [] { return ScriptedResponse{.status = 403, .body = "<Error>denied</Error>", .contentType = "application/xml"}; };
    if (r.method != "PUT") return {.status = 405, .body = "", .contentType = "application/xml"};
    const std::string exp = queryValue(r.query, "x-oss-expires"), md5 = r.Header("Content-MD5").value_or("");
    // At most 12 digits, which stoll takes without overflow.
    if (exp.empty() || exp.size() > 12 || exp.find_first_not_of("0123456789") != std::string::npos || md5.size() != 24 ||
        r.path.size() > 600)
      return forbidden();
    const int64_t expires = std::stoll(exp);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    // A URL still works in the very second it expires. The signature is computed over the path and
    // MD5 of this request, so changing either makes it fail.
    if (expires < now || queryValue(r.query, "x-oss-signature") != signature(r.path + "\n" + md5, expires)) return forbidden();
    const ByteView bytes(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
    // The signature only proves which MD5 was agreed; this proves that the body has it.
    if (Base64Encode(ByteView(Md5(bytes).data(), kMd5Size)) != md5)
      return {.status = 400, .body = "<Error>BadDigest</Error>", .contentType = "application/xml"};
    // .../<room>/<file>/<version>/<index>: the path the part was signed for.
    std::vector<std::string_view> seg;
    // Cuts from the end, so seg[0] is the index, seg[1] the version, seg[2] the file and seg[3]
    // the room. The date pieces behind them are not needed.
    for (std::string_view rest = r.path; !rest.empty() && seg.size() < 16;) {
      const size_t slash = rest.rfind('/');
      if (slash == std::string_view::npos) break;
      seg.push_back(rest.substr(slash + 1));
      rest = rest.substr(0, slash);
    }
    if (seg.size() < 4 || seg[0].empty() || seg[0].size() > 6 ||
        seg[0].find_first_not_of("0123456789") != std::string_view::npos)
      return forbidden();
    const int64_t i = std::stoll(std::string(seg[0]));
    fs::path target;
    {
      std::lock_guard lk(mu);
      SharedRoom* room = roomLocked(std::string(seg[3]));
      SharedFile* f = room ? fileOf(*room, std::string(seg[2])) : nullptr;
      // Compares the whole path with the one built from the file's record, so an index without its
      // leading zeros or another date is refused. Parts are taken only while the file is
      // uploading.
      if (!f || f->version != seg[1] || f->status != "uploading" || i >= sharedParts(f->size) ||
          r.path != sharedObject(*room, *f, i))
        return forbidden();
      if (int64_t(r.body.size()) != sharedPartLength(f->size, i))
        return {.status = 400, .body = "<Error>size</Error>", .contentType = "application/xml"};
      // Copied out so that the write below can go on without the lock.
      target = sharedPartPath(*f, i);
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !writeFile(target, r.body))
      return {.status = 500, .body = "<Error>write</Error>", .contentType = "application/xml"};
    return {.status = 200, .body = "", .contentType = "application/xml"};
  }

  // ---- the object store ----

  ScriptedResponse put(const RecordedRequest& r) {
    if (r.method != "PUT") return {.status = 405, .body = "", .contentType = "application/xml"};
    // The rest of the path must be a plain id. offlineID below refuses slashes, so the part lands
    // in a folder directly under objects.
    const std::string id = r.path.substr(kObjectPrefix.size());
    const std::string part = queryValue(r.query, "partNumber"), exp = queryValue(r.query, "x-oss-expires");
    auto forbidden = [] { return ScriptedResponse{.status = 403, .body = "<Error>denied</Error>", .contentType = "application/xml"}; };
    if (!offlineID(id) || part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos ||
        exp.empty() || exp.size() > 12 || exp.find_first_not_of("0123456789") != std::string::npos)
      return forbidden();
    // The length checks above bound both numbers, so neither conversion can overflow.
    const int64_t n = std::stoll(part), expires = std::stoll(exp);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    const std::string sig = queryValue(r.query, "x-oss-signature");
    // Checked before the lookup, so an unsigned request learns nothing about which deliveries
    // exist.
    if (expires < now || sig != signature(id, n, expires)) return forbidden();
    {
      std::lock_guard lk(mu);
      Delivery* d = findLocked(id);
      if (!d || d->status != "uploading" || n < 1 || n > partCount(d->size)) return forbidden();
      // Each part must have its exact length, as partStored later judges by the size alone.
      if (int64_t(r.body.size()) != partLength(d->size, n))
        return {.status = 400, .body = "<Error>size</Error>", .contentType = "application/xml"};
    }
    // Written outside the lock; a part of a delivery dropped meanwhile goes
    // with the parts folder at the end.
    std::error_code ec;
    fs::create_directories(objects / id, ec);
    if (ec || !writeFile(partPath(id, n), r.body))
      return {.status = 500, .body = "<Error>write</Error>", .contentType = "application/xml"};
    return {.status = 200, .body = "", .contentType = "application/xml"};
  }

  // What the room's members offer: a request names one of those.
  testing::HubForward watch(const common::SignalMessage& m) {
    // Called for messages passing through the hub. It only takes note of offers; the empty return
    // value is not used by the hook that calls it.
    if (m.type != "file_offer" && m.type != "file_revoke") return {};
    const json& p = m.payload.get();
    const std::string id = textOf(p, "id");
    if (!offlineID(id) || m.group_key.empty() || m.group_key.size() > 512) return {};
    std::lock_guard lk(mu);
    auto key = std::make_pair(m.group_key, id);
    // The place in offerOrder stays behind; erasing a key that is no longer in the map does
    // nothing.
    if (m.type == "file_revoke") {
      offers.erase(key);
      return {};
    }
    const auto size = integerOf(p, "fileSize");
    const std::string name = textOf(p, "fileName");
    if (!size || *size < 0 || name.empty() || name.size() > 1024) return {};
    // An offer that is sent again updates its entry and does not take a second place in the order.
    if (offers.find(key) == offers.end()) {
      offerOrder.push_back(key);
      while (offerOrder.size() > limits.offers) {
        offers.erase(offerOrder.front());
        offerOrder.pop_front();
      }
    }
    // The sender id given by the message is the owner, not a field of the payload.
    offers[key] = {m.sender_id, name, *size};
    return {};
  }
};

// The handle the dev server holds. Destroying it stops the worker and the servers and removes the
// uploaded parts.
class Service : public Offline {
 public:
  explicit Service(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~Service() override {
    {
      // quit is set under the lock, so the worker cannot miss it between testing its condition and
      // going to sleep.
      std::lock_guard lk(st_->mu);
      st_->quit = true;
      st_->wake.notify_all();
    }
    // Joined first, because a running job may still use the database and the parts folder.
    // Stopping waits for that job to finish.
    if (st_->worker.joinable()) st_->worker.join();
    // The proxy forwards to the store, so it goes before it.
    st_->proxy.reset();
    st_->store.reset();
    st_->db.reset();  // stops the server and removes its folder
    std::error_code ec;
    fs::remove_all(st_->objects, ec);
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace

// Sets up the object store, the API route and the hub hook, then starts the worker. The database
// is not started here but at the first API call. If the store or its port is not to be had, this
// is reported and the rest is served all the same.
std::unique_ptr<Offline> ServeOffline(testing::ProductServer& server, testing::SignalHub& hub, testing::HubOptions opts,
                                      const std::string& caFile, const std::string& runDir, bool uploadsOn443,
                                      Limits limits) {
  auto st = std::make_shared<State>(limits);
  // Uploaded parts and the database's folder (default: "run" beside the CA file).
  const fs::path run = fs::absolute(!runDir.empty() ? fs::path(runDir) : fs::path(caFile).parent_path() / "run");
  // The process id keeps two dev servers with the same run folder from sharing parts.
  st->objects = run / ("offline-objects-" + std::to_string(::getpid()));
  st->caFile = caFile;
  // Remembered before anything is added, so that later rewrites keep the CAs already in the file.
  st->baseCAs = readFile(caFile);
  auto secret = RandomBytes(32);
  if (secret) st->secret = std::move(*secret);
  std::error_code ec;
  // The database's folder (and the template it is copied from) lies under
  // the run folder too; set while no request is served yet.
  fs::create_directories(run / "tmp", ec);
  ::setenv("TMPDIR", (run / "tmp").c_str(), 1);

  std::string why;
  st->store = testing::ProductServer::StartNamed({kBucketHost}, testing::ListenMode::Https, &why);
  if (st->store) {
    st->store->SetRecordRequests(false);
    // One part and 64 KiB to spare. Room parts of up to 2097152 bytes pass the same limit, so
    // limits.partSize must not fall below 2031616.
    st->store->SetBodyLimit(size_t(limits.partSize) + (64 << 10));
    // The handlers hold State weakly. They do not keep it alive, and once it is gone they answer
    // 503.
    std::weak_ptr<State> weak = st;
    st->store->RoutePrefix(std::string(kObjectPrefix), [weak](const RecordedRequest& r) {
      auto s = weak.lock();
      return s ? s->put(r) : ScriptedResponse{.status = 503};
    });
    st->store->RoutePrefix(std::string(kSharedObjectPrefix), [weak](const RecordedRequest& r) {
      auto s = weak.lock();
      return s ? s->putShared(r) : ScriptedResponse{.status = 503};
    });
    // Added to baseCAs and not just to the file, so the database job's rewrite does not lose it
    // again.
    st->baseCAs += "\n" + readFile(st->store->caFile());
    if (!writeFile(caFile, st->baseCAs))
      std::fprintf(stderr, "pelorvane-devserver: cannot add the object store's CA to %s\n", caFile.c_str());
    // Part URLs name no port: the store is reached on 443.
    if (uploadsOn443) st->proxy = testing::TcpProxy::StartOn("127.0.0.1", 443, st->store->port(), &why);
    if (!uploadsOn443)
      std::fprintf(stderr, "pelorvane-devserver: offline uploads are off (--offline-uploads puts the object store "
                           "on 127.0.0.1:443)\n");
    else if (!st->proxy)
      std::fprintf(stderr,
                   "pelorvane-devserver: offline uploads are off: the object store cannot listen on 127.0.0.1:443 "
                   "(%s; a port below 1024 needs root, CAP_NET_BIND_SERVICE or "
                   "net.ipv4.ip_unprivileged_port_start=443)\n",
                   why.c_str());
  } else {
    std::fprintf(stderr, "pelorvane-devserver: offline uploads are off: %s\n", why.c_str());
  }

  std::weak_ptr<State> weak = st;
  server.RoutePrefix(std::string(kPrefix), [weak](const RecordedRequest& r) {
    auto s = weak.lock();
    return s ? s->serve(r) : ScriptedResponse{.status = 503, .body = "{}"};
  });
  opts.offlineBind = true;
  auto before = opts.beforeForward;
  // Notes the message and then asks the hook that was set before, whose decision alone is
  // returned. An earlier hook thus keeps working, also after the service has ended.
  opts.beforeForward = [weak, before](const std::string& from, const std::string& to, const common::SignalMessage& m) {
    if (auto s = weak.lock()) s->watch(m);
    return before ? before(from, to, m) : testing::HubForward{};
  };
  hub.SetOptions(std::move(opts));
  // A plain pointer is enough: ~Service joins the thread before it lets go of State. A shared one
  // would make the thread keep its own State alive.
  st->worker = std::thread([raw = st.get()] { raw->run(); });
  return std::make_unique<Service>(std::move(st));
}

}  // namespace pelorvane::devserver
