#include "app/log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/log_text.h"
#include "base/utf8.h"
#include "core/installroot/paths.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

class LogTest : public ::testing::Test {
 protected:
  LogTest() : tz_("TZ", "UTC") { ::tzset(); }
  ~LogTest() override { ::tzset(); }

  Log::Options quiet() {
    Log::Options o;
    o.clock = clock_;
    o.echo = [this](std::string_view line) { echoed_.emplace_back(line); };
    return o;
  }
  static std::string lines(size_t n, bool finalFeed) {
    std::string s;
    for (size_t i = 1; i <= n; ++i) {
      s += "old " + std::to_string(i);
      if (i < n || finalFeed) s += '\n';
    }
    return s;
  }

  ScopedEnv tz_;
  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();  // 2023-11-14 22:13:20 UTC
  std::vector<std::string> echoed_;
};

TEST_F(LogTest, LineFormatRewriteAndEcho) {
  Log log(quiet());
  log.Write("dropped before open");
  fs::path path = dir_ / "sub" / "pelorvane.log";
  log.Open(path);
  ASSERT_TRUE(log.IsOpen());
  log.Writef("[relay] PGRelay upload via {} ok", "pgRELAY");
  log.Write("Transfer attempt 2 failed (暂时未能连接，正在查找其他可用线路: x)");
  EXPECT_EQ(ReadText(path),
            "[2023-11-14 22:13:20] [relay] 中转 upload via 中转 ok\n"
            "[2023-11-14 22:13:20] 暂时未能连接，正在查找其他可用线路\n");
  EXPECT_EQ(echoed_, (std::vector<std::string>{"[2023-11-14 22:13:20] [relay] 中转 upload via 中转 ok",
                                               "[2023-11-14 22:13:20] 暂时未能连接，正在查找其他可用线路"}));
  EXPECT_EQ(log.LineCount(), 3u);  // the empty file counted one piece
}

TEST_F(LogTest, TrimAtOpenTable) {
  struct Case {
    const char* rule;
    std::string before;
    size_t wantCount;      // count after open
    size_t wantFileLines;  // lines in the file after open
    bool restartOnWrite;   // the first write starts the file afresh
  };
  const Case cases[] = {
      {"12,000 lines keep the last 10,000 pieces", lines(12000, true), 10000, 9999, true},
      {"12,000 lines without final feed", lines(12000, false), 10000, 10000, true},
      {"9,999 lines with final feed count 10,000", lines(9999, true), 10000, 9999, true},
      {"9,999 lines without final feed", lines(9999, false), 9999, 9999, false},
      {"empty file counts one piece", "", 1, 0, false},
  };
  for (const auto& c : cases) {
    fs::path path = dir_ / "trim.log";
    WriteText(path, c.before);
    Log log(quiet());
    log.Open(path);
    EXPECT_EQ(log.LineCount(), c.wantCount) << c.rule;
    std::string text = ReadText(path);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (!text.empty() && text.back() != '\n'),
              c.wantFileLines)
        << c.rule;
    if (c.wantFileLines > 0) {
      EXPECT_TRUE(text.ends_with("old 12000\n") || text.ends_with("old 9999\n") || text.ends_with("old 9999") ||
                  text.ends_with("old 12000"))
          << c.rule;
    }
    log.Write("new");
    text = ReadText(path);
    if (c.restartOnWrite) {
      EXPECT_EQ(text, "[2023-11-14 22:13:20] new\n") << c.rule;
      EXPECT_EQ(log.LineCount(), 1u) << c.rule;
    } else {
      EXPECT_TRUE(text.ends_with("[2023-11-14 22:13:20] new\n")) << c.rule;
      EXPECT_EQ(log.LineCount(), c.wantCount + 1) << c.rule;
    }
  }
}

TEST_F(LogTest, OversizedFileIsReadFromItsTail) {
  fs::path path = dir_ / "big.log";
  std::string longLine(2 << 20, 'x');
  std::string text;
  for (int i = 0; i < 10; ++i) text += longLine + "\n";  // 20 MiB, over the read bound
  WriteText(path, text);
  Log log(quiet());
  log.Open(path);
  EXPECT_LE(fs::file_size(path), kMaxLogReadBytes);
  EXPECT_LT(log.LineCount(), 10u);
}

TEST_F(LogTest, FailedOpenLeavesTheLogSilent) {
  fs::create_directories(dir_ / "taken.log");
  Log log(quiet());
  log.Open(dir_ / "taken.log");
  EXPECT_FALSE(log.IsOpen());
  log.Write("lost");
  EXPECT_TRUE(echoed_.empty());
}

TEST_F(LogTest, ConcurrentWritersRestartAtTheBound) {
  fs::path path = dir_ / "busy.log";
  Log::Options o = quiet();
  o.echo = [](std::string_view) {};
  Log log(o);
  log.Open(path);
  // The new file counts one piece; 24,000 writes restart the file at the
  // 10,000th and the 20,000th write, which leaves 4,001 lines.
  constexpr int kThreads = 8, kEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) log.Writef("[t{}] line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.LineCount(), 4001u);
  std::string text = ReadText(path);
  size_t count = 0, start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(text.data() + start, nl - start);
    ASSERT_TRUE(line.starts_with("[2023-11-14 22:13:20] [t")) << line;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, 4001u);
}

TEST_F(LogTest, SecretsAreRedacted) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"GET /x Authorization: Bearer eyJabc.def", "GET /x Authorization: Bearer ***"},
      {"header authorization=Basic dXNlcjpwYXNz;", "header authorization=Basic ***;"},
      {"sent bearer abc123", "sent bearer ***"},
      {"dsn postgres://bob:s3cr3t@db.example:5432/x", "dsn postgres://bob:***@db.example:5432/x"},
      {"dsn host=db user=bob password=s3cr3t sslmode=require", "dsn host=db user=bob password=*** sslmode=require"},
      {"dsn password='two words' port=1", "dsn password=*** port=1"},
      {R"(cfg {"turnCredential":"pw","turnUsername":"u"})", R"(cfg {"turnCredential":***,"turnUsername":"u"})"},
      {"login api_key=pv_live_123 ok", "login api_key=*** ok"},
      {"relay token: abcDEF ready", "relay token: *** ready"},
      {"url https://s3/x?X-Amz-Signature=abcd&x=1", "url https://s3/x?X-Amz-Signature=***&x=1"},
      {"nothing sensitive: 3 chunks pending", "nothing sensitive: 3 chunks pending"},
      {"token refresh failed: timeout", "token refresh failed: timeout"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;

  Log log(quiet());
  log.Open(dir_ / "s.log");
  log.Write("auth Authorization: Bearer topsecret");
  EXPECT_EQ(ReadText(dir_ / "s.log").find("topsecret"), std::string::npos);
  EXPECT_EQ(echoed_.back().find("topsecret"), std::string::npos);
}

// The pieces of a log file between line feeds (the last, empty one left out).
std::vector<std::string> fileLines(const fs::path& path) {
  std::vector<std::string> out;
  std::string text = ReadText(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST_F(LogTest, EveryLineIsBounded) {
  const std::string mark(kLogCutMark);
  const std::string prefix = "[2023-11-14 22:13:20] ";
  std::string zh;
  for (int i = 0; i < 3000; ++i) zh += "中";
  struct Case {
    const char* name;
    std::string message;
    bool cut;
  };
  const Case cases[] = {
      {"short", "relay tunnel peer failed", false},
      {"exactly at the bound", std::string(kMaxLogLineBytes - prefix.size(), 'a'), false},
      {"one byte over", std::string(kMaxLogLineBytes - prefix.size() + 1, 'a'), true},
      {"900 KB", std::string(900 * 1024, 'x'), true},
      {"cut inside a multi-byte character", zh, true},
      {"a secret longer than the scanned part", "token=" + std::string(40000, 'S'), true},
  };
  for (const auto& c : cases) {
    echoed_.clear();
    fs::path path = dir_ / "bound.log";
    fs::remove(path);
    Log log(quiet());
    log.Open(path);
    log.Write(c.message);
    auto got = fileLines(path);
    ASSERT_EQ(got.size(), 1u) << c.name;
    const std::string& line = got[0];
    EXPECT_LE(line.size(), kMaxLogLineBytes) << c.name;
    EXPECT_EQ(line.ends_with(mark), c.cut) << c.name;
    EXPECT_TRUE(utf8::Valid(line)) << c.name;
    EXPECT_EQ(line.find("SSSS"), std::string::npos) << c.name;
    if (!c.cut) {
      EXPECT_EQ(line, prefix + c.message) << c.name;
    }
    ASSERT_EQ(echoed_.size(), 1u) << c.name;
    EXPECT_EQ(echoed_[0], line) << c.name;  // the standard logger gets the same bounded line
  }
}

TEST_F(LogTest, LargeLinesKeepTheLineRule) {
  fs::path path = dir_ / "large.log";
  Log::Options o = quiet();
  o.maxLines = 100;
  Log log(o);
  log.Open(path);
  // 250 messages of 900 KB: restarts at the bound, every line cut.
  const std::string big(900 * 1024, 'x');
  for (int i = 0; i < 250; ++i) log.Write(big);
  EXPECT_LE(log.LineCount(), 100u);
  EXPECT_LE(fs::file_size(path), 100 * (kMaxLogLineBytes + 1));
  for (const auto& l : fileLines(path)) EXPECT_LE(l.size(), kMaxLogLineBytes);
}

TEST_F(LogTest, OverlongLinesOfAnOldFileAreCutAtOpen) {
  fs::path path = dir_ / "old.log";
  WriteText(path, "first\n" + std::string(100000, 'y') + "\nlast\n");
  Log log(quiet());
  log.Open(path);
  EXPECT_EQ(log.LineCount(), 4u);  // the pieces are counted as before
  auto got = fileLines(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "first");
  EXPECT_LE(got[1].size(), kMaxLogLineBytes);
  EXPECT_TRUE(got[1].ends_with(kLogCutMark));
  EXPECT_EQ(got[2], "last");
}

TEST_F(LogTest, Location) {
  auto paths = core::installroot::NewPaths("/opt/pv");
  EXPECT_EQ(InstallLogPath(&paths, "/exe"), fs::path("/opt/pv/.pelorvane/pelorvane.log"));
  EXPECT_EQ(InstallLogPath(nullptr, "/exe"), fs::path("/exe/pelorvane.log"));
}

}  // namespace
}  // namespace pelorvane::app
