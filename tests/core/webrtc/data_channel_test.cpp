#include "core/webrtc/data_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <random>

#include "base/task.h"
#include "dtls_pipe.h"

namespace pelorvane::core::webrtc {
namespace {

using testing::PipeEnd;
using namespace std::chrono_literals;

// Waits (real time) until pred holds.
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Received {
  std::mutex mu;
  std::vector<std::pair<std::vector<uint8_t>, bool>> messages;
  size_t bytes = 0;
  void add(std::span<const uint8_t> d, bool binary) {
    std::lock_guard lk(mu);
    messages.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), binary);
    bytes += d.size();
  }
  size_t count() {
    std::lock_guard lk(mu);
    return messages.size();
  }
  size_t total() {
    std::lock_guard lk(mu);
    return bytes;
  }
};

// One end of the full stack: DTLS over a pipe end, SCTP over DTLS, channels over SCTP.
struct End {
  std::shared_ptr<PipeEnd> pipe;
  std::shared_ptr<DatagramTransport> lower;  // between DTLS and the pipe, when set
  std::shared_ptr<DtlsCertificate> cert;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DataChannelHost> host;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> remote;

  std::vector<std::shared_ptr<DataChannel>> remotes() {
    std::lock_guard lk(mu);
    return remote;
  }
};

// Two ends, wired and started; the client takes even stream ids.
struct Stack {
  End client, server;
  using Wrap = std::function<std::shared_ptr<DatagramTransport>(std::shared_ptr<PipeEnd>)>;
  explicit Stack(SctpConfig sc = {}, std::function<void(End&)> beforeStart = {},
                 std::shared_ptr<Clock> hostClock = nullptr, Wrap wrap = {})
      : hostClock(std::move(hostClock)) {
    auto [a, b] = PipeEnd::Make();
    client.pipe = a;
    server.pipe = b;
    if (wrap) {
      client.lower = wrap(a);
      server.lower = wrap(b);
    }
    client.cert = *DtlsCertificate::Generate();
    server.cert = *DtlsCertificate::Generate();
    build(client, DtlsRole::Client, server.cert->Fingerprint(), sc);
    build(server, DtlsRole::Server, client.cert->Fingerprint(), sc);
    if (beforeStart) {
      beforeStart(client);
      beforeStart(server);
    }
    EXPECT_TRUE(server.dtls->Start());
    EXPECT_TRUE(client.dtls->Start());
  }
  ~Stack() {
    for (End* e : {&client, &server}) {
      e->sctp->Stop();
      e->host->Close();
      e->dtls->Stop();
    }
  }
  std::shared_ptr<Clock> hostClock;
  void build(End& e, DtlsRole role, std::string remoteFp, SctpConfig sc) {
    e.dtls = *DtlsTransport::Create(e.lower ? e.lower : e.pipe, {role, e.cert, {"sha-256", remoteFp}});
    e.sctp = *SctpTransport::Create(e.dtls, sc);
    e.host = DataChannelHost::Create(e.sctp, role, hostClock);
    e.host->OnRemoteChannel([&e](std::shared_ptr<DataChannel> ch) {
      std::lock_guard lk(e.mu);
      e.remote.push_back(std::move(ch));
    });
    std::weak_ptr<SctpTransport> sctp = e.sctp;
    e.dtls->OnStateChange([sctp](DtlsState s) {
      if (s == DtlsState::Connected)
        if (auto t = sctp.lock()) (void)t->Start();
    });
  }
};

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DataChannel, OpenedLocallyAdoptedRemotelyAndMessagesBothWays) {
  Stack s;
  auto ch = DataChannel::Create("file-transfer");
  Signal opened;
  ch->OnOpen([&] { opened.Fire(); });
  Received atClient;
  ch->OnMessage([&](std::span<const uint8_t> d, bool bin) { atClient.add(d, bin); });
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(opened.WaitFor(10s));
  EXPECT_EQ(ch->State(), DataChannelState::Open);
  ASSERT_TRUE(ch->Id().has_value());
  EXPECT_EQ(*ch->Id() % 2, 0) << "the DTLS client takes even stream ids";

  ASSERT_TRUE(ch->Send(bytes("binary one")));
  ASSERT_TRUE(ch->SendText("text two"));
  ASSERT_TRUE(ch->Send({}));  // empty binary message
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  auto peer = s.server.remotes()[0];
  EXPECT_EQ(peer->Label(), "file-transfer");
  EXPECT_TRUE(peer->Ordered());
  EXPECT_EQ(peer->Protocol(), "");
  EXPECT_EQ(peer->Id(), ch->Id());
  // Set late: what arrived meanwhile is held and replayed in order.
  Received atServer;
  peer->OnMessage([&](std::span<const uint8_t> d, bool bin) { atServer.add(d, bin); });
  ASSERT_TRUE(eventually([&] { return atServer.count() == 3; }));
  {
    std::lock_guard lk(atServer.mu);
    EXPECT_EQ(std::string(atServer.messages[0].first.begin(), atServer.messages[0].first.end()), "binary one");
    EXPECT_TRUE(atServer.messages[0].second);
    EXPECT_EQ(std::string(atServer.messages[1].first.begin(), atServer.messages[1].first.end()), "text two");
    EXPECT_FALSE(atServer.messages[1].second);
    EXPECT_TRUE(atServer.messages[2].first.empty());
    EXPECT_TRUE(atServer.messages[2].second);
  }
  ASSERT_TRUE(peer->Send(bytes("reply")));
  ASSERT_TRUE(eventually([&] { return atClient.count() == 1; }));
}

TEST(DataChannel, ChannelsFromBothEndsGetTheirParity) {
  Stack s;
  auto a = DataChannel::Create("a");
  auto b = DataChannel::Create("any label at all", DataChannelInit{.ordered = false, .protocol = "x-proto"});
  ASSERT_TRUE(s.client.host->Add(a));
  ASSERT_TRUE(s.server.host->Add(b));
  ASSERT_TRUE(eventually([&] { return a->State() == DataChannelState::Open && b->State() == DataChannelState::Open; }));
  EXPECT_EQ(*a->Id() % 2, 0);
  EXPECT_EQ(*b->Id() % 2, 1);
  ASSERT_TRUE(eventually([&] { return s.client.remotes().size() == 1 && s.server.remotes().size() == 1; }));
  auto adopted = s.client.remotes()[0];
  EXPECT_EQ(adopted->Label(), "any label at all");
  EXPECT_EQ(adopted->Protocol(), "x-proto");
  EXPECT_FALSE(adopted->Ordered());
}

TEST(DataChannel, LargeMessagesReassembledAndOversizedDropped) {
  SctpConfig sc;
  sc.maxSendMessageSize = 8 << 20;
  sc.maxReceiveMessageSize = 4 << 20;
  Stack s(sc);
  auto ch = DataChannel::Create("big");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  auto peer = s.server.remotes()[0];
  Received got;
  std::atomic<int> errors{0};
  peer->OnMessage([&](std::span<const uint8_t> d, bool bin) { got.add(d, bin); });
  peer->OnError([&](const Error& e) {
    if (errors::Is(e, ErrDataChannelMessageTooLarge)) ++errors;
  });
  std::vector<uint8_t> big(3 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  std::vector<uint8_t> huge(5 << 20, 0xab);
  ASSERT_TRUE(ch->Send(big));
  ASSERT_TRUE(ch->Send(huge));  // above what the receiver takes
  ASSERT_TRUE(ch->Send(bytes("after")));
  ASSERT_TRUE(eventually([&] { return got.count() == 2; }, 20s));
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.messages[0].first, big);
  EXPECT_EQ(std::string(got.messages[1].first.begin(), got.messages[1].first.end()), "after");
  EXPECT_EQ(errors.load(), 1);
  // Too large for the far end's announced limit: refused at once.
  std::vector<uint8_t> over((8 << 20) + 1);
  auto st = ch->Send(over);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDataChannelMessageTooLarge));
}

// Messages sent together arrive in order; one the far end's limit refuses
// stops the rest, and those before it still go.
TEST(DataChannel, SendManyKeepsOrderAndStopsAtARefusedMessage) {
  SctpConfig sc;
  sc.maxSendMessageSize = 1 << 20;
  Stack s(sc);
  auto ch = DataChannel::Create("many");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  auto peer = s.server.remotes()[0];
  Received got;
  peer->OnMessage([&](std::span<const uint8_t> d, bool bin) { got.add(d, bin); });
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < 40; ++i) msgs.push_back(std::vector<uint8_t>(size_t(20000 + i), uint8_t(i)));
  std::vector<std::span<const uint8_t>> spans(msgs.begin(), msgs.end());
  auto [taken, st] = ch->SendMany(spans);
  EXPECT_TRUE(st);
  EXPECT_EQ(taken, msgs.size());
  std::vector<uint8_t> over((1 << 20) + 1);
  std::span<const uint8_t> last = bytes("last");
  std::vector<std::span<const uint8_t>> tail{spans[0], over, last};
  auto [taken2, st2] = ch->SendMany(tail);
  EXPECT_EQ(taken2, 1u);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(errors::Is(st2.error(), ErrDataChannelMessageTooLarge));
  ASSERT_TRUE(eventually([&] { return got.count() == msgs.size() + 1; }, 20s));
  std::lock_guard lk(got.mu);
  for (size_t i = 0; i < msgs.size(); ++i) {
    EXPECT_EQ(got.messages[i].first, msgs[i]);
    EXPECT_TRUE(got.messages[i].second);
  }
  EXPECT_EQ(got.messages.back().first, msgs[0]);
}

TEST(DataChannel, BackPressureWithLowWaterCallback) {
  Stack s;
  auto ch = DataChannel::Create("bulk");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  Received got;
  s.server.remotes()[0]->OnMessage([&](std::span<const uint8_t> d, bool bin) { got.add(d, bin); });

  ch->SetBufferedAmountLowThreshold(256 << 10);
  std::mutex mu;
  std::condition_variable cv;
  int lows = 0;
  ch->OnBufferedAmountLow([&] {
    std::lock_guard lk(mu);
    ++lows;
    cv.notify_all();
  });
  const size_t kTotal = 32 << 20, kChunk = 16 << 10, kHigh = 1 << 20;
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  size_t sent = 0, peak = 0;
  while (sent < kTotal) {
    if (ch->BufferedAmount() > kHigh) {
      std::unique_lock lk(mu);
      int seen = lows;
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return lows > seen || ch->BufferedAmount() <= kHigh; }));
      continue;
    }
    ASSERT_TRUE(ch->Send(chunk));
    sent += kChunk;
    peak = std::max(peak, ch->BufferedAmount());
  }
  EXPECT_LE(peak, kHigh + kChunk);
  ASSERT_TRUE(eventually([&] { return got.total() == kTotal; }, 30s)) << got.total();
  EXPECT_EQ(got.count(), kTotal / kChunk);
  EXPECT_GT(lows, 0);
  EXPECT_TRUE(eventually([&] { return ch->BufferedAmount() == 0; }));
}

// A bad network on the way out: 5% of datagrams lost, 3% held back behind
// the next one, 1% sent twice.
class LossyLink : public DatagramTransport {
 public:
  LossyLink(std::shared_ptr<PipeEnd> inner, uint32_t seed) : inner_(std::move(inner)), rng_(seed) {}
  Status SendDatagram(std::span<const uint8_t> d) override {
    std::vector<std::vector<uint8_t>> out;
    {
      std::lock_guard lk(mu_);
      int roll = static_cast<int>(rng_() % 100);
      if (roll < 5) return Ok();
      if (roll < 8 && held_.empty()) {
        held_.assign(d.begin(), d.end());
        return Ok();
      }
      out.emplace_back(d.begin(), d.end());
      if (roll < 9) out.emplace_back(d.begin(), d.end());
      if (!held_.empty()) out.push_back(std::move(held_));
      held_.clear();
    }
    for (auto& x : out) (void)inner_->SendDatagram(x);
    return Ok();
  }
  void SetDatagramReceiver(Receiver r) override { inner_->SetDatagramReceiver(std::move(r)); }

 private:
  std::shared_ptr<PipeEnd> inner_;
  std::mutex mu_;
  std::mt19937 rng_;
  std::vector<uint8_t> held_;
};

// Drops what its end sends while muted.
class MutableLink : public DatagramTransport {
 public:
  explicit MutableLink(std::shared_ptr<PipeEnd> inner) : inner_(std::move(inner)) {}
  Status SendDatagram(std::span<const uint8_t> d) override {
    if (muted.load()) return Ok();
    return inner_->SendDatagram(d);
  }
  void SetDatagramReceiver(Receiver r) override { inner_->SetDatagramReceiver(std::move(r)); }
  std::atomic<bool> muted{false};

 private:
  std::shared_ptr<PipeEnd> inner_;
};

// A message lost on the way is sent again by the retransmission time-out,
// also when the time-out falls due while the association's event thread is
// busy with a task: it is handled once the task returns.
TEST(DataChannel, ALostMessageIsSentAgainAfterATaskThatHeldTheEventThread) {
  std::vector<std::shared_ptr<MutableLink>> links;
  Stack s({}, {}, nullptr, [&](std::shared_ptr<PipeEnd> p) {
    links.push_back(std::make_shared<MutableLink>(p));
    return links.back();
  });
  auto ch = DataChannel::Create("late");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }, 30s));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }, 30s));
  Received got;
  s.server.remotes()[0]->OnMessage([&](std::span<const uint8_t> d, bool b) { got.add(d, b); });
  MutableLink& client = *links[0];
  client.muted = true;
  ASSERT_TRUE(ch->Send(bytes("lost once")));
  std::atomic<bool> ran{false};
  // Longer than the shortest retransmission time-out (400 ms).
  ASSERT_TRUE(s.client.sctp->Post([&] {
    std::this_thread::sleep_for(1500ms);
    client.muted = false;
    ran = true;
  }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }, 30s));
  ASSERT_TRUE(eventually([&] { return got.count() == 1; }, 60s));
  std::lock_guard lk(got.mu);
  EXPECT_EQ(std::string(got.messages[0].first.begin(), got.messages[0].first.end()), "lost once");
}

TEST(DataChannel, ReliableOrderedChannelDeliversEverythingOverALossyLink) {
  uint32_t seed = 1;
  Stack s({}, {}, nullptr, [&](std::shared_ptr<PipeEnd> p) { return std::make_shared<LossyLink>(p, seed++); });
  auto ch = DataChannel::Create("bulk");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }, 30s));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }, 30s));
  // Each message carries its index and a pattern derived from it: any loss,
  // duplicate or reordering of messages or bytes shows.
  const size_t kTotal = 64 << 20, kSize = 64 << 10, kCount = kTotal / kSize;
  auto message = [&](size_t i) {
    std::vector<uint8_t> m(kSize);
    for (size_t k = 0; k < kSize; ++k) m[k] = static_cast<uint8_t>((i * 131 + k * 7 + k / 251) & 0xff);
    std::memcpy(m.data(), &i, sizeof i);
    return m;
  };
  std::atomic<size_t> next{0}, bad{0};
  s.server.remotes()[0]->OnMessage([&](std::span<const uint8_t> d, bool) {
    size_t i = next++;
    if (d.size() != kSize || !std::equal(d.begin(), d.end(), message(i).begin())) ++bad;
  });
  std::mutex mu;
  std::condition_variable cv;
  ch->SetBufferedAmountLowThreshold(1 << 20);
  ch->OnBufferedAmountLow([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  for (size_t i = 0; i < kCount; ++i) {
    std::unique_lock lk(mu);
    // Progress, not speed, is the verdict: a stall of 60 s fails.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return ch->BufferedAmount() <= (4 << 20); })) << "stalled at message " << i;
    lk.unlock();
    ASSERT_TRUE(ch->Send(message(i)));
  }
  size_t last = 0;
  auto quiet = std::chrono::steady_clock::now();
  while (next.load() < kCount) {
    if (next.load() != last) {
      last = next.load();
      quiet = std::chrono::steady_clock::now();
    }
    ASSERT_LT(std::chrono::steady_clock::now() - quiet, 60s) << "delivery stalled at " << last << " of " << kCount;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(next.load(), kCount);
  EXPECT_EQ(bad.load(), 0u);
}

TEST(DataChannel, CloseReachesBothEnds) {
  Stack s;
  auto ch = DataChannel::Create("c");
  Signal closedHere, closedThere;
  ch->OnClose([&] { closedHere.Fire(); });
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  auto peer = s.server.remotes()[0];
  peer->OnClose([&] { closedThere.Fire(); });
  ch->Close();
  EXPECT_TRUE(closedThere.WaitFor(10s));
  EXPECT_TRUE(closedHere.WaitFor(10s));
  EXPECT_EQ(ch->State(), DataChannelState::Closed);
  EXPECT_EQ(peer->State(), DataChannelState::Closed);
  EXPECT_FALSE(ch->Send(bytes("x")));
  // The stream id is free again for a new channel.
  auto again = DataChannel::Create("c2");
  ASSERT_TRUE(s.client.host->Add(again));
  ASSERT_TRUE(eventually([&] { return again->State() == DataChannelState::Open; }));
}

TEST(DataChannel, AMessageSentBeforeTheLinkClosedArrivesBeforeTheClose) {
  Stack s;
  auto ch = DataChannel::Create("c");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1 && ch->State() == DataChannelState::Open; }));
  auto peer = s.server.remotes()[0];
  std::mutex mu;
  std::vector<std::string> seen;
  peer->OnMessage([&](std::span<const uint8_t> d, bool) {
    std::lock_guard lk(mu);
    seen.emplace_back(d.begin(), d.end());
  });
  // The close is handled in the association's queue, as the peer
  // connection does, behind what the association received before it.
  std::weak_ptr<SctpTransport> sctp = s.server.sctp;
  s.server.dtls->OnStateChange([&, sctp](DtlsState st) {
    if (st != DtlsState::Closed) return;
    if (auto a = sctp.lock())
      a->Post([&] {
        std::lock_guard lk(mu);
        seen.emplace_back("closed");
      });
  });
  // The last message and the close arrive in one read. The message is
  // larger than any control packet, so its datagram is known when it waits.
  const std::string last(600, 'L');
  s.server.pipe->Hold(true);
  ASSERT_TRUE(ch->Send(bytes(last)));
  ASSERT_TRUE(eventually([&] { return s.server.pipe->WaitingOver(last.size()) >= 1; }));
  const size_t before = s.server.pipe->Waiting();
  s.client.dtls->Stop();
  ASSERT_TRUE(eventually([&] { return s.server.pipe->Waiting() > before; }));
  s.server.pipe->Hold(false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 2;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{last, "closed"}));
}

TEST(DataChannel, CloseGivesUpWaitingForAFarEndThatNeverAnswers) {
  auto clock = std::make_shared<FakeClock>();
  Stack s({}, {}, clock);
  auto ch = DataChannel::Create("c");
  Signal closed;
  ch->OnClose([&] { closed.Fire(); });
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open && s.server.remotes().size() == 1; }));
  auto sid = *ch->Id();
  s.server.pipe->SetFilter([](std::vector<uint8_t>&) { return false; });  // the far end goes silent
  ch->Close();
  EXPECT_EQ(ch->State(), DataChannelState::Closing);
  clock->Advance(DataChannelHost::kCloseWait - 1s);
  EXPECT_FALSE(closed.WaitFor(200ms));
  clock->Advance(1s);
  ASSERT_TRUE(closed.WaitFor(10s));
  EXPECT_EQ(ch->State(), DataChannelState::Closed);
  // Its stream stays out of use while the far end may still send on it.
  auto next = DataChannel::Create("next");
  ASSERT_TRUE(s.client.host->Add(next));
  ASSERT_TRUE(eventually([&] { return next->State() == DataChannelState::Open; }));
  EXPECT_NE(*next->Id(), sid);
}

TEST(DataChannel, BufferedAmountCountsOnlyTheApplicationsBytes) {
  Stack s;
  // Checked inside the handlers, on the event thread, before the protocol's
  // own open and acknowledgement messages can have left.
  std::atomic<long> atOpen{-1}, afterEmpty{-1}, afterThree{-1}, adopted{-1};
  s.server.host->OnRemoteChannel([&](std::shared_ptr<DataChannel> peer) {
    adopted = static_cast<long>(peer->BufferedAmount());
    std::lock_guard lk(s.server.mu);
    s.server.remote.push_back(peer);
  });
  auto ch = DataChannel::Create("counted");
  ch->OnOpen([&] {
    atOpen = static_cast<long>(ch->BufferedAmount());
    ASSERT_TRUE(ch->Send({}));
    afterEmpty = static_cast<long>(ch->BufferedAmount());
    ASSERT_TRUE(ch->Send(bytes("abc")));
    afterThree = static_cast<long>(ch->BufferedAmount());
  });
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return adopted.load() >= 0 && afterThree.load() >= 0; }));
  EXPECT_EQ(atOpen.load(), 0);      // the open message is not counted
  EXPECT_EQ(afterEmpty.load(), 0);  // nor the byte that stands for an empty message
  EXPECT_EQ(afterThree.load(), 3);
  EXPECT_EQ(adopted.load(), 0);  // nor the acknowledgement of a channel the peer opened
  EXPECT_TRUE(eventually([&] { return ch->BufferedAmount() == 0; }));
}

TEST(DataChannel, AssociationLossClosesChannels) {
  Stack s;
  auto ch = DataChannel::Create("x");
  Signal closed;
  ch->OnClose([&] { closed.Fire(); });
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }));
  s.server.sctp->Stop();  // aborts the association
  EXPECT_TRUE(closed.WaitFor(10s));
  EXPECT_EQ(s.client.sctp->State(), SctpState::Closed);
}

TEST(DataChannel, HandlerMayCloseFromInsideACallback) {
  Stack s;
  auto ch = DataChannel::Create("echo");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  auto peer = s.server.remotes()[0];
  Signal done;
  // Replaces its own handler and stops the association from the event thread.
  peer->OnMessage([&, peer](std::span<const uint8_t>, bool) {
    peer->OnMessage(nullptr);
    s.server.sctp->Stop();
    done.Fire();
  });
  ASSERT_TRUE(ch->Send(bytes("bye")));
  EXPECT_TRUE(done.WaitFor(10s));
}

// Stop waits for a handler that is running (on whichever thread delivers),
// and returns once it has.
TEST(DataChannel, StopWaitsForARunningHandlerAndReturnsAfterIt) {
  Stack s;
  auto ch = DataChannel::Create("hold");
  ASSERT_TRUE(s.client.host->Add(ch));
  ASSERT_TRUE(eventually([&] { return s.server.remotes().size() == 1; }));
  Signal entered, release;
  std::atomic<bool> handlerDone{false};
  s.server.remotes()[0]->OnMessage([&](std::span<const uint8_t>, bool) {
    entered.Fire();
    release.WaitFor(30s);
    handlerDone = true;
  });
  ASSERT_TRUE(ch->Send(bytes("hold")));
  ASSERT_TRUE(entered.WaitFor(10s));
  std::atomic<bool> stopped{false};
  std::atomic<bool> doneWhenStopped{false};
  std::thread stopper([&] {
    s.server.sctp->Stop();
    doneWhenStopped = handlerDone.load();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  release.Fire();
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10s));
  stopper.join();
  EXPECT_TRUE(doneWhenStopped.load());
}

}  // namespace
}  // namespace pelorvane::core::webrtc
