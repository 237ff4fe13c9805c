/*
 * Checks the STUN attribute parsers, the private address ranges and the NAT verdict drawn from one
 * or two binding answers. The parser table feeds hand-built attribute bytes straight in, while the
 * fixture tests run the whole check against a scripted server. Each of those tests sets a
 * responder first and then calls the check, so the mapping the server claims decides the label. A
 * mapping equal to the socket means open internet; otherwise a second server's view separates
 * symmetric from the rest.
 */
#include "core/netinfo/nat_binding_check.h"

#include <gtest/gtest.h>

#include "core/netinfo/stun_mapped_address.h"
#include "support/stun_fake.h"

namespace pelorvane::core {
namespace {

using testing::Bytes;
using testing::StunFake;
using testing::StunRequest;
namespace wire = testing::stunwire;

// The parsers take only the attribute section, so the 20-byte STUN header is cut off the built
// message.
Bytes attrsOf(const std::vector<wire::Attr>& attrs) {
  Bytes m = wire::Message(0x0101, {}, attrs);
  return Bytes(m.begin() + 20, m.end());
}

TEST(StunAttributeReaders, Table) {
  const std::array<uint8_t, 12> tid{};
  auto overrun = wire::Mapped({1, 2, 3, 4}, 7);
  // The header claims 40 value bytes, while only 8 of its own and the 12 of the next attribute
  // follow it.
  overrun.declaredLength = 40;
  struct Case {
    const char* rule;
    Bytes attrs;
    std::string xorWant, plainWant;  // address text or error text
  };
  // Both parsers read every row, so each row also shows that one address type is never taken for
  // the other. An impossible length ends the walk, and even a good attribute behind it is not
  // found. Three bytes cannot hold a four-byte attribute header and count as an empty list. The
  // unknown attribute has a three-byte value, which STUN pads to four, so the walk must step over
  // the padding to reach the next one.
  const Case cases[] = {
      {"both present", attrsOf({wire::Mapped({9, 9, 9, 9}, 1), wire::XorMapped({1, 2, 3, 4}, 5000, tid)}),
       "1.2.3.4:5000", "9.9.9.9:1"},
      {"mapped only", attrsOf({wire::Mapped({5, 6, 7, 8}, 80)}), "XOR-MAPPED-ADDRESS not found", "5.6.7.8:80"},
      {"IPv6 XOR family", attrsOf({wire::XorMapped({1, 2, 3, 4}, 1, tid, 2), wire::Mapped({5, 6, 7, 8}, 80)}),
       "only IPv4 supported", "5.6.7.8:80"},
      {"short value", attrsOf({wire::Attr{0x0020, {0, 1, 2, 3}, std::nullopt}, wire::Attr{0x0001, {0, 1}, std::nullopt}}),
       "XOR-MAPPED-ADDRESS too short", "MAPPED-ADDRESS too short"},
      {"overrunning attribute ends the walk", attrsOf({overrun, wire::XorMapped({1, 2, 3, 4}, 5, tid)}),
       "XOR-MAPPED-ADDRESS not found", "MAPPED-ADDRESS not found"},
      {"after an unknown attribute", attrsOf({wire::Attr{0x8022, {'x', 'y', 'z'}, std::nullopt}, wire::Mapped({1, 1, 1, 1}, 2)}),
       "XOR-MAPPED-ADDRESS not found", "1.1.1.1:2"},
      {"three stray bytes", Bytes{0, 1, 0}, "XOR-MAPPED-ADDRESS not found", "MAPPED-ADDRESS not found"},
      {"nothing", Bytes{}, "XOR-MAPPED-ADDRESS not found", "MAPPED-ADDRESS not found"},
  };
  // Address and error are reduced to one text, so a single table column can expect either.
  auto text = [](const Result<webrtc::SocketAddress>& r) { return r ? r->ToString() : r.error().Message(); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(ParseXORMappedAddress(c.attrs)), c.xorWant) << c.rule;
    EXPECT_EQ(text(ParseMappedAddress(c.attrs)), c.plainWant) << c.rule;
  }
  EXPECT_EQ(text(ParseOtherAddress(attrsOf({wire::OtherAddress({10, 0, 0, 2}, 3479)}))), "10.0.0.2:3479");
}

TEST(PrivateAddresses, Ranges) {
  for (const char* ip : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.7.7", "fc00::1", "fdff::2", "::ffff:10.0.0.1"})
    EXPECT_TRUE(IsPrivateAddress(*webrtc::IpAddress::Parse(ip))) << ip;
  // 172.15 and 172.32 lie just outside the range. Loopback and link-local are not private either,
  // and the "restricted" results below depend on that for 127.0.0.1.
  for (const char* ip : {"172.32.0.1", "172.15.0.1", "8.8.8.8", "127.0.0.1", "fe80::1", "2001:db8::1"})
    EXPECT_FALSE(IsPrivateAddress(*webrtc::IpAddress::Parse(ip))) << ip;
}

class BindingCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = StunFake::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fake_
    // without checking it.
    ASSERT_NE(fake_, nullptr);
  }
  Result<std::string> check(std::vector<std::string> alternates = {}) {
    BindingCheckOptions o;
    o.readTimeout = std::chrono::seconds(2);
    return CheckNATTypeRFC5780(Context::Background(), fake_->hostPort(), alternates, o);
  }
  // Replaces the server's script with one that sends exactly one datagram per request, built from
  // that request.
  void answer(std::function<Bytes(const StunRequest&)> f) {
    fake_->SetResponder([f](const StunRequest& r) { return std::vector<Bytes>{f(r)}; });
  }
  std::unique_ptr<StunFake> fake_;
};

TEST_F(BindingCheck, MappedAddressEqualToTheSocketIsOpenInternet) {
  auto r = check();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kNATOpenInternet);
  // The answer's transaction ID is not compared; MAPPED-ADDRESS alone will do.
  answer([](const StunRequest& r) { return wire::Message(0x0101, {}, {wire::Mapped(r.fromIp, r.fromPort)}); });
  r = check();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kNATOpenInternet);
}

TEST_F(BindingCheck, ErrorsInOrder) {
  struct Case {
    const char* rule;
    std::function<Bytes(const StunRequest&)> answer;
    std::string want;
  };
  // The rows show which check speaks first. The short answer starts with the same two bytes as an
  // accepted type, so its length is what rejects it. The 0111 answer carries a usable address, yet
  // is refused by its type before that address counts.
  const Case cases[] = {
      {"short", [](const StunRequest&) { return Bytes{1, 1, 0, 0}; }, "STUN响应数据不完整"},
      {"error response type 0111",
       [](const StunRequest& r) { return wire::Message(0x0111, r.tid(), {wire::Mapped({1, 2, 3, 4}, 9)}); },
       "无效的STUN响应类型"},
      {"cookie",
       [](const StunRequest& r) {
         Bytes b = wire::Message(0x0101, r.tid(), {});
         // Bytes 4 to 7 of a STUN header hold the magic cookie, so changing the first of them is
         // enough to spoil it.
         b[4] = 0;
         return b;
       },
       "无效的Magic Cookie"},
      {"neither attribute", [](const StunRequest& r) { return wire::Message(0x0101, r.tid(), {}); },
       "解析映射地址失败: MAPPED-ADDRESS not found"},
      {"IPv6 XOR family and no MAPPED-ADDRESS",
       [](const StunRequest& r) {
         // The XOR parser rejects this family and the check falls back to MAPPED-ADDRESS; the
         // error reported is the one from that fallback, not "only IPv4 supported".
         return wire::Message(0x0101, r.tid(), {wire::XorMapped(r.fromIp, r.fromPort, r.tid(), 2)});
       },
       "解析映射地址失败: MAPPED-ADDRESS not found"},
  };
  for (const auto& c : cases) {
    answer(c.answer);
    auto r = check();
    ASSERT_FALSE(r) << c.rule;
    EXPECT_EQ(r.error().Message(), c.want) << c.rule;
  }
  // Nothing answers.
  fake_->SetResponder([](const StunRequest&) { return std::vector<Bytes>{}; });
  BindingCheckOptions quick;
  // The read has to run into its time-out here, so a short one replaces the fixture's two seconds.
  quick.readTimeout = std::chrono::milliseconds(200);
  auto r = CheckNATTypeRFC5780(Context::Background(), fake_->hostPort(), {}, quick);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("读取STUN响应失败: ")) << r.error().Message();
  // An address without a port already fails at the connect step, which gives a different prefix
  // from a failed read.
  r = CheckNATTypeRFC5780(Context::Background(), "no-port-here", {}, quick);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("连接STUN服务器失败: ")) << r.error().Message();
}

TEST_F(BindingCheck, SecondAddressDecidesBetweenSymmetricAndTheRest) {
  // A NAT seen from outside: the first server maps the socket to 203.0.113.5:40000.
  auto second = StunFake::Start();
  ASSERT_NE(second, nullptr);
  // This is not the socket's own address, so the open internet result is ruled out and the second
  // server has to decide.
  const std::array<uint8_t, 4> outside{203, 0, 113, 5};
  answer([&](const StunRequest& r) {
    return wire::Message(0x0101, r.tid(),
                         {wire::XorMapped(outside, 40000, r.tid()), wire::OtherAddress({127, 0, 0, 1}, second->port())});
  });
  // The second address sees another port: endpoint-dependent mapping.
  second->SetResponder([&](const StunRequest& r) {
    // Port 40001 here against 40000 at the first server: the same socket is mapped differently for
    // each destination.
    return std::vector<Bytes>{wire::Message(0x0101, r.tid(), {wire::XorMapped(outside, 40001, r.tid())})};
  });
  auto r = check();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, kNATSymmetric);
  // The server named in OTHER-ADDRESS was really asked, and one request was enough.
  EXPECT_EQ(second->Requests(), 1u);

  // The same mapping: not symmetric; 127.0.0.1 is not private, so "restricted".
  second->SetResponder([&](const StunRequest& r) {
    return std::vector<Bytes>{wire::Message(0x0101, r.tid(), {wire::XorMapped(outside, 40000, r.tid())})};
  });
  r = check();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kNATRestricted);

  // Without OTHER-ADDRESS the next server of the run is asked.
  answer([&](const StunRequest& r) { return wire::Message(0x0101, r.tid(), {wire::XorMapped(outside, 40000, r.tid())}); });
  second->SetResponder([&](const StunRequest& r) {
    return std::vector<Bytes>{wire::Message(0x0101, r.tid(), {wire::XorMapped(outside, 50000, r.tid())})};
  });
  // The first alternate is the server already asked. Taken as the second view it would report
  // 40000 again and hide the difference, so the check has to get to the other server, which
  // reports 50000.
  r = check({fake_->hostPort(), second->hostPort()});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kNATSymmetric);

  // A second server that stays silent is no error.
  second->SetResponder([](const StunRequest&) { return std::vector<Bytes>{}; });
  // With no second mapping to compare, the verdict stays restricted. The silent server can hold
  // the check for the two-second read time-out.
  r = check({second->hostPort()});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kNATRestricted);
}

}  // namespace
}  // namespace pelorvane::core
