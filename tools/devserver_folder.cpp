/*
 * Puts a gate in front of the folder API and runs the PostgreSQL cluster that holds the rooms'
 * chunks. The first gated request starts the cluster on a thread of its own; creating or joining a
 * room waits for it, then lets the API answer and makes the room's table before the answer goes
 * out. Once the cluster is up, its connection string goes to the signalling hub. One mutex guards
 * the state of the start and is not held while the cluster comes up. At the end the starter thread
 * is joined before the cluster is stopped.
 */
#include "devserver_folder.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "base/http_client.h"
#include "support/child_process.h"
#include "support/folder_api.h"
#include "support/free_port.h"
#include "support/postgres_user.h"
#include "support/product_server.h"
#include "support/signal_hub.h"
#include "support/test_certs.h"

namespace pelorvane::devserver {

namespace fs = std::filesystem;
using testing::FolderAPI;
using testing::RecordedRequest;
using testing::ScriptedResponse;

namespace {

constexpr const char* kUser = "pvuser";
constexpr const char* kDatabase = "pelorvane";
// Longest a room's creation or join waits for the store to come up (a first
// initdb on a busy machine).
constexpr auto kStoreWait = std::chrono::minutes(3);
constexpr size_t kPasswordHexDigits = 32;

void say(const std::string& line) {
  std::fprintf(stderr, "pelorvane-devserver: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string pgProgram(const char* name) { return std::string(testing::kPg15BinDir) + "/" + name; }

// Runs a PostgreSQL program (as the postgres user when we are root) that
// holds none of the server's sockets; its exit status.
int runPg(std::vector<std::string> args, const std::string& log) {
  return testing::RunLogged(testing::AsPostgres(std::move(args)), log, /*onlyStdio=*/true);
}

// The first bytes of a small file of ours ("" when missing, a link or larger).
std::string readSmall(const fs::path& p, size_t limit) { return ReadFileBounded(p, limit).value_or(""); }

bool isHex(const std::string& s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

std::string envelope(const std::string& code, const std::string& message) {
  return FolderAPI::Envelope(code, message, "");
}

// "fs" and the first 40 hex digits of the room id's SHA-256: the key of the
// room's chunk table.
std::string contentGroupKey(const std::string& room) { return "fs" + Sha256Hex(ByteView(room)).substr(0, 40); }

// The private cluster: made once under dir, started on 127.0.0.1 on a free
// port with TLS (a CA of its own, made at each start) for password logins,
// and over a Unix socket in its 0700 folder for the server's own sessions.
class ChunkStore {
 public:
  explicit ChunkStore(fs::path runDir) : runDir_(std::move(runDir)), dir_(runDir_ / "pg"), data_(dir_ / "data") {}
  ~ChunkStore() { Stop(); }

  // The clients' connection string once the server runs.
  Result<std::string> Start() {
    if (!testing::Pg15Available())
      return Fail(
          "PostgreSQL 15 is not installed, or as root runuser or the postgres user is missing (scripts/setup run "
          "installs it)");
    std::error_code ec;
    fs::create_directories(runDir_, ec);
    // The lock lasts as long as this descriptor stays open, so the kernel frees it even after a
    // kill. O_CLOEXEC keeps it out of the programs started later, which would otherwise hold the
    // lock on. LOCK_NB makes a second server on the same folder fail at once instead of waiting.
    lock_ = ::open((runDir_ / "pg.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0)
      return Fail("another development server uses " + dir_.string());
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST)
      return Failf("mkdir {}: {}", dir_.string(), std::strerror(errno));
    // lstat does not follow links, so a link in this place is refused even if it leads to a
    // folder.
    struct stat st {};
    if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(dir_.string() + " is not a folder");
    ::chmod(dir_.c_str(), 0700);
    if (auto o = testing::OwnByPostgres(dir_); !o) return Fail(o.error());
    const std::string log = (dir_ / "setup.log").string();

    if (!fs::exists(data_ / "PG_VERSION")) {
      say("folder chunk store: making a PostgreSQL cluster in " + data_.string() + " (once)");
      // initdb works in data.new and the result is renamed when complete, so PG_VERSION under data
      // means a whole cluster. Whatever an interrupted run left behind is removed first.
      const fs::path made = dir_ / "data.new";
      fs::remove_all(made, ec);
      // With "reject" the initial access rules turn everyone away; the pg_hba.conf written below
      // replaces them before the server starts.
      if (runPg({pgProgram("initdb"), "-D", made.string(), "-A", "reject", "-U", "postgres", "-E", "UTF8", "--locale=C",
                 "--no-instructions"},
                log) != 0)
        return Fail("initdb failed (see " + log + ")");
      // Appended once, when the cluster is made. Settings that can change with each start, such as
      // the port, live in the included file, which is rewritten every time.
      std::ofstream(made / "postgresql.conf", std::ios::app) << "include 'devserver.conf'\n";
      if (::rename(made.c_str(), data_.c_str()) != 0)
        return Failf("rename {}: {}", made.string(), std::strerror(errno));
    }
    // A server left by a development server that was killed goes first.
    if (fs::exists(data_ / "postmaster.pid"))
      (void)runPg({pgProgram("pg_ctl"), "-D", data_.string(), "-m", "fast", "-w", "-t", "60", "stop"}, log);

    auto certs = testing::MakeTestCertificates();
    if (!certs) return Fail("making the certificates failed");
    caFile_ = runDir_ / "pg-ca.pem";
    if (auto w = WriteFileAtomic(caFile_, certs->caCert, 0644); !w) return Fail(w.error());
    if (auto w = WriteFileAtomic(data_ / "server.crt", certs->serverCert, 0644); !w) return Fail(w.error());
    // PostgreSQL refuses a key file that other users can read, hence 0600.
    if (auto w = WriteFileAtomic(data_ / "server.key", certs->serverKey, 0600); !w) return Fail(w.error());
    // Only this machine: TLS with a password from 127.0.0.1, the superuser
    // over the socket in the private folder.
    if (auto w = WriteFileAtomic(data_ / "pg_hba.conf",
                           "local all postgres trust\nhostssl " + std::string(kDatabase) + " " + kUser +
                               " 127.0.0.1/32 scram-sha-256\n",
                           0600);
        !w)
      return Fail(w.error());
    port_ = testing::FreeLoopbackTcpPort();
    if (!port_) return Fail("no free port");
    if (auto w = WriteFileAtomic(data_ / "devserver.conf",
                           "listen_addresses = '127.0.0.1'\nport = " + std::to_string(port_) +
                               "\nunix_socket_directories = '" + dir_.string() +
                               "'\nssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n"
                               "password_encryption = scram-sha-256\nshared_buffers = 32MB\nmax_connections = 50\n"
                               "logging_collector = off\n",
                           0600);
        !w)
      return Fail(w.error());
    // Done after the writes: the files are made by this process, and when it runs as root the
    // server runs as another user and must read them.
    for (const char* f : {"server.crt", "server.key", "pg_hba.conf", "devserver.conf"})
      (void)testing::OwnByPostgres(data_ / f);

    // The guardian stops the server when this process ends in any way (its
    // end of the pipe closes), also after a crash or a kill.
    int fds[2];
    // Both ends are close-on-exec: a copy of the write end in another child would keep the pipe
    // open, and the guardian would miss this process's end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
    // Nothing is written to the pipe, so read returns at end of file. The word after the script
    // becomes $0, which leaves "$@" as the pg_ctl command appended below. DATA goes through the
    // environment, so the shell does not parse the path. If the fast stop fails, an immediate one
    // follows.
    std::vector<std::string> guard = {"/usr/bin/env",
                                      "DATA=" + data_.string(),
                                      "/bin/sh",
                                      "-c",
                                      "read _; \"$@\" -D \"$DATA\" -m fast -w -t 60 stop || \"$@\" -D \"$DATA\" -m "
                                      "immediate -w -t 20 stop",
                                      "pv-devserver-pg-guardian"};
    for (auto& a : testing::AsPostgres({std::string(testing::kPg15BinDir) + "/pg_ctl"})) guard.push_back(a);
    // Started before PostgreSQL, so there is no moment when a server runs unwatched.
    guardianPid_ = testing::SpawnLogged(guard, "/dev/null", fds[0], true, /*onlyStdio=*/true);
    ::close(fds[0]);
    guardian_ = fds[1];
    if (guardianPid_ < 0) return Fail("the guardian did not start");

    const fs::path serverLog = dir_ / "server.log";
    if (testing::RunningAsRoot()) {
      ::close(::open(serverLog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      (void)testing::OwnByPostgres(serverLog);
    }
    if (runPg({pgProgram("pg_ctl"), "-D", data_.string(), "-l", serverLog.string(), "-w", "-t", "120", "start"}, log) !=
        0)
      return Fail("PostgreSQL did not start (see " + serverLog.string() + ")");
    // After a failed start this stays false and Stop skips its own pg_ctl call, but closing the
    // pipe still makes the guardian try to stop whatever came up.
    started_ = true;

    // The password of the clients' user, made once and kept in a 0600 file.
    const fs::path pwFile = runDir_ / "pg-password";
    std::string password = readSmall(pwFile, kPasswordHexDigits);
    // Anything but exactly 32 hex digits (16 random bytes) is replaced by a new password. Hex
    // digits need no escaping in the SQL or the URL below.
    if (password.size() != kPasswordHexDigits || !isHex(password)) {
      auto bytes = RandomBytes(kPasswordHexDigits / 2);
      if (!bytes) return Fail("random source failed");
      password = HexEncode(*bytes);
      if (auto w = WriteFileAtomic(pwFile, password, 0600); !w) return Fail(w.error());
    }
    // CREATE ROLE has no IF NOT EXISTS, so the block looks first. The password is set at each
    // start, which keeps the role in step with the file when that was made anew.
    const std::string setup = "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + std::string(kUser) +
                              "') THEN CREATE ROLE " + kUser +
                              " LOGIN; END IF; END $$;"
                              "ALTER ROLE " +
                              kUser + " PASSWORD '" + password + "';";
    if (auto s = exec("postgres", setup); !s) return Fail("setting up the user failed: " + s.error().Message());
    // CREATE DATABASE cannot run inside a transaction, and several statements in one PQexec call
    // form one; hence a separate look-up and a call of its own.
    auto has = exec("postgres", "SELECT 1 FROM pg_database WHERE datname = '" + std::string(kDatabase) + "'", true);
    if (!has) return Fail("reading the databases failed: " + has.error().Message());
    if (has->empty()) {
      if (auto s = exec("postgres", "CREATE DATABASE " + std::string(kDatabase) + " OWNER " + kUser); !s)
        return Fail("making the database failed: " + s.error().Message());
    }
    return "postgres://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
           kDatabase + "?sslmode=verify-full&sslrootcert=" + http::QueryEscape(caFile_.string());
  }

  // A room's table as the server makes it: dropped first when fresh.
  Status MakeTable(const std::string& key, bool fresh) {
    // PostgreSQL cuts names at 63 bytes. A key has 2 + 40 = 42 characters, so the table's name
    // takes 51 and the longest one, the index's, 62. The sequence that bigserial makes thus keeps
    // its full name and matches the GRANT.
    const std::string t = "\"transfer_" + key + "\"";
    std::string sql = fresh ? "DROP TABLE IF EXISTS " + t + ";" : "";
    // The superuser makes the table, so the clients' user needs the grants; an insert draws its id
    // from the sequence, hence USAGE on it. All statements go in one call and so in one
    // transaction: if one fails, a dropped table is back.
    sql += "CREATE TABLE IF NOT EXISTS " + t +
           " (id bigserial PRIMARY KEY, file_name text NOT NULL, chunk_idx integer NOT NULL, data bytea NOT NULL, "
           "created_at timestamptz NOT NULL DEFAULT now());"
           "CREATE UNIQUE INDEX IF NOT EXISTS \"transfer_" +
           key + "_file_chunk\" ON " + t +
           " (file_name, chunk_idx);"
           "GRANT SELECT, INSERT, UPDATE, DELETE ON " +
           t + " TO " + kUser +
           ";"
           "GRANT USAGE ON SEQUENCE \"transfer_" +
           key + "_id_seq\" TO " + kUser + ";";
    auto r = exec(kDatabase, sql);
    if (!r) return Fail(r.error());
    return Ok();
  }

  // The server stops first, then the closed pipe lets the guardian finish and it is reaped. The
  // lock goes last, so that another development server cannot take the folder while this cluster
  // still runs. Each field is reset, so the destructor may call this again.
  void Stop() {
    if (started_) {
      (void)runPg({pgProgram("pg_ctl"), "-D", data_.string(), "-m", "fast", "-w", "-t", "60", "stop"},
                  (dir_ / "setup.log").string());
      started_ = false;
    }
    if (guardian_ >= 0) ::close(guardian_);
    guardian_ = -1;
    if (guardianPid_ > 0) {
      int st = 0;
      while (::waitpid(guardianPid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    guardianPid_ = -1;
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
  }

 private:
  // Statements of the superuser over the private socket; with rows, the
  // first column of each row.
  Result<std::vector<std::string>> exec(const std::string& db, const std::string& sql, bool rows = false) {
    // libpq takes a host that starts with a slash for a socket folder, so dir_ has to be absolute.
    const std::string conninfo = "host=" + dir_.string() + " port=" + std::to_string(port_) +
                                 " user=postgres dbname=" + db + " connect_timeout=30";
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      std::string m = PQerrorMessage(c);
      PQfinish(c);
      return Fail(m);
    }
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // "does not exist, skipping" and the like
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    std::vector<std::string> out;
    std::string err;
    if (st == PGRES_TUPLES_OK && rows) {
      for (int i = 0; i < PQntuples(r); i++) out.emplace_back(PQgetvalue(r, i, 0));
    } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      // Copied before PQfinish frees the connection that owns the text. An empty err means success
      // further down, hence the fallback.
      err = PQerrorMessage(c);
      if (err.empty()) err = "database error";
    }
    PQclear(r);
    PQfinish(c);
    if (!err.empty()) return Fail(err);
    return out;
  }

  // Initialised in this order: data_ is built from dir_ and dir_ from runDir_, so they cannot be
  // reordered.
  fs::path runDir_, dir_, data_, caFile_;
  uint16_t port_ = 0;
  int lock_ = -1, guardian_ = -1;
  pid_t guardianPid_ = -1;
  bool started_ = false;
};

// What the folder requests share with the service: the store, started once.
struct Core {
  explicit Core(fs::path runDir, testing::SignalHub& hub) : store(std::move(runDir)), hub(&hub) {}
  // Goes from Idle to Starting, then to Ready or Failed, and no step leads back: after a failure,
  // later creations and joins get the same reason for as long as this service lives.
  enum class State { Idle, Starting, Ready, Failed };
  ChunkStore store;
  // Guards state, why, closing and hub.
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Idle;
  std::string why;
  bool closing = false;
  testing::SignalHub* hub;  // null once the service ends
  std::thread starter;

  void trigger(const std::shared_ptr<Core>& self) {
    std::lock_guard lk(mu);
    if (state != State::Idle || closing) return;
    state = State::Starting;
    say("folder chunk store: starting PostgreSQL 15");
    starter = std::thread([self] {
      auto dsn = self->store.Start();
      std::lock_guard lk(self->mu);
      if (dsn) {
        // The string holds the password: it is never printed.
        if (self->hub) self->hub->SetDSN(*dsn);
        // Set after the hub was given the string and under the same lock, so a request that sees
        // Ready comes after SetDSN.
        self->state = State::Ready;
        say("folder chunk store: ready");
      } else {
        self->why = dsn.error().Message();
        self->state = State::Failed;
        say("folder chunk store unavailable: " + self->why);
      }
      self->cv.notify_all();
    });
  }
  // Whether the store is up (why says why not).
  bool waitReady(std::string* reason) {
    std::unique_lock lk(mu);
    // Wakes for shutdown too. If the time runs out the request is refused, but the start itself
    // goes on and a later request may find the store ready.
    cv.wait_for(lk, kStoreWait, [&] { return closing || (state != State::Starting && state != State::Idle); });
    if (state == State::Ready) return true;
    *reason = state == State::Failed ? why : closing ? "the development server is stopping" : "still starting";
    return false;
  }

  ScriptedResponse gate(const std::shared_ptr<Core>& self, const RecordedRequest& req,
                        const std::function<ScriptedResponse()>& answer) {
    trigger(self);
    const bool create = req.path == "/api/pv/folder/rooms" && req.method == "POST";
    const bool join = req.path == "/api/pv/folder/rooms/join";
    if (!create && !join) return answer();
    // A room is used as soon as it is made or joined: its store first.
    std::string reason;
    if (!waitReady(&reason))
      return {.status = 503, .body = envelope("chunk_store_unavailable", "folder chunk store unavailable: " + reason)};
    // The API is asked only once the store is up, so a 503 above leaves no room without a store.
    ScriptedResponse r = answer();
    if (r.status != 200) return r;
    std::string room;
    if (create) {
      // With exceptions off, text that is not JSON gives a discarded value, which is no object;
      // room stays empty and the answer goes out unchanged.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("data") && body["data"].is_object())
        room = body["data"].value("room_id", "");
    } else {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object() && body.value("room_id", nlohmann::json()).is_string()) room = body["room_id"];
    }
    if (room.empty()) return r;
    // Creation drops a table left under the same id, since the cluster outlives the run; a join
    // keeps the chunks already there. A failure is logged and the answer stays as it is.
    if (auto st = store.MakeTable(contentGroupKey(room), create); !st)
      say("folder chunk store: the table of room " + room + " failed: " + st.error().Message());
    return r;
  }
};

class Service : public FolderService {
 public:
  Service(testing::ProductServer& server, testing::SignalHub& hub, const fs::path& runDir)
      : core_(std::make_shared<Core>(runDir, hub)), api_(server) {
    api_.ServeRooms();
    api_.SetGate([core = core_](const RecordedRequest& req, const std::function<ScriptedResponse()>& answer) {
      return core->gate(core, req, answer);
    });
  }
  ~Service() override {
    {
      // From here on trigger starts no thread, and waiting requests are woken. The lock is
      // released before the join, because the starter needs it to finish.
      std::lock_guard lk(core_->mu);
      core_->closing = true;
      core_->cv.notify_all();
    }
    // Start is not interrupted: this waits until the cluster is up or has failed, so Stop below
    // does not run beside it.
    if (core_->starter.joinable()) core_->starter.join();
    {
      std::lock_guard lk(core_->mu);
      core_->hub = nullptr;
    }
    core_->store.Stop();
  }

 private:
  std::shared_ptr<Core> core_;
  FolderAPI api_;
};

}  // namespace

std::unique_ptr<FolderService> ServeFolder(testing::ProductServer& server, testing::SignalHub& hub,
                                           const fs::path& runDir) {
  std::error_code ec;
  // The folder ends up in the server's socket setting, in libpq's host and in the CA path that
  // clients read, perhaps from another working folder, so it is made absolute. If that fails, the
  // path is used as given.
  const fs::path abs = fs::absolute(runDir, ec);
  return std::make_unique<Service>(server, hub, ec ? runDir : abs.lexically_normal());
}

}  // namespace pelorvane::devserver
