/*
 * Exercises the bandwidth sample store, and the writer that replaces a whole file, against files
 * in a temporary directory. Samples go in through the append call and come back through a load or
 * as a recent average, so the tests see the stored file from both ends. The store keeps a bounded
 * list, leaves a malformed file alone and quietly accepts samples it will not record. The two
 * threaded tests share one path between several writers and check that no content is torn and no
 * sample lost.
 */
#include "core/netinfo/bandwidth_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/time_format.h"
#include "core/netinfo/runtime_dir.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A fixed base instant keeps sample times and the expected file text exact, whatever the machine's
// clock says.
const WallTime kT0 = WallTime(std::chrono::seconds(1700000000));

TEST(BandwidthHistoryTest, AppendsKeepTheNewestFifty) {
  TempDir dir;
  const auto path = dir / "runtime/bandwidth_history.json";
  // The test makes neither the file nor its runtime directory: the load reports ErrNotExist, yet
  // the first append still succeeds.
  EXPECT_TRUE(errors::Is(LoadBandwidthHistory(path).error(), ErrNotExist));
  // The rate equals the sample's number, so the survivors can be told apart: of samples 1 to 51
  // the cap of 50 drops number 1 and leaves 2 to 51.
  for (int i = 1; i <= 51; i++) ASSERT_TRUE(AppendBandwidthSample(path, "upload", "transfer_history", kT0 + std::chrono::seconds(i), i));
  auto h = LoadBandwidthHistory(path);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(h->Samples.size(), 50u);
  EXPECT_EQ(h->Samples.front().Mbps, 2);
  EXPECT_EQ(h->Samples.back().Mbps, 51);
  EXPECT_EQ(h->Samples.back().At, kT0 + 51s);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(BandwidthHistoryTest, IgnoredSamplesAndTheFileForm) {
  TempDir dir;
  const auto path = dir / "bandwidth_history.json";
  // A zero rate and an unknown direction are ignored, but both still count as success and create
  // no file.
  EXPECT_TRUE(AppendBandwidthSample(path, "upload", "transfer_history", kT0, 0));
  EXPECT_TRUE(AppendBandwidthSample(path, "sideways", "transfer_history", kT0, 3));
  EXPECT_FALSE(Exists(path));
  // The direction is trimmed and lower-cased before it is stored. The extra half second puts a
  // fraction into the time.
  ASSERT_TRUE(AppendBandwidthSample(path, " UPLOAD ", "transfer_history", kT0 + 500ms, 12.5));
  // The whole text is compared, which fixes key order, the two-space indent and the missing final
  // newline.
  EXPECT_EQ(ReadText(path), "{\n  \"samples\": [\n    {\n      \"direction\": \"upload\",\n      \"mbps\": 12.5,\n"
                            "      \"source\": \"transfer_history\",\n      \"at\": \"" +
                                FormatRFC3339(kT0 + 500ms) + "\"\n    }\n  ]\n}");
  // The expected text above comes from the same formatter, so a lost fraction would go unnoticed
  // there; this line catches it.
  EXPECT_TRUE(FormatRFC3339(kT0 + 500ms).find(".5") != std::string::npos);
  // A zero time stands for now.
  ASSERT_TRUE(AppendBandwidthSample(path, "download", "transfer_history", WallTime{}, 1));
  auto h = LoadBandwidthHistory(path);
  ASSERT_TRUE(h);
  EXPECT_GT(h->Samples.back().At, kT0);
  EXPECT_FALSE(SaveBandwidthHistory(path, nullptr));
  EXPECT_EQ(SaveBandwidthHistory(path, nullptr).error().Message(), "bandwidth history is nil");
}

TEST(BandwidthHistoryTest, MalformedFileBlocksAppends) {
  TempDir dir;
  const auto path = dir / "bandwidth_history.json";
  // An append has to read the old samples first. When that fails it must return the error and not
  // write, or the unreadable content would be lost.
  WriteText(path, "{not json");
  auto st = AppendBandwidthSample(path, "upload", "transfer_history", kT0, 5);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrJsonSyntax)) << st.error().Message();
  EXPECT_EQ(ReadText(path), "{not json");
  // This is well-formed JSON with a string where a number belongs, and it blocks the append as
  // well.
  WriteText(path, R"({"samples":[{"direction":"upload","mbps":"fast"}]})");
  EXPECT_FALSE(AppendBandwidthSample(path, "upload", "transfer_history", kT0, 5));
}

TEST(BandwidthHistoryTest, RecentAverage) {
  TempDir dir;
  const auto path = dir / "bandwidth_history.json";
  const WallTime now = kT0 + 100h;
  // A missing file gives an average of 0, not an error.
  EXPECT_EQ(RecentAverageBandwidth(path, "upload", 5, 72h, now), 0);
  ASSERT_TRUE(AppendBandwidthSample(path, "upload", "transfer_history", now - 96h, 1000));  // four days old
  // The samples are stored newest first: 10 is one hour old and 60 is six hours old. The average
  // must therefore choose by time; taking the last five in file order would give 20 to 60, which
  // is 40 instead of 30.
  for (int i = 1; i <= 6; i++)
    ASSERT_TRUE(AppendBandwidthSample(path, "upload", "transfer_history", now - std::chrono::hours(i), i * 10));
  // The newest sample of all has the other direction, so it must neither enter an upload average
  // nor use up one of the five places.
  ASSERT_TRUE(AppendBandwidthSample(path, "download", "transfer_history", now, 500));
  EXPECT_DOUBLE_EQ(RecentAverageBandwidth(path, "Upload", 5, 72h, now), 30);  // 10..50, the five newest
  // A count of 0 acts like 5. All six samples inside the 72 hours would average 35.
  EXPECT_DOUBLE_EQ(RecentAverageBandwidth(path, "upload", 0, 72h, now), 30);
  // A window of 0 sets no age limit, so the four-day-old 1000 joins the other six: 1210 / 7.
  EXPECT_DOUBLE_EQ(RecentAverageBandwidth(path, "upload", 10, 0s, now), (210.0 + 1000) / 7);
  EXPECT_EQ(RecentAverageBandwidth(path, "upload", 5, 30min, now), 0);
}

TEST(RuntimeFileTest, ConcurrentWritersNeverLeaveAPartialFile) {
  TempDir dir;
  const auto path = dir / "config.json";
  // Each text repeats one letter and the lengths differ, so a mixed or cut-off read equals neither
  // of them.
  const std::string a(200000, 'a'), b(300000, 'b');
  // The file exists before the reader starts; otherwise an early read of nothing would count as
  // bad.
  ASSERT_TRUE(WriteRuntimeFile(path, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, failed{0};
  std::thread reader([&] {
    while (!stop) {
      std::string t = ReadText(path);
      if (t != a && t != b) bad++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; i++)
        if (!WriteRuntimeFile(path, (w + i) % 2 ? a : b)) failed++;
    });
  }
  // The writers are joined before the reader is told to stop, so reading goes on through the last
  // write.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(failed, 0);
  // No temporary file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(RuntimeFileTest, ConcurrentAppendsKeepEverySample) {
  TempDir dir;
  const auto path = dir / "bandwidth_history.json";
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; w++)
    ts.emplace_back([&] {
      // Four threads with ten samples each make 40, below the cap of 50, so a smaller number can
      // only mean a lost update. The samples are identical, which also shows that duplicates are
      // kept.
      for (int i = 0; i < 10; i++) ASSERT_TRUE(AppendBandwidthSample(path, "download", "transfer_history", kT0, 1));
    });
  for (auto& t : ts) t.join();
  auto h = LoadBandwidthHistory(path);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Samples.size(), 40u);
}

}  // namespace
}  // namespace pelorvane::core
