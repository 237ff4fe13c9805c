// The receive driver of offline files on a fake clock, with the service's
// answers scripted and the chunks served from memory: queued grants, renewal,
// progress reports, the final report and resuming from the checkpoint.
#include "app/offline/offline_receive_content.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/uuid.h"
#include "base/time_format.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs ReceiveOfflineContent through the fixture's job, whose callbacks take the place of the
// service, the chunk reader and the status display. Requests end up in Script::sent, chunk indexes
// in reads and status calls in statuses; the tests judge a run by these and by the file in the
// inbox folder. A test sets nextGrant, onRead or finalStatus, decodes a first grant and starts the
// run. The queued tests run it on a second thread, because the test itself has to move the clock.
// Runs within one test share the fixture's folders, which resuming relies on.
constexpr std::string_view kSuffix = ".mysql.offline.test";

std::string lease() { return UUID::NewV4()->String(); }

// The log is locked because the queued tests read it while the receive is still appending from
// another thread. nextGrant and finalStatus are set only while no run is going on.
struct Script {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> sent;  // (suffix, body or null)
  std::function<json()> nextGrant;
  std::string finalStatus = "completed";

  size_t count(std::string_view suffix) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& [s, b] : sent) n += s == suffix;
    return n;
  }
  std::vector<json> progress() {
    std::lock_guard lk(mu);
    std::vector<json> out;
    for (const auto& [s, b] : sent)
      if (s == "/download/progress") out.push_back(b);
    return out;
  }
};

// Chunks of content; every read may move the clock on.
class MemorySource : public OfflineChunkSource {
 public:
  MemorySource(const std::string& content, std::function<Status(int64_t)> onRead)
      : content_(content), onRead_(std::move(onRead)) {}
  Result<offline::Chunk> ChunkAt(const Context&, int64_t index) override {
    if (onRead_) {
      // The hook runs before the bytes are cut out, so a read can use up time or fail without
      // delivering anything.
      if (Status st = onRead_(index); !st) return Fail(st.error());
    }
    const size_t at = size_t(index) * offline::kDeliveryChunkBytes;
    std::string part = content_.substr(at, offline::kDeliveryChunkBytes);
    offline::Chunk c;
    c.data = Bytes(part.begin(), part.end());
    c.digest = Sha256Hex(c.data);
    return c;
  }

 private:
  const std::string& content_;
  std::function<Status(int64_t)> onRead_;
};

class OfflineReceiveContent : public ::testing::Test {
 protected:
  void SetUp() override {
    content.resize(size_t(offline::kDeliveryChunkBytes) * 3 + 1000);
    // i * 31 alone would repeat every 256 bytes. With i / 7 added the pattern repeats only after
    // 896, so data shifted by 256 or 512 bytes no longer matches the digest.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 31 + i / 7);
    file = {"d-1", "report.bin", int64_t(content.size()),
            Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()))};
    leaseID = lease();
  }

  // The expiry counts from the fake clock at the moment of the call, so a grant made inside
  // nextGrant has its full life when it is fetched. The user name follows the lease:
  // 3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b gives pvdl_3f2b8c1e4a5d4e6f9a0b1c2d, the first 24 of its
  // 32 hex digits.
  json grant(std::string status, Duration life = 60s, std::string leaseOf = "") {
    auto l = UUID::ParseAnyForm(leaseOf.empty() ? leaseID : leaseOf);
    const std::string hex = HexEncode(ByteView(l->bytes().data(), l->bytes().size()));
    auto iso = [](WallTime t) { return FormatRFC3339(t); };
    return {{"deliveryId", file.ID},  {"fileName", file.Name},   {"sizeBytes", file.Size},
            {"sha256", file.SHA256},  {"status", status},        {"leaseId", leaseOf.empty() ? leaseID : leaseOf},
            {"expiresAt", iso(clock->WallNow() + life)},         {"endpoint", "db-1.mysql.offline.test"},
            {"port", 3306},           {"database", "pv_offline"}, {"username", "pvdl_" + hex.substr(0, 24)},
            {"password", "secret"},   {"chunkBytes", offline::kDeliveryChunkBytes}};
  }
  Result<offline::Grant> decode(const json& j) { return offline::DecodeGrant(j.dump()); }

  OfflineReceiveJob job(int64_t bytesDone = 0) {
    OfflineReceiveJob j;
    j.destDir = dir.path() / "inbox";
    j.privateDir = dir.path() / "private";
    j.request = [this](std::string_view suffix, const json* body, json* out) -> Status {
      {
        std::lock_guard lk(script.mu);
        script.sent.emplace_back(std::string(suffix), body ? *body : json());
      }
      // A digest in the body marks the final report, which alone gets finalStatus; other reports
      // are answered with downloading.
      if (suffix == "/download/progress") {
        *out = {{"status", body->contains("sha256") ? script.finalStatus : std::string("downloading")}};
        return Ok();
      }
      return Fail("unexpected request");
    };
    // The fetch is logged and the lock released before nextGrant is asked, so nextGrant may use
    // Script's locked methods itself.
    j.fetchGrant = [this]() -> Result<offline::Grant> {
      {
        std::lock_guard lk(script.mu);
        script.sent.emplace_back("/download", json());
      }
      return decode(script.nextGrant());
    };
    j.status = [this](std::string_view s, int64_t b) {
      std::lock_guard lk(statusMu);
      statuses.emplace_back(std::string(s), b);
    };
    j.file = file;
    j.bytesDone = bytesDone;
    j.reader.providerSuffix = std::string(kSuffix);
    j.clock = clock;
    j.open = [this](const Context&, const offline::Grant&) -> Result<std::unique_ptr<OfflineChunkSource>> {
      ++opens;
      // The index is noted before the hook runs, so reads also contains a chunk whose read failed.
      return std::unique_ptr<OfflineChunkSource>(std::make_unique<MemorySource>(content, [this](int64_t i) {
        reads.push_back(i);
        return onRead ? onRead(i) : Ok();
      }));
    };
    return j;
  }

  // A missing file reads as an empty string, which is how a test sees that nothing was published.
  std::string received() {
    std::ifstream in(dir.path() / "inbox" / file.Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  testing::TempDir dir;
  // Has to be declared before ctx, which is initialised from it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::WithClock(clock);
  std::string content;
  offline::File file;
  std::string leaseID;
  Script script;
  std::mutex statusMu;
  std::vector<std::pair<std::string, int64_t>> statuses;
  std::vector<int64_t> reads;
  int opens = 0;
  std::function<Status(int64_t)> onRead;
};

TEST_F(OfflineReceiveContent, QueuedGrantIsAskedForEveryFiveSeconds) {
  int asked = 0;
  // The first two polls are told to keep waiting and the third gets the go-ahead. As the run
  // starts from a queued grant too, that makes three waits.
  script.nextGrant = [&] { return ++asked < 3 ? grant("queued") : grant("downloading"); };
  auto first = decode(grant("queued"));
  ASSERT_TRUE(first);
  auto j = job();
  auto done = std::async(std::launch::async, [&] { return ReceiveOfflineContent(ctx, j, *first); });
  for (int i = 1; i <= 3; ++i) {
    // The timer has to exist before the clock moves; an advance made earlier would not count
    // towards this wait.
    ASSERT_TRUE(clock->WaitForTimerDueIn(kOfflineQueuedPoll)) << "poll " << i;
    EXPECT_EQ(script.count("/download"), size_t(i - 1)) << "nothing before the 5 s are up";
    clock->Advance(kOfflineQueuedPoll);
    // The last round doesn't wait for the count, because done.get() waits for the whole run and
    // the total is checked after it.
    ASSERT_TRUE(testing::Eventually([&] { return script.count("/download") == size_t(i) || i == 3; }));
    if (i == 3) break;
  }
  Status st = done.get();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(received(), content);
  EXPECT_EQ(script.count("/download"), 3u);
}

TEST_F(OfflineReceiveContent, CancelledWhileQueued) {
  script.nextGrant = [&] { return grant("queued"); };
  auto [c, cancel] = WithCancel(ctx);
  auto first = decode(grant("queued"));
  auto j = job();
  auto done = std::async(std::launch::async, [&, c = c] { return ReceiveOfflineContent(c, j, *first); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(kOfflineQueuedPoll));
  // The clock stands still here, so only the cancellation can end the wait.
  cancel();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(script.count("/download"), 0u);
}

TEST_F(OfflineReceiveContent, RenewsBelowFifteenSecondsAndReportsNeverBelowTheStart) {
  // 20 s of grant; every read takes 6 s, so the third chunk needs a renewal.
  script.nextGrant = [&] { return grant("downloading", 60s); };
  onRead = [&](int64_t) {
    clock->Advance(6s);
    return Ok();
  };
  // After the first 6 s read this grant has 14 s left, under the fifteen of the test's name. A 60
  // s renewal fetched then still has 42 s after the other three reads, so one renewal is enough.
  auto first = decode(grant("downloading", 20s));
  ASSERT_TRUE(first);
  auto j = job(/*bytesDone=*/700000);
  Status st = ReceiveOfflineContent(ctx, j, *first);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(received(), content);
  EXPECT_EQ(script.count("/download"), 1u) << "one renewal";
  EXPECT_EQ(opens, 2) << "the reader is opened again under the renewed grant";
  auto reports = script.progress();
  ASSERT_GE(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_GE(r.value("bytesDone", int64_t(0)), 700000) << r.dump();
    EXPECT_EQ(r.value("leaseId", ""), leaseID);
  }
  EXPECT_EQ(reports.back().value("sha256", ""), file.SHA256);
  EXPECT_EQ(reports.back().value("bytesDone", int64_t(0)), file.Size);
  std::lock_guard lk(statusMu);
  EXPECT_EQ(statuses.back(), std::make_pair(std::string("completed"), file.Size));
}

TEST_F(OfflineReceiveContent, ARenewalUnderAnotherLeaseFails) {
  // Apart from its fresh lease this grant is in order, user name and expiry included, so the
  // failure comes from the change of lease.
  script.nextGrant = [&] { return grant("downloading", 60s, lease()); };
  onRead = [&](int64_t) {
    clock->Advance(6s);
    return Ok();
  };
  auto first = decode(grant("downloading", 20s));
  Status st = ReceiveOfflineContent(ctx, job(), *first);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(offline::ErrGrantUnavailable));
  EXPECT_EQ(received(), "");
}

TEST_F(OfflineReceiveContent, FinalReportOtherThanCompletedFailsAndIsRepeatedWithoutFetching) {
  // Publishing comes before the final report. With this answer the first run fails while the
  // finished file is already in the inbox, and the second run only has to repeat the report.
  script.finalStatus = "downloading";
  auto first = decode(grant("downloading"));
  Status st = ReceiveOfflineContent(ctx, job(), *first);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(offline::ErrGrantUnavailable));
  EXPECT_EQ(received(), content) << "the file was published";
  reads.clear();
  script.finalStatus = "completed";
  auto again = decode(grant("downloading"));
  st = ReceiveOfflineContent(ctx, job(), *again);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(reads.empty()) << "nothing fetched the second time";
  EXPECT_EQ(script.progress().back().value("sha256", ""), file.SHA256);
  EXPECT_FALSE(fs::exists(dir.path() / "inbox" / "report (1).bin"));
}

TEST_F(OfflineReceiveContent, ResumesFromStoredChunks) {
  // Chunks 0 and 1 succeed and index 2 fails. The explicit Status gives both arms of the
  // conditional one type.
  onRead = [&](int64_t i) { return i == 2 ? Status(Fail("connection lost")) : Ok(); };
  auto first = decode(grant("downloading"));
  ASSERT_FALSE(ReceiveOfflineContent(ctx, job(), *first));
  reads.clear();
  onRead = nullptr;
  auto again = decode(grant("downloading"));
  Status st = ReceiveOfflineContent(ctx, job(), *again);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(reads, (std::vector<int64_t>{2, 3})) << "chunks 0 and 1 came from the checkpoint";
  EXPECT_EQ(received(), content);
}

TEST_F(OfflineReceiveContent, CompletedGrantReceivesNothing) {
  auto first = decode(grant("completed"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(ReceiveOfflineContent(ctx, job(), *first));
  EXPECT_TRUE(reads.empty());
  EXPECT_TRUE(script.progress().empty());
  std::lock_guard lk(statusMu);
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, int64_t>>{{"completed", file.Size}}));
}

}  // namespace
}  // namespace pelorvane::app
