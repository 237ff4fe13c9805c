// A 1 GiB delivery uploaded into the object-store double over loopback TLS
// beside bare PUTs of the same parts with the base HTTP client (one run).
// The upload reads the file once in full to hash it and again for every
// part, comparing each with its digest before the PUT; that local work is
// measured alone in the same run and gives the ceiling of the ratio.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/time_format.h"
#include "bench_measure.h"
#include "offline/upload.h"
#include "support/transfer_service.h"

using namespace pelorvane;
using nlohmann::json;
using Double = testing::TransferServiceDouble;

namespace {

constexpr int64_t kSize = int64_t(1) << 30;
constexpr int64_t kPartSize = 16 << 20;
constexpr int64_t kParts = kSize / kPartSize;

std::string partURL(int64_t n) {
  return std::string("https://") + Double::kBucketHost + "/offline/uploads/bench?partNumber=" + std::to_string(n) +
         "&uploadId=u1&x-oss-signature=s";
}

bool readAt(int fd, int64_t off, std::string& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off_t(off + int64_t(got)));
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace

int main() {
  // A temporary folder outside gtest: TempDir needs ::testing::TempDir().
  char tmpl[] = "/tmp/pv_upload_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string file = dir + "/delivery.bin";
  std::string why;
  auto store = Double::Start(&why);
  if (!store) {
    std::fprintf(stderr, "object-store double: %s\n", why.c_str());
    return 1;
  }
  store->SetKeepSignedBodies(false);

  std::fprintf(stderr, "writing %lld MiB...\n", static_cast<long long>(kSize >> 20));
  Sha256Hasher whole;
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(1 << 20, '\0');
    for (int64_t i = 0; i < kSize >> 20; ++i) {
      for (size_t j = 0; j < block.size(); j += 8) std::memcpy(&block[j], &i, sizeof i), block[j + 7] = char(j);
      whole.Update(ByteView(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) return 1;
    }
    ::fsync(fd);
    ::close(fd);
  }
  const std::string digest = whole.FinalHex();

  http::ClientOptions co;
  co.extraCAFile = store->caFile();
  co.noProxy = true;
  offline::PartPutOptions put;
  put.client = std::make_shared<http::Client>(co);
  put.clock = Clock::Real();
  put.connectTo = store->connectTo();
  const double mib = double(kSize) / (1 << 20);

  // Bare: the same parts read into one buffer and PUT with the base client.
  double bare = 0;
  {
    int fd = ::open(file.c_str(), O_RDONLY);
    std::string buf(size_t(kPartSize), '\0');
    auto t0 = bench::Steady::now();
    for (int64_t n = 1; n <= kParts; ++n) {
      if (!readAt(fd, (n - 1) * kPartSize, buf)) return 1;
      http::Request req;
      req.method = "PUT";
      req.url = partURL(n);
      req.headers.push_back({"Content-Type", "application/octet-stream"});
      req.bodySource = http::BytesSource(buf);
      req.bodySourceLength = buf.size();
      req.connectTo = put.connectTo;
      auto r = put.client->Do(Context(), req);
      if (!r || r->status != 200) {
        std::fprintf(stderr, "bare PUT failed\n");
        return 1;
      }
    }
    bare = bench::since(t0);
    ::close(fd);
  }

  // The local work the upload adds: the hashing pass and a digest of every
  // part read again.
  double local = 0;
  {
    int fd = ::open(file.c_str(), O_RDONLY);
    std::string buf(size_t(kPartSize), '\0');
    auto t0 = bench::Steady::now();
    Sha256Hasher h;
    for (int64_t n = 0; n < kParts; ++n) {
      if (!readAt(fd, n * kPartSize, buf)) return 1;
      ByteView v(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
      h.Update(v);
      (void)Sha256(v);
    }
    (void)h.FinalHex();
    local = bench::since(t0);
    // The part reads themselves the bare run does too; only their digests are added.
    for (int64_t n = 0; n < kParts; ++n) {
      if (!readAt(fd, n * kPartSize, buf)) return 1;
      auto t1 = bench::Steady::now();
      (void)Sha256(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
      local += bench::since(t1);
    }
    ::close(fd);
  }

  // Ours: the whole upload with an in-process service answering the calls.
  offline::DeliveryUpload job;
  job.delivery.ID = "bench";
  job.delivery.SizeBytes = kSize;
  job.delivery.SHA256 = digest;
  job.bucketDomain = Double::kBucketDomain;
  job.clock = Clock::Real();
  job.progress = [](std::string_view, int64_t) {};
  job.send = [&put](const Context& c, const std::string& url, WallTime expiry, std::string_view bytes,
                    const offline::PartHeaders& h) { return offline::PutSignedOfflinePart(c, put, url, expiry, bytes, h); };
  job.request = [](std::string_view suffix, const json*, json* out) -> Status {
    if (suffix.empty()) {
      *out = {{"status", "uploading"}, {"partSize", kPartSize}, {"partCount", kParts}, {"uploadedParts", json::array()}};
    } else if (suffix == "/complete") {
      *out = {{"status", "verifying"}};
    } else {
      const int64_t n = std::stoll(std::string(suffix.substr(7)));
      *out = {{"url", partURL(n)},
              {"offset", (n - 1) * kPartSize},
              {"sizeBytes", kPartSize},
              {"expiresAt", FormatRFC3339(Clock::Real()->WallNow() + std::chrono::seconds(300))}};
    }
    return Ok();
  };
  const size_t before = store->SignedPuts().size();
  auto t0 = bench::Steady::now();
  Status st = offline::UploadOfflineFile(Context(), file, job);
  const double ours = bench::since(t0);
  if (!st) {
    std::fprintf(stderr, "upload: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto puts = store->SignedPuts();
  if (puts.size() - before != size_t(kParts)) {
    std::fprintf(stderr, "the store saw %zu parts\n", puts.size() - before);
    return 1;
  }
  std::printf("bare PUTs:             %.2f s (%.0f MiB/s)\n", bare, mib / bare);
  std::printf("local work alone:      %.2f s (hashing pass + a digest of every part sent)\n", local);
  std::printf("ceiling:               %.2f (bare / (bare + local work))\n", bare / (bare + local));
  std::printf("offline upload:        %.2f s (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("ratio (ours / bare):   %.2f (goal >= 0.70)\n", bare / ours);
  std::printf("peak RSS:              %.1f MiB (the double's request buffers included)\n",
              double(bench::peakRssKiB()) / 1024);
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
