// Offline receive throughput: 1 GiB through Receive (the chunk reader over
// TLS, the checkpoint, the merge file, the whole-file digest and the
// install) from a local MariaDB, beside bare calls of the same procedure for
// the same chunks over TLS. One run; prints the ratio (ours / bare, goal at
// least 0.7) and the peak RSS, and beside it the ceiling that the receive's
// order sets: each chunk's digest and record are done before the next chunk
// is fetched, so the reader alone plus that serial work is the least a
// receive can take.
#include <fcntl.h>
#include <mysql.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/uuid.h"
#include "bench_measure.h"
#include "core/mysql/trust.h"
#include "offline/chunk_reader.h"
#include "offline/receive.h"
#include "support/mariadb_server.h"
#include "support/private_hosts.h"

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

constexpr int64_t C = offline::kDeliveryChunkBytes;
constexpr int64_t kChunks = 4096;  // 1 GiB
const std::string kHost = "bench.mysql.offline.test";
constexpr std::string_view kSuffix = ".mysql.offline.test";

std::string baseChunk() {
  std::string s(static_cast<size_t>(C), '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Chunk k: k as 16 decimal digits, then the base chunk's rest.
std::string chunkAt(const std::string& base, int64_t k) {
  char prefix[17];
  std::snprintf(prefix, sizeof prefix, "%016lld", static_cast<long long>(k));
  return std::string(prefix, 16) + base.substr(16);
}

bool bare(const std::string& caFile, const std::string& user, const std::string& password, const std::string& db,
          uint16_t port, double* seconds) {
  MYSQL* m = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned long maxPacket = C + 8192;
  my_bool on = 1;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &maxPacket);
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  mysql_optionsv(m, MYSQL_OPT_SSL_CA, caFile.c_str());
  const auto t0 = bench::Steady::now();
  if (!mysql_real_connect(m, kHost.c_str(), user.c_str(), password.c_str(), db.c_str(), port, nullptr,
                          CLIENT_MULTI_RESULTS)) {
    std::fprintf(stderr, "bare connect: %s\n", mysql_error(m));
    return false;
  }
  const char* sql = "CALL pv_offline_read_chunk(?)";
  MYSQL_STMT* s = mysql_stmt_init(m);
  if (mysql_stmt_prepare(s, sql, static_cast<unsigned long>(std::strlen(sql))) != 0) return false;
  Bytes data(static_cast<size_t>(C));
  char digest[64];
  for (long long idx = 0; idx < kChunks; idx++) {
    MYSQL_BIND p;
    std::memset(&p, 0, sizeof p);
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &idx;
    if (mysql_stmt_bind_param(s, &p) || mysql_stmt_execute(s)) return false;
    MYSQL_BIND out[2];
    std::memset(out, 0, sizeof out);
    unsigned long lengths[2];
    out[0].buffer_type = MYSQL_TYPE_BLOB;
    out[0].buffer = data.data();
    out[0].buffer_length = static_cast<unsigned long>(data.size());
    out[0].length = &lengths[0];
    out[1].buffer_type = MYSQL_TYPE_BLOB;
    out[1].buffer = digest;
    out[1].buffer_length = sizeof digest;
    out[1].length = &lengths[1];
    if (mysql_stmt_bind_result(s, out) || mysql_stmt_fetch(s) == 1) return false;
    while (mysql_stmt_fetch(s) == 0) {
    }
    mysql_stmt_free_result(s);
    while (mysql_stmt_next_result(s) == 0) {
    }
  }
  *seconds = bench::since(t0);
  mysql_stmt_close(s);
  mysql_close(m);
  return true;
}

// The chunk reader alone: every chunk through Reader::ChunkAt.
bool readerAlone(const offline::Grant& g, const offline::File& file, const std::string& caPEM, double* seconds) {
  const Context ctx = Context::Background();
  const auto t0 = bench::Steady::now();
  auto reader = offline::Reader::Open(ctx, g, file, {std::string(kSuffix), caPEM});
  if (!reader) return false;
  for (int64_t i = 0; i < kChunks; i++) {
    auto c = (*reader)->ChunkAt(ctx, i);
    if (!c || c->data.size() != static_cast<size_t>(C)) return false;
  }
  *seconds = bench::since(t0);
  return static_cast<bool>((*reader)->Close());
}

// What the receive does for each chunk between one fetch and the next, one
// record in memory: the chunk's digest, then its record written to the
// checkpoint (a scratch file here).
bool serialChunkWork(const std::string& base, const fs::path& dir, double* seconds) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path scratch = dir / "serial.part";
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  Bytes record(static_cast<size_t>(C) + 32);
  std::memcpy(record.data() + 32, base.data(), base.size());
  const auto t0 = bench::Steady::now();
  bool ok = true;
  for (int64_t i = 0; ok && i < kChunks; i++) {
    const Sha256Digest d = Sha256(ByteView(record.data() + 32, static_cast<size_t>(C)));
    std::memcpy(record.data(), d.data(), d.size());
    ok = ::pwrite(fd, record.data(), record.size(), 53 + i * (C + 32)) == static_cast<ssize_t>(record.size());
  }
  *seconds = bench::since(t0);
  ::close(fd);
  fs::remove(scratch, ec);
  return ok;
}

}  // namespace

int main() {
  std::string why;
  auto server = testing::MariaDbServer::Start(&why, {kHost});
  if (!server) {
    std::fprintf(stderr, "no MariaDB: %s\n", why.c_str());
    return 1;
  }
  const std::string db = "pv_offline_bench";
  auto lease = UUID::NewV4();
  const std::string user = "pvdl_" + HexEncode(ByteView(lease->bytes().data(), 16)).substr(0, 24);
  const std::string password = HexEncode(*RandomBytes(16));
  const std::string base = baseChunk();
  std::fprintf(stderr, "filling the database with %lld chunks...\n", static_cast<long long>(kChunks));
  for (const std::string& sql : {
           "CREATE DATABASE " + db,
           "CREATE TABLE " + db +
               ".chunks (lease_user VARCHAR(128) NOT NULL, idx BIGINT NOT NULL, data LONGBLOB NOT NULL, "
               "digest VARBINARY(64) NOT NULL, PRIMARY KEY (lease_user, idx))",
           "CREATE PROCEDURE " + db +
               ".pv_offline_read_chunk(IN p_idx BIGINT) SQL SECURITY DEFINER BEGIN SELECT data, digest FROM chunks "
               "WHERE lease_user = SUBSTRING_INDEX(USER(), '@', 1) AND idx = p_idx; END",
           "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + password + "' REQUIRE SSL",
           "GRANT EXECUTE ON PROCEDURE " + db + ".pv_offline_read_chunk TO '" + user + "'@'%'",
           "INSERT INTO " + db + ".chunks VALUES ('" + user + "', 0, X'" + HexEncode(ByteView(chunkAt(base, 0))) +
               "', '')",
       }) {
    if (auto st = server->Exec(sql); !st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  for (int64_t have = 1; have < kChunks; have *= 2) {
    const std::string k = std::to_string(have);
    auto st = server->Exec("INSERT INTO " + db + ".chunks SELECT lease_user, idx + " + k + ", CONCAT(LPAD(idx + " +
                           k + ", 16, '0'), SUBSTRING(data, 17)), '' FROM " + db + ".chunks WHERE idx < " + k);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
  }
  if (auto st = server->Exec("UPDATE " + db + ".chunks SET digest = UNHEX(SHA2(data, 256))"); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  Sha256Hasher whole;
  for (int64_t k = 0; k < kChunks; k++) whole.Update(ByteView(chunkAt(base, k)));
  const offline::File file{"bench_1", "bench.bin", C * kChunks, whole.FinalHex()};
  auto trust = core::MySQLTrust::Make(server->caPEM());
  if (!trust) {
    std::fprintf(stderr, "trust: %s\n", trust.error().Message().c_str());
    return 1;
  }
  const fs::path work = fs::temp_directory_path() / ("pv_offline_bench_" + std::to_string(::getpid()));

  pid_t pid = ::fork();
  if (pid == 0) {
    if (!testing::PrivateHosts::Enter({kHost}, &why)) {
      std::fprintf(stderr, "private hosts: %s\n", why.c_str());
      ::_exit(1);
    }
    double bareSeconds = 0;
    if (!bare((*trust)->caFile(), user, password, db, server->port(), &bareSeconds)) ::_exit(1);
    offline::Grant g;
    g.file = file;
    g.Status = "downloading";
    g.LeaseID = lease->String();
    g.Expires = std::chrono::system_clock::now() + std::chrono::seconds(290);
    g.Endpoint = kHost;
    g.Port = server->port();
    g.Database = db;
    g.Username = user;
    g.Password = password;
    g.ChunkBytes = C;
    double readerSeconds = 0, serialSeconds = 0;
    if (!readerAlone(g, file, server->caPEM(), &readerSeconds)) {
      std::fprintf(stderr, "chunk reader alone failed\n");
      ::_exit(1);
    }
    if (!serialChunkWork(base, work / "private", &serialSeconds)) {
      std::fprintf(stderr, "serial chunk work failed\n");
      ::_exit(1);
    }
    const Context ctx = Context::Background();
    const auto t0 = bench::Steady::now();
    auto reader = offline::Reader::Open(ctx, g, file, {std::string(kSuffix), server->caPEM()});
    if (!reader) {
      std::fprintf(stderr, "open: %s\n", reader.error().Message().c_str());
      ::_exit(1);
    }
    double fetchSeconds = 0;
    bench::Steady::time_point lastProgress{};
    auto got = offline::Receive(
        ctx, file, work / "dest", work / "private",
        [&](const Context& c, int64_t i) {
          const auto f0 = bench::Steady::now();
          auto r = (*reader)->ChunkAt(c, i);
          fetchSeconds += bench::since(f0);
          return r;
        },
        [&](int64_t) {
          lastProgress = bench::Steady::now();
          return Ok();
        },
        [](const fs::path& from, const fs::path& to) -> Status {
          if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            return Fail(PathError("rename", to, errno));
          return Ok();
        });
    const double ours = bench::since(t0);
    const double tail = bench::since(lastProgress);
    if (!got) {
      std::fprintf(stderr, "receive: %s\n", got.error().Message().c_str());
      ::_exit(1);
    }
    const double mib = static_cast<double>(file.Size) / (1 << 20);
    std::printf("bare procedure calls:  %.2f s (%.0f MiB/s)\n", bareSeconds, mib / bareSeconds);
    std::printf("chunk reader alone:    %.2f s (%.0f MiB/s, %.2f of bare)\n", readerSeconds, mib / readerSeconds,
                bareSeconds / readerSeconds);
    std::printf("serial chunk work:     %.2f s (digest, then record write, before the next fetch)\n", serialSeconds);
    std::printf("ceiling:               %.2f (bare / (reader alone + serial chunk work))\n",
                bareSeconds / (readerSeconds + serialSeconds));
    std::printf("offline Receive:       %.2f s (%.0f MiB/s; fetch %.2f s, after the last chunk %.2f s)\n", ours,
                mib / ours, fetchSeconds, tail);
    std::printf("ratio (ours / bare):   %.2f (goal >= 0.70)\n", bareSeconds / ours);
    std::printf("peak RSS:             %ld KiB\n", bench::peakRssKiB());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(work, ec);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
