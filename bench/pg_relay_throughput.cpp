// Database relay throughput: PGUpload and PGDownload moving one file
// together through a local PostgreSQL 15 server, beside a bare binary COPY
// of the same bytes in 2 MiB rows into a table of the same shape on the
// same server in the same run. One run, not Google Benchmark.
//
//   pv_pg_relay_bench [MiB [rounds]]    (default 499 MiB, 3 rounds)
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/pgrelay/pg_download.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "support/pg_server.h"

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

// Shared by both baselines, so COPY and the INSERT loop split the file at the same offsets.
constexpr size_t kRow = 2 * 1024 * 1024;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Binary COPY wants its integers in network order, so the high byte goes first: 3 becomes 00 03.
void put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v);
}
void put32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b += static_cast<char>(v >> s);
}

// COPY ... FROM STDIN (FORMAT binary) of the file in 2 MiB rows; seconds or -1.
double copyBaseline(const std::string& url, const fs::path& file, size_t size) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "copy: %s", PQerrorMessage(c));
    return -1;
  }
  // Starts after the connection is up, so connecting is not charged to COPY. Reading the source
  // file is, since it happens inside the loop.
  auto t0 = std::chrono::steady_clock::now();
  PGresult* r = PQexec(c, "COPY \"transfer_BenchCopy\" (file_name, chunk_idx, data) FROM STDIN (FORMAT binary)");
  bool ok = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  std::ifstream in(file, std::ios::binary);
  // The length is explicit because the signature ends in a zero byte, which a plain C string
  // constructor would drop. The two zero words after it are the flags and the length of the header
  // extension, making 19 bytes in all.
  std::string header("PGCOPY\n\377\r\n\0", 11);
  put32(header, 0);
  put32(header, 0);
  ok = ok && PQputCopyData(c, header.data(), static_cast<int>(header.size())) == 1;
  std::vector<char> buf(kRow);
  const std::string name = "copy.bin";
  for (size_t off = 0, idx = 0; ok && off < size; off += kRow, idx++) {
    // The last row may be short: 499 MiB gives 249 full rows and a 250th of 1 MiB.
    size_t n = std::min(kRow, size - off);
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // A tuple is its field count, then each field behind its byte length. For "copy.bin" this head
    // is 2 + 4 + 8 + 4 + 4 + 4 = 26 bytes. The data follows in a second call, which spares copying
    // 2 MiB into the string; COPY messages need not line up with rows.
    std::string t;
    put16(t, 3);
    put32(t, static_cast<uint32_t>(name.size()));
    t += name;
    put32(t, 4);
    put32(t, static_cast<uint32_t>(idx));
    put32(t, static_cast<uint32_t>(n));
    ok = PQputCopyData(c, t.data(), static_cast<int>(t.size())) == 1 &&
         PQputCopyData(c, buf.data(), static_cast<int>(n)) == 1;
  }
  std::string trailer;
  // A field count of -1, which is 0xffff in 16 bits, marks the end of the binary data.
  put16(trailer, 0xffff);
  ok = ok && PQputCopyData(c, trailer.data(), 2) == 1 && PQputCopyEnd(c, nullptr) == 1;
  // The server's verdict on the whole COPY arrives only here, so the clock is read after this loop
  // and includes the server finishing the command.
  while ((r = PQgetResult(c))) {
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      std::fprintf(stderr, "copy: %s", PQresultErrorMessage(r));
      ok = false;
    }
    PQclear(r);
  }
  double secs = since(t0);
  PQfinish(c);
  return ok ? secs : -1;
}

// The same rows as one INSERT statement each (what the relay's sender does),
// for reference; seconds or -1.
double insertLoop(const std::string& url, const fs::path& file, size_t size) {
  PGconn* c = PQconnectdb(url.c_str());
  if (PQstatus(c) != CONNECTION_OK) return -1;
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buf(kRow);
  bool ok = true;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0, idx = 0; ok && off < size; off += kRow, idx++) {
    size_t n = std::min(kRow, size - off);
    in.read(buf.data(), static_cast<std::streamsize>(n));
    std::string i = std::to_string(idx);
    // The first two parameters go as text, where libpq ignores the length, and the third as raw
    // binary with its length, so the data needs no escaping. Each statement commits by itself and
    // waits for its answer before the next is sent.
    const char* values[3] = {"insert.bin", i.c_str(), buf.data()};
    int lengths[3] = {0, 0, static_cast<int>(n)};
    int formats[3] = {0, 0, 1};
    PGresult* r = PQexecParams(c, "INSERT INTO \"transfer_BenchCopy\" (file_name, chunk_idx, data) VALUES ($1, $2, $3)",
                               3, nullptr, values, lengths, formats, 0);
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  double secs = since(t0);
  PQfinish(c);
  return ok ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 499;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const size_t size = mib * 1024 * 1024;
  std::string why;
  auto server = testing::PgServer::Start({}, &why);
  if (!server) {
    std::fprintf(stderr, "no PostgreSQL server: %s\n", why.c_str());
    return 1;
  }
  if (!server->CreateChunkTable("Bench") || !server->CreateChunkTable("BenchCopy")) {
    std::fprintf(stderr, "creating the tables failed\n");
    return 1;
  }
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/pv_pgbench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  fs::path src = dir / "source.bin";
  {
    std::ofstream out(src, std::ios::binary);
    // The fixed seed gives the same bytes on each run, and random data leaves the server's
    // compression nothing to gain. The enclosing block closes the stream, so everything is flushed
    // before the digest below is read from the file.
    std::mt19937_64 gen(1);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < size; done += block.size() * 8) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
    }
  }
  auto md5 = Md5File(src);

  // One manager serves both ends and is connected before any round is timed, as the baselines also
  // leave connecting out of their times.
  auto mgr = std::make_shared<core::PGManager>(server->URL());
  if (auto st = mgr->Connect(); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().Message().c_str());
    return 1;
  }
  core::UploadParams up;
  up.PGMgr = mgr;
  up.GroupKey = "Bench";
  up.FileName = "relay.bin";
  up.FilePath = src;
  up.FileSize = static_cast<int64_t>(size);
  up.OnLog = [](const core::TransferLogLine&) {};
  core::DownloadParams down;
  down.PGMgr = mgr;
  down.GroupKey = "Bench";
  down.FileName = "relay.bin";
  down.FileSize = static_cast<int64_t>(size);
  down.DestPath = dir / "received.bin";
  down.ExpectedMD5 = md5 ? *md5 : "";
  down.FreshStage = true;
  down.OnLog = [](const core::TransferLogLine&) {};

  // The machine is shared: the two runs alternate and each keeps its best.
  double copySecs = -1, insertSecs = -1, relaySecs = -1;
  bool same = true;
  for (int round = 0; round < rounds; round++) {
    // The baseline table is emptied after each baseline, and the checkpoint writes out dirty pages
    // so that they are not left for the next timed run to pay for.
    double c = copyBaseline(server->URL(), src, size);
    (void)server->Exec("TRUNCATE \"transfer_BenchCopy\"; CHECKPOINT");
    if (c > 0 && (copySecs < 0 || c < copySecs)) copySecs = c;
    double ins = insertLoop(server->URL(), src, size);
    (void)server->Exec("TRUNCATE \"transfer_BenchCopy\"; CHECKPOINT");
    if (ins > 0 && (insertSecs < 0 || ins < insertSecs)) insertSecs = ins;
    auto t0 = std::chrono::steady_clock::now();
    core::PGUploadResult upResult;
    double upSecs = 0;
    // The sender runs beside the download on this thread, both measured from t0. It writes
    // upResult and upSecs, which may be read only after the join.
    std::thread sender([&] {
      upResult = core::PGUpload(up);
      upSecs = since(t0);
    });
    auto downResult = core::PGDownload(down);
    sender.join();
    // Taken once both ends have finished and before the received file is hashed, so the check
    // costs the relay nothing.
    double r = since(t0);
    bool ok = !upResult.err && !downResult.err && Md5File(down.DestPath).value_or("") == down.ExpectedMD5;
    if (!ok) {
      std::printf("round %d failed\n  upload: %s\n  download: %s\n", round, upResult.err.Message().c_str(),
                  downResult.err.Message().c_str());
    }
    same = same && ok;
    if (relaySecs < 0 || r < relaySecs) relaySecs = r;
    // The next round writes to the same path and must not find this round's file there.
    fs::remove(down.DestPath);
    (void)server->Exec("CHECKPOINT");
    std::printf("round %d: COPY %.2f s, INSERT loop %.2f s, relay %.2f s (the sender done after %.2f s)\n", round + 1,
                c, ins, r, upSecs);
  }

  // Rates use MB of 10^6 bytes, so the default 499 MiB counts as 523.2 MB.
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("file: %zu MiB, machine load %.1f\n", mib, [] {
    double l[1] = {0};
    return ::getloadavg(l, 1) == 1 ? l[0] : 0.0;
  }());
  if (copySecs > 0) std::printf("bare binary COPY, 2 MiB rows: %.1f MB/s (%.2f s)\n", mb / copySecs, copySecs);
  if (insertSecs > 0) {
    std::printf("one INSERT per 2 MiB row (reference): %.1f MB/s (%.2fx of COPY)\n", mb / insertSecs,
                copySecs > 0 ? copySecs / insertSecs : 0.0);
  }
  std::printf("PGUpload + PGDownload together: %.1f MB/s (%.2f s)%s\n", mb / relaySecs, relaySecs,
              same ? "" : "  FAILED");
  // The file size cancels out, so the ratio of rates is the inverse ratio of times: COPY in 1.5 s
  // and the relay in 2.5 s give 0.60x.
  if (copySecs > 0) std::printf("ratio to COPY: %.2fx (goal: at least 0.5x)\n", copySecs / relaySecs);
  mgr->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Only the relay decides the exit code; a baseline that failed in each round just loses its line
  // in the summary.
  return same ? 0 : 1;
}
