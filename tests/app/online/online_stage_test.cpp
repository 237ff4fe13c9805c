#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "app/hub_client.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "online/session.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

const std::string kSession = "0123456789abcdef0123456789abcdef";
constexpr size_t kFileBytes = 1 << 20;

using StageRoom = HubRoom<TransferSignalServices>;
using StageClient = StageRoom::Client;

// One side's stage: its body copies src to dst in chunks and waits
// halfway until the test lets it go on (or its context ends).
struct StageSide {
  StageClient& client;
  std::shared_ptr<TransferTask> task;
  std::filesystem::path src, dst;
  Signal halfway, gate;
  std::atomic<bool> done{false};
  online::StageResult result;
  TimePoint endedAt{};
  std::thread runner;
  CancelFunc cancel;

  StageSide(StageClient& c, std::string direction, std::string peer, std::filesystem::path from,
            std::filesystem::path to)
      : client(c), src(std::move(from)), dst(std::move(to)) {
    task = makeTask("t1", "transferring", std::move(direction), kFileBytes);
    task->PeerID = std::move(peer);
    task->FileMD5 = "d41d8cd98f00b204e9800998ecf8427e";
    task->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, "", 0);
    AppTestAccess::setActiveTask(*client.app, task);
  }
  ~StageSide() {
    cancel();
    gate.Fire();
    if (runner.joinable()) runner.join();
  }
  online::StageResult copy(const Context& ctx) {
    std::ifstream in(src, std::ios::binary);
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(64 << 10);
    size_t copied = 0;
    while (in.read(buf.data(), buf.size()), in.gcount() > 0) {
      if (ctx.Done()) return {false, Fail(ctx.Err())};
      out.write(buf.data(), in.gcount());
      copied += in.gcount();
      if (copied == kFileBytes / 2) {
        halfway.Fire();
        if (!gate.Wait(ctx)) return {false, Fail(ctx.Err())};
      }
    }
    out.close();
    return {static_cast<bool>(out), Ok()};
  }
  void start(std::shared_ptr<FakeClock> clock) {
    auto [ctx, c] = WithCancel(Context::WithClock(clock));
    cancel = c;
    runner = std::thread([this, clock, ctx] {
      online::OnlineStageRunner r;
      r.run = [this](const Context& ctx, const std::string&, std::optional<int64_t>) { return copy(ctx); };
      result = client.app->onlineTransfer().coordinateOnlineStage(ctx, task, 0, "https", true, std::move(r));
      endedAt = clock->Now();
      done = true;
    });
  }
  std::optional<online::OnlineTransferStage> route() {
    return TransferTestAccess::read(*client.app, [&] { return task->onlinePolicy->route; });
  }
};

// Two Apps run one stage whose bodies copy a file; with cut, the uploader's
// socket dies while both bodies are halfway.
TEST(OnlineStageHub, TwoAppsRunAStageAndACutSocketEndsBothWithinTheDeadlines) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the uploader's socket is cut mid-stage" : "a whole stage");
    StageRoom room;
    std::string why;
    ASSERT_TRUE(room.start(&why)) << why;
    auto clock = std::make_shared<FakeClock>();
    StageClient& down = room.add("client_down", "pc-down", clock);
    StageClient& up = room.add("client_up", "pc-up", clock);
    ASSERT_EQ(room.join(down), "");
    ASSERT_EQ(room.join(up), "");
    const std::filesystem::path src = up.dir.path() / "source.bin";
    {
      auto bytes = RandomBytes(kFileBytes);
      ASSERT_TRUE(bytes);
      std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }
    StageSide d(down, "download", up.id, src, down.dir.path() / "received.bin");
    StageSide u(up, "upload", down.id, src, up.dir.path() / "staged.bin");
    // Time moves in ticks, with room for the messages to cross between them.
    std::atomic<bool> stopTime{false};
    std::thread time([&] {
      while (!stopTime) {
        std::this_thread::sleep_for(50ms);
        clock->Advance(online::kStageTick);
      }
    });
    struct StopTime {
      std::atomic<bool>& stop;
      std::thread& t;
      ~StopTime() {
        stop = true;
        t.join();
      }
    } stopTimeAtEnd{stopTime, time};
    d.start(clock);
    u.start(clock);
    // Both saw each other ready and started their bodies.
    ASSERT_TRUE(d.halfway.WaitFor(60s));
    ASSERT_TRUE(u.halfway.WaitFor(60s));
    EXPECT_EQ(d.route()->state, "ready");
    const TimePoint cutAt = clock->Now();
    if (cut) {
      ASSERT_TRUE(room.hub().Kill(up.id));
    }
    d.gate.Fire();
    u.gate.Fire();
    ASSERT_TRUE(eventuallyTrue([&] { return d.done && u.done; }, 120000ms));
    d.runner.join();
    u.runner.join();

    for (StageSide* s : {&d, &u}) {
      SCOPED_TRACE(s->task->Direction);
      EXPECT_TRUE(s->result.done);
      if (!cut) {
        EXPECT_TRUE(s->result.status) << s->result.status.error().Message();
      } else if (!s->result.status) {
        EXPECT_EQ(s->result.status.error().Message(), "peer transfer stage closure unavailable");
      }
      // At most 15 s for the peer's closure, and 15 s more once this side
      // closed on its own (with a few seconds for a slow machine's ticks).
      EXPECT_LE(s->endedAt - cutAt, 35s);
      auto r = s->route();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->state, "closed");
    }
    EXPECT_EQ(d.route()->outcome, "complete") << "the bodies need no socket";
    // The uploader stops its body once the downloader has completed.
    EXPECT_TRUE(u.route()->outcome == "complete" || u.route()->outcome == "failed") << u.route()->outcome;
    std::ifstream a(src, std::ios::binary), b(d.dst, std::ios::binary);
    EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {}));
  }
}

}  // namespace
}  // namespace pelorvane::app
