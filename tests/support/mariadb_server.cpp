#include "support/mariadb_server.h"

#include <fcntl.h>
#include <mysql.h>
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
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "support/child_process.h"
#include "support/file_lock.h"
#include "support/free_port.h"
#include "support/test_certs.h"

namespace pelorvane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr const char* kInstall = "/usr/bin/mariadb-install-db";

// Small files: the tests need no durability and little space.
const std::vector<std::string> kStorageOptions = {
    "--innodb-log-file-size=4M", "--innodb-data-file-path=ibdata1:4M:autoextend", "--innodb-buffer-pool-size=64M"};

std::string osUser() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

Status writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Failf("write {}", p.string());
  ::chmod(p.c_str(), 0600);
  return Ok();
}

// An installed data folder kept between runs (mariadb-install-db takes
// seconds, a copy a fraction of one); made aside and renamed into place.
Result<fs::path> dataTemplate(const std::string& log) {
  fs::path tpl = fs::temp_directory_path() / ("pelorvane-mariadb-template-" + std::to_string(::geteuid()));
  if (fs::exists(tpl / "data" / "mysql")) return tpl / "data";
  // The first tests of a fresh machine start side by side: one process makes
  // the template while the others wait, then find it.
  FileLock lock(tpl.string() + ".lock");
  if (!lock.held()) return Fail("template lock: " + std::string(std::strerror(errno)));
  if (fs::exists(tpl / "data" / "mysql")) return tpl / "data";
  std::string made = (fs::temp_directory_path() / "pv_mdbtpl_XXXXXX").string();
  if (!::mkdtemp(made.data())) return Fail("mkdtemp failed");
  std::vector<std::string> args = {kInstall, "--no-defaults", "--datadir=" + made + "/data",
                                   "--auth-root-authentication-method=socket", "--auth-root-socket-user=" + osUser(),
                                   "--skip-test-db"};
  if (::geteuid() == 0) args.push_back("--user=root");
  args.insert(args.end(), kStorageOptions.begin(), kStorageOptions.end());
  if (RunLogged(args, log) != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);
    return Fail("mariadb-install-db failed (see " + log + ")");
  }
  if (::rename(made.c_str(), tpl.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(made, ec);  // another process made it first
  }
  if (!fs::exists(tpl / "data" / "mysql")) return Fail("data template missing");
  return tpl / "data";
}

struct Admin {
  MYSQL* m = nullptr;
  ~Admin() {
    if (m) mysql_close(m);
  }
};

Result<std::unique_ptr<Admin>> connectAdmin(const std::string& socket) {
  auto a = std::make_unique<Admin>();
  a->m = mysql_init(nullptr);
  if (!a->m) return Fail("mysql_init failed");
  unsigned int protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(a->m, MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(a->m, "localhost", osUser().c_str(), nullptr, nullptr, 0, socket.c_str(),
                          CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS))
    return Fail(std::string(mysql_error(a->m)));
  return a;
}

Status execOn(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return Fail(std::string(mysql_error(m)));
  int rc = 0;
  do {
    MYSQL_RES* r = mysql_store_result(m);
    if (r) mysql_free_result(r);
    rc = mysql_next_result(m);
  } while (rc == 0);
  if (rc > 0) return Fail(std::string(mysql_error(m)));
  return Ok();
}

Result<std::vector<std::vector<std::string>>> queryOn(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return Fail(std::string(mysql_error(m)));
  MYSQL_RES* r = mysql_store_result(m);
  if (!r) return Fail(mysql_errno(m) ? std::string(mysql_error(m)) : std::string("no result"));
  std::vector<std::vector<std::string>> rows;
  unsigned int n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* len = mysql_fetch_lengths(r);
    auto& out = rows.emplace_back();
    for (unsigned int i = 0; i < n; i++) out.emplace_back(row[i] ? std::string(row[i], len[i]) : std::string());
  }
  mysql_free_result(r);
  while (mysql_next_result(m) == 0) {
    if (MYSQL_RES* more = mysql_store_result(m)) mysql_free_result(more);
  }
  return rows;
}

std::string randomHex(size_t bytes) {
  auto b = RandomBytes(bytes);
  return b ? HexEncode(*b) : std::string();
}

bool identifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

}  // namespace

bool MariaDbServer::Available() {
  return ::access(kServer, X_OK) == 0 && ::access(kInstall, X_OK) == 0 && ::access("/bin/sh", X_OK) == 0 &&
         ::access("/bin/cp", X_OK) == 0;
}

std::unique_ptr<MariaDbServer> MariaDbServer::Start(std::string* why, const std::vector<std::string>& extraDNSNames) {
  auto failWith = [&](std::string w) -> std::unique_ptr<MariaDbServer> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  if (!Available()) return failWith("mariadbd or mariadb-install-db not installed");
  mysql_library_init(0, nullptr, nullptr);
  auto certs = MakeTestCertificates({}, extraDNSNames);
  if (!certs) return failWith("test certificates failed");

  for (int round = 0; round < 3; round++) {
    std::unique_ptr<MariaDbServer> s(new MariaDbServer());
    std::string tmpl = (fs::temp_directory_path() / "pv_mdb_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return failWith("mkdtemp failed");
    s->dir_ = tmpl;
    s->socket_ = s->dir_ + "/mariadbd.sock";
    s->caPEM_ = certs->caCert;
    std::string log = s->dir_ + "/setup.log";
    std::string serverLog = s->dir_ + "/server.log";

    auto tpl = dataTemplate(log);
    if (!tpl) {
      std::error_code ec;
      fs::remove_all(s->dir_, ec);
      return failWith(tpl.error().Message());
    }
    if (RunLogged({"/bin/cp", "-a", tpl->string(), s->dir_ + "/data"}, log) != 0 ||
        !writeFile(s->dir_ + "/ca.pem", certs->caCert) || !writeFile(s->dir_ + "/server.pem", certs->serverCert) ||
        !writeFile(s->dir_ + "/server.key", certs->serverKey)) {
      std::error_code ec;
      fs::remove_all(s->dir_, ec);
      return failWith("preparing the data folder failed");
    }
    s->port_ = FreeLoopbackTcpPort();

    // The guardian starts the server and, once our end of its pipe closes
    // (we ended, whatever way), stops it and removes the folder.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return failWith("pipe failed");
    std::string script =
        "\"$@\" </dev/null >>\"$DIR/server.log\" 2>&1 & pid=$!; read _; kill -TERM $pid 2>/dev/null; i=0; "
        "while kill -0 $pid 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i+1)); done; "
        "kill -KILL $pid 2>/dev/null; wait $pid; rm -rf -- \"$DIR\"";
    std::vector<std::string> guard = {"/usr/bin/env", "DIR=" + s->dir_, "/bin/sh", "-c", script, "pv-mariadb-guardian",
                                      kServer, "--no-defaults"};
    if (::geteuid() == 0) guard.push_back("--user=root");
    for (std::string opt : {"--datadir=" + s->dir_ + "/data", std::string("--bind-address=127.0.0.1,::1"),
                            "--port=" + std::to_string(s->port_), "--socket=" + s->socket_,
                            "--pid-file=" + s->dir_ + "/mariadbd.pid", "--log-error=" + serverLog,
                            "--ssl-ca=" + s->dir_ + "/ca.pem", "--ssl-cert=" + s->dir_ + "/server.pem",
                            "--ssl-key=" + s->dir_ + "/server.key", std::string("--require-secure-transport=ON"),
                            std::string("--tls-version=TLSv1.2,TLSv1.3"), std::string("--skip-name-resolve"),
                            std::string("--skip-log-bin"), std::string("--max-allowed-packet=64M"),
                            std::string("--innodb-flush-log-at-trx-commit=0"), std::string("--max-connections=200")})
      guard.push_back(opt);
    guard.insert(guard.end(), kStorageOptions.begin(), kStorageOptions.end());
    s->guardianPid_ = SpawnLogged(guard, "/dev/null", fds[0], true);
    ::close(fds[0]);
    s->guardian_ = fds[1];
    if (s->guardianPid_ < 0) return failWith("guardian did not start");

    // Ready once an administrator session opens; the server ends early
    // when it could not take the port (another round, another port).
    bool ready = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (connectAdmin(s->socket_)) {
        ready = true;
        break;
      }
      std::ifstream in(serverLog);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Aborting") != std::string::npos || text.find("Can't start server") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ready) return s;
    if (why) *why = "the server did not start (see " + serverLog + ")";
  }
  return nullptr;
}

MariaDbServer::~MariaDbServer() {
  statusConn_.reset();
  if (guardian_ >= 0) ::close(guardian_);
  if (guardianPid_ > 0) {
    int st = 0;
    while (::waitpid(guardianPid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

Status MariaDbServer::Exec(std::string_view sql) const {
  auto a = connectAdmin(socket_);
  if (!a) return Fail(a.error());
  return execOn((*a)->m, sql);
}

Result<std::string> MariaDbServer::Scalar(std::string_view sql) const {
  auto a = connectAdmin(socket_);
  if (!a) return Fail(a.error());
  auto rows = queryOn((*a)->m, sql);
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("no rows");
  return rows->front().front();
}

Result<MariaDbAttempt> MariaDbServer::CreateAttempt() const {
  MariaDbAttempt a;
  a.attemptID = randomHex(16);
  a.database = "pv_" + a.attemptID;
  a.senderUser = "pvow_" + randomHex(12);
  a.senderPassword = randomHex(24);
  a.receiverUser = "pvor_" + randomHex(12);
  a.receiverPassword = randomHex(24);
  if (a.attemptID.size() != 32 || a.senderPassword.empty() || a.receiverPassword.empty())
    return Fail("random source failed");
  const std::string db = "`" + a.database + "`";
  const std::string sender = "'" + a.senderUser + "'@'%'";
  const std::string receiver = "'" + a.receiverUser + "'@'%'";
  const std::string window = std::to_string(kStoreWindow);
  std::vector<std::string> sql = {
      "CREATE DATABASE " + db,
      "CREATE TABLE " + db + ".parts (idx BIGINT PRIMARY KEY, data LONGBLOB NOT NULL)",
      "CREATE TABLE " + db + ".ctl (id INT PRIMARY KEY, hold_get TINYINT NOT NULL, completed TINYINT NOT NULL)",
      "INSERT INTO " + db + ".ctl VALUES (1, 0, 0)",
      "CREATE PROCEDURE " + db +
          ".pv_online_put_v1(IN p_idx BIGINT, IN p_data LONGBLOB) BEGIN "
          "IF (SELECT COUNT(*) FROM parts) >= " + window +
          " AND NOT EXISTS (SELECT 1 FROM parts WHERE idx = p_idx) THEN SELECT 0; "
          "ELSE REPLACE INTO parts VALUES (p_idx, p_data); SELECT 1; END IF; END",
      "CREATE PROCEDURE " + db +
          ".pv_online_get_v1(IN p_idx BIGINT) BEGIN "
          "IF (SELECT hold_get FROM ctl WHERE id = 1) THEN SELECT NULL; "
          "ELSE SELECT (SELECT data FROM parts WHERE idx = p_idx); END IF; END",
      "CREATE PROCEDURE " + db +
          ".pv_online_ack_v1(IN p_idx BIGINT) BEGIN "
          "DELETE FROM parts WHERE idx = p_idx; SELECT IF(ROW_COUNT() > 0, 1, 0); END",
      "CREATE PROCEDURE " + db +
          ".pv_online_complete_v1() BEGIN UPDATE ctl SET completed = 1 WHERE id = 1; SELECT 1; END",
      "CREATE PROCEDURE " + db + ".pv_online_status_v1() BEGIN SELECT completed FROM ctl WHERE id = 1; END",
      "CREATE USER " + sender + " IDENTIFIED BY '" + a.senderPassword + "' REQUIRE SSL",
      "CREATE USER " + receiver + " IDENTIFIED BY '" + a.receiverPassword + "' REQUIRE SSL",
      "GRANT EXECUTE ON PROCEDURE " + db + ".pv_online_put_v1 TO " + sender,
      "GRANT EXECUTE ON PROCEDURE " + db + ".pv_online_status_v1 TO " + sender,
      "GRANT EXECUTE ON PROCEDURE " + db + ".pv_online_get_v1 TO " + receiver,
      "GRANT EXECUTE ON PROCEDURE " + db + ".pv_online_ack_v1 TO " + receiver,
      "GRANT EXECUTE ON PROCEDURE " + db + ".pv_online_complete_v1 TO " + receiver,
  };
  auto admin = connectAdmin(socket_);
  if (!admin) return Fail(admin.error());
  for (const auto& s : sql)
    if (auto ok = execOn((*admin)->m, s); !ok) return Fail(Error::Wrap(ok.error(), "setting up the attempt"));
  return a;
}

Status MariaDbServer::HoldGets(const MariaDbAttempt& a, bool hold) const {
  if (!identifier(a.database)) return Fail("bad database name");
  return Exec("UPDATE `" + a.database + "`.ctl SET hold_get = " + (hold ? "1" : "0") + " WHERE id = 1");
}

Result<int> MariaDbServer::KillConnections(std::string_view user) const {
  if (!identifier(user)) return Fail("bad user name");
  auto admin = connectAdmin(socket_);
  if (!admin) return Fail(admin.error());
  auto rows = queryOn((*admin)->m, "SELECT id FROM information_schema.PROCESSLIST WHERE user = '" +
                                       std::string(user) + "'");
  if (!rows) return Fail(rows.error());
  int killed = 0;
  for (const auto& r : *rows) {
    if (r.empty() || r[0].find_first_not_of("0123456789") != std::string::npos) continue;
    if (execOn((*admin)->m, "KILL CONNECTION " + r[0])) killed++;
  }
  return killed;
}

Result<int64_t> MariaDbServer::Connections() const {
  std::lock_guard lk(statusMu_);
  if (!statusConn_) {
    auto a = connectAdmin(socket_);
    if (!a) return Fail(a.error());
    statusConn_ = std::shared_ptr<void>(a->release(), [](void* p) { delete static_cast<Admin*>(p); });
  }
  auto rows = queryOn(static_cast<Admin*>(statusConn_.get())->m,
                      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'CONNECTIONS'");
  if (!rows) return Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return Fail("no rows");
  return std::stoll(rows->front().front());
}

Result<int64_t> MariaDbServer::StoredParts(const MariaDbAttempt& a) const {
  if (!identifier(a.database)) return Fail("bad database name");
  auto v = Scalar("SELECT COUNT(*) FROM `" + a.database + "`.parts");
  if (!v) return Fail(v.error());
  return std::stoll(*v);
}

MariaDbServer* SharedMariaDbServer(std::string* why) {
  static std::mutex mu;
  static std::unique_ptr<MariaDbServer> server;
  static std::string failure;
  static bool tried = false;
  std::lock_guard lk(mu);
  if (!tried) {
    tried = true;
    server = MariaDbServer::Start(&failure);
  }
  if (!server && why) *why = failure;
  return server.get();
}

}  // namespace pelorvane::testing
