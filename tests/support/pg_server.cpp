/*
 * Brings up a PostgreSQL cluster for tests and takes it down through a shell helper.
 * PgServer::Start makes a folder, starts the guardian on it, copies a cached template cluster in,
 * writes access rules, settings and certificates, and then runs pg_ctl and creates the role and
 * database. Two routes lead to the server: the URL and DSN strings log in over TCP with the
 * generated password, while Session, used by Exec, Scalar and the chunk table methods, connects as
 * postgres through the socket in the folder. Closing the guardian's pipe starts the shutdown and
 * the removal of the folder.
 */
#include "support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/encoding.h"
#include "support/child_process.h"
#include "support/file_lock.h"
#include "support/free_port.h"
#include "support/postgres_user.h"
#include "support/test_certs.h"

namespace pelorvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBinDir = kPg15BinDir;

pid_t spawn(const std::vector<std::string>& args, const std::string& logFile, int stdinFd = -1,
            bool ownSession = false) {
  return SpawnLogged(args, logFile, stdinFd, ownSession);
}

int run(const std::vector<std::string>& args, const std::string& logFile) { return RunLogged(args, logFile); }

// An initialised cluster kept between runs: initdb takes seconds, a copy a
// fraction of one. Made in a private folder and renamed into place, so a
// template is always complete.
Result<fs::path> clusterTemplate(const std::string& logFile) {
  // The user id in the name gives each user a template of their own, with files that user's runs
  // can copy.
  fs::path tpl = fs::temp_directory_path() / ("pelorvane-pg15-template-" + std::to_string(::geteuid()));
  // This look needs no lock: the folder appears by rename, so PG_VERSION cannot show up here
  // before initdb has finished.
  if (fs::exists(tpl / "data" / "PG_VERSION")) return tpl / "data";
  // The first tests of a fresh machine start side by side: one process makes
  // the template while the others wait, then find it.
  FileLock lock(tpl.string() + ".lock");
  if (!lock.held()) return Fail("template lock: " + std::string(std::strerror(errno)));
  if (fs::exists(tpl / "data" / "PG_VERSION")) return tpl / "data";
  // Made beside the template, in the same folder, because rename cannot move a directory to
  // another file system. mkdtemp writes the final name into the string itself.
  std::string made = (fs::temp_directory_path() / "pv_pgtpl_XXXXXX").string();
  if (!::mkdtemp(made.data())) return Fail("mkdtemp failed");
  if (auto o = OwnByPostgres(made); !o) return Fail(o.error());
  // initdb refuses to run as root, hence the other user and the change of owner before it. -N
  // skips the flush to disk, and the C locale makes text sort by bytes on whatever machine runs
  // the tests. The trust setting does not last, as Start writes its own pg_hba.conf.
  int rc = run(AsPostgres({std::string(kBinDir) + "/initdb", "-D", made + "/data", "-N", "-A", "trust", "-U",
                           "postgres", "-E", "UTF8", "--locale=C", "--no-instructions"}),
               logFile);
  if (rc != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);
    return Fail("initdb failed (see " + logFile + ")");
  }
  if (::rename(made.c_str(), tpl.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);  // another process made it first
  }
  // Settles a failed rename too: a template that is in place by now is used, whoever made it, and
  // only its absence is an error.
  if (!fs::exists(tpl / "data" / "PG_VERSION")) return Fail("cluster template missing");
  return tpl / "data";
}

Status appendFile(const fs::path& p, const std::string& text, bool truncate = false) {
  std::ofstream out(p, truncate ? std::ios::trunc : std::ios::app);
  out << text;
  if (!out) return Failf("write {}", p.string());
  return Ok();
}

// Quotes without escaping, so callers check the key with alnum first. The quotes keep upper case:
// the key Ab1 names the table transfer_Ab1, which unquoted would be folded to transfer_ab1.
std::string quoteIdent(std::string_view key) { return "\"transfer_" + std::string(key) + "\""; }

bool alnum(std::string_view s) {
  if (s.empty()) return false;
  // The cast matters: isalnum is undefined for a negative value, which a plain char holds for
  // bytes above 127 where it is signed.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Stands in for libpq's default notice processor, which prints to stderr, for instance when DROP
// TABLE IF EXISTS finds no table.
void quiet(void*, const char*) {}

// libpq keeps the message on the connection, so it can still be read after the result is cleared,
// but not after PQfinish. It usually ends in a newline, which is cut off here.
Error sessionError(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Error(m.empty() ? "database error" : m);
}

}  // namespace

// ---- PgSession ----

PgSession::~PgSession() { PQfinish(static_cast<PGconn*>(conn_)); }

// PQexec runs several statements as one transaction unless the text holds transaction commands of
// its own. It stops at the first error and returns just the last result, so one status check
// covers them all.
Status PgSession::Exec(std::string_view sql) {
  auto* c = static_cast<PGconn*>(conn_);
  PGresult* r = PQexec(c, std::string(sql).c_str());
  ExecStatusType st = PQresultStatus(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) return Fail(sessionError(c));
  return Ok();
}

Result<std::vector<std::vector<std::string>>> PgSession::Query(std::string_view sql) {
  auto* c = static_cast<PGconn*>(conn_);
  PGresult* r = PQexec(c, std::string(sql).c_str());
  // A statement that returns no row set, such as a plain INSERT, has run by now but still ends as
  // a failure. libpq has no message for it then, so the text is "database error".
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    PQclear(r);
    return Fail(sessionError(c));
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r); i++) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r); j++) row.emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
  }
  PQclear(r);
  return rows;
}

Result<std::string> PgSession::Scalar(std::string_view sql) {
  auto rows = Query(sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("no rows");
  return rows->front().front();
}

// ---- PgServer ----

bool PgServer::Available() {
  // The shell runs the guardian's script and cp copies the template.
  return Pg15Available() && ::access("/bin/sh", X_OK) == 0 && ::access("/bin/cp", X_OK) == 0;
}

// Once the guardian runs, a failure needs no cleanup of its own: returning destroys s, whose
// destructor closes the pipe and waits until the guardian has finished.
std::unique_ptr<PgServer> PgServer::Start(PgServerOptions options, std::string* why) {
  auto failWith = [&](std::string w) -> std::unique_ptr<PgServer> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  if (!Available()) return failWith("PostgreSQL 15 or runuser not installed");
  std::unique_ptr<PgServer> s(new PgServer());
  std::string tmpl = (fs::temp_directory_path() / "pv_pg_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return failWith("mkdtemp failed");
  s->dir_ = tmpl;
  s->data_ = s->dir_ + "/data";
  s->pgctl_ = std::string(kBinDir) + "/pg_ctl";
  std::string log = s->dir_ + "/setup.log";

  // The guardian first: from here on the folder goes whatever happens.
  int fds[2];
  // Close-on-exec keeps the write end out of the programs started later. A copy inherited by the
  // database server would hold the pipe open, and the guardian would never see its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failWith("pipe failed");
  // read blocks until the pipe's write end is closed, since nothing is written to it. A fast stop
  // gets 20 seconds; if it fails while postmaster.pid is still there, an immediate stop gets 20
  // more. Without that file no server is left to stop and the loop ends. The folder is removed in
  // each case.
  std::string script =
      "read _; for mode in fast immediate; do \"$@\" -D \"$DATA\" -m $mode -w -t 20 stop && break; "
      "[ -f \"$DATA/postmaster.pid\" ] || break; done; rm -rf -- \"$DIR\"";
  // The word after the script becomes $0, so "$@" holds just the pg_ctl command added below. The
  // paths travel as environment variables and need no quoting inside the script.
  std::vector<std::string> guard = {"/usr/bin/env", "DATA=" + s->data_, "DIR=" + s->dir_, "/bin/sh", "-c", script,
                                    "pv-pg-guardian"};
  for (auto& a : AsPostgres({s->pgctl_})) guard.push_back(a);
  s->guardianPid_ = spawn(guard, "/dev/null", fds[0], true);
  ::close(fds[0]);
  s->guardian_ = fds[1];
  if (s->guardianPid_ < 0) return failWith("guardian did not start");

  // The server runs as this user and creates its socket in the folder.
  if (auto o = OwnByPostgres(s->dir_); !o) return failWith(o.error().Message());
  ::chmod(s->dir_.c_str(), 0700);
  auto tpl = clusterTemplate(log);
  if (!tpl) return failWith(tpl.error().Message());
  // -a keeps owner and modes, which the server checks: it refuses a data folder that belongs to
  // someone else or is open to others.
  if (run({"/bin/cp", "-a", tpl->string(), s->data_}, log) != 0) return failWith("copying the cluster failed");
  // Replaces the file from initdb. Socket connections need no password, which Session relies on,
  // so the folder's 0700 mode decides who gets that far; TCP logins must give the password.
  auto hba = appendFile(s->data_ + "/pg_hba.conf",
                        "local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n", true);
  // Appended because the last value of a setting wins over the earlier ones in the file. With the
  // collector off, the server's output ends up in the file given to pg_ctl with -l.
  auto conf = appendFile(s->data_ + "/postgresql.conf",
                         "listen_addresses = '127.0.0.1'\n"
                         "unix_socket_directories = '" + s->dir_ + "'\n"
                         "fsync = " + std::string(options.fsync ? "on" : "off") + "\n"
                         "synchronous_commit = " + std::string(options.fsync ? "on" : "off") + "\n"
                         "full_page_writes = " + std::string(options.fsync ? "on" : "off") + "\n"
                         "shared_buffers = 64MB\nmax_wal_size = 2GB\nlogging_collector = off\n");
  if (!hba || !conf) return failWith("writing the configuration failed");
  for (const char* f : {"/pg_hba.conf", "/postgresql.conf"}) (void)OwnByPostgres(s->data_ + f);

  // TLS with a certificate of a test CA of its own, for 127.0.0.1.
  auto certs = MakeTestCertificates();
  if (!certs) return failWith("making the test certificates failed");
  s->caFile_ = s->dir_ + "/ca.pem";
  // The server resolves the relative certificate names against its data folder. The CA certificate
  // stays outside it, as that one is for clients.
  if (!appendFile(s->caFile_, certs->caCert, true) || !appendFile(s->data_ + "/server.crt", certs->serverCert, true) ||
      !appendFile(s->data_ + "/server.key", certs->serverKey, true) ||
      !appendFile(s->data_ + "/postgresql.conf",
                  "ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n")) {
    return failWith("writing the certificates failed");
  }
  ::chmod((s->data_ + "/server.key").c_str(), 0600);
  // The server does not start with a key that others can read or that belongs to an unrelated
  // user, so mode and owner are set before pg_ctl runs.
  for (const char* f : {"/server.crt", "/server.key"}) (void)OwnByPostgres(s->data_ + f);

  std::string serverLog = s->dir_ + "/server.log";
  if (RunningAsRoot()) {
    ::close(::open(serverLog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    (void)OwnByPostgres(serverLog);
  }
  bool started = false;
  // A port found free can be taken before the server binds it, so each attempt picks a new one. A
  // port of 0 uses up an attempt as well. The -p option on the command line overrides the
  // configuration file.
  for (int attempt = 0; attempt < 3 && !started; attempt++) {
    s->port_ = FreeLoopbackTcpPort();
    if (!s->port_) continue;
    started = run(AsPostgres({s->pgctl_, "-D", s->data_, "-l", serverLog, "-w", "-t", "60", "-o",
                              "-p " + std::to_string(s->port_), "start"}),
                  log) == 0;
  }
  if (!started) return failWith("the server did not start (see " + serverLog + ")");

  auto pw = RandomBytes(16);
  if (!pw) return failWith("random source failed");
  // 16 bytes become 32 hex digits, which go unescaped into the SQL text, the URL and the DSN.
  s->password_ = HexEncode(*pw);
  // libpq takes a host that begins with a slash as a socket folder; the port is part of the
  // socket's file name.
  std::string admin = "host=" + s->dir_ + " port=" + std::to_string(s->port_) + " user=postgres dbname=postgres";
  PGconn* c = PQconnectdb(admin.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    // Sent one by one, because CREATE DATABASE cannot run in the transaction that a joined text
    // would form. The role comes first, as it has to exist to own the database.
    for (std::string stmt : {"CREATE ROLE " + std::string(kUser) + " LOGIN PASSWORD '" + s->password_ + "'",
                             "CREATE DATABASE " + std::string(kDatabase) + " OWNER " + std::string(kUser)}) {
      PGresult* r = PQexec(c, stmt.c_str());
      ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
    }
  }
  std::string err = ok ? "" : sessionError(c).Message();
  PQfinish(c);
  if (!ok) return failWith("setting up the test database failed: " + err);
  return s;
}

PgServer::~PgServer() {
  // Closing comes before waiting: the guardian acts on the end of its pipe, so the other order
  // would hang. When waitpid returns, the guardian's stop attempts and the removal are over.
  if (guardian_ >= 0) ::close(guardian_);
  if (guardianPid_ > 0) {
    int st = 0;
    while (::waitpid(guardianPid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string PgServer::URLForPort(uint16_t port, std::string_view caFile) const {
  return "postgres://" + std::string(kUser) + ":" + password_ + "@127.0.0.1:" + std::to_string(port) + "/" +
         std::string(kDatabase) + "?sslmode=verify-full&sslrootcert=" +
         http::QueryEscape(caFile.empty() ? caFile_ : caFile);
}

std::string PgServer::URL() const { return URLForPort(port_); }

std::string PgServer::KeywordDSN() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + std::string(kUser) + " password=" + password_ +
         " dbname=" + std::string(kDatabase) + " sslmode=verify-full sslrootcert='" + caFile_ + "'";
}

Result<std::unique_ptr<PgSession>> PgServer::Session() const {
  std::string admin = "host=" + dir_ + " port=" + std::to_string(port_) + " user=postgres dbname=" +
                      std::string(kDatabase);
  PGconn* c = PQconnectdb(admin.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    Error e = sessionError(c);
    PQfinish(c);
    return Fail(e);
  }
  PQsetNoticeProcessor(c, quiet, nullptr);
  return std::unique_ptr<PgSession>(new PgSession(c));
}

// Each call has a connection of its own, so temporary tables, SET values and open transactions do
// not reach the next call.
Status PgServer::Exec(std::string_view sql) const {
  auto s = Session();
  if (!s) return Fail(s.error());
  return (*s)->Exec(sql);
}

Result<std::string> PgServer::Scalar(std::string_view sql) const {
  auto s = Session();
  if (!s) return Fail(s.error());
  return (*s)->Scalar(sql);
}

Status PgServer::CreateChunkTable(std::string_view key, std::string_view chunkIndexType) const {
  if (!alnum(key)) return Fail("chunk table key must be letters and digits");
  // The type is pasted into the SQL text, so just these three names are let through.
  if (chunkIndexType != "smallint" && chunkIndexType != "integer" && chunkIndexType != "bigint")
    return Fail("chunk index type must be smallint, integer or bigint");
  std::string t = quoteIdent(key);
  std::string u = std::string(kUser);
  // One Exec makes this all or nothing: if a statement fails, the old table is still there. The
  // table belongs to postgres, hence the grants. Inserting also needs the sequence behind
  // bigserial, which PostgreSQL names after table and column: for key k1, transfer_k1_id_seq.
  return Exec("DROP TABLE IF EXISTS " + t + ";" +
              "CREATE TABLE " + t + " (id bigserial PRIMARY KEY, file_name text NOT NULL, chunk_idx " +
              std::string(chunkIndexType) +
              " NOT NULL, data bytea NOT NULL, created_at timestamptz NOT NULL DEFAULT now());" +
              "CREATE UNIQUE INDEX ON " + t + " (file_name, chunk_idx);" +
              "GRANT SELECT, INSERT, UPDATE, DELETE ON " + t + " TO " + u + ";" +
              "GRANT USAGE ON SEQUENCE \"transfer_" + std::string(key) + "_id_seq\" TO " + u + ";");
}

Status PgServer::DropChunkTable(std::string_view key) const {
  if (!alnum(key)) return Fail("chunk table key must be letters and digits");
  return Exec("DROP TABLE IF EXISTS " + quoteIdent(key));
}

Result<std::vector<std::pair<int64_t, int64_t>>> PgServer::ChunkRows(std::string_view key,
                                                                       std::string_view name) const {
  if (!alnum(key)) return Fail("chunk table key must be letters and digits");
  auto s = Session();
  if (!s) return Fail(s.error());
  auto* c = static_cast<PGconn*>((*s)->conn_);
  std::string sql = "SELECT chunk_idx, length(data) FROM " + quoteIdent(key) + " WHERE file_name = $1 ORDER BY chunk_idx";
  // The name goes as a parameter, so it may hold quotes. libpq wants it null-terminated, which a
  // string_view does not promise.
  std::string n(name);
  const char* values[1] = {n.c_str()};
  PGresult* r = PQexecParams(c, sql.c_str(), 1, nullptr, values, nullptr, nullptr, 0);
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    PQclear(r);
    return Fail(sessionError(c));
  }
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (int i = 0; i < PQntuples(r); i++)
    rows.emplace_back(std::stoll(PQgetvalue(r, i, 0)), std::stoll(PQgetvalue(r, i, 1)));
  PQclear(r);
  return rows;
}

PgServer* SharedPgServer(std::string* why) {
  static std::mutex mu;
  static std::unique_ptr<PgServer> server;
  static std::string failure;
  static bool tried = false;
  // Held during Start, so callers that arrive together wait for the one server. A failure is
  // remembered too: later calls return nullptr with the same reason at once instead of trying
  // again.
  std::lock_guard lk(mu);
  if (!tried) {
    tried = true;
    server = PgServer::Start({}, &failure);
  }
  if (!server && why) *why = failure;
  return server.get();
}

}  // namespace pelorvane::testing
