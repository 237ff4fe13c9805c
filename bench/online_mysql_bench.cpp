// 1 GiB of sealed 2 MiB parts through the database part store (a sender and
// a receiver thread, each on its own connection) beside a bare INSERT and
// SELECT of the same blobs on the same local MariaDB server in the same
// run, both over TLS. Prints both rates, their ratio (goal 0.7 or better)
// and the time sealing and opening took. One run, not Google Benchmark.
//
//   pv_online_mysql_bench [MiB]   (default 1024)
#include <errmsg.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/crypto.h"
#include "online/mysql_parts.h"
#include "online/part_crypto.h"
#include "support/mariadb_server.h"

using namespace pelorvane;
using namespace pelorvane::online;
using Clk = std::chrono::steady_clock;

namespace {

double seconds(Clk::duration d) { return std::chrono::duration<double>(d).count(); }

// The role picks user, password and role name together, so a grant never mixes the two sides'
// credentials. Both grants name the same attempt and database, which is what lets the two
// connections share one set of parts. The expiry lies 7000 seconds ahead and has to outlast the
// whole run.
OnlineMySQLGrant grantFor(const testing::MariaDbServer& server, const testing::MariaDbAttempt& a, bool sender) {
  OnlineMySQLGrant g;
  g.Host = "127.0.0.1";
  g.Port = server.port();
  g.Database = a.database;
  g.Username = sender ? a.senderUser : a.receiverUser;
  g.Password = sender ? a.senderPassword : a.receiverPassword;
  g.Expires = Clock::Real()->UnixSeconds() + 7000;
  g.Attempt = a.attemptID;
  g.Role = std::string(sender ? kMySQLRoleSender : kMySQLRoleReceiver);
  g.CAPEM = server.caPEM();
  return g;
}

// The two ends of one stage with matching keys.
struct Ciphers {
  OnlinePartCipher sender, receiver;
};

// Makes two fresh X25519 key pairs and crosses them: each plan holds its own private key and the
// other side's public key. Everything else comes from the one shared plan and task, so a part
// sealed by the sender opens at the receiver.
Result<Ciphers> ciphers(const std::string& attempt, int64_t size) {
  auto a = X25519Generate();
  auto b = X25519Generate();
  if (!a || !b) return Fail("key generation failed");
  OnlinePartTask task{"bench-task", "bench-offer", size, "d41d8cd98f00b204e9800998ecf8427e"};
  OnlineCloudPlan plan;
  plan.AttemptID = attempt;
  plan.RoleToken = "bench";
  plan.SHA256 = std::string(64, 'a');
  plan.Channel = std::string(kChannelMySQL);
  OnlineCloudPlan up = plan, down = plan;
  up.PrivateKey = a->private_key;
  up.PeerPublicKey = EncodeOnlinePublicKey(b->public_key);
  down.PrivateKey = b->private_key;
  down.PeerPublicKey = EncodeOnlinePublicKey(a->public_key);
  auto s = OnlinePartCipher::New(task, up);
  auto r = OnlinePartCipher::New(task, down);
  if (!s) return Fail(s.error());
  if (!r) return Fail(r.error());
  return Ciphers{std::move(*s), std::move(*r)};
}

// A TLS session of the attempt's administrator-made bare user.
MYSQL* bareConnect(const testing::MariaDbServer& server, const std::string& caFile, const std::string& user,
                   const std::string& password, const std::string& db) {
  // The options apply to the connect call, so they have to be set before it. TLS is enforced and
  // the server certificate checked against the CA file. The packet limit has to leave room for a
  // whole blob, since each one travels in a single INSERT. The caller owns the returned handle;
  // after a failed connect it is closed here and null comes back.
  MYSQL* m = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned long maxPacket = kMySQLMaxPacket;
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_CA, caFile.c_str());
  if (!mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), db.c_str(), server.port(), nullptr, 0)) {
    std::fprintf(stderr, "bare connect: %s\n", mysql_error(m));
    mysql_close(m);
    return nullptr;
  }
  return m;
}

MYSQL_STMT* prepare(MYSQL* m, const char* sql) {
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (!s || mysql_stmt_prepare(s, sql, static_cast<unsigned long>(std::strlen(sql))) != 0) {
    // When no statement could be allocated, the error text has to come from the connection
    // instead.
    std::fprintf(stderr, "prepare %s: %s\n", sql, s ? mysql_stmt_error(s) : mysql_error(m));
    return nullptr;
  }
  return s;
}

// Serves statements with one or two parameters. The library reads as many binds as the statement
// has placeholders, so SELECT and DELETE pass a null blob and the zeroed second entry is ignored.
bool execIndex(MYSQL_STMT* s, long long& idx, const Bytes* blob) {
  MYSQL_BIND p[2];
  std::memset(p, 0, sizeof p);
  p[0].buffer_type = MYSQL_TYPE_LONGLONG;
  p[0].buffer = &idx;
  // The binds point at locals and at the caller's index. That holds because execution finishes
  // before this returns, and each call binds anew.
  unsigned long len = blob ? static_cast<unsigned long>(blob->size()) : 0;
  if (blob) {
    p[1].buffer_type = MYSQL_TYPE_BLOB;
    p[1].buffer = const_cast<uint8_t*>(blob->data());
    p[1].buffer_length = len;
    p[1].length = &len;
  }
  return mysql_stmt_bind_param(s, p) == 0 && mysql_stmt_execute(s) == 0;
}

// The same blobs with plain statements: a writer inserting, a reader
// selecting each row as soon as it is there and deleting it.
double bareRun(const testing::MariaDbServer& server, const std::string& caFile, int64_t parts, size_t blobSize) {
  // Returns the seconds taken, or 0 for a failure, which the caller tests for. The first DROP
  // clears what an interrupted run may have left, so that CREATE can succeed.
  const std::string user = "pvbench_bare", password = "bench-bare-password", db = "pv_bench_bare";
  (void)server.Exec("DROP DATABASE IF EXISTS " + db + "; DROP USER IF EXISTS '" + user + "'@'%'");
  if (!server.Exec("CREATE DATABASE " + db + "; CREATE TABLE " + db +
                   ".parts (idx BIGINT PRIMARY KEY, data LONGBLOB NOT NULL); CREATE USER '" + user +
                   "'@'%' IDENTIFIED BY '" + password + "' REQUIRE SSL; GRANT SELECT, INSERT, DELETE ON " + db +
                   ".* TO '" + user + "'@'%'")) {
    std::fprintf(stderr, "bare setup failed\n");
    return 0;
  }
  // Writer and reader each get their own connection, because one connection cannot be used by two
  // threads at once.
  MYSQL* w = bareConnect(server, caFile, user, password, db);
  MYSQL* r = bareConnect(server, caFile, user, password, db);
  if (!w || !r) return 0;
  MYSQL_STMT* ins = prepare(w, "INSERT INTO parts VALUES (?,?)");
  MYSQL_STMT* sel = prepare(r, "SELECT data FROM parts WHERE idx = ?");
  MYSQL_STMT* del = prepare(r, "DELETE FROM parts WHERE idx = ?");
  if (!ins || !sel || !del) return 0;
  Bytes blob(blobSize, 0x5a);
  std::atomic<bool> failed{false};
  auto start = Clk::now();
  std::thread writer([&] {
    // The shared flag stops both loops: an error on either side ends the other at its next check,
    // so the reader does not poll forever for a row that will not come.
    for (long long i = 0; i < parts && !failed; i++)
      if (!execIndex(ins, i, &blob)) failed = true;
  });
  Bytes got(blobSize);
  // The index moves on only after a row was fetched and deleted. If row 5 is not there yet, the
  // fetch finds no data and the same SELECT runs again at once, without a pause. With autocommit,
  // the server's default, each SELECT can see rows inserted since the last one.
  for (long long i = 0; i < parts && !failed;) {
    if (!execIndex(sel, i, nullptr)) {
      failed = true;
      break;
    }
    MYSQL_BIND out;
    std::memset(&out, 0, sizeof out);
    unsigned long len = 0;
    out.buffer_type = MYSQL_TYPE_BLOB;
    out.buffer = got.data();
    out.buffer_length = static_cast<unsigned long>(got.size());
    out.length = &len;
    mysql_stmt_bind_result(sel, &out);
    mysql_stmt_store_result(sel);
    bool have = mysql_stmt_fetch(sel) == 0 && len == blobSize;
    // The result has to be released before the DELETE and the next SELECT go out on this
    // connection.
    mysql_stmt_free_result(sel);
    if (!have) continue;  // not written yet
    if (!execIndex(del, i, nullptr)) failed = true;
    i++;
  }
  // The writer uses the statement, the blob and the flag by reference, so it must end before they
  // are read for the result or closed.
  writer.join();
  double took = seconds(Clk::now() - start);
  mysql_stmt_close(ins);
  mysql_stmt_close(sel);
  mysql_stmt_close(del);
  mysql_close(w);
  mysql_close(r);
  (void)server.Exec("DROP DATABASE IF EXISTS " + db + "; DROP USER IF EXISTS '" + user + "'@'%'");
  return failed ? 0 : took;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  // At least 2 MiB, so there is a part to move even when the argument is zero, negative or not a
  // number.
  const int64_t size = std::max<int64_t>(2, mib) * 1048576;
  // Rounds up: 3 MiB in 2 MiB parts gives 2, and the default 1024 MiB gives 512.
  const int64_t parts = (size + kMySQLPartSize - 1) / kMySQLPartSize;
  std::string why;
  auto server = testing::MariaDbServer::Start(&why);
  if (!server) {
    std::fprintf(stderr, "no MariaDB server: %s\n", why.c_str());
    return 77;
  }
  auto attempt = server->CreateAttempt();
  if (!attempt) {
    std::fprintf(stderr, "attempt: %s\n", attempt.error().Message().c_str());
    return 1;
  }
  auto keys = ciphers(attempt->attemptID, size);
  if (!keys) {
    std::fprintf(stderr, "ciphers: %s\n", keys.error().Message().c_str());
    return 1;
  }
  auto sender = OnlineMySQLParts::Open(Context::Background(), grantFor(*server, *attempt, true));
  auto receiver = OnlineMySQLParts::Open(Context::Background(), grantFor(*server, *attempt, false));
  if (!sender || !receiver) {
    std::fprintf(stderr, "store did not open\n");
    return 1;
  }
  auto ctx = Context::Background();
  Bytes plain(static_cast<size_t>(kMySQLPartSize), 0xa5);
  // The sending thread adds to the seal and put counters, the receiving thread to the other three.
  // They hold raw clock ticks, and the division by 1e9 below relies on those being nanoseconds.
  std::atomic<int64_t> sealNs{0}, openNs{0}, putNs{0}, getNs{0}, ackNs{0};
  // Each thread writes only its own status, and both are read after the joins, so they need no
  // lock.
  Status upResult = Ok(), downResult = Ok();
  auto since = [](Clk::time_point t0) { return (Clk::now() - t0).count(); };

  // As the stage does it: one buffer, each part copied in behind the nonce
  // (the file read) and sealed where it is; each part opened where it came.
  auto start = Clk::now();
  std::thread up([&] {
    Bytes buf(static_cast<size_t>(kMySQLPartSize + kPartOverhead));
    for (OnlinePart p = keys->sender.First(); p.length > 0; p = keys->sender.Next(p)) {
      const size_t n = static_cast<size_t>(p.length);
      const std::span<uint8_t> sealed(buf.data(), n + kPartOverhead);
      // Sealing overwrites the buffer, so the plain bytes are copied in again for every part.
      std::memcpy(sealed.data() + kPartNonceSize, plain.data(), n);
      auto t0 = Clk::now();
      auto st = keys->sender.SealInPlace(p, sealed);
      sealNs += since(t0);
      if (!st) {
        upResult = st;
        return;
      }
      t0 = Clk::now();
      st = (*sender)->put(ctx, p.index, sealed, {});
      putNs += since(t0);
      if (!st) {
        upResult = st;
        return;
      }
    }
    // Reached only when every part was put, so the measured time runs until delivery is confirmed,
    // not just until the last put.
    upResult = (*sender)->waitDelivered(ctx);
  });
  std::thread down([&] {
    for (OnlinePart p = keys->receiver.First(); p.length > 0; p = keys->receiver.Next(p)) {
      auto t0 = Clk::now();
      auto sealed = (*receiver)->get(ctx, p.index, p.length, {});
      getNs += since(t0);
      if (!sealed) {
        downResult = Fail(sealed.error());
        return;
      }
      t0 = Clk::now();
      auto opened = keys->receiver.OpenInPlace(p, *sealed);
      openNs += since(t0);
      if (!opened) {
        downResult = Fail(opened.error());
        return;
      }
      t0 = Clk::now();
      // Acknowledged only after the part has opened; one that fails to open ends the thread before
      // this.
      auto st = (*receiver)->ack(ctx, p.index);
      ackNs += since(t0);
      if (!st) {
        downResult = st;
        return;
      }
    }
    downResult = (*receiver)->complete(ctx);
  });
  up.join();
  down.join();
  double storeTook = seconds(Clk::now() - start);
  if (!upResult || !downResult) {
    std::fprintf(stderr, "store run failed: %s / %s\n", upResult ? "ok" : upResult.error().Message().c_str(),
                 downResult ? "ok" : downResult.error().Message().c_str());
    return 1;
  }

  std::string caFile = "/tmp/pv_online_mysql_bench_ca.pem";
  // The client library takes the CA as a file path, while the server object hands it out as text.
  if (FILE* f = std::fopen(caFile.c_str(), "w")) {
    std::fputs(server->caPEM().c_str(), f);
    std::fclose(f);
  }
  // Runs after the store threads have ended, so the two do not compete, and uses the sealed size
  // so that a full part weighs the same in both.
  double bareTook = bareRun(*server, caFile, parts, static_cast<size_t>(kMySQLPartSize + kPartOverhead));
  std::remove(caFile.c_str());
  if (bareTook <= 0) {
    std::fprintf(stderr, "bare run failed\n");
    return 1;
  }

  double mibs = static_cast<double>(size) / 1048576.0;
  // Both rates share one size, so their ratio is bare time over store time: 1024 MiB in 10 s
  // against 8 s is 102.4 / 128 = 0.80.
  double storeRate = mibs / storeTook, bareRate = mibs / bareTook;
  std::printf("parts: %lld of 2 MiB (%.0f MiB)\n", static_cast<long long>(parts), mibs);
  std::printf("store (put/get/ack, two threads): %.2f s, %.1f MiB/s\n", storeTook, storeRate);
  std::printf("bare INSERT/SELECT/DELETE:        %.2f s, %.1f MiB/s\n", bareTook, bareRate);
  std::printf("ratio store/bare: %.2f (goal 0.7 or better)\n", storeRate / bareRate);
  std::printf("sealing: %.2f s (%.0f MiB/s), opening: %.2f s (%.0f MiB/s)\n", sealNs.load() / 1e9,
              mibs / (sealNs.load() / 1e9), openNs.load() / 1e9, mibs / (openNs.load() / 1e9));
  std::printf("sender in put: %.2f s; receiver in get (waits included): %.2f s, in ack: %.2f s\n", putNs.load() / 1e9,
              getNs.load() / 1e9, ackNs.load() / 1e9);
  return 0;
}
