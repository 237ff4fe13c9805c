/*
 * Runs Telemetry against a local product server and a fake clock, so a test decides the answer,
 * the time and the config folder. The usual path is Init, which starts a heartbeat that writes the
 * session record, then a Track call or sendReportSync, then a look at the server's recorded
 * requests, the folder's files or the captured stderr lines. Track calls for errors and downloads
 * send in the background, so WaitBackground has to come before their results are read, while
 * sendReportSync and TrackAppClose have finished when they return. Tests that read the session
 * file first wait for the heartbeat's timer, because the timer is set only after the file is
 * written.
 */
#include "telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/regex.h"
#include "base/uuid.h"
#include "support/product_server.h"
#include "support/temp_dir.h"

namespace pelorvane::telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelorvane::testing::ListenMode;
using pelorvane::testing::ProductServer;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
using ::testing::HasSubstr;

// Counts only text that ends in a newline: "a\nb" gives just "a", and "a\n" gives one line with no
// empty one after it. A log whose last line lacks its newline therefore comes out one line short.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i; (i = text.find('\n', start)) != std::string::npos; start = i + 1) out.push_back(text.substr(start, i - start));
  return out;
}

// Holds what the Options callbacks reach through this. Each test keeps its Telemetry as a local,
// so it is destroyed before the folder, the mutex and the captured lines that its callbacks use.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Plain HTTP and HTTPS both answer at first; the fallback tests narrow this with SetMode or
    // drop the server.
    server = ProductServer::Start(ListenMode::Both, &why);
    // A fatal failure in SetUp skips the test body, so the tests can use server without a null
    // check.
    ASSERT_TRUE(server) << why;
  }

  // An empty url stands for the server's plain HTTP address. The CA file is read from the server
  // in either case, so options must be built while server is still set.
  Options options(std::string url = "") {
    Options o;
    o.appVersion = "2.11.29";
    o.reportURL = url.empty() ? server->httpURL("/api/report") : url;
    o.configDir = [this]() -> Result<std::filesystem::path> { return cfg.path(); };
    o.clock = clock;
    // Background work may write a line while the test reads them, so this callback and stderrLines
    // both take mu.
    o.stdErr = [this](std::string_view l) {
      std::lock_guard lk(mu);
      errLines.emplace_back(l);
    };
    o.http.extraCAFile = server->caFile();
    o.sendTimeout = 30s;  // generous: a TLS handshake in a sanitizer build on a loaded machine
    return o;
  }
  // Returns a copy made under the lock, so a matcher can walk it while more lines arrive.
  std::vector<std::string> stderrLines() {
    std::lock_guard lk(mu);
    return errLines;
  }
  std::filesystem::path folder() const { return cfg / "Pelorvane"; }
  // A body that is not JSON makes json::parse throw, which fails the test.
  std::vector<json> reports() {
    std::vector<json> out;
    for (const auto& r : server->RequestsTo("/api/report")) out.push_back(json::parse(r.body));
    return out;
  }
  // Waits until the heartbeat has written the session file and sleeps.
  void waitHeartbeat() { ASSERT_TRUE(clock->WaitForTimers(1)); }

  TempDir cfg;
  // Shared by every Telemetry of a test, so time runs on across a restart. The start value comes
  // back in the expected session id and start time.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(WallTime(std::chrono::seconds(1700000000)));
  std::unique_ptr<ProductServer> server;
  // Guards errLines.
  std::mutex mu;
  std::vector<std::string> errLines;
};

TEST_F(TelemetryTest, FirstStartCreatesClientIDAndSessionWithoutRecover) {
  Telemetry t(options());
  t.Init();
  waitHeartbeat();
  // Without this wait, a report still on its way would be missed and the check for no requests
  // would pass too early.
  t.WaitBackground();
  std::string id = ReadText(folder() / "client_id");
  // FullMatch covers the whole file, so the identifier is stored bare, with no newline after it.
  EXPECT_TRUE(Regex::Compile("user_[0-9]{19}")->FullMatch(id)) << id;
  EXPECT_EQ(t.ClientID(), id);
  EXPECT_TRUE(server->Requests().empty());
  auto s = DecodeSession(ReadText(folder() / "session_record.json"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_id, "sess_1700000000");
  EXPECT_EQ(s->start_time, 1700000000);
  EXPECT_EQ(s->last_active, 1700000000);

  // The heartbeat wakes after 60 s and rewrites the record; the next timer shows that the write is
  // done. 1700000000 + 60 gives the expected last_active.
  clock->Advance(60s);
  waitHeartbeat();
  EXPECT_EQ(DecodeSession(ReadText(folder() / "session_record.json"))->last_active, 1700000060);

  // The identifier is kept as it is at the next start.
  WriteText(folder() / "client_id", " kept ");
  Telemetry again(options());
  again.Init();
  // The blanks survive, so a stored identifier is neither trimmed nor held to the user_ pattern.
  EXPECT_EQ(again.ClientID(), " kept ");
}

TEST_F(TelemetryTest, PreviousSessionIsReportedOnlyWhenLongerThanTenSeconds) {
  struct Case {
    std::string file;
    bool reported;
  };
  // The limit is exclusive: 1011 - 1000 = 11 is reported, 1010 - 1000 = 10 is not. A record that
  // is not JSON or has a text as its start time is passed over without stopping the start. In the
  // last case the difference does not fit in 64 bits, and it must not pass for a long session.
  for (const auto& c : std::vector<Case>{
           {R"({"session_id":"sess_1000","start_time":1000,"last_active":1011})", true},
           {R"({"session_id":"sess_1000","start_time":1000,"last_active":1010})", false},
           {"not json", false},
           {R"({"start_time":"1000","last_active":5000})", false},
           {R"({"start_time":-9223372036854775808,"last_active":9223372036854775807})", false},
       }) {
    SCOPED_TRACE(c.file);
    server->ClearRequests();
    // Both files have to be in place before Init, which takes the identifier and the earlier
    // session from them.
    WriteText(folder() / "client_id", "user_1");
    WriteText(folder() / "session_record.json", c.file);
    {
      // Lives only inside this block, so it is gone before the next case rewrites its files.
      Telemetry t(options());
      t.Init();
      waitHeartbeat();
      t.WaitBackground();
      auto got = reports();
      // Has to be an ASSERT: got[0] below is valid only when the count is right.
      ASSERT_EQ(got.size(), c.reported ? 1u : 0u);
      if (c.reported) {
        EXPECT_EQ(got[0]["event"], "session_recover");
        // Comes from the old record alone, 1011 - 1000, and not from the fake clock.
        EXPECT_EQ(got[0]["online_duration"], 11);
        EXPECT_EQ(got[0]["client_id"], "user_1");
        EXPECT_EQ(got[0]["app_version"], "2.11.29");
        EXPECT_EQ(got[0]["os"], "linux");
        EXPECT_FALSE(got[0].contains("detail"));
        EXPECT_TRUE(IsCanonicalUUIDv4(got[0]["uuid"].get<std::string>()));
      }
      // Replaced by this session's record.
      EXPECT_EQ(DecodeSession(ReadText(folder() / "session_record.json"))->start_time, 1700000000);
    }
  }
}

// With no folder, Telemetry still accepts calls but sends nothing.
TEST_F(TelemetryTest, NoConfigFolderTurnsTelemetryOff) {
  Options o = options();
  o.configDir = []() -> Result<std::filesystem::path> { return Fail("none"); };
  Telemetry t(o);
  t.Init();
  EXPECT_FALSE(t.Enabled());
  t.TrackError("transfer", "boom", {});
  t.TrackAppClose();
  t.WaitBackground();
  EXPECT_TRUE(server->Requests().empty());
  // Compares the whole list, so the later Track calls must not add a second line.
  EXPECT_EQ(stderrLines(), std::vector<std::string>{"本地诊断目录不可用"});
}

TEST_F(TelemetryTest, StatusDecidesSuccessAndTheLogHoldsOneOrTwoLines) {
  struct Case {
    int status;
    bool ok;
    size_t logLines;
  };
  // A 302 counts as success just as a 200 does, while 404 and 500 are errors. A success leaves two
  // lines in the log, a failure one.
  for (const auto& c : std::vector<Case>{{200, true, 2}, {302, true, 2}, {404, false, 1}, {500, false, 1}}) {
    SCOPED_TRACE(c.status);
    TempDir dir;
    server->ClearRequests();
    server->Respond("/api/report", {.status = c.status});
    Options o = options();
    // Each case gets a folder of its own, so the line count starts from an empty log. dir is
    // declared before t and so outlives it, which the reference capture needs.
    o.configDir = [&]() -> Result<std::filesystem::path> { return dir.path(); };
    Telemetry t(o);
    t.Init();
    ReportBody r{.uuid = "u", .client_id = "c", .event = "error"};
    Status st = t.sendReportSync(r);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().Message(), fmt::format("server returned status: {}", c.status));
    }
    EXPECT_EQ(lines(ReadText(dir / "Pelorvane" / "transfer.log")).size(), c.logLines);
    // A response with any status is final: no second try over HTTPS.
    EXPECT_EQ(server->Requests().size(), 1u);
  }
}

TEST_F(TelemetryTest, PlainHTTPFallsBackOnceToHTTPS) {
  server->SetMode(ListenMode::Https);
  Telemetry t(options());
  t.Init();
  ASSERT_TRUE(t.sendReportSync({.uuid = "u1", .event = "error"}));
  auto reqs = server->RequestsTo("/api/report");
  // The plain try fails without an answer and leaves no recorded request, so the single one here
  // is the second try.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].scheme, "https");
  EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/json");
  EXPECT_THAT(stderrLines(), ::testing::Contains("传输记录暂未更新，正在重试"));
}

TEST_F(TelemetryTest, HTTPSIsTriedOnceAndNeverOverPlainHTTP) {
  server->SetMode(ListenMode::Http);
  Telemetry t(options(server->httpsURL("/api/report")));
  t.Init();
  EXPECT_FALSE(t.sendReportSync({.uuid = "u1", .event = "error"}));
  // The plain side is up and would have recorded a request, so an empty list shows that nothing
  // was sent unencrypted.
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_THAT(stderrLines(), ::testing::Not(::testing::Contains("传输记录暂未更新，正在重试")));
}

TEST_F(TelemetryTest, UnreachablePlainServerIsRetriedOverHTTPSThenFails) {
  // Built first because the port is known only while the server runs; after the reset nothing
  // listens there.
  Options o = options(fmt::format("http://127.0.0.1:{}/api/report", server->port()));
  server.reset();
  Telemetry t(o);
  t.Init();
  Status st = t.sendReportSync({.uuid = "u1", .event = "error"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), http::ErrConnect));
  // The error returned is that of the last try, so it names the HTTPS address although the
  // configured one was plain.
  EXPECT_THAT(st.error().Message(), HasSubstr("https://127.0.0.1"));
  EXPECT_THAT(stderrLines(), ::testing::Contains("传输记录暂未更新，正在重试"));
}

TEST_F(TelemetryTest, LocalLogRewritesRelayWordAndMasksRoomKeyButSendsUnchanged) {
  Telemetry t(options());
  t.Init();
  // Three spellings of the word and a room key inside free text; the download below adds a fourth
  // spelling and the key in a field of its own.
  ErrorDetail d{.category = "transfer", .message = "PGRelay and pgrelay and PGRELAY failed",
                .stack = "group=room-secret-key"};
  ASSERT_TRUE(t.sendReportSync({.uuid = "u", .event = "error", .detail = d}));
  DownloadDetail dl{.uuid = "u2", .filename = "a.bin", .room_id = "room-secret-key", .status = "pgRelay"};
  ASSERT_TRUE(t.sendReportSync({.uuid = "u2", .event = "download", .detail = dl}));

  std::string log = ReadText(folder() / "transfer.log");
  EXPECT_THAT(log, HasSubstr("中转 and 中转 and 中转 failed"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("room-secret-key")));
  // Covers any mix of upper and lower case, so the download's status must be rewritten in the log
  // too.
  EXPECT_THAT(log, ::testing::Not(::testing::ContainsRegex("[pP][gG][rR][eE][lL][aA][yY]")));
  auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  // The rewriting touches the local log only. The sends were synchronous, so sent[0] is the error
  // and sent[1] the download.
  EXPECT_EQ(sent[0]["detail"]["message"], "PGRelay and pgrelay and PGRELAY failed");
  EXPECT_EQ(sent[0]["detail"]["stack"], "group=room-secret-key");
  EXPECT_THAT(log, HasSubstr("group=***"));
  EXPECT_EQ(sent[1]["detail"]["room_id"], "room-secret-key");
  EXPECT_EQ(sent[1]["detail"]["status"], "pgRelay");
}

TEST(TelemetryEncoding, RoundingAndBodyShape) {
  struct Case {
    double in, out;
  };
  // Halves go away from zero: 12.35 becomes 12.4 and -12.35 becomes -12.4. As a double, 12.35 lies
  // slightly below the half, so an exact comparison with it would give 12.3.
  for (auto c : std::vector<Case>{{12.34, 12.3}, {12.35, 12.4}, {-12.35, -12.4}, {0.05, 0.1}, {0.04, 0}, {7, 7}}) {
    EXPECT_DOUBLE_EQ(RoundOneDecimal(c.in), c.out) << c.in;
  }
  ReportBody r{.uuid = "u", .client_id = "c", .app_version = "v", .online_duration = 12.3, .event = "error",
               .detail = ErrorDetail{.category = "x", .message = "m", .task_id = "t"}};
  // Compares text and not parsed JSON, so the order of members counts too, and unset ones such as
  // stack and peer_id must be left out.
  EXPECT_EQ(EncodeReport(r),
            R"({"uuid":"u","client_id":"c","app_version":"v","os":"linux","online_duration":12.3,)"
            R"("event":"error","detail":{"category":"x","message":"m","task_id":"t"}})");
  // An empty detail drops the member altogether instead of writing null.
  r.detail = std::monostate{};
  // A whole number is written as 11, not 11.0.
  r.online_duration = 11;
  EXPECT_EQ(EncodeReport(r),
            R"({"uuid":"u","client_id":"c","app_version":"v","os":"linux","online_duration":11,"event":"error"})");
}

TEST_F(TelemetryTest, TrackErrorAndDownloadInTheBackground) {
  Telemetry t(options());
  t.Init();
  // 12350 ms after the start is 12.35 s, reported as 12.4.
  clock->Advance(std::chrono::milliseconds(12350));
  // The detail's own category wins over the first argument, and its unset message is filled from
  // the second.
  t.TrackError("transfer", "fallback message", ErrorDetail{.category = "own", .peer_id = "p"});
  t.TrackDownload(DownloadDetail{.filename = "f.bin", .size_mb = 10.25, .duration_s = 3.14159, .avg_speed_mbps = 1.05});
  t.WaitBackground();
  auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  // The two background sends may arrive in either order, so they are told apart by their event.
  const json& err = sent[0]["event"] == "error" ? sent[0] : sent[1];
  const json& dl = sent[0]["event"] == "error" ? sent[1] : sent[0];
  EXPECT_EQ(err["detail"]["category"], "own");
  EXPECT_EQ(err["detail"]["message"], "fallback message");
  EXPECT_EQ(err["detail"]["peer_id"], "p");
  EXPECT_EQ(err["online_duration"], 12.4);
  EXPECT_EQ(dl["event"], "download");
  EXPECT_TRUE(IsCanonicalUUIDv4(dl["uuid"].get<std::string>()));
  // One id serves the report and its detail, so the two can be matched.
  EXPECT_EQ(dl["uuid"], dl["detail"]["uuid"]);
  // The detail's numbers are rounded to one decimal as well: 10.25 to 10.3, 3.14159 to 3.1 and
  // 1.05 to 1.1.
  EXPECT_EQ(dl["detail"]["size_mb"], 10.3);
  EXPECT_EQ(dl["detail"]["duration_s"], 3.1);
  EXPECT_EQ(dl["detail"]["avg_speed_mbps"], 1.1);
}

TEST_F(TelemetryTest, CloseReportDeletesOrKeepsTheSessionFile) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    server->ClearRequests();
    server->Respond("/api/report", {.status = status});
    Telemetry t(options());
    t.Init();
    // Makes sure the record exists before the close, so its absence after a 200 means it was
    // deleted.
    waitHeartbeat();
    clock->Advance(std::chrono::milliseconds(12340));
    t.TrackAppClose();
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["event"], "app_close");
    EXPECT_EQ(sent[0]["online_duration"], 12.3);
    // Only a delivered close report removes the record; after a 500 it stays on disk.
    EXPECT_EQ(std::filesystem::exists(folder() / "session_record.json"), status != 200);
    if (status != 200) {
      EXPECT_THAT(stderrLines(), ::testing::Contains(
                                     "[Telemetry] Failed to send close report: server returned status: 500. Session file kept."));
    }
    EXPECT_EQ(clock->PendingTimers(), 0u);  // the heartbeat has ended
  }
}

TEST_F(TelemetryTest, NoReportWithoutARandomID) {
  Options o = options();
  o.newUUID = []() -> Result<std::string> { return Fail("no randomness"); };
  Telemetry t(o);
  t.Init();
  // A report whose id cannot be made is dropped with a line on stderr, not sent without one.
  t.TrackError("transfer", "x", {});
  t.TrackDownload({});
  t.WaitBackground();
  EXPECT_TRUE(server->Requests().empty());
  EXPECT_THAT(stderrLines(), ::testing::Contains("[Telemetry] cannot make a report id: no randomness"));
}

}  // namespace
}  // namespace pelorvane::telemetry
