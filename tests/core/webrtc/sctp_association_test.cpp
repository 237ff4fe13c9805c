#include "core/webrtc/sctp_association.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/webrtc/crc32c.h"
#include "core/webrtc/sctp_internal.h"
#include "core/webrtc/sctp_wire.h"
#include "sctp_sim.h"

namespace pelorvane::core::webrtc {
namespace {

using namespace std::chrono_literals;
using sctp::AssociationState;
using sctp::MessageOptions;
using Result = sctp::Association::SendResult;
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

bool hasChunk(std::span<const uint8_t> p, uint8_t type) {
  auto t = chunkTypes(p);
  return std::find(t.begin(), t.end(), type) != t.end();
}

// Calls f(chunk) for every chunk of a type in the packets.
template <typename F>
void eachChunk(const std::vector<std::vector<uint8_t>>& packets, uint8_t type, F&& f) {
  for (auto& p : packets) {
    auto r = sctp::PacketReader::Open(p);
    sctp::Chunk c;
    while (r && r->Next(&c))
      if (c.type == type) f(c);
  }
}

// The results of the re-configuration responses in the packets, by request.
std::vector<std::pair<uint32_t, uint32_t>> reconfigResponses(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  eachChunk(packets, sctp::kChunkReconfig, [&](const sctp::Chunk& c) {
    sctp::ParamReader r(c.value);
    sctp::Param p;
    while (r.Next(&p))
      if (auto q = sctp::ParseReconfigResponse(p)) out.emplace_back(q->responseSeq, q->result);
  });
  return out;
}

// DATA chunks in the packets.
std::vector<sctp::DataChunk> dataChunks(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<sctp::DataChunk> out;
  eachChunk(packets, sctp::kChunkData, [&](const sctp::Chunk& c) { out.push_back(*sctp::ParseData(c)); });
  return out;
}

// What each end chose in its INIT: the tag packets to it carry and its first TSN.
struct Ends {
  uint32_t tag[2] = {};
  uint32_t tsn[2] = {};
};

Ends connect(SimLink& l) {
  l.Capture(true);
  l.ConnectBoth();
  EXPECT_TRUE(l.RunUntil([&] { return up(l); }));
  l.Run(100ms);  // the handshake's last packets land
  Ends e;
  for (int i = 0; i < 2; ++i) {
    eachChunk(l.Captured(i), sctp::kChunkInit, [&](const sctp::Chunk& c) {
      auto init = sctp::ParseInit(c);
      e.tag[i] = init->initiateTag;
      e.tsn[i] = init->initialTsn;
    });
    l.Captured(i).clear();
  }
  l.Capture(false);
  return e;
}

// Big-endian fields of a crafted chunk.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u16(uint32_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  Bytes& u32(uint32_t x) { return u16(x >> 16).u16(x & 0xffff); }
  Bytes& raw(std::span<const uint8_t> s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
};

struct RawChunk {
  uint8_t type;
  uint8_t flags;
  std::vector<uint8_t> value;
};

// A packet as the far end would send it to the end whose tag is vtag.
std::vector<uint8_t> packet(uint32_t vtag, const std::vector<RawChunk>& chunks) {
  std::vector<uint8_t> buf;
  sctp::PacketWriter w(buf, 65535, 5000, 5000, vtag);
  for (auto& c : chunks) w.Add(c.type, c.flags, c.value);
  w.Finish(false);
  return buf;
}

RawChunk dataChunk(uint32_t tsn, uint16_t sid, uint16_t ssn, uint32_t ppid, std::span<const uint8_t> payload,
                   uint8_t flags = sctp::kDataBegin | sctp::kDataEnd) {
  return {sctp::kChunkData, flags, Bytes{}.u32(tsn).u16(sid).u16(ssn).u32(ppid).raw(payload).v};
}

RawChunk sackChunk(uint32_t cum, uint32_t arwnd, const std::vector<std::pair<uint16_t, uint16_t>>& gaps,
                   uint16_t gapCount, uint16_t dupCount = 0) {
  Bytes b;
  b.u32(cum).u32(arwnd).u16(gapCount).u16(dupCount);
  for (auto [s, e] : gaps) b.u16(s).u16(e);
  for (uint16_t i = 0; i < dupCount; ++i) b.u32(cum - i);
  return {sctp::kChunkSack, 0, b.v};
}

RawChunk forwardTsnChunk(uint32_t cum, const std::vector<std::pair<uint16_t, uint16_t>>& streams = {}) {
  Bytes b;
  b.u32(cum);
  for (auto [sid, ssn] : streams) b.u16(sid).u16(ssn);
  return {sctp::kChunkForwardTsn, 0, b.v};
}

RawChunk resetRequestChunk(uint32_t reqSeq, uint32_t respSeq, uint32_t lastTsn, const std::vector<uint16_t>& sids) {
  Bytes p;
  p.u32(reqSeq).u32(respSeq).u32(lastTsn);
  for (uint16_t sid : sids) p.u16(sid);
  std::vector<uint8_t> v;
  sctp::AppendParam(v, sctp::kParamOutgoingResetRequest, p.v);
  return {sctp::kChunkReconfig, 0, v};
}

// Injects a packet into side i n times, 10,000 a second, the link running meanwhile.
void flood(SimLink& l, int i, std::span<const uint8_t> p, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    l.Inject(i, p);
    l.Run(100us);
  }
}

// Sends one message from side i and runs until the other side has it; false when it never came.
bool roundTrip(SimLink& l, int i, uint16_t sid, uint32_t ppid, size_t size, Duration limit = 60s) {
  auto& got = l.rec(1 - i).messages;
  size_t before = got.size();
  if (l.assoc(i).Send(sid, ppid, Pattern(ppid, size), {}, l.now()) != Result::Ok) return false;
  l.Flush();
  return l.RunUntil([&] { return got.size() > before; }, limit) && got.size() == before + 1 && got.back().sid == sid &&
         got.back().ppid == ppid && got.back().data == Pattern(ppid, size);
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
  }
}

// ---------------------------------------------------------------- partial reliability

// Messages sent once at most (unordered, no retransmission) may be lost, but
// they never stop the reliable ones among or behind them on another stream,
// and the association drains: everything ends acknowledged or given up.
TEST(SctpAssociation, UnreliableMessagesNeverHoldBackReliableOnes) {
  struct Case {
    const char* name;
    int loss;
    size_t size;       // of an unreliable message
    bool interleaved;  // unreliable and reliable messages alternate
    uint32_t seed;
  };
  for (Case c : {Case{"10% lost", 10, 500, false, 3}, Case{"10% lost, interleaved", 10, 500, true, 7},
                 Case{"20% lost", 20, 500, false, 6}, Case{"30% lost", 30, 500, false, 3},
                 Case{"fragmented, 20% lost", 20, 3000, false, 5},
                 Case{"fragmented, interleaved, 30% lost", 30, 3000, true, 4}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    connect(l);
    l.SetFilter(LossyFilter(c.seed, c.loss, 5, 2));
    // 200 unreliable messages with 100 reliable ones among or behind them, then 30 more unreliable.
    constexpr uint32_t kUnreliable = 230, kReliable = 100;
    const MessageOptions once{.ordered = false, .maxRetransmits = 0};
    auto sendUnreliable = [&](uint32_t i) {
      ASSERT_EQ(l.A().Send(1, 1000 + i, Pattern(i, c.size), once, l.now()), Result::Ok);
    };
    auto sendReliable = [&](uint32_t j) {
      ASSERT_EQ(l.A().Send(2, 5000 + j, Pattern(j, 1000 + j * 37), {}, l.now()), Result::Ok);
    };
    for (uint32_t i = 0; i < 200; ++i) {
      sendUnreliable(i);
      if (c.interleaved && i % 2) sendReliable(i / 2);
    }
    for (uint32_t j = 0; !c.interleaved && j < kReliable; ++j) sendReliable(j);
    for (uint32_t i = 200; i < kUnreliable; ++i) sendUnreliable(i);
    l.Flush();
    std::vector<uint32_t> reliable;
    std::set<uint32_t> unreliable;
    size_t seen = 0;
    auto& got = l.recB().messages;
    ASSERT_TRUE(l.RunUntil(
        [&] {
          for (; seen < got.size(); ++seen) {
            auto& m = got[seen];
            if (m.sid == 2) {
              EXPECT_EQ(m.data, Pattern(m.ppid - 5000, 1000 + (m.ppid - 5000) * 37));
              reliable.push_back(m.ppid - 5000);
            } else {
              EXPECT_EQ(m.data, Pattern(m.ppid - 1000, c.size));
              EXPECT_TRUE(unreliable.insert(m.ppid - 1000).second) << "twice: " << m.ppid;
            }
          }
          return reliable.size() == kReliable && !l.A().HasOutstanding();
        },
        300s))
        << reliable.size() << " reliable, " << unreliable.size() << " unreliable arrived";
    for (uint32_t j = 0; j < kReliable; ++j) ASSERT_EQ(reliable[j], j);
    auto s = l.A().Stats();
    EXPECT_GT(s.abandonedMessages, 0u);
    EXPECT_LE(s.abandonedMessages, kUnreliable);
    // Every unreliable message arrived or was given up (some given up arrived all the same).
    EXPECT_GE(unreliable.size() + s.abandonedMessages, kUnreliable);
    EXPECT_EQ(l.A().QueuedBytes(), 0u);
    EXPECT_EQ(l.A().State(), AssociationState::Established);
  }
}

// Ordered messages with a retransmission limit: what arrives comes in order
// across the FORWARD-TSNs that skip the rest, and a reliable message after
// them on the same stream still arrives.
TEST(SctpAssociation, UnreliableOrderedMessagesKeepTheirOrder) {
  struct Case {
    const char* name;
    uint16_t maxRetransmits;
    int loss;
    size_t size;
    uint32_t seed;
  };
  for (Case c : {Case{"never again, 20% lost", 0, 20, 400, 11}, Case{"once again, 30% lost", 1, 30, 400, 12},
                 Case{"three times, 40% lost, fragmented", 3, 40, 2500, 13},
                 Case{"never again, 40% lost, fragmented", 0, 40, 2500, 14}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    connect(l);
    l.SetFilter(LossyFilter(c.seed, c.loss, 5, 2));
    constexpr uint32_t kN = 300;
    const MessageOptions limited{.maxRetransmits = c.maxRetransmits};
    for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(l.A().Send(1, i, Pattern(i, c.size), limited, l.now()), Result::Ok);
    ASSERT_EQ(l.A().Send(1, kN, Pattern(kN, 100), {}, l.now()), Result::Ok);
    l.Flush();
    auto& got = l.recB().messages;
    ASSERT_TRUE(l.RunUntil([&] { return !got.empty() && got.back().ppid == kN && !l.A().HasOutstanding(); }, 300s))
        << got.size() << " arrived";
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].data, Pattern(got[k].ppid, got[k].ppid == kN ? 100 : c.size));
      if (k > 0) {
        ASSERT_LT(got[k - 1].ppid, got[k].ppid) << "message " << got[k].ppid << " came out of order";
      }
    }
    auto s = l.A().Stats();
    EXPECT_GT(s.abandonedMessages, 0u);
    EXPECT_GE(got.size() - 1 + s.abandonedMessages, kN);
  }
}

// A message whose lifetime ends while it waits in the queue is dropped
// without a trace on the wire; one with time to spare goes.
TEST(SctpAssociation, MessagesPastTheirLifetimeNeverLeave) {
  struct Case {
    const char* name;
    Duration lifetime;
    bool windowClosed;  // waiting for the far end's window rather than the congestion window
    bool expire;
  };
  for (Case c :
       {Case{"behind a bulk transfer", 1ms, false, true}, Case{"behind a closed window", 500ms, true, true},
        Case{"with time to spare", 60s, false, false}, Case{"closed window, time to spare", 60s, true, false}}) {
    SCOPED_TRACE(c.name);
    sctp::AssociationOptions bo;
    if (c.windowClosed) bo.receiveWindow = 32 << 10;
    SimLink l({}, bo);
    connect(l);
    l.Capture(true);
    l.recB().holdConsumption = c.windowClosed;
    // 300 KB ahead of them, in a message or in many.
    if (c.windowClosed) {
      for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(l.A().Send(1, 1, Pattern(i, 3000), {}, l.now()), Result::Ok);
    } else {
      ASSERT_EQ(l.A().Send(1, 1, Pattern(0, 300000), {}, l.now()), Result::Ok);
    }
    constexpr uint32_t kExpiring = 20;
    for (uint32_t i = 0; i < kExpiring; ++i)
      ASSERT_EQ(l.A().Send(2, 100 + i, Pattern(i, 700), {.maxLifetime = c.lifetime}, l.now()), Result::Ok);
    ASSERT_EQ(l.A().Send(2, 200, Pattern(200, 700), {}, l.now()), Result::Ok);
    EXPECT_EQ(l.A().BufferedAmount(2), 21 * 700u);
    l.Flush();
    if (c.windowClosed) {
      l.Run(1s);
      l.recB().holdConsumption = false;
      l.Consume(1);
    }
    auto& got = l.recB().messages;
    ASSERT_TRUE(l.RunUntil([&] { return !got.empty() && got.back().ppid == 200 && !l.A().HasOutstanding(); }));
    size_t expiring = 0;
    for (auto& m : got) expiring += m.ppid >= 100 && m.ppid < 200;
    size_t onWire = 0;
    for (auto& d : dataChunks(l.Captured(0))) onWire += d.ppid >= 100 && d.ppid < 200;
    if (c.expire) {
      EXPECT_EQ(expiring, 0u);
      EXPECT_EQ(onWire, 0u);
      EXPECT_EQ(l.A().Stats().abandonedMessages, kExpiring);
    } else {
      EXPECT_EQ(expiring, kExpiring);
      EXPECT_EQ(l.A().Stats().abandonedMessages, 0u);
    }
    EXPECT_EQ(l.A().BufferedAmount(2), 0u);
    EXPECT_EQ(l.recA().buffered[2], 0u);
    EXPECT_EQ(got.front().data, c.windowClosed ? Pattern(0, 3000) : Pattern(0, 300000));
  }
}

// A message given up when only its first fragments had left, all of which the
// far end already holds: the far end still has to learn that its sequence
// number is skipped, or every later message on the stream waits for it.
TEST(SctpAssociation, MessageGivenUpHalfSentDoesNotHoldUpItsStream) {
  struct Case {
    const char* name;
    MessageOptions opts;
  };
  for (Case c : {Case{"retransmission limit", {.maxRetransmits = 0}}, Case{"lifetime", {.maxLifetime = 15ms}}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    connect(l);
    // The far end's acknowledgements are lost for a while: what left is
    // taken for lost and sent again, past the retransmission time-out.
    TimePoint quietUntil = l.now() + 1500ms;
    l.SetFilter(
        [&](int from, std::span<const uint8_t>) { return SimLink::Fate{from == 1 && l.now() < quietUntil ? 0 : 1}; });
    ASSERT_EQ(l.A().Send(1, 1, Pattern(1, 100000), c.opts, l.now()), Result::Ok);
    ASSERT_EQ(l.A().Send(1, 2, Pattern(2, 100), {}, l.now()), Result::Ok);
    l.Flush();
    auto& got = l.recB().messages;
    ASSERT_TRUE(l.RunUntil([&] { return !got.empty() && !l.A().HasOutstanding(); }, 60s)) << "the stream is stuck";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ppid, 2u);
    EXPECT_EQ(got[0].data, Pattern(2, 100));
    EXPECT_EQ(l.A().Stats().abandonedMessages, 1u);
    EXPECT_TRUE(roundTrip(l, 0, 1, 3, 5000));
  }
}

// A FORWARD-TSN that is lost goes again: until it comes, the far end holds
// the reliable messages behind the one given up.
TEST(SctpAssociation, LostForwardTsnIsSentAgain) {
  for (int drops : {1, 2, 4}) {
    SCOPED_TRACE(drops);
    SimLink l;
    connect(l);
    // Lost: the first transmission of message 1 (reliable), message 2 (sent once), the first FORWARD-TSNs.
    std::set<uint32_t> tsns;
    int fwdDropped = 0;
    l.SetFilter([&](int from, std::span<const uint8_t> p) {
      SimLink::Fate f;
      if (from != 0) return f;
      if (hasChunk(p, sctp::kChunkForwardTsn) && fwdDropped < drops) {
        ++fwdDropped;
        f.copies = 0;
      }
      for (auto& d : dataChunks({{p.begin(), p.end()}})) {
        if ((d.ppid == 1 || d.ppid == 2) && tsns.insert(d.tsn).second) f.copies = 0;
      }
      return f;
    });
    ASSERT_EQ(l.A().Send(2, 1, Pattern(1, 1000), {}, l.now()), Result::Ok);
    ASSERT_EQ(l.A().Send(1, 2, Pattern(2, 1000), {.ordered = false, .maxRetransmits = 0}, l.now()), Result::Ok);
    for (uint32_t k = 3; k <= 5; ++k) ASSERT_EQ(l.A().Send(2, k, Pattern(k, 1000), {}, l.now()), Result::Ok);
    l.Flush();
    auto& got = l.recB().messages;
    ASSERT_TRUE(l.RunUntil([&] { return got.size() == 4 && !l.A().HasOutstanding(); }, 120s))
        << got.size() << " arrived, " << fwdDropped << " FORWARD-TSN lost";
    for (uint32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(got[k].ppid, k == 0 ? 1 : k + 2);
      EXPECT_EQ(got[k].data, Pattern(got[k].ppid, 1000));
    }
    EXPECT_EQ(fwdDropped, drops);
    EXPECT_EQ(l.A().Stats().abandonedMessages, 1u);
  }
}

// ---------------------------------------------------------------- stream reset

// The far end learns of a reset once, after every message sent before it on
// that stream, however late those come; the stream then starts again at
// sequence number 0.
TEST(SctpAssociation, StreamResetComesAfterEverythingSentBeforeIt) {
  struct Case {
    const char* name;
    uint32_t messages;
    size_t size;
    Duration dataDelay;  // DATA arrives this much later: the request overtakes it
    int loss;
    int dropLast;      // transmissions of the last message before the reset that are lost
    bool lastGivenUp;  // it is sent once at most
    int deferred;      // the far end first answers "in progress": 1 yes, 0 no, -1 either
  };
  for (Case c :
       {Case{"nothing sent on it", 0, 500, 0ms, 0, 0, false, 0},
        Case{"all delivered first", 5, 500, 0ms, 0, 0, false, 0}, Case{"still in flight", 5, 500, 30ms, 0, 0, false, 1},
        Case{"last one retransmitted", 5, 500, 0ms, 0, 1, false, 1},
        Case{"last one retransmitted twice", 5, 500, 0ms, 0, 2, false, 1},
        Case{"many over a lossy link", 200, 3000, 0ms, 10, 0, false, -1},
        Case{"last one given up", 5, 500, 0ms, 0, 1000, true, 1}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    connect(l);
    l.Capture(true);
    const uint32_t last = 100 + c.messages - 1;
    auto lossy = LossyFilter(31, c.loss, 3, 1);
    int lastDropped = 0;
    l.SetFilter([&](int from, std::span<const uint8_t> p) {
      SimLink::Fate f = lossy(from, p);
      if (from != 0 || !hasChunk(p, sctp::kChunkData)) return f;
      f.extraDelay += c.dataDelay;
      for (auto& d : dataChunks({{p.begin(), p.end()}})) {
        if (d.ppid == last && lastDropped < c.dropLast) {
          ++lastDropped;
          f.copies = 0;
        }
      }
      return f;
    });
    MessageOptions opts;
    if (c.lastGivenUp) opts.maxRetransmits = 0;
    for (uint32_t i = 100; i <= last; ++i) ASSERT_EQ(l.A().Send(3, i, Pattern(i, c.size), opts, l.now()), Result::Ok);
    l.A().ResetStream(3);
    ASSERT_EQ(l.A().Send(3, 999, Pattern(999, 700), {}, l.now()), Result::Ok);
    l.Flush();
    auto& rec = l.recB();
    ASSERT_TRUE(l.RunUntil([&] { return !rec.messages.empty() && rec.messages.back().ppid == 999; }, 300s))
        << rec.messages.size() << " arrived, " << rec.resets.size() << " resets";
    l.Run(30s);
    const size_t before = c.lastGivenUp ? c.messages - 1 : c.messages;
    // A stream that carried nothing is reset without a report: what a far
    // end's requests can report is bounded by what it sent.
    if (c.messages == 0) {
      EXPECT_TRUE(rec.resets.empty());
    } else {
      ASSERT_EQ(rec.resets, std::vector<uint16_t>{3});
      EXPECT_EQ(rec.messagesAtReset[0], before);
    }
    ASSERT_EQ(rec.messages.size(), before + 1);
    for (size_t k = 0; k < before; ++k) {
      EXPECT_EQ(rec.messages[k].ppid, 100 + k);
      EXPECT_EQ(rec.messages[k].data, Pattern(100 + k, c.size));
    }
    EXPECT_EQ(rec.messages.back().data, Pattern(999, 700));
    for (auto& d : dataChunks(l.Captured(0))) {
      if (d.ppid == 999) {
        EXPECT_EQ(d.ssn, 0);
      }
    }
    auto responses = reconfigResponses(l.Captured(1));
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().second, sctp::kReconfigSuccessPerformed);
    bool inProgress =
        std::any_of(responses.begin(), responses.end(), [](auto& r) { return r.second == sctp::kReconfigInProgress; });
    if (c.deferred >= 0) {
      EXPECT_EQ(inProgress, c.deferred == 1);
    }
  }
}

// Both ends reset the same stream at once: each hears of the other's reset
// once, and the stream starts again at 0 both ways.
TEST(SctpAssociation, BothEndsResetTheSameStream) {
  for (int loss : {0, 15}) {
    SCOPED_TRACE(loss);
    SimLink l;
    connect(l);
    l.Capture(true);
    l.SetFilter(LossyFilter(41, loss, 3, 1));
    for (int i = 0; i < 2; ++i) {
      for (uint32_t k = 0; k < 3; ++k)
        ASSERT_EQ(l.assoc(i).Send(4, 10 + k, Pattern(10 + k, 2000), {}, l.now()), Result::Ok);
      l.assoc(i).ResetStream(4);
      ASSERT_EQ(l.assoc(i).Send(4, 20, Pattern(20, 2000), {}, l.now()), Result::Ok);
    }
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recA().messages.size() == 4 && l.recB().messages.size() == 4; }, 300s));
    l.Run(30s);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      auto& rec = l.rec(i);
      EXPECT_EQ(rec.resets, std::vector<uint16_t>{4});
      EXPECT_EQ(rec.messagesAtReset, std::vector<size_t>{3});
      for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rec.messages[k].ppid, k < 3 ? 10 + k : 20);
      EXPECT_EQ(rec.messages[3].data, Pattern(20, 2000));
      for (auto& d : dataChunks(l.Captured(1 - i))) {
        if (d.ppid == 20) {
          EXPECT_EQ(d.ssn, 0);
        }
      }
    }
  }
}

// A reset request out of sequence is refused and changes nothing: the stream
// keeps its numbering and the next request in sequence still works. The
// last request, repeated, gets its answer again and is not performed twice.
TEST(SctpAssociation, ResetRequestOutOfSequenceChangesNothing) {
  struct Case {
    const char* name;
    int64_t offset;  // from the sequence number of the request already performed
    uint32_t result;
  };
  for (Case c : {Case{"the last one again", 0, sctp::kReconfigSuccessPerformed},
                 Case{"one ahead of the next", 2, sctp::kReconfigErrorBadSequence},
                 Case{"far ahead", 100000, sctp::kReconfigErrorBadSequence},
                 Case{"one behind", -1, sctp::kReconfigErrorBadSequence},
                 Case{"half the space away", int64_t(1) << 31, sctp::kReconfigErrorBadSequence}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    Ends e = connect(l);
    // A request in sequence first: stream 6 is reset.
    ASSERT_TRUE(roundTrip(l, 0, 6, 1, 100));
    l.A().ResetStream(6);
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recB().resets.size() == 1; }));
    l.Run(5s);
    ASSERT_TRUE(roundTrip(l, 0, 5, 2, 100));
    ASSERT_TRUE(roundTrip(l, 0, 5, 3, 100));
    // Requests for stream 5 covering what it already delivered.
    const uint32_t seq = e.tsn[0] + static_cast<uint32_t>(c.offset);
    auto request = packet(e.tag[1], {resetRequestChunk(seq, e.tsn[1] - 1, e.tsn[0] + 2, {5})});
    l.Capture(true);
    flood(l, 1, request, 1000);
    l.Capture(false);
    auto responses = reconfigResponses(l.Captured(1));
    ASSERT_EQ(responses.size(), 1000u);
    for (auto& r : responses) {
      EXPECT_EQ(r.first, seq);
      EXPECT_EQ(r.second, c.result);
    }
    EXPECT_EQ(l.recB().resets, std::vector<uint16_t>{6});
    // Stream 5 goes on with sequence number 2.
    ASSERT_TRUE(roundTrip(l, 0, 5, 4, 100));
    // The next request in sequence is performed.
    l.A().ResetStream(5);
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recB().resets.size() == 2; }));
    EXPECT_EQ(l.recB().resets[1], 5);
    ASSERT_TRUE(roundTrip(l, 0, 5, 5, 100));
  }
}

// ---------------------------------------------------------------- endings

// The far end's ABORT ends the association at once, not as lost; nothing
// more is sent either way.
TEST(SctpAssociation, AbortFromTheFarEndEndsIt) {
  struct Case {
    const char* name;
    size_t aSends, bSends;  // bytes in flight each way when the ABORT goes
  };
  for (Case c : {Case{"idle", 0, 0}, Case{"while sending", 2 << 20, 0}, Case{"while receiving", 0, 2 << 20},
                 Case{"both ways", 1 << 20, 1 << 20}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    connect(l);
    for (int i = 0; i < 2; ++i) {
      size_t n = i == 0 ? c.aSends : c.bSends;
      if (n) {
        ASSERT_EQ(l.assoc(i).Send(1, 1, Pattern(1, n), {}, l.now()), Result::Ok);
      }
    }
    l.Flush();
    l.Run(30ms);
    l.B().Abort();
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recA().ended.has_value(); }, 10s));
    EXPECT_FALSE(*l.recA().ended);
    EXPECT_EQ(l.A().State(), AssociationState::Ended);
    EXPECT_EQ(l.B().State(), AssociationState::Ended);
    EXPECT_EQ(l.A().Send(1, 1, Pattern(1, 10), {}, l.now()), Result::Ended);
    EXPECT_FALSE(l.A().NextDeadline());
    EXPECT_FALSE(l.B().NextDeadline());
    size_t sent[2] = {l.Sent(0), l.Sent(1)};
    l.Run(120s);
    EXPECT_EQ(l.Sent(0), sent[0]);
    EXPECT_EQ(l.Sent(1), sent[1]);
  }
}

// A far end that goes silent is given up as lost once the retransmissions
// (of data, or of heartbeats when idle) run out, not before.
TEST(SctpAssociation, SilentFarEndIsLostOnceRetransmissionsRunOut) {
  struct Case {
    const char* name;
    int maxRetransmits;
    size_t inFlight;
  };
  for (Case c : {Case{"idle", 10, 0}, Case{"data in flight", 10, 50000}, Case{"idle, 3 tries", 3, 0},
                 Case{"data in flight, 3 tries", 3, 50000}}) {
    SCOPED_TRACE(c.name);
    sctp::AssociationOptions ao;
    ao.maxRetransmits = c.maxRetransmits;
    SimLink l(ao);
    connect(l);
    ASSERT_TRUE(roundTrip(l, 0, 1, 1, 100));
    l.SetFilter([](int, std::span<const uint8_t>) { return SimLink::Fate{0}; });
    if (c.inFlight) {
      ASSERT_EQ(l.A().Send(1, 2, Pattern(2, c.inFlight), {}, l.now()), Result::Ok);
      l.Flush();
    }
    ASSERT_TRUE(l.RunUntil([&] { return l.recA().ended.has_value(); }, 600s));
    EXPECT_TRUE(*l.recA().ended);
    EXPECT_EQ(l.A().State(), AssociationState::Ended);
    EXPECT_EQ(l.A().Stats().timeouts, static_cast<uint64_t>(c.maxRetransmits + 1));
    EXPECT_FALSE(l.A().NextDeadline());
    size_t sent = l.Sent(0);
    l.Run(120s);
    EXPECT_EQ(l.Sent(0), sent);
  }
}

// Congestion control as RFC 9260 7.2 has it: the window halves (not below
// 4 MTU) once for a loss that gap reports show and falls to one MTU on a
// time-out; a far end that stops answering draws a few tail probes, each
// after twice the wait of the one before, and the time-outs'
// retransmissions, nothing faster.
TEST(SctpAssociation, CongestionWindowFollowsLossAndTimeouts) {
  const size_t mtu = sctp::AssociationOptions{}.mtu;
  auto isData = [](std::span<const uint8_t> p) { return p.size() > 12 && p[12] == 0; };
  struct Case {
    const char* name;
    bool timeout;  // the far end goes quiet for a while, else one data packet is lost
  };
  for (Case c : {Case{"one packet lost", false}, Case{"the far end quiet", true}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    connect(l);
    size_t dataPackets = 0;
    bool quiet = false;
    l.SetFilter([&](int from, std::span<const uint8_t> p) {
      if (from == 1) return SimLink::Fate{quiet ? 0 : 1};
      if (isData(p) && ++dataPackets == 400 && !c.timeout) return SimLink::Fate{0};
      return SimLink::Fate{};
    });
    const size_t kCount = 200, kSize = 16 << 10;
    for (size_t k = 0; k < kCount; ++k) ASSERT_EQ(l.A().Send(1, uint32_t(k), Pattern(k, kSize), {}, l.now()), Result::Ok);
    l.Flush();
    size_t before = 0, after = 0, quietSent = 0;
    uint64_t quietProbes = 0, quietTimeouts = 0;
    TimePoint quietUntil{}, quietFrom{};
    size_t last = l.A().Stats().cwnd;
    ASSERT_TRUE(l.RunUntil([&] {
      auto st = l.A().Stats();
      if (c.timeout && !quiet && quietUntil == TimePoint{} && dataPackets >= 400) {
        quiet = true;
        quietUntil = l.now() + 3s;
        quietFrom = l.now() + 100ms;  // once the SACKs already on their way have come in
      }
      if (quiet && quietFrom != TimePoint{} && l.now() >= quietFrom) {
        quietFrom = TimePoint{};
        quietSent = l.Sent(0);
        quietProbes = st.probes;
        quietTimeouts = st.timeouts;
      }
      if (quiet && l.now() >= quietUntil) {
        quiet = false;
        quietSent = l.Sent(0) - quietSent;
        quietProbes = st.probes - quietProbes;
        quietTimeouts = st.timeouts - quietTimeouts;
      }
      bool cut = c.timeout ? st.timeouts > 0 : st.fastRetransmits > 0;
      if (cut && before == 0) {
        before = last;
        after = st.cwnd;
      }
      last = st.cwnd;
      return l.recB().messages.size() == kCount;
    }, 300s));
    for (size_t k = 0; k < kCount; ++k) ASSERT_EQ(l.recB().messages[k].data, Pattern(k, kSize));
    auto st = l.A().Stats();
    ASSERT_GT(before, 8 * mtu) << "the window never grew";
    if (c.timeout) {
      EXPECT_EQ(after, mtu);
      EXPECT_GE(quietTimeouts, 1u);
      EXPECT_LE(quietProbes, 5u);
      // The silence: each time-out sends what one MTU of window lets go (a
      // packet, and one more as the window is not yet full), a few probes besides.
      EXPECT_LE(quietSent, 2 * quietTimeouts + quietProbes + 1) << quietTimeouts << " time-outs, " << quietProbes << " probes";
    } else {
      EXPECT_EQ(st.fastRetransmits, 1u);
      EXPECT_EQ(st.timeouts, 0u);
      EXPECT_EQ(after, std::max(before / 2, 4 * mtu));
    }
  }
}

// A far end that acknowledges many packets at once (a busy one reading its
// socket late) is still sent at most a few data packets at a time: the
// rest are paced out over the round trip, and everything arrives. A burst
// is what the pacing rate sends in a millisecond, within its bounds: the
// most on a short round trip, the least on a long one.
TEST(SctpAssociation, DataLeavesInShortBurstsWhenSacksCoverMany) {
  struct Case {
    Duration delay;
    double burst;
  };
  for (auto [delay, burst] : {Case{5ms, sctp::kMaxBurstPackets}, Case{250ms, sctp::kMinBurstPackets}}) {
    for (int ackEvery : {2, 64}) {
      SCOPED_TRACE(ackEvery);
      SCOPED_TRACE(delay.count());
      sctp::AssociationOptions bo;
      bo.ackEvery = ackEvery;
      bo.delayedAck = 50ms;
      SimLink l({}, bo, delay);
      connect(l);
      std::map<TimePoint, size_t> perInstant;
      l.SetFilter([&](int from, std::span<const uint8_t> p) {
        if (from == 0 && p.size() > 12 && p[12] == 0) ++perInstant[l.now()];
        return SimLink::Fate{};
      });
      const size_t kCount = 256, kSize = 16 << 10;
      for (size_t k = 0; k < kCount; ++k) ASSERT_EQ(l.A().Send(1, uint32_t(k), Pattern(k, kSize), {}, l.now()), Result::Ok);
      l.Flush();
      ASSERT_TRUE(l.RunUntil([&] { return l.recB().messages.size() == kCount; }, 300s));
      size_t most = 0;
      for (auto& [t, n] : perInstant) most = std::max(most, n);
      EXPECT_LE(most, size_t(burst) + 1);  // a burst, and a fast retransmission beside it
      if (burst > sctp::kMinBurstPackets) {
        EXPECT_GT(most, size_t(sctp::kMinBurstPackets) + 1);
      }
      EXPECT_EQ(l.A().Stats().timeouts, 0u);
    }
  }
}

// The far end's SHUTDOWN: no new messages are taken, what was queued still
// goes, then a SHUTDOWN ACK answers, and the association ends as ended,
// not lost.
TEST(SctpAssociation, ShutdownFromTheFarEndIsAnsweredAndEndsIt) {
  for (uint32_t queued : {0u, 20u}) {
    SCOPED_TRACE(queued);
    SimLink l;
    Ends e = connect(l);
    ASSERT_TRUE(roundTrip(l, 1, 1, 1, 3000));
    l.Run(1s);
    for (uint32_t k = 0; k < queued; ++k)
      ASSERT_EQ(l.A().Send(1, 10 + k, Pattern(10 + k, 10000), {}, l.now()), Result::Ok);
    l.Flush();
    l.Capture(true);
    // Nothing of A's received yet, as far as the SHUTDOWN says.
    l.Inject(0, packet(e.tag[0], {{sctp::kChunkShutdown, 0, Bytes{}.u32(e.tsn[0] - 1).v}}));
    EXPECT_NE(l.A().Send(1, 99, Pattern(99, 10), {}, l.now()), Result::Ok);
    ASSERT_TRUE(l.RunUntil([&] { return l.recA().ended.has_value(); }, 60s));
    EXPECT_FALSE(*l.recA().ended);
    EXPECT_EQ(l.A().State(), AssociationState::Ended);
    auto& got = l.recB().messages;
    ASSERT_EQ(got.size(), queued);
    for (uint32_t k = 0; k < queued; ++k) EXPECT_EQ(got[k].data, Pattern(10 + k, 10000));
    // The SHUTDOWN ACK, to B's tag, after the last of A's data.
    auto& out = l.Captured(0);
    size_t ack = out.size(), lastData = 0;
    for (size_t k = 0; k < out.size(); ++k) {
      if (hasChunk(out[k], sctp::kChunkData)) lastData = k;
      if (ack == out.size() && hasChunk(out[k], sctp::kChunkShutdownAck)) ack = k;
    }
    ASSERT_LT(ack, out.size()) << "no SHUTDOWN ACK";
    EXPECT_EQ(sctp::PacketReader::Open(out[ack])->Header().vtag, e.tag[1]);
    if (queued) {
      EXPECT_GT(ack, lastData);
    }
  }
}

// ---------------------------------------------------------------- messages

// A message over the receiver's limit is reported, not delivered, and the
// stream goes on with the next one.
TEST(SctpAssociation, MessageOverTheLimitIsReportedAndTheNextOneArrives) {
  struct Case {
    const char* name;
    size_t size;
    bool ordered;
    int loss;
    bool tooLarge;
  };
  for (Case c : {Case{"one byte over", 10001, true, 0, true}, Case{"far over", 200000, true, 0, true},
                 Case{"far over, unordered", 200000, false, 0, true}, Case{"over, lossy link", 50000, true, 10, true},
                 Case{"at the limit", 10000, true, 0, false}}) {
    SCOPED_TRACE(c.name);
    sctp::AssociationOptions bo;
    bo.maxReceiveMessageSize = 10000;
    SimLink l({}, bo);
    connect(l);
    l.SetFilter(LossyFilter(51, c.loss, 3, 1));
    ASSERT_EQ(l.A().Send(1, 1, Pattern(1, 5000), {}, l.now()), Result::Ok);
    ASSERT_EQ(l.A().Send(1, 2, Pattern(2, c.size), {.ordered = c.ordered}, l.now()), Result::Ok);
    ASSERT_EQ(l.A().Send(1, 3, Pattern(3, 5000), {}, l.now()), Result::Ok);
    l.Flush();
    auto& rec = l.recB();
    ASSERT_TRUE(l.RunUntil([&] { return !l.A().HasOutstanding() && l.A().QueuedBytes() == 0; }, 120s));
    std::vector<uint32_t> ppids;
    for (auto& m : rec.messages) ppids.push_back(m.ppid);
    if (c.tooLarge) {
      EXPECT_EQ(rec.tooLarge, std::vector<uint16_t>{1});
      EXPECT_EQ(ppids, (std::vector<uint32_t>{1, 3}));
    } else {
      EXPECT_TRUE(rec.tooLarge.empty());
      EXPECT_EQ(ppids, (std::vector<uint32_t>{1, 2, 3}));
    }
    for (auto& m : rec.messages) EXPECT_EQ(m.data, Pattern(m.ppid, m.ppid == 2 ? c.size : 5000));
  }
}

// Send refuses an empty message and one that would take the queue past its
// limit; what it took leaves the queue as it goes into chunks.
TEST(SctpAssociation, SendRefusesEmptyMessagesAndAFullQueue) {
  sctp::AssociationOptions ao;
  ao.maxQueuedBytes = 10000;
  SimLink l(ao);
  connect(l);
  struct Step {
    size_t size;
    Result result;
  };
  for (Step s : {Step{0, Result::Empty}, Step{6000, Result::Ok}, Step{4001, Result::BufferFull}, Step{4000, Result::Ok},
                 Step{1, Result::BufferFull}, Step{0, Result::Empty}}) {
    SCOPED_TRACE(s.size);
    EXPECT_EQ(l.A().Send(1, static_cast<uint32_t>(s.size), Pattern(s.size, s.size), {}, l.now()), s.result);
  }
  EXPECT_EQ(l.A().QueuedBytes(), 10000u);
  EXPECT_EQ(l.A().BufferedAmount(1), 10000u);
  l.Flush();
  EXPECT_EQ(l.A().QueuedBytes(), 0u);
  EXPECT_EQ(l.A().Send(1, 10000, Pattern(10000, 10000), {}, l.now()), Result::Ok);
  l.Flush();
  ASSERT_TRUE(l.RunUntil([&] { return l.recB().messages.size() == 3; }));
  for (auto& m : l.recB().messages) EXPECT_EQ(m.data, Pattern(m.ppid, m.ppid));
}

// What each stream has buffered goes down to 0 as its messages go into
// chunks, whatever the link does; uncounted bytes never show.
TEST(SctpAssociation, BufferedAmountsGoDownToZero) {
  for (int loss : {0, 20}) {
    SCOPED_TRACE(loss);
    SimLink l;
    connect(l);
    l.SetFilter(LossyFilter(61, loss, 3, 1));
    size_t want[4] = {};
    for (uint32_t k = 0; k < 60; ++k) {
      uint16_t sid = static_cast<uint16_t>(1 + k % 3);
      size_t size = 500 + k * 977 % 20000;
      ASSERT_EQ(l.A().Send(sid, k, Pattern(k, size), {}, l.now()), Result::Ok);
      want[sid] += size;
    }
    ASSERT_EQ(l.A().Send(4, 100, Pattern(100, 5000), {.uncounted = true}, l.now()), Result::Ok);
    for (uint16_t sid = 1; sid <= 3; ++sid) EXPECT_EQ(l.A().BufferedAmount(sid), want[sid]);
    EXPECT_EQ(l.A().BufferedAmount(4), 0u);
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recB().messages.size() == 61; }, 120s));
    for (uint16_t sid = 1; sid <= 4; ++sid) EXPECT_EQ(l.A().BufferedAmount(sid), 0u);
    for (uint16_t sid = 1; sid <= 3; ++sid) EXPECT_EQ(l.recA().buffered.at(sid), 0u);
    EXPECT_EQ(l.recA().buffered.count(4), 0u);
    EXPECT_EQ(l.A().QueuedBytes(), 0u);
  }
}

// ---------------------------------------------------------------- receive window

// A receiver that does not consume what it was given closes its window: the
// sender stops with little in flight, however long that lasts, and goes on
// once the receiver consumes.
TEST(SctpAssociation, ClosedReceiveWindowHoldsTheSenderBack) {
  struct Case {
    const char* name;
    uint32_t window;
    Duration hold;
    int loss;
  };
  for (Case c : {Case{"a second", 64 << 10, 1s, 0}, Case{"half a minute", 64 << 10, 30s, 0},
                 Case{"five minutes", 256 << 10, 300s, 0}, Case{"half a minute, lossy link", 64 << 10, 30s, 10}}) {
    SCOPED_TRACE(c.name);
    sctp::AssociationOptions bo;
    bo.receiveWindow = c.window;
    SimLink l({}, bo);
    connect(l);
    l.SetFilter(LossyFilter(71, c.loss, 3, 1));
    auto& rec = l.recB();
    rec.holdConsumption = true;
    std::vector<size_t> sizes;
    size_t total = 0;
    for (uint32_t k = 0; total < (2u << 20); ++k) {
      sizes.push_back(1000 + k * 7919 % 20000);
      total += sizes.back();
      ASSERT_EQ(l.A().Send(1, k, Pattern(k, sizes.back()), {}, l.now()), Result::Ok);
    }
    l.Flush();
    size_t maxFlight = 0;
    TimePoint end = l.now() + c.hold;
    l.RunUntil(
        [&] {
          maxFlight = std::max(maxFlight, l.A().Stats().flight);
          return l.now() >= end;
        },
        c.hold);
    EXPECT_LE(maxFlight, c.window + 1200u);
    // The window and the message being put together when it closed.
    EXPECT_LE(rec.consumedLater, c.window + 21000u);
    EXPECT_LT(rec.messages.size(), sizes.size());
    ASSERT_EQ(l.A().State(), AssociationState::Established) << "given up while the receiver was still answering";
    rec.holdConsumption = false;
    l.Consume(1);
    ASSERT_TRUE(l.RunUntil([&] { return rec.messages.size() == sizes.size(); }, 300s))
        << rec.messages.size() << " of " << sizes.size();
    for (size_t k = 0; k < sizes.size(); ++k) ASSERT_EQ(rec.messages[k].data, Pattern(k, sizes[k]));
  }
}

// ---------------------------------------------------------------- checksums

// Between two ends that both take it, packets carry a zero checksum once the
// association is up; the handshake's INIT, INIT ACK and COOKIE ECHO always
// carry a CRC-32C. When either end does not take it, every packet both ways
// carries a CRC-32C.
TEST(SctpAssociation, ZeroChecksumOnlyWhereBothEndsTakeIt) {
  struct Case {
    const char* name;
    bool a, b;
  };
  for (Case c : {Case{"both", true, true}, Case{"not the first end", false, true},
                 Case{"not the second end", true, false}, Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    sctp::AssociationOptions ao, bo;
    ao.zeroChecksum = c.a;
    bo.zeroChecksum = c.b;
    SimLink l(ao, bo);
    l.Capture(true);
    l.ConnectBoth();
    ASSERT_TRUE(l.RunUntil([&] { return up(l); }));
    // Data both ways, heartbeats, a stream reset, an ABORT.
    ASSERT_TRUE(roundTrip(l, 0, 1, 1, 5000));
    ASSERT_TRUE(roundTrip(l, 1, 1, 2, 5000));
    l.Run(25s);
    l.A().ResetStream(1);
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recB().resets.size() == 1; }));
    l.B().Abort();
    l.Flush();
    ASSERT_TRUE(l.RunUntil([&] { return l.recA().ended.has_value(); }));
    std::set<uint8_t> kinds;
    for (int i = 0; i < 2; ++i) {
      for (auto& p : l.Captured(i)) {
        auto t = chunkTypes(p);
        kinds.insert(t.begin(), t.end());
        bool handshake =
            hasChunk(p, sctp::kChunkInit) || hasChunk(p, sctp::kChunkInitAck) || hasChunk(p, sctp::kChunkCookieEcho);
        if (handshake || !(c.a && c.b)) {
          EXPECT_TRUE(SctpChecksumValid(p)) << "from " << i << ", chunk " << int(t[0]);
        } else {
          EXPECT_EQ(sctp::PacketReader::Open(p)->Header().checksum, 0u) << "from " << i << ", chunk " << int(t[0]);
        }
      }
    }
    for (uint8_t t :
         {sctp::kChunkInit, sctp::kChunkInitAck, sctp::kChunkCookieEcho, sctp::kChunkCookieAck, sctp::kChunkData,
          sctp::kChunkSack, sctp::kChunkHeartbeat, sctp::kChunkHeartbeatAck, sctp::kChunkReconfig, sctp::kChunkAbort})
      EXPECT_TRUE(kinds.count(t)) << "no chunk of type " << int(t);
  }
}

// A packet whose checksum is neither right nor (where taken) zero is dropped
// unseen; the same packet with a good checksum goes through.
TEST(SctpAssociation, PacketWithAWrongChecksumIsIgnored) {
  struct Case {
    const char* name;
    bool zeroChecksum;  // the receiver takes zero checksums
    bool zero;          // the bad checksum is zero, else the right one with a bit flipped
  };
  for (Case c : {Case{"one bit off", true, false}, Case{"one bit off, CRC only", false, false},
                 Case{"zero where only a CRC is taken", false, true}}) {
    SCOPED_TRACE(c.name);
    sctp::AssociationOptions bo;
    bo.zeroChecksum = c.zeroChecksum;
    SimLink l({}, bo);
    Ends e = connect(l);
    auto good = packet(e.tag[1], {dataChunk(e.tsn[0], 1, 0, 7, Pattern(7, 500))});
    auto bad = good;
    if (c.zero) {
      sctp::Put32(bad.data() + 8, 0);
    } else {
      bad[8] ^= 0x10;
    }
    uint64_t received = l.B().Stats().packetsReceived;
    size_t sent = l.Sent(1);
    flood(l, 1, bad, 1000);
    EXPECT_EQ(l.B().Stats().packetsReceived, received);
    EXPECT_EQ(l.Sent(1), sent);
    EXPECT_TRUE(l.recB().messages.empty());
    l.Inject(1, good);
    ASSERT_EQ(l.recB().messages.size(), 1u);
    EXPECT_EQ(l.recB().messages[0].data, Pattern(7, 500));
  }
}

// ---------------------------------------------------------------- hostile input

// Packets with a wrong verification tag are dropped whatever they carry,
// 10,000 a second: no reply, no effect.
TEST(SctpAssociation, PacketsWithAWrongVerificationTagAreIgnored) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const Ends&)> make;
  };
  auto wrong = [](const Ends& e) { return e.tag[1] ^ 0x01010101; };
  std::vector<uint8_t> hbInfo;
  sctp::AppendParam(hbInfo, sctp::kParamHeartbeatInfo, Pattern(1, 16));
  const std::vector<Case> cases = {
      {"DATA", [&](const Ends& e) { return packet(wrong(e), {dataChunk(e.tsn[0], 1, 0, 9, Pattern(9, 100))}); }},
      {"SACK", [&](const Ends& e) { return packet(wrong(e), {sackChunk(e.tsn[1] - 1, 1000, {}, 0)}); }},
      {"HEARTBEAT",
       [&](const Ends& e) {
         return packet(wrong(e), {{sctp::kChunkHeartbeat, 0, hbInfo}});
       }},
      {"ABORT",
       [&](const Ends& e) {
         return packet(wrong(e), {{sctp::kChunkAbort, 0, {}}});
       }},
      // With the T bit the tag must be the sender's own: the receiver's is wrong.
      {"ABORT, T bit",
       [&](const Ends& e) {
         return packet(e.tag[1], {{sctp::kChunkAbort, sctp::kFlagT, {}}});
       }},
      {"SHUTDOWN",
       [&](const Ends& e) {
         return packet(wrong(e), {{sctp::kChunkShutdown, 0, Bytes{}.u32(e.tsn[1] - 1).v}});
       }},
      {"SHUTDOWN COMPLETE, T bit",
       [&](const Ends& e) {
         return packet(e.tag[1], {{sctp::kChunkShutdownComplete, sctp::kFlagT, {}}});
       }},
      {"FORWARD-TSN",
       [&](const Ends& e) {
         return packet(wrong(e), {forwardTsnChunk(e.tsn[0] + 5, {{1, 3}})});
       }},
      {"RE-CONFIG",
       [&](const Ends& e) { return packet(wrong(e), {resetRequestChunk(e.tsn[0], e.tsn[1] - 1, e.tsn[0] - 1, {1})}); }},
      {"INIT with a tag",
       [&](const Ends& e) {
         return packet(e.tag[1], {{sctp::kChunkInit, 0, Bytes{}.u32(77).u32(100000).u16(10).u16(10).u32(5).v}});
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimLink l;
    Ends e = connect(l);
    l.Capture(true);
    uint64_t received = l.B().Stats().packetsReceived;
    flood(l, 1, c.make(e), 10000);
    EXPECT_EQ(l.B().Stats().packetsReceived, received);
    EXPECT_TRUE(l.Captured(1).empty()) << l.Captured(1).size() << " packets in reply";
    EXPECT_EQ(l.B().State(), AssociationState::Established);
    EXPECT_TRUE(l.recB().messages.empty());
    EXPECT_TRUE(l.recB().resets.empty());
    EXPECT_FALSE(l.recB().ended.has_value());
    ASSERT_TRUE(roundTrip(l, 0, 1, 1, 3000));
    ASSERT_TRUE(roundTrip(l, 1, 1, 2, 3000));
  }
}

// DATA the far end should never send, 10,000 packets a second: beyond what
// is tracked, more than the window holds, old TSNs, one packet over and
// over. Nothing is delivered twice, what is held stays within bounds, and
// the association goes on.
TEST(SctpAssociation, HostileDataIsBounded) {
  struct Case {
    const char* name;
    uint32_t ahead;    // first TSN, from the next one expected
    uint32_t step;     // between TSNs
    size_t size;       // of each chunk
    size_t perPacket;  // chunks in a packet
    size_t packets;
    bool held;  // some of it may be held
  };
  for (Case c : {Case{"beyond what is tracked", (1u << 22) + 10, 1, 1000, 1, 10000, false},
                 Case{"far beyond what is tracked", 1u << 30, 1, 1000, 1, 10000, false},
                 Case{"more than the window holds", 1000, 2, 1000, 1, 10000, true},
                 Case{"tiny chunks beyond a gap", 1000, 2, 1, 55, 2000, true},
                 Case{"old TSNs", 0xffffffffu - 20000, 1, 1000, 1, 10000, false},
                 Case{"one packet over and over", 0, 0, 0, 0, 10000, false}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    Ends e = connect(l);
    ASSERT_TRUE(roundTrip(l, 0, 1, 1, 500));
    const uint32_t next = e.tsn[0] + 1;
    l.Capture(true);
    std::vector<uint8_t> own;  // A's packet with message 2, delivered already
    if (c.perPacket == 0) {
      ASSERT_TRUE(roundTrip(l, 0, 1, 2, 500));
      for (auto& q : l.Captured(0)) {
        if (hasChunk(q, sctp::kChunkData)) own = q;
      }
      l.Run(1s);
      l.Captured(1).clear();
    }
    auto before = l.B().Stats();
    const size_t delivered = l.recB().messages.size();
    if (c.perPacket == 0) {
      flood(l, 1, own, c.packets);
      EXPECT_EQ(l.B().Stats().duplicateTsns - before.duplicateTsns, c.packets);
    } else {
      uint32_t tsn = next + c.ahead;
      for (size_t k = 0; k < c.packets; ++k) {
        std::vector<RawChunk> chunks;
        for (size_t j = 0; j < c.perPacket; ++j, tsn += c.step)
          chunks.push_back(dataChunk(tsn, 1, static_cast<uint16_t>(k), 3, Pattern(k, c.size)));
        l.Inject(1, packet(e.tag[1], chunks));
        l.Run(100us);
      }
    }
    auto after = l.B().Stats();
    EXPECT_EQ(l.B().State(), AssociationState::Established);
    EXPECT_LE(after.packetsSent - before.packetsSent, c.packets + 10);
    for (auto& p : l.Captured(1)) EXPECT_LE(p.size(), 1160u);
    // What B says it holds, in its last SACK.
    uint32_t arwnd = 0;
    eachChunk(l.Captured(1), sctp::kChunkSack, [&](const sctp::Chunk& ch) { arwnd = sctp::ParseSack(ch)->arwnd; });
    if (!c.held && !l.Captured(1).empty()) {
      EXPECT_GE(arwnd, (4u << 20) - 2000);
    }
    EXPECT_EQ(l.recB().messages.size(), delivered);
    // The association goes on both ways.
    ASSERT_TRUE(roundTrip(l, 0, 1, 10, 10000));
    ASSERT_TRUE(roundTrip(l, 1, 1, 11, 10000));
    EXPECT_EQ(l.B().QueuedBytes(), 0u);
    ASSERT_TRUE(l.RunUntil([&] { return !l.A().HasOutstanding() && !l.B().HasOutstanding(); }));
  }
}

// SACKs the far end should never send, 10,000 a second while data is in
// flight: for TSNs never sent, with broken gap blocks, out of date. The data
// still arrives whole, once, and the sender's counts stay sane.
TEST(SctpAssociation, HostileSacksChangeNothing) {
  using Gaps = std::vector<std::pair<uint16_t, uint16_t>>;
  struct Case {
    const char* name;
    int64_t cum;  // from the far end's latest cumulative TSN
    Gaps gaps;
    uint16_t gapCount;
    uint16_t dups;
  };
  for (Case c :
       {Case{"TSNs never sent", 100000, {}, 0, 0}, Case{"half the space ahead", 0x7fffffff, {}, 0, 0},
        Case{"out of date", -5000, {}, 0, 0}, Case{"gap blocks past what was sent", 0, {{1000, 3000}}, 1, 0},
        Case{"gap block ending before it starts", 0, {{10, 3}}, 1, 0}, Case{"gap block from zero", 0, {{0, 2}}, 1, 0},
        Case{"more gap blocks than there are", 0, {{2, 3}}, 200, 0},
        Case{"gap blocks overlapping, out of order", 0, {{9, 12}, {2, 10}, {4, 4}}, 3, 0},
        Case{"many duplicates", 0, {}, 0, 200}}) {
    SCOPED_TRACE(c.name);
    SimLink l;
    Ends e = connect(l);
    uint32_t farCum = e.tsn[0] - 1;  // B's latest cumulative TSN, as B's SACKs say
    l.SetFilter([&](int from, std::span<const uint8_t> p) {
      if (from == 1)
        eachChunk({{p.begin(), p.end()}}, sctp::kChunkSack,
                  [&](const sctp::Chunk& ch) { farCum = sctp::ParseSack(ch)->cumTsn; });
      return SimLink::Fate{};
    });
    ASSERT_EQ(l.A().Send(1, 1, Pattern(1, 300000), {}, l.now()), Result::Ok);
    l.Flush();
    size_t maxFlight = 0;
    auto& got = l.recB().messages;
    for (int k = 0; k < 3000 && got.empty(); ++k) {
      l.Inject(
          0, packet(e.tag[0], {sackChunk(farCum + static_cast<uint32_t>(c.cum), 1 << 20, c.gaps, c.gapCount, c.dups)}));
      l.Run(100us);
      maxFlight = std::max(maxFlight, l.A().Stats().flight);
    }
    ASSERT_TRUE(l.RunUntil([&] {
      maxFlight = std::max(maxFlight, l.A().Stats().flight);
      return !got.empty() && !l.A().HasOutstanding();
    }));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, Pattern(1, 300000));
    EXPECT_LE(maxFlight, 1u << 20);
    EXPECT_EQ(l.A().Stats().flight, 0u);
    EXPECT_EQ(l.A().State(), AssociationState::Established);
    ASSERT_TRUE(roundTrip(l, 0, 1, 2, 20000));
  }
}

// A FORWARD-TSN further ahead than any TSN the receiver tracks is dropped:
// it would make everything the far end really sends look old.
TEST(SctpAssociation, ForwardTsnFarAheadIsIgnored) {
  for (uint32_t ahead : {(1u << 22) + 1, 1u << 24, 1u << 30, 0x7fffffffu}) {
    SCOPED_TRACE(ahead);
    SimLink l;
    Ends e = connect(l);
    ASSERT_TRUE(roundTrip(l, 0, 1, 1, 500));
    l.Capture(true);
    auto fwd = packet(e.tag[1], {forwardTsnChunk(e.tsn[0] + ahead, {{1, 500}, {2, 7}})});
    flood(l, 1, fwd, 1000);
    // B still acknowledges only what it got.
    std::set<uint32_t> cums;
    eachChunk(l.Captured(1), sctp::kChunkSack,
              [&](const sctp::Chunk& ch) { cums.insert(sctp::ParseSack(ch)->cumTsn); });
    EXPECT_EQ(cums, std::set<uint32_t>{e.tsn[0]});
    ASSERT_TRUE(roundTrip(l, 0, 1, 2, 5000)) << "A's data is taken for old";
    ASSERT_TRUE(roundTrip(l, 0, 2, 3, 500));
  }
}

// Chunk types the receiver does not know are handled as their two upper bits
// say: 00 stop, 01 stop and report, 10 skip, 11 skip and report. The report
// is an ERROR chunk that quotes the chunk; the chunks after a skipped one are
// processed (here a copy of a DATA chunk already received, so a duplicate).
TEST(SctpAssociation, UnknownChunksFollowTheirUpperBits) {
  struct Case {
    uint8_t type;
    bool goesOn, reported;
  };
  for (Case c : {Case{0x3e, false, false}, Case{0x7e, false, true}, Case{0xbe, true, false}, Case{0xfe, true, true}}) {
    SCOPED_TRACE(int(c.type));
    SimLink l;
    Ends e = connect(l);
    l.Capture(true);
    ASSERT_TRUE(roundTrip(l, 0, 1, 1, 300));
    std::vector<uint8_t> dataValue;
    eachChunk(l.Captured(0), sctp::kChunkData,
              [&](const sctp::Chunk& ch) { dataValue.assign(ch.value.begin(), ch.value.end()); });
    l.Run(1s);
    l.Captured(1).clear();
    const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
    auto p = packet(e.tag[1], {{c.type, 0x5a, body}, {sctp::kChunkData, sctp::kDataBegin | sctp::kDataEnd, dataValue}});
    auto before = l.B().Stats();
    flood(l, 1, p, 10000);
    auto after = l.B().Stats();
    EXPECT_EQ(after.duplicateTsns - before.duplicateTsns, c.goesOn ? 10000u : 0u);
    size_t errors = 0;
    eachChunk(l.Captured(1), sctp::kChunkError, [&](const sctp::Chunk& ch) {
      ++errors;
      sctp::ParamReader r(ch.value);
      sctp::Param cause;
      ASSERT_TRUE(r.Next(&cause));
      EXPECT_EQ(cause.type, sctp::kCauseUnrecognizedChunk);
      ASSERT_GE(cause.value.size(), 9u);
      EXPECT_EQ(cause.value[0], c.type);
      EXPECT_EQ(std::vector<uint8_t>(cause.value.begin() + 4, cause.value.begin() + 9), body);
    });
    EXPECT_EQ(errors, c.reported ? 10000u : 0u);
    EXPECT_LE(after.packetsSent - before.packetsSent, 10010u);
    EXPECT_EQ(l.B().State(), AssociationState::Established);
    EXPECT_EQ(l.recB().messages.size(), 1u);
    ASSERT_TRUE(roundTrip(l, 0, 1, 2, 3000));
  }
}

// Ordered messages ahead of their turn, from a far end that never sends the
// ones before: what the receiver holds for them stays bounded in number,
// not only in bytes (each one costs far more than its one byte).
TEST(SctpAssociation, MessagesAheadOfTheirTurnAreHeldWithinBounds) {
  SimLink l;
  Ends e = connect(l);
  // Next in TSN order, each a whole one-byte message, numbered 1 to 30,000 on streams 1 to 3.
  uint32_t tsn = e.tsn[0];
  constexpr uint16_t kAhead = 30000;
  const uint8_t one[1] = {42};
  std::vector<RawChunk> chunks;
  auto send = [&] {
    l.Inject(1, packet(e.tag[1], chunks));
    l.Run(100us);
    chunks.clear();
  };
  for (uint16_t sid = 1; sid <= 3; ++sid) {
    for (uint16_t ssn = 1; ssn <= kAhead; ++ssn) {
      chunks.push_back(dataChunk(tsn++, sid, ssn, 5, one));
      if (chunks.size() == 55) send();
    }
  }
  send();
  EXPECT_TRUE(l.recB().messages.empty());
  EXPECT_EQ(l.B().State(), AssociationState::Established);
  // The first of each stream: the ones held follow it.
  for (uint16_t sid = 1; sid <= 3; ++sid) chunks.push_back(dataChunk(tsn++, sid, 0, 5, one));
  send();
  ASSERT_GE(l.recB().messages.size(), 3u);
  size_t held = l.recB().messages.size() - 3;
  EXPECT_LE(held, sctp::kMaxHeldChunks) << held << " one-byte messages were held";
  ASSERT_TRUE(roundTrip(l, 1, 1, 1, 3000));
}

}  // namespace
}  // namespace pelorvane::core::webrtc
