#include "app/connection_log.h"

#include <gtest/gtest.h>

#include "transfer/connection_diagnostics.h"
#include "app/log.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;

const std::string kNoRoute = "暂时未能连接，正在查找其他可用线路";
const std::string kConfirming = "正在确认连接状态";
const std::string kCandidate = "正在查找可用线路";
const std::string kPathFailed = "当前线路未连通，正在查找其他可用线路";
const std::string kShared = "正在尝试其他可用线路";
const std::string kServer = "正在尝试备用线路";
const std::string kProbe = "正在检查连接条件";

TEST(ConnectionLogTest, MessageMappingTable) {
  struct Case {
    std::string in;
    std::string want;  // "" = dropped
  };
  const Case cases[] = {
      // product texts pass unchanged
      {"等待传输开始", "等待传输开始"},
      {"连接服务已就绪", "连接服务已就绪"},
      {"正在确认连接状态", "正在确认连接状态"},
      {"正在继续传输文件", "正在继续传输文件"},
      {"正在重新准备传输", "正在重新准备传输"},
      {"正在等待对方接收文件", "正在等待对方接收文件"},
      {"暂时无法传输，请稍后重试", "暂时无法传输，请稍后重试"},
      {kNoRoute, kNoRoute},
      {"正在检查连接条件", "正在检查连接条件"},
      {"备用线路暂不可用，正在尝试其他线路", "备用线路暂不可用，正在尝试其他线路"},
      {"正在准备备用线路", "正在准备备用线路"},
      {"已连接，等待文件数据", "已连接，等待文件数据"},
      {"已经开始传输文件", "已经开始传输文件"},
      {"文件已收齐，保存受阻", "文件已收齐，保存受阻"},
      {"传输完成", "传输完成"},
      {"发送方终止", "发送方终止"},
      {"接收方终止", "接收方终止"},
      {"该任务已结束或已切换", "该任务已结束或已切换"},
      {"正在检查连接条件…", ""},
      // counted texts
      {"开始第 3 次尝试", "开始第 3 次尝试"},
      {"开始第 999999999 次尝试", "开始第 999999999 次尝试"},
      {"开始第 03 次尝试", ""},
      {"开始第 0 次尝试", ""},
      {"开始第 1000000000 次尝试", ""},
      {"暂时未能连接，0 秒后重试", "暂时未能连接，0 秒后重试"},
      {"传输暂时中断，12 秒后重试", "传输暂时中断，12 秒后重试"},
      {"暂时未能连接，05 秒后重试", ""},
      {"暂时未能连接， 5 秒后重试", ""},
      // technical messages
      {"x 暂时未能连接，正在查找其他可用线路 y", kNoRoute},
      {"Transport candidates checked(direct=1)", kCandidate},
      {"Transport mode DirectP2P failed (timeout)", kPathFailed},
      {"Transport mode DirectP2P skipped", ""},
      {"Transfer attempt 4 failed (x)", kNoRoute},
      {"Transfer attempt 4 started", ""},
      {"Skip transport mode PeerRelay: none", kShared},
      {"Switching transport mode: ServerRelay", kShared},
      {"Legacy PG multi relay failed; falling back", kShared},
      {"🚀 Using cloud relay transfer", kServer},
      {"Using cloud relay transfer", kServer},
      {"Using cloud relay transfer now", ""},
      {"🌐 开始NAT类型检测...", kProbe},
      {"🌐 正在初始化网络能力配置", kProbe},
      {"🌐 NAT类型检测完成: cone", kProbe},
      {"🌐 网络能力配置已写入 /x", kProbe},
      {"⚠️ NAT类型检测失败: x", kShared},
      {"⚠ NAT类型检测失败: x", ""},
      {"⚠️ 网络能力配置已降级", kShared},
      {"✅ Peer relay accepted by client_1", kShared},
      {"📡 Relay request accepted as candidate from client_2", kShared},
      {"⚠️ Peer relay rejected by client_3", kShared},
      {"📥 Received WebRTC Offer from client_4", kConfirming},
      {"📥 Received WebRTC Answer from client_4", kConfirming},
      {"📤 Sent WebRTC Answer", kConfirming},
      {"📤 Sent WebRTC Answer!", ""},
      {"✅ WebRTC Answer processed", kConfirming},
      {"🧊 Added ICE candidate from client_5", kConfirming},
      {"❌ SetRemoteDescription error: bad sdp", kPathFailed},
      {"❌ CreateAnswer error: x", kPathFailed},
      {"❌ SetLocalDescription error: x", kPathFailed},
      {"❌ Send answer error: x", kPathFailed},
      {"❌ AddICECandidate error: x", kPathFailed},
      {"peer 10.0.0.5 connected via pgrelay", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductConnectionLogLine(c.in), c.want) << c.in;
}

TEST(ConnectionLogTest, TimePrefix) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"[2024-02-29 13:05:09] 📥 Received WebRTC Offer from c1", "[2024-02-29 13:05:09] " + kConfirming},
      {"  [2024-02-29 13:05:09] 传输完成  ", "[2024-02-29 13:05:09] 传输完成"},
      {"[2023-02-29 13:05:09] 传输完成", ""},   // no such day: the whole line is the message
      {"[2024-13-01 00:00:00] 传输完成", ""},
      {"[2024-01-01 24:00:00] 传输完成", ""},
      {"[2024-01-01T00:00:00] 传输完成", ""},
      {"[2024-01-01 00:00:00]传输完成", ""},
      {"[2024-01-01 00:00:00] secret 10.0.0.1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductConnectionLogLine(c.in), c.want) << c.in;
}

TEST(ConnectionLogTest, MultiLineText) {
  EXPECT_EQ(SafeProductConnectionLogs("传输完成\nnoise\n[2024-01-01 00:00:00] 开始第 2 次尝试\r\n\n"),
            "传输完成\n[2024-01-01 00:00:00] 开始第 2 次尝试");
  EXPECT_EQ(SafeProductConnectionLogs(""), "");
}

TEST(ConnectionLogTest, ServiceLogTail) {
  struct Case {
    const char* rule;
    int lines;
    Result<std::string> reply;
    std::string wantCommand;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"0 lines ask for 40", 0, std::string("传输完成"), "logs 40", std::string("传输完成")},
      {"1000 lines ask for 500", 1000, std::string(""), "logs 500", std::string("")},
      {"plain text filtered", 5, std::string("a\n连接服务已就绪\nb"), "logs 5", std::string("连接服务已就绪")},
      {"JSON ok", 5, std::string(R"( {"ok":true,"content":"x\n传输完成"})"), "logs 5", std::string("传输完成")},
      {"JSON ok false", 5, std::string(R"({"ok":false,"content":"传输完成"})"), "logs 5",
       Fail(ErrConnectionLogUnavailable)},
      {"JSON undecodable", 5, std::string(R"({"ok":"yes"})"), "logs 5", Fail(ErrConnectionLogUnavailable)},
      {"JSON broken", 5, std::string("{oops"), "logs 5", Fail(ErrConnectionLogUnavailable)},
      {"command failed", 5, Fail(Error::New("pipe closed")), "logs 5", Fail(ErrConnectionLogUnavailable)},
  };
  for (const auto& c : cases) {
    std::string sent;
    Duration timeout{};
    auto got = ReadProductConnectionLogs(c.lines, [&](std::string_view cmd, Duration t) {
      sent = std::string(cmd);
      timeout = t;
      return c.reply;
    });
    EXPECT_EQ(sent, c.wantCommand) << c.rule;
    EXPECT_EQ(timeout, std::chrono::seconds(2)) << c.rule;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.rule;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.rule;
    } else {
      EXPECT_EQ(got.error().Message(), "暂时无法读取连接记录，请稍后重试") << c.rule;
    }
  }
}

TEST(ConnectionLogTest, TransferLogSink) {
  TempDir dir;
  Log::Options o;
  o.echo = [](std::string_view) {};
  Log log(o);
  log.Open(dir / "t.log");
  WriteTransferLog(log, "Flow Control: {} chunks pending (max={}). Pausing 1s for receiver to catch up...", 12, 8);
  WriteTransferLog(log, "[PGUpload] stale chunks detected at idx>={} \u2014 resetting to 0", 3);
  WriteTransferLog(log, "Warning: Failed to cleanup DB before upload: {}", "pq: password=x");
  WriteTransferLog(log, "[PGUpload] HasChunkAtOrAbove check failed (proceed with resume): {}", "e");
  WriteTransferLog(log, "uploaded chunk {} to {}", 1, "10.0.0.1");
  WriteTransferLog(log, "传输完成");
  // The sink the database transfers write through maps the same way.
  core::logTransfer(TransferLogSink(log), core::kPGLogFlowControl, 61, 60);
  core::logTransfer(TransferLogSink(log), core::kPGLogDownloadPending, 3, 20);
  WriteTransferLog(log, "internal detail");
  std::string text = ReadText(dir / "t.log");
  std::vector<std::string> got;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    got.push_back(text.substr(pos + 22, nl - pos - 22));
    pos = nl + 1;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"正在等待对方接收文件", "正在重新准备传输", kNoRoute, kNoRoute, "传输完成",
                                           "正在等待对方接收文件"}));
}

TEST(ConnectionLogTest, PhaseTexts) {
  EXPECT_EQ(transfer::ConnectionProductText("attempt", 3), "开始第 3 次尝试");
  EXPECT_EQ(transfer::ConnectionProductText("retrying", 5), "暂时未能连接，5 秒后重试");
  EXPECT_EQ(transfer::ConnectionProductText("resuming", 5), "传输暂时中断，5 秒后重试");
  EXPECT_EQ(transfer::ConnectionProductText("no_such_phase", 1), "等待传输开始");
}

TEST(ConnectionLogTest, LogFileRewrite) {
  EXPECT_EQ(ProductLogMessage("PGRelay and pgRelay and pgrelayX"), "中转 and 中转 and 中转X");
  EXPECT_EQ(ProductLogMessage("a 暂时未能连接，正在查找其他可用线路 b"), kNoRoute);
  EXPECT_EQ(ProductLogMessage("[Signaling] joined"), "[Signaling] joined");
}

}  // namespace
}  // namespace pelorvane::app
