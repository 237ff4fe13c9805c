// HTTPS part store throughput: a file's worth of 8 MiB sealed parts put to
// the transfer service double and fetched back from its object store
// (ark_files), beside one bare PUT and one bare GET of the same bytes through
// the same double, in the same run. Prints MB/s, the ratio (goal >= 0.8) and
// the peak RSS after each run. One run, not Google Benchmark.
//
//   pv_https_parts_bench [MiB]    (default 1024)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/http_client.h"
#include "online/https_parts.h"
#include "online/part_plan.h"
#include "support/transfer_service.h"

using namespace pelorvane;
using namespace pelorvane::online;
using pelorvane::testing::RecordedRequest;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::TransferServiceDouble;

namespace {

using Steady = std::chrono::steady_clock;

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

long peakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t total = mib << 20;
  std::string why;
  auto svc = TransferServiceDouble::Start(&why);
  if (!svc) die("transfer service double: " + why);
  svc->server().SetBodyLimit(static_cast<size_t>(total) + (1 << 20));

  OnlineCloudHTTPOptions o;
  o.hosts.bucketEndpoint = TransferServiceDouble::kBucketEndpoint;
  o.hosts.objectEndpoint = TransferServiceDouble::kObjectEndpoint;
  o.extraCAFile = svc->caFile();
  o.connectTo = svc->connectTo();
  auto http = NewOnlineCloudHTTPFor(svc->baseURL(), kChannelArkFiles, "", o);
  if (!http) die("client: " + http.error().Message());
  const std::string attempt = "bench_attempt_0123456789";
  auto sender = NewOnlineHTTPPartStore(*http, attempt, "token-s");
  auto receiver = NewOnlineHTTPPartStore(*http, attempt, "token-r");
  auto ctx = Context::Background();
  const long rssStart = peakRssMiB();

  // The part store: put, get and acknowledge part after part (the same
  // sealed bytes each time, made before the clock starts).
  const std::string sealedPart = pattern(static_cast<size_t>(kCloudPartSize + kPartOverhead), 1);
  auto t0 = Steady::now();
  int64_t moved = 0;
  for (int64_t i = 0, off = 0; off < total; ++i) {
    const int64_t n = std::min<int64_t>(kCloudPartSize, total - off);
    const std::string_view sealed(sealedPart.data(), static_cast<size_t>(n + kPartOverhead));
    if (auto st = sender->put(ctx, i, sealed, nullptr); !st) die("put: " + st.error().Message());
    auto got = receiver->get(ctx, i, n, [&](int64_t k) { moved += k; });
    if (!got) die("get: " + got.error().Message());
    if (auto st = receiver->ack(ctx, i); !st) die("ack: " + st.error().Message());
    off += n;
  }
  const double storeSecs = since(t0);
  const long rssStore = peakRssMiB();
  if (moved != total) die("progress did not add up");

  // Bare: one PUT and one GET of the same bytes through the same double.
  std::mutex mu;
  std::string kept;
  svc->server().Route("/bare", [&](const RecordedRequest& r) {
    ScriptedResponse out;
    out.contentType = "application/octet-stream";
    std::lock_guard lk(mu);
    if (r.method == "PUT") {
      kept = r.body;
      out.status = 201;
    } else {
      out.body = kept;
    }
    return out;
  });
  const std::string body = pattern(static_cast<size_t>(total), 7);
  http::ClientOptions co;
  co.timeout = std::chrono::hours(1);
  co.maxBodyBytes = static_cast<size_t>(total) + 1;
  co.extraCAFile = svc->caFile();
  http::Client bare(co);
  auto t1 = Steady::now();
  {
    http::Request put;
    put.method = "PUT";
    put.url = svc->baseURL() + "/bare";
    put.bodySourceLength = body.size();
    put.bodySource = http::BytesSource(body);
    auto r = bare.Do(ctx, put);
    if (!r || r->status != 201) die("bare PUT failed");
  }
  const double barePutSecs = since(t1);
  auto t2 = Steady::now();
  {
    http::Request get;
    get.url = svc->baseURL() + "/bare";
    size_t got = 0;
    get.bodySink = [&](std::string_view piece) -> Status {
      got += piece.size();
      return Ok();
    };
    auto r = bare.Do(ctx, get);
    if (!r || r->status != 200 || got != body.size()) die("bare GET failed");
  }
  const double bareSecs = barePutSecs + since(t2);
  const long rssBare = peakRssMiB();

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("size: %lld MiB in %lld parts of 8 MiB\n", static_cast<long long>(mib),
              static_cast<long long>((total + kCloudPartSize - 1) / kCloudPartSize));
  std::printf("part store (put+get+ack): %.1f MB/s (%.2f s), peak RSS %ld MiB (start %ld MiB)\n", mb / storeSecs,
              storeSecs, rssStore, rssStart);
  std::printf("bare PUT+GET:             %.1f MB/s (%.2f s), peak RSS %ld MiB\n", mb / bareSecs, bareSecs, rssBare);
  std::printf("  of which PUT %.2f s, GET %.2f s\n", barePutSecs, bareSecs - barePutSecs);
  std::printf("ratio: %.2f (goal >= 0.80)\n", bareSecs / storeSecs);
  return 0;
}
