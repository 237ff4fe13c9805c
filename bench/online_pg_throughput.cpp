// The database stage between two sides (grant-free preparation, phases,
// a resumable download with a checkpoint at every chunk) moving one file
// through a local PostgreSQL 15 server, beside a bare PGUpload/PGDownload
// pair of the same file on the same server in the same run. One run, not
// Google Benchmark; the goal is a ratio of 0.9 or better.
//
//   pv_online_pg_bench [MiB]    (default 1024 MiB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/pgrelay/pg_download.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "online/pg_stage_pair.h"

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bare pair on its own stream; seconds or -1.
double barePair(online::testing::Pair& p, const std::string& stream) {
  auto up = std::make_shared<core::PGManager>(p.pg->URL());
  auto down = std::make_shared<core::PGManager>(p.pg->URL());
  if (!up->Connect() || !down->Connect()) return -1;
  core::UploadParams u;
  u.PGMgr = up;
  u.GroupKey = p.room;
  u.FileName = stream;
  u.FilePath = p.up.source;
  u.FileSize = p.up.size;
  u.OriginalSizeLimit = p.up.policy.pg_size_limit_bytes;
  u.IdleTimeout = std::chrono::seconds(30);
  u.FlowControlMax = 60;
  u.FlowControlCheckEvery = 20;
  core::DownloadParams d;
  d.PGMgr = down;
  d.GroupKey = p.room;
  d.FileName = stream;
  d.FileSize = p.up.size;
  d.OriginalSizeLimit = p.up.policy.pg_size_limit_bytes;
  d.ExpectedMD5 = p.up.md5;
  d.DestPath = p.dir.path() / "bare.bin";
  const auto t0 = std::chrono::steady_clock::now();
  core::PGUploadResult ur;
  std::thread ut([&] { ur = core::PGUpload(u); });
  core::PGDownloadResult dr = core::PGDownload(d);
  ut.join();
  const double took = since(t0);
  (void)up->Close();
  (void)down->Close();
  if (ur.err || dr.err) {
    std::fprintf(stderr, "bare pair: %s %s\n", ur.err ? ur.err.Message().c_str() : "",
                 dr.err ? dr.err.Message().c_str() : "");
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * 1048576;
  std::string why;
  if (!pelorvane::testing::SharedPgServer(&why)) {
    std::fprintf(stderr, "no PostgreSQL: %s\n", why.c_str());
    return 2;
  }
  online::testing::Pair p("pgstagebench", size);
  for (auto* side : {&p.up, &p.down}) side->policy.pg_size_limit_bytes = 4 * size + 1;
  p.data.clear();
  p.data.shrink_to_fit();

  const double bare = barePair(p, "bare");
  auto t0 = std::chrono::steady_clock::now();
  auto [up, down] = p.attempt("online-0123456789abcdef0123456789abcdef");
  const double stage = since(t0);
  if (!up.done || !up.status || !down.done || !down.status) {
    std::fprintf(stderr, "stage: %s / %s\n", up.status ? "" : up.status.error().Message().c_str(),
                 down.status ? "" : down.status.error().Message().c_str());
    return 1;
  }
  if (bare <= 0) return 1;
  const double mb = double(size) / 1048576.0;
  std::printf("file %lld MiB\n", static_cast<long long>(mib));
  std::printf("bare PGUpload/PGDownload pair: %.2f s, %.1f MiB/s\n", bare, mb / bare);
  std::printf("database stage (two sides):    %.2f s, %.1f MiB/s, %zu checkpoints\n", stage, mb / stage,
              p.down.checkpoints.size());
  std::printf("ratio stage/bare: %.3f (goal 0.9 or better)\n", bare / stage);
  return 0;
}
