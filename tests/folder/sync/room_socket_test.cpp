// The folder room socket over in-process connections: routing of the
// server's configuration and of peers' envelopes, session replacement,
// membership notices, retry waits and the frame reader.
#include "folder/sync/room_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/eventually.h"

namespace pelorvane::folder {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;

class FakeConn : public FolderWSConn {
 public:
  Chan<std::string> in{64};
  std::mutex mu;
  std::vector<std::string> written;
  std::string dsn = "postgres://u:secret@127.0.0.1/db";
  std::atomic<int> opens{0};
  std::atomic<bool> closed{false};

  Result<std::string> ReadText() override {
    auto m = in.Recv();
    if (!m) return Fail("closed");
    return *m;
  }
  Status WriteText(std::string_view text, TimePoint) override {
    if (closed) return Fail("closed");
    std::lock_guard lk(mu);
    written.emplace_back(text);
    return Ok();
  }
  Status WritePing(TimePoint) override { return closed ? Status(Fail("closed")) : Ok(); }
  void SetReadDeadline(TimePoint) override {}
  void SetPongHandler(std::function<void()>) override {}
  void Close() override {
    closed = true;
    in.Close();
  }
  std::string OpenSealedConfig(const common::PTCPConfigEnvelope&, std::string_view, std::string_view) override {
    if (opens++ > 0) return "";
    return dsn;
  }
  size_t writes() {
    std::lock_guard lk(mu);
    return written.size();
  }
};

class FakeStore : public FolderContentStore {
 public:
  std::atomic<bool> closed{false};
  void Close() override { closed = true; }
};

constexpr const char* kSealed = R"({"v":1,"key":"AAE=","salt":"AgM=","ciphertext":"BA=="})";

std::string frame(const std::string& type, const std::string& group, const std::string& sender,
                  const std::string& payload) {
  return R"({"type":")" + type + R"(","group_key":")" + group + R"(","sender_id":")" + sender +
         R"(","payload":)" + payload + "}";
}
std::string configFrame(const std::string& group, const std::string& sender, bool policyOnly = false) {
  std::string p = std::string(R"({"ptcp_config":)") + kSealed;
  if (policyOnly) p += R"(,"transfer_policy_only":true)";
  return frame("config", group, sender, p + "}");
}
std::string envelopeFrame(const std::string& group, const std::string& sender, const std::string& room,
                          const std::string& from) {
  return frame("folder_sync_cluster_config", group, sender,
               R"({"protocol_ver":2,"type":"cluster_config","room_id":")" + room + R"(","from_device":")" + from +
                   R"(","payload":{}})");
}
std::string membershipFrame(const std::string& device, const std::string& event) {
  return frame("folder_sync_membership", "roomA", device,
               R"({"event":")" + event + R"(","device_id":")" + device +
                   R"(","device_name":"pc","room_id":"roomA","room_name":"Docs"})");
}

class RoomSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { make(nullptr); }
  void TearDown() override {
    if (socket_) socket_->Shutdown();
  }
  void make(std::shared_ptr<Clock> clock) {
    if (socket_) socket_->Shutdown();
    socket_.reset();
    {
      std::lock_guard lk(mu_);
      dials_ = 0;
      conns_.clear();
      opened_.clear();
      routed_.clear();
      events_.clear();
      stores_.clear();
    }
    FolderRoomSocketOptions o;
    o.clock = clock;
    o.dial = [this](const Context&, const std::string&, const std::string&) -> Result<std::shared_ptr<FolderWSConn>> {
      std::lock_guard lk(mu_);
      dials_++;
      if (failDials_) return Fail("connect failed: refused");
      auto c = std::make_shared<FakeConn>();
      conns_.push_back(c);
      return std::shared_ptr<FolderWSConn>(c);
    };
    o.openContent = [this](const Context&, const std::string& dsn) -> Result<std::shared_ptr<FolderContentStore>> {
      std::lock_guard lk(mu_);
      opened_.push_back(dsn);
      auto s = std::make_shared<FakeStore>();
      stores_.push_back(s);
      return std::shared_ptr<FolderContentStore>(s);
    };
    o.dispatch = [this](const std::string& room, std::shared_ptr<const MessageEnvelope> env) {
      std::lock_guard lk(mu_);
      routed_.push_back(room + "/" + env->FromDevice);
    };
    o.connectionEnded = [this](const std::string&) { ++ended_; };
    o.selfDeviceID = [] { return std::string("self"); };
    o.emitMembership = [this](const FolderMembershipNotice& n) {
      std::lock_guard lk(mu_);
      events_.push_back(n.device_id + "|" + n.event);
    };
    o.log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    };
    socket_ = FolderRoomSocket::New(std::move(o));
  }
  std::shared_ptr<FakeConn> conn(size_t i) {
    std::lock_guard lk(mu_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }
  size_t dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  size_t openedCount() {
    std::lock_guard lk(mu_);
    return opened_.size();
  }
  std::vector<std::string> routed() {
    std::lock_guard lk(mu_);
    return routed_;
  }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  std::mutex mu_;
  size_t dials_ = 0;
  bool failDials_ = false;
  std::vector<std::shared_ptr<FakeConn>> conns_;
  std::vector<std::string> opened_, routed_, events_, logs_;
  std::vector<std::shared_ptr<FakeStore>> stores_;
  std::atomic<int> ended_{0};
  std::shared_ptr<FolderRoomSocket> socket_;
};

TEST_F(RoomSocketTest, ConfigOpensTheStoreOnlyFromTheServerForThisRoom) {
  struct Case {
    const char* name;
    std::string text;
    bool opens;
  };
  const Case cases[] = {
      {"from another sender", configFrame("roomA", "devB"), false},
      {"empty group_key", configFrame("", "server"), false},
      {"other room", configFrame("roomB", "server"), false},
      {"policy only", configFrame("roomA", "server", true), false},
      {"no sealed configuration", frame("config", "roomA", "server", "{}"), false},
      {"text payload", frame("config", "roomA", "server", R"("x")"), false},
      {"from the server", configFrame("roomA", "server"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(nullptr);
    ASSERT_TRUE(socket_->Start("roomA", "self", nullptr, 1s, false));
    ASSERT_TRUE(Eventually([&] { return socket_->Connected("roomA"); }));
    conn(0)->in.Send(c.text);
    if (c.opens) {
      ASSERT_TRUE(Eventually([&] { return socket_->ContentFor("roomA") != nullptr; }));
      EXPECT_EQ(openedCount(), 1u);
    } else {
      conn(0)->in.Send(membershipFrame("probe", "joined"));  // a marker: frames are handled in order
      ASSERT_TRUE(Eventually([&] { return events().size() == 1; }));
      EXPECT_EQ(openedCount(), 0u);
      EXPECT_EQ(socket_->ContentFor("roomA"), nullptr);
    }
  }
  // The connection string is never written to the log.
  for (const auto& line : logs()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(RoomSocketTest, SecondConfigKeepsTheStoreAndTheStoreClosesWithTheConnection) {
  ASSERT_TRUE(socket_->Start("roomA", "self", nullptr, 1ms, false));
  conn(0)->in.Send(configFrame("roomA", "server"));
  ASSERT_TRUE(Eventually([&] { return socket_->ContentFor("roomA") != nullptr; }));
  auto store = socket_->ContentFor("roomA");
  conn(0)->in.Send(configFrame("roomA", "server"));
  conn(0)->in.Send(membershipFrame("probe", "joined"));
  ASSERT_TRUE(Eventually([&] { return events().size() == 1; }));
  EXPECT_EQ(openedCount(), 1u);
  EXPECT_EQ(socket_->ContentFor("roomA"), store);

  // The connection breaks: the store closes, the engine's sessions go, a new
  // connection follows.
  conn(0)->Close();
  ASSERT_TRUE(Eventually([&] { return stores_[0]->closed.load() && ended_.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return dials() == 2 && socket_->Connected("roomA"); }));
  EXPECT_EQ(socket_->ContentFor("roomA"), nullptr);
}

TEST_F(RoomSocketTest, EnvelopesAreRoutedOnlyForTheirSenderAndRoom) {
  ASSERT_TRUE(socket_->Start("roomA", "self", nullptr, 1s, false));
  struct Case {
    const char* name;
    std::string text;
    bool routed;
  };
  const Case cases[] = {
      {"forged from_device", envelopeFrame("roomA", "devB", "roomA", "devC"), false},
      {"empty sender", envelopeFrame("roomA", "", "roomA", ""), false},
      {"envelope of another room", envelopeFrame("roomA", "devB", "roomB", "devB"), false},
      {"frame of another room", envelopeFrame("roomB", "devB", "roomA", "devB"), false},
      {"malformed envelope", frame("folder_sync_index", "roomA", "devB", "[1]"), false},
      {"empty group_key, matching envelope", envelopeFrame("", "devD", "roomA", "devD"), true},
      {"matching", envelopeFrame("roomA", "devB", "roomA", "devB"), true},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    conn(0)->in.Send(c.text);
    if (c.routed) want.push_back("roomA/" + std::string(c.text.find("devD") != std::string::npos ? "devD" : "devB"));
  }
  conn(0)->in.Send(membershipFrame("probe", "joined"));
  ASSERT_TRUE(Eventually([&] { return events().size() == 1; }));
  EXPECT_EQ(routed(), want);
}

TEST_F(RoomSocketTest, StartingAnotherRoomEndsTheFirstSession) {
  ASSERT_TRUE(socket_->Start("roomA", "self", nullptr, 1s, false));
  auto senderA = socket_->SenderFor();
  conn(0)->in.Send(configFrame("roomA", "server"));
  ASSERT_TRUE(Eventually([&] { return socket_->ContentFor("roomA") != nullptr; }));
  common::SignalMessage m;
  m.type = "folder_sync_index";
  m.group_key = "roomA";
  m.sender_id = "self";
  ASSERT_TRUE(senderA->SendSignal(m));

  // The same room and device again: nothing changes; with force it is replaced.
  ASSERT_TRUE(socket_->Start("roomA", "self", nullptr, 1s, false));
  EXPECT_EQ(dials(), 1u);

  ASSERT_TRUE(socket_->Start("roomB", "self", nullptr, 1s, false));
  EXPECT_TRUE(conn(0)->closed.load());
  auto st = senderA->SendSignal(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "folder ws: session is no longer active");
  EXPECT_EQ(socket_->ContentFor("roomA"), nullptr);
  ASSERT_TRUE(Eventually([&] { return stores_[0]->closed.load(); }));

  // A message for another room than the session's is refused too.
  auto senderB = socket_->SenderFor();
  EXPECT_EQ(senderB->SendSignal(m).error().Message(), "folder ws: session is no longer active");
  m.group_key = "roomB";
  EXPECT_TRUE(senderB->SendSignal(m));

  ASSERT_TRUE(socket_->Start("roomB", "self", nullptr, 1s, true));
  EXPECT_EQ(dials(), 3u);
  socket_->StopForRoom("other");
  EXPECT_EQ(socket_->CurrentRoom(), "roomB");
  socket_->StopForRoom("");
  EXPECT_EQ(socket_->CurrentRoom(), "");
  EXPECT_EQ(socket_->SenderFor()->SendSignal(m).error().Message(), "folder ws: not connected");
}

TEST_F(RoomSocketTest, FailedFirstDialIsReportedAndRetried) {
  failDials_ = true;
  auto st = socket_->Start("roomA", "self", nullptr, 1ms, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connect failed: refused");
  ASSERT_TRUE(Eventually([&] { return dials() >= 3; }));
  {
    std::lock_guard lk(mu_);
    failDials_ = false;
  }
  ASSERT_TRUE(Eventually([&] { return socket_->Connected("roomA"); }));
  bool waitLogged = false, restored = false;
  for (const auto& l : logs()) {
    waitLogged |= l.starts_with("同步连接暂不可用，将在 ") && l.ends_with(" 后重试");
    restored |= l == "同步连接已恢复";
  }
  EXPECT_TRUE(waitLogged);
  EXPECT_TRUE(restored);
  EXPECT_EQ(socket_->Start("", "self", nullptr, 1s, false).error().Message(), "folder ws: invalid room or device");
}

TEST_F(RoomSocketTest, MembershipNoticesOncePerDeviceAndEventWithinAMinute) {
  auto clock = std::make_shared<FakeClock>();
  make(clock);
  ASSERT_TRUE(socket_->Start("roomA", "self", nullptr, 1s, false));
  ASSERT_TRUE(Eventually([&] { return socket_->Connected("roomA"); }));
  auto feed = [&](const std::string& t) { socket_->HandleFrameForTest(t); };

  feed(membershipFrame("devB", "joined"));
  feed(membershipFrame("devB", "joined"));
  feed(membershipFrame("self", "joined"));
  feed(frame("folder_sync_membership", "roomA", "devB", R"({"event":"renamed","device_id":"devB"})"));
  feed(frame("folder_sync_membership", "roomA", "devB", R"({"event":"joined","device_id":""})"));
  EXPECT_EQ(events(), std::vector<std::string>{"devB|joined"});
  // A "left" within the minute is a new notice; it reaches the page after
  // the one-second spacing.
  feed(membershipFrame("devB", "left"));
  EXPECT_EQ(events().size(), 1u);
  clock->Advance(1s);
  EXPECT_EQ(events(), (std::vector<std::string>{"devB|joined", "devB|left"}));
  clock->Advance(60s);
  feed(membershipFrame("devB", "joined"));
  EXPECT_EQ(events().back(), "devB|joined");
  EXPECT_EQ(events().size(), 3u);

  // Many devices: the remembered keys stay bounded and the page gets at
  // most one event a second, the last of them.
  for (int i = 0; i < 1000; ++i) feed(membershipFrame("flood" + std::to_string(i), "joined"));
  clock->Advance(1s);
  EXPECT_EQ(events().size(), 4u);
  EXPECT_EQ(events().back().rfind("flood", 0), 0u);
}

TEST(FolderWSRetryDelay, RangesDoubleUpToTheCap) {
  struct Case {
    Duration base;
    int attempt;
    Duration lo, hi;
  };
  const Case cases[] = {
      {1s, 1, 500ms, 1s},  {1s, 2, 1s, 2s},    {1s, 3, 2s, 4s},    {1s, 4, 4s, 8s},      {1s, 5, 8s, 16s},
      {1s, 6, 15s, 30s},   {1s, 50, 15s, 30s}, {0s, 1, 500ms, 1s}, {-5s, 2, 1s, 2s},     {45s, 1, 15s, 30s},
      {1ns, 1, 0ns, 1ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base.count() << "ns attempt " << c.attempt);
    for (int i = 0; i < 200; ++i) {
      Duration d = folderWSRetryDelay(c.base, c.attempt);
      EXPECT_GE(d, c.lo);
      EXPECT_LT(d, c.hi == c.lo ? c.hi + 1ns : c.hi);
    }
  }
}

TEST(FolderWSRetryDelay, WaitTexts) {
  const std::pair<Duration, const char*> cases[] = {
      {750ms, "750ms"}, {1500ms, "1.5s"}, {2s, "2s"}, {15234567us, "15.235s"}, {0ns, "0s"}, {90s, "1m30s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatWait(d), want);
}

TEST(FolderWSFrame, DecodeTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string type, group, sender, payload;
  };
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const Case cases[] = {
      {"plain", R"({"type":"t","group_key":"g","sender_id":"s","payload":{"a":[1,"x\"}"]}})", true, "t", "g", "s",
       R"({"a":[1,"x\"}"]})"},
      {"no payload", R"({"type":"t"})", true, "t", "", "", "null"},
      {"escaped key and value", R"({"sender\u005fid":"d\u0065v","type":"t"})", true, "t", "", "dev", "null"},
      {"unknown members skipped", R"( {"x":{"y":[true,null,-1.5e3]},"type":"t"} )", true, "t", "", "", "null"},
      {"repeated sender", R"({"sender_id":"a","sender_id":"b"})", false},
      {"repeated escaped sender", R"({"sender_id":"a","sender\u005fid":"b"})", false},
      {"sender not a string", R"({"sender_id":5})", false},
      {"array", R"([1])", false},
      {"trailing", R"({"type":"t"}x)", false},
      {"unterminated", R"({"type":"t)", false},
      {"too deep", R"({"payload":)" + deep + "}", false},
      {"control character", "{\"type\":\"a\nb\"}", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DecodeFolderWSFrame(c.text);
    ASSERT_EQ(bool(f), c.ok) << (f ? "" : f.error().Message());
    if (!f) continue;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->groupKey, c.group);
    EXPECT_EQ(f->senderID, c.sender);
    EXPECT_EQ(f->payload, c.payload);
  }
  EXPECT_FALSE(DecodeFolderWSFrame(std::string(100, ' '), 50));
}

}  // namespace
}  // namespace pelorvane::folder
