#include "core/webrtc/sctp_association.h"

#include <gtest/gtest.h>

#include "core/webrtc/crc32c.h"
#include "core/webrtc/sctp_wire.h"
#include "sctp_sim.h"

namespace pelorvane::core::webrtc {
namespace {

using namespace std::chrono_literals;
using sctp::AssociationState;
using testing::LossyFilter;
using testing::Pattern;
using testing::SimLink;

bool up(SimLink& l) {
  return l.A().State() == AssociationState::Established && l.B().State() == AssociationState::Established;
}

// The chunk types of a packet.
std::vector<uint8_t> chunkTypes(std::span<const uint8_t> p) {
  std::vector<uint8_t> t;
  auto r = sctp::PacketReader::Open(p);
  sctp::Chunk c;
  while (r && r->Next(&c)) t.push_back(c.type);
  return t;
}

[[maybe_unused]] bool hasChunk(std::span<const uint8_t> p, uint8_t type) {
  auto t = chunkTypes(p);
  return std::find(t.begin(), t.end(), type) != t.end();
}

TEST(SctpAssociation, HandshakeInEveryOrder) {
  struct Case {
    const char* name;
    bool bLate;      // B connects only after A's INIT reached it
    int dropFirst;   // the first n packets of A are lost
  };
  for (Case c : {Case{"both at once", false, 0}, Case{"one end late", true, 0}, Case{"first INIT lost", false, 1},
                 Case{"INIT and its retransmission lost", true, 2}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    int dropped = 0;
    l.SetFilter([&](int from, std::span<const uint8_t>) {
      SimLink::Fate f;
      if (from == 0 && dropped < c.dropFirst) {
        ++dropped;
        f.copies = 0;
      }
      return f;
    });
    l.A().Connect(l.now());
    if (!c.bLate) l.B().Connect(l.now());
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return up(l); }, 60s));
    EXPECT_EQ(l.recA().connected, 1);
    EXPECT_EQ(l.recB().connected, 1);
    EXPECT_EQ(l.A().OutboundStreams(), 1024);
    // Data flows both ways once up.
    ASSERT_EQ(l.A().Send(1, 53, Pattern(1, 100), {}, l.now()), sctp::Association::SendResult::Ok);
    ASSERT_EQ(l.B().Send(2, 51, Pattern(2, 3000), {}, l.now()), sctp::Association::SendResult::Ok);
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recB().messages.size() == 1 && l.recA().messages.size() == 1; }));
    EXPECT_EQ(l.recB().messages[0].data, Pattern(1, 100));
    EXPECT_EQ(l.recB().messages[0].ppid, 53u);
    EXPECT_EQ(l.recA().messages[0].data, Pattern(2, 3000));
    EXPECT_EQ(l.recA().messages[0].sid, 2);
  }
}

TEST(SctpAssociation, AnUnansweredInitEndsTheAssociationAsLost) {
  SimLink l;
  l.SetFilter([](int, std::span<const uint8_t>) { return SimLink::Fate{0}; });
  l.ConnectBoth();
  ASSERT_TRUE(l.RunUntil([&] { return l.recA().ended.has_value(); }, 300s));
  EXPECT_TRUE(*l.recA().ended);
  EXPECT_EQ(l.A().State(), AssociationState::Ended);
}

// Every message arrives once, whole and in order, whatever the link does.
TEST(SctpAssociation, OrderedMessagesSurviveLossReorderingAndDuplicates) {
  struct Case {
    const char* name;
    int loss, reorder, dup;
  };
  for (Case c : {Case{"clean", 0, 0, 0}, Case{"5% lost", 5, 0, 0}, Case{"reordered", 0, 10, 0},
                 Case{"duplicated", 0, 0, 10}, Case{"everything", 5, 3, 1}, Case{"20% lost", 20, 0, 0}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    l.ConnectBoth();
    ASSERT_TRUE(l.RunUntil([&] { return up(l); }));
    l.SetFilter(LossyFilter(7, c.loss, c.reorder, c.dup));
    // Sizes around the packet and fragment boundaries, up to 200 KiB.
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 300; ++i) sizes.push_back(1 + (i * 7919) % (i % 10 == 0 ? 200000 : 5000));
    size_t next = 0;
    auto& got = l.recB().messages;
    ASSERT_TRUE(l.RunUntil(
        [&] {
          while (next < sizes.size() && l.A().QueuedBytes() < (1 << 20)) {
            EXPECT_EQ(l.A().Send(static_cast<uint16_t>(next % 3), 53, Pattern(next, sizes[next]), {}, l.now()),
                      sctp::Association::SendResult::Ok);
            ++next;
            l.Flush();
          }
          return got.size() == sizes.size();
        },
        600s))
        << got.size() << " of " << sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_EQ(got[i].data, Pattern(i, sizes[i])) << "message " << i;
      ASSERT_EQ(got[i].sid, i % 3);
    }
    auto s = l.A().Stats();
    if (c.loss == 0) {
      EXPECT_EQ(s.timeouts, 0u);
    }
    std::printf("  %s: %zu packets, %lu retransmissions (%lu fast), %lu time-outs, %.1f s\n", c.name, l.Sent(0),
                s.retransmissions, s.fastRetransmits, s.timeouts,
                std::chrono::duration<double>(l.now().time_since_epoch()).count() - 1000);
  }
}

}  // namespace
}  // namespace pelorvane::core::webrtc
