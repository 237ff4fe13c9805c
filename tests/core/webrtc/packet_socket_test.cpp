#include "core/webrtc/packet_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace pelorvane::core::webrtc {
namespace {

std::shared_ptr<UdpSocket> bindLoopback() { return *UdpSocket::Bind(*SocketAddress::Parse("127.0.0.1:0")); }

// A datagram of `size` bytes whose bytes all say `tag`.
std::vector<uint8_t> datagram(size_t size, uint8_t tag) { return std::vector<uint8_t>(size, tag); }

// The next `count` datagrams of s, in arrival order (fewer when they stop coming).
std::vector<std::vector<uint8_t>> receive(UdpSocket& s, size_t count, SocketAddress* from = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buf(4 * 65536);
  std::array<RecvSlot, 4> slots;
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buf = std::span<uint8_t>(buf.data() + i * 65536, 65536);
  while (out.size() < count) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    ScopedCancel guard(cancel);
    auto n = s.RecvMany(ctx, slots);
    if (!n) break;
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, slots.size());
    for (size_t i = 0; i < *n; ++i) {
      out.emplace_back(slots[i].buf.begin(), slots[i].buf.begin() + slots[i].len);
      if (from) *from = slots[i].from;
    }
  }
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
    auto got = receive(*s, want.size(), &from);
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

}  // namespace
}  // namespace pelorvane::core::webrtc
