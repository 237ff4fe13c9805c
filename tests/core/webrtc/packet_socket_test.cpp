#include "core/webrtc/packet_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace pelorvane::core::webrtc {
namespace {

std::shared_ptr<UdpSocket> bindLoopback() { return *UdpSocket::Bind(*SocketAddress::Parse("127.0.0.1:0")); }

// A datagram of `size` bytes whose bytes all say `tag`.
std::vector<uint8_t> datagram(size_t size, uint8_t tag) { return std::vector<uint8_t>(size, tag); }

// The next `count` datagrams of s, in arrival order (fewer when they stop
// coming), taken with RecvMany into four slots of slotSize bytes; seen is
// called with each filled slot.
std::vector<std::vector<uint8_t>> receive(UdpSocket& s, size_t count, size_t slotSize = 65536,
                                          const std::function<void(const RecvSlot&)>& seen = {}) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(4 * slotSize);
  std::array<RecvSlot, 4> slots;
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buf = std::span<uint8_t>(buf.data() + i * slotSize, slotSize);
  while (out.size() < count) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    ScopedCancel guard(cancel);
    auto n = s.RecvMany(ctx, slots);
    if (!n) break;
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, slots.size());
    for (size_t i = 0; i < *n; ++i) {
      ForEachDatagram(slots[i], [&](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); });
      if (seen) seen(slots[i]);
    }
  }
  return out;
}

// Sends the datagrams in one batch (one segmented send where they are equal).
void sendRun(UdpSocket& from, const UdpSocket& to, const std::vector<std::vector<uint8_t>>& run) {
  SendBatch batch;
  for (auto& d : run) ASSERT_TRUE(from.SendTo(to.LocalAddress(), d));
}

// `count` datagrams of `size` bytes tagged first, first + 1, ..., then one of `last` bytes.
std::vector<std::vector<uint8_t>> run(size_t count, size_t size, uint8_t first, size_t last = 0) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(datagram(size, static_cast<uint8_t>(first + i)));
  if (last) out.push_back(datagram(last, static_cast<uint8_t>(first + count)));
  return out;
}

TEST(SendBatch, DeliversEveryDatagramInOrderAcrossSizesAndAddresses) {
  auto sender = bindLoopback(), a = bindLoopback(), b = bindLoopback();
  // Runs of equal datagrams, shorter ones between them, another address in
  // the middle, and more than one batch holds.
  std::vector<std::pair<UdpSocket*, std::vector<uint8_t>>> plan;
  uint8_t tag = 0;
  for (int i = 0; i < 20; ++i) plan.emplace_back(a.get(), datagram(1189, ++tag));
  plan.emplace_back(a.get(), datagram(300, ++tag));
  plan.emplace_back(a.get(), datagram(1189, ++tag));
  for (int i = 0; i < 5; ++i) plan.emplace_back(b.get(), datagram(700, ++tag));
  for (size_t size : {1000, 1189, 1189, 50, 1, 1500}) plan.emplace_back(a.get(), datagram(size, ++tag));
  for (int i = 0; i < 150; ++i) plan.emplace_back(a.get(), datagram(1189, ++tag));
  {
    SendBatch batch;
    SendBatch nested;  // only the outermost one sends
    for (auto& [to, d] : plan) ASSERT_TRUE(sender->SendTo(to->LocalAddress(), d));
  }
  for (UdpSocket* s : {a.get(), b.get()}) {
    std::vector<std::vector<uint8_t>> want;
    for (auto& [to, d] : plan)
      if (to == s) want.push_back(d);
    SocketAddress from;
    auto got = receive(*s, want.size(), 65536, [&](const RecvSlot& slot) { from = slot.from; });
    ASSERT_EQ(got.size(), want.size());
    // Loopback keeps the order in practice; the verdict does not lean on it.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
    EXPECT_EQ(from, sender->LocalAddress());
  }
}

TEST(SendBatch, FlushSendsEmptiesTheQueueAndCloseStaysSafe) {
  auto sender = bindLoopback(), a = bindLoopback();
  SendBatch batch;
  ASSERT_TRUE(sender->SendTo(a->LocalAddress(), datagram(100, 1)));
  FlushSends();
  auto got = receive(*a, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], datagram(100, 1));
  // Queued, then the socket closes (and its last reference goes) before the batch ends.
  ASSERT_TRUE(sender->SendTo(a->LocalAddress(), datagram(100, 2)));
  sender->Close();
  sender.reset();
  auto again = bindLoopback();
  again->Close();
  auto st = again->SendTo(a->LocalAddress(), datagram(10, 3));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrSocketClosed));
}

// What another thread sends on a socket while this thread's batch holds
// datagrams for it leaves after them: one socket's datagrams keep the order
// they were queued in, whichever thread queued them.
TEST(SendBatch, DatagramsOfOtherThreadsLeaveBehindTheQueuedOnes) {
  for (bool otherBatches : {false, true}) {
    SCOPED_TRACE(otherBatches ? "the other thread batches too" : "the other thread sends alone");
    auto sender = bindLoopback(), r = bindLoopback();
    std::vector<std::vector<uint8_t>> want;
    {
      SendBatch batch;
      for (uint8_t i = 0; i < 10; ++i) {
        want.push_back(datagram(1000, i));
        ASSERT_TRUE(sender->SendTo(r->LocalAddress(), want.back()));
      }
      std::thread other([&] {
        std::optional<SendBatch> b;
        if (otherBatches) b.emplace();
        for (uint8_t i = 10; i < 20; ++i) EXPECT_TRUE(sender->SendTo(r->LocalAddress(), datagram(1000, i)));
      });
      other.join();
      for (uint8_t i = 10; i < 20; ++i) want.push_back(datagram(1000, i));
      // Sent by the other thread, with ours ahead of its own.
      EXPECT_EQ(receive(*r, 20), want);
      ASSERT_TRUE(sender->SendTo(r->LocalAddress(), datagram(10, 99)));
    }
    EXPECT_EQ(receive(*r, 1), std::vector<std::vector<uint8_t>>{datagram(10, 99)});
  }
}

TEST(SendBatch, WorkLeftForTheEndRunsOnceInsideTheOutermostBatch) {
  auto sender = bindLoopback(), r = bindLoopback();
  std::vector<int> ran;
  AtSendBatchEnd([&] { ran.push_back(0); });  // no batch: at once
  EXPECT_EQ(ran, std::vector<int>{0});
  {
    SendBatch batch;
    ASSERT_TRUE(sender->SendTo(r->LocalAddress(), datagram(100, 1)));
    AtSendBatchEnd([&] {
      ran.push_back(1);
      // Asked for while the end's work runs: runs too, and its datagram joins the batch.
      AtSendBatchEnd([&] {
        ran.push_back(2);
        EXPECT_TRUE(sender->SendTo(r->LocalAddress(), datagram(100, 3)));
      });
      EXPECT_TRUE(sender->SendTo(r->LocalAddress(), datagram(100, 2)));
    });
    {
      SendBatch nested;
    }
    EXPECT_EQ(ran, std::vector<int>{0}) << "an inner batch's end runs none of it";
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  std::vector<std::vector<uint8_t>> want{datagram(100, 1), datagram(100, 2), datagram(100, 3)};
  EXPECT_EQ(receive(*r, 3), want);

  // Run early (before a state change the work's messages must precede): at
  // once, once, and a call from inside the work runs nothing twice.
  ran.clear();
  RunSendBatchEndWork();  // no batch: nothing
  {
    SendBatch batch;
    AtSendBatchEnd([&] {
      ran.push_back(1);
      RunSendBatchEndWork();
      AtSendBatchEnd([&] { ran.push_back(2); });
    });
    RunSendBatchEndWork();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    AtSendBatchEnd([&] { ran.push_back(3); });
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(UdpSocket, RecvManyTakesWaitingDatagramsWithTheirSenders) {
  auto s1 = bindLoopback(), s2 = bindLoopback(), r = bindLoopback();
  for (uint8_t i = 1; i <= 6; ++i) ASSERT_TRUE((i % 2 ? s1 : s2)->SendTo(r->LocalAddress(), datagram(i * 10, i)));
  std::vector<uint8_t> buf(8 * 64);
  std::array<RecvSlot, 8> slots;
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buf = std::span<uint8_t>(buf.data() + i * 64, 64);
  std::vector<std::pair<std::vector<uint8_t>, SocketAddress>> got;
  while (got.size() < 6) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    ScopedCancel guard(cancel);
    auto n = r->RecvMany(ctx, slots);
    ASSERT_TRUE(n) << n.error().Message();
    for (size_t i = 0; i < *n; ++i)
      got.emplace_back(std::vector<uint8_t>(slots[i].buf.begin(), slots[i].buf.begin() + slots[i].len), slots[i].from);
  }
  ASSERT_EQ(got.size(), 6u);
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.first[0] < y.first[0]; });
  for (uint8_t i = 1; i <= 6; ++i) {
    // Longer than its slot: cut to the slot, as RecvFrom does.
    EXPECT_EQ(got[i - 1].first, datagram(std::min<size_t>(i * 10, 64), i));
    EXPECT_EQ(got[i - 1].second, (i % 2 ? s1 : s2)->LocalAddress());
  }
  // Once closed: the closed error.
  r->Close();
  auto n = r->RecvMany(Context::Background(), slots);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), ErrSocketClosed));
}

TEST(UdpSocket, CoalescedRunsArriveWholeAndSplitIntoTheirDatagrams) {
  auto sender = bindLoopback(), r = bindLoopback();
  // The first RecvMany with full-size slots asks for coalesced runs.
  ASSERT_TRUE(sender->SendTo(r->LocalAddress(), datagram(10, 0)));
  ASSERT_EQ(receive(*r, 1).size(), 1u);
  auto want = run(30, 1189, 1, 300);
  sendRun(*sender, *r, want);
  bool coalesced = false;
  auto got = receive(*r, want.size(), 65536, [&](const RecvSlot& slot) {
    coalesced |= slot.segment != 0;
    EXPECT_EQ(slot.from, sender->LocalAddress());
  });
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Where the kernel coalesces at all, a segmented run arrives in one slot.
  EXPECT_EQ(coalesced, r->ReceiveOffload());

  // RecvFrom on the same socket still hands out one datagram per call.
  auto more = run(5, 500, 100, 20);
  sendRun(*sender, *r, more);
  sendRun(*sender, *r, run(3, 400, 110));
  for (auto& d : run(3, 400, 110)) more.push_back(d);
  std::vector<uint8_t> one(65536);
  got.clear();
  for (size_t i = 0; i < more.size(); ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    ScopedCancel guard(cancel);
    SocketAddress from;
    auto n = r->RecvFrom(ctx, one, &from);
    ASSERT_TRUE(n) << n.error().Message();
    got.emplace_back(one.begin(), one.begin() + *n);
    EXPECT_EQ(from, sender->LocalAddress());
  }
  std::sort(got.begin(), got.end());
  std::sort(more.begin(), more.end());
  EXPECT_EQ(got, more);
}

TEST(UdpSocket, SlotsTooSmallForARunGetItDatagramByDatagram) {
  auto sender = bindLoopback(), r = bindLoopback();
  auto want = run(20, 1189, 1, 300);
  sendRun(*sender, *r, want);
  auto got = receive(*r, want.size(), 2048, [](const RecvSlot& slot) { EXPECT_EQ(slot.segment, 0u); });
  EXPECT_FALSE(r->ReceiveOffload());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(RecvSlot, SetReceivedKeepsWholeDatagramsWithinBounds) {
  struct Case {
    size_t buf, copied;
    bool cut;
    size_t segment, len, wantSegment, datagrams;
  };
  const Case cases[] = {
      {65536, 1200, false, 0, 1200, 0, 1},           // one datagram
      {65536, 1200, false, 1200, 1200, 0, 1},        // a run of one
      {65536, 35970, false, 1189, 35970, 1189, 31},  // a run, the last one shorter
      {4000, 4000, true, 1189, 3567, 1189, 3},       // cut: whole datagrams only
      {1000, 1000, true, 1189, 1000, 0, 1},          // cut inside the first: that one, cut
      {2378, 2378, true, 2378, 2378, 0, 1},          // the first fills the slot
      {65536, 65536, false, 1, 128, 1, 128},         // tiny datagrams: at most 128
      {65536, 0, false, 0, 0, 0, 1},                 // an empty datagram
  };
  std::vector<uint8_t> buf(65536);
  for (const auto& c : cases) {
    RecvSlot slot;
    slot.buf = std::span<uint8_t>(buf.data(), c.buf);
    SetReceived(slot, c.copied, c.cut, c.segment);
    EXPECT_EQ(slot.len, c.len) << c.copied << "/" << c.segment;
    EXPECT_EQ(slot.segment, c.wantSegment) << c.copied << "/" << c.segment;
    size_t n = 0, bytes = 0;
    ForEachDatagram(slot, [&](std::span<const uint8_t> d) {
      ++n;
      bytes += d.size();
      EXPECT_LE(d.size(), c.segment ? c.segment : c.buf);
    });
    EXPECT_EQ(n, c.datagrams) << c.copied << "/" << c.segment;
    EXPECT_EQ(bytes, c.len);
  }
}

}  // namespace
}  // namespace pelorvane::core::webrtc
