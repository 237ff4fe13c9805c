/*
 * Checks the text forms of mesh keys and of the node address, which packs three keys and one relay
 * region into a short printable string. Valid values are encoded, parsed and encoded again to show
 * that nothing is lost and that the text is stable. Refusals are tested in both directions: broken
 * text given to the parser, and unfit structures given to the encoder. Both start from one good
 * sample and change one thing per row, so a failure points to a single rule.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "core/mesh/node_address.h"
#include "core/mesh/node_key.h"

namespace pelorvane::core::mesh {
namespace {

// Builds a region with exactly one node, the only shape an address accepts. The region ID is set
// on both the region and its node, and the certificate name carries 64 hex digits.
RelayRegion region(std::string host, std::string v4, std::string v6) {
  RelayNode n;
  n.Name = "pelorvane-1";
  n.RegionID = 901;
  n.HostName = host;
  n.IPv4 = v4;
  n.IPv6 = v6;
  n.DERPPort = 8443;
  n.STUNPort = -1;
  n.CertName = "sha256-raw:" + std::string(64, 'a');
  RelayRegion r;
  r.RegionID = 901;
  r.RegionCode = "pelorvane";
  r.RegionName = "relay-node-7";
  r.Nodes = {n};
  return r;
}

// Keys are generated anew on each call, so tests must compare against the returned value and not
// against fixed text.
NodeAddress sample() {
  NodeAddress a;
  a.Node = NodePrivate::Generate()->Public();
  a.Disco = DiscoKey::Generate()->Public;
  a.PSK = *PreSharedKey::Generate();
  a.Regions = {region("203.0.113.9", "203.0.113.9", "none")};
  return a;
}

// The check the plugin host applies to a tailcat address.
bool passesTailcatCheck(const std::string& s) {
  if (s.size() < 24 || s.size() > 8192 || !s.starts_with("tc")) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

TEST(MeshKeys, TextForms) {
  auto k = NodePrivate::Generate();
  ASSERT_TRUE(k);
  std::string priv = k->Text();
  EXPECT_TRUE(priv.starts_with("privkey:"));
  // "privkey:" and "nodekey:" are both 8 characters long, so substr(8) leaves the 64 hex digits of
  // a 32-byte key.
  EXPECT_TRUE(IsLowerHex(priv.substr(8), 64));
  auto again = NodePrivate::Parse(priv);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public(), k->Public());
  std::string pub = k->Public().Text();
  EXPECT_TRUE(pub.starts_with("nodekey:") && IsLowerHex(pub.substr(8), 64));
  EXPECT_EQ(ParseNodePublic(pub)->bytes, k->Public().bytes);

  std::string upper = priv;
  // Starting at 8 keeps the prefix in lower case, so a refusal is down to the upper-case digits
  // alone.
  for (size_t i = 8; i < upper.size(); i++) upper[i] = char(toupper(upper[i]));
  // In order: an all-zero key, one digit missing, the public prefix on a private key, upper-case
  // digits, and a letter that is not hex.
  for (std::string bad : {std::string("privkey:") + std::string(64, '0'), priv.substr(0, priv.size() - 1),
                          "nodekey:" + priv.substr(8), upper, std::string("privkey:") + std::string(64, 'g')}) {
    EXPECT_FALSE(NodePrivate::Parse(bad)) << bad;
  }
  EXPECT_FALSE(ParseNodePublic("nodekey:" + std::string(64, '0')));
  EXPECT_FALSE(ParseNodePublic(priv));
}

TEST(MeshAddress, RoundTrip) {
  struct Case {
    const char* name;
    RelayRegion region;
    bool insecure;
  } cases[] = {
      {"ipv4", region("203.0.113.9", "203.0.113.9", "none"), false},
      {"ipv6", region("2001:db8::5", "none", "2001:db8::5"), false},
      {"insecure", region("127.0.0.1", "127.0.0.1", "none"), true},
  };
  for (auto& c : cases) {
    NodeAddress a = sample();
    a.Regions = {c.region};
    // The region helper leaves this flag at its default, so it is set here, on the copy inside the
    // address.
    a.Regions[0].Nodes[0].InsecureForTests = c.insecure;
    auto text = EncodeNodeAddress(a);
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(passesTailcatCheck(*text)) << *text;
    EXPECT_LE(text->size(), kMaxAddressText);
    auto back = ParseNodeAddress(*text);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->Node, a.Node);
    EXPECT_EQ(back->Disco, a.Disco);
    EXPECT_EQ(back->PSK, a.PSK);
    EXPECT_EQ(back->Regions, a.Regions) << c.name;
    // Encoding the parsed address has to give the same text again, so an address keeps one
    // spelling.
    EXPECT_EQ(*EncodeNodeAddress(*back), *text);
  }
}

TEST(MeshAddress, Refused) {
  NodeAddress good = sample();
  std::string text = *EncodeNodeAddress(good);
  // Skips the 4 characters of "tc1." to reach the encoded bytes.
  Bytes raw = *Base64RawURLDecode(text.substr(4));
  // Wraps edited bytes in a valid prefix and encoding again, so that the parser gets past those
  // checks and has to judge the content.
  auto rewrite = [](Bytes b) { return "tc1." + Base64RawURLEncode(b); };
  // Offsets in the binary form: three keys, the region count, the region ID,
  // the region code and name, then the node count.
  size_t regionCount = 96;
  // Each string follows one length byte. With the 9-letter code and the 12-character name of the
  // sample this is 96 + 1 + 4 + 1 + 9 + 1 + 12 = 124. Taking the sizes from the sample keeps the
  // offset right when those texts change.
  size_t nodeCount = regionCount + 1 + 4 + 1 + good.Regions[0].RegionCode.size() + 1 + good.Regions[0].RegionName.size();

  // Each row builds its text when called and works on its own copy of raw. The keys fill bytes 0
  // to 31, 32 to 63 and 64 to 95, and the final byte holds the flags. The count rows change only
  // the count, not the data after it.
  struct Case {
    const char* name;
    std::function<std::string()> text;
  } parse[] = {
      {"empty", [] { return std::string(); }},
      {"prefix only", [] { return std::string("tc1."); }},
      {"short", [&] { return text.substr(0, 23); }},
      {"cut", [&] { return text.substr(0, text.size() - 3); }},
      {"other version", [&] { return "tc2." + text.substr(4); }},
      {"colon", [&] { return text + ":"; }},
      {"padding", [&] { return text + "="; }},
      {"zero node key", [&] { Bytes b = raw; std::fill(b.begin(), b.begin() + 32, 0); return rewrite(b); }},
      {"zero discovery key", [&] { Bytes b = raw; std::fill(b.begin() + 32, b.begin() + 64, 0); return rewrite(b); }},
      {"zero pre-shared key", [&] { Bytes b = raw; std::fill(b.begin() + 64, b.begin() + 96, 0); return rewrite(b); }},
      {"two regions", [&] { Bytes b = raw; b[regionCount] = 2; return rewrite(b); }},
      {"two nodes", [&] { Bytes b = raw; b[nodeCount] = 2; return rewrite(b); }},
      {"no region", [&] { Bytes b = raw; b[regionCount] = 0; return rewrite(b); }},
      {"trailing byte", [&] { Bytes b = raw; b.push_back(0); return rewrite(b); }},
      {"unknown flag", [&] { Bytes b = raw; if (!b.empty()) b[b.size() - 1] = 2; return rewrite(b); }},
      {"too long", [&] { return text + std::string(kMaxAddressText, 'A'); }},
  };
  for (auto& c : parse) EXPECT_FALSE(ParseNodeAddress(c.text())) << c.name;

  struct Enc {
    const char* name;
    std::function<void(NodeAddress&)> edit;
  } encode[] = {
      {"zero node key", [](NodeAddress& a) { a.Node = NodePublic{}; }},
      {"zero pre-shared key", [](NodeAddress& a) { a.PSK = PreSharedKey{}; }},
      {"two regions", [](NodeAddress& a) { a.Regions.push_back(a.Regions[0]); }},
      {"two nodes", [](NodeAddress& a) { a.Regions[0].Nodes.push_back(a.Regions[0].Nodes[0]); }},
      {"no port", [](NodeAddress& a) { a.Regions[0].Nodes[0].DERPPort = 0; }},
      {"field too long", [](NodeAddress& a) { a.Regions[0].RegionName = std::string(256, 'x'); }},
      {"control character", [](NodeAddress& a) { a.Regions[0].Nodes[0].Name = "a\nb"; }},
      {"over 2,048 bytes",
       [](NodeAddress& a) {
         auto& n = a.Regions[0].Nodes[0];
         // Each 250-character string still fits its length byte, so the total has to be what goes
         // over. Seven of them and the 96 key bytes make 1,846 bytes, which base64 turns into at
         // least 2,462 characters.
         n.Name = n.HostName = n.IPv4 = n.IPv6 = n.CertName = std::string(250, 'x');
         a.Regions[0].RegionCode = a.Regions[0].RegionName = std::string(250, 'y');
       }},
  };
  for (auto& c : encode) {
    // A fresh copy for each row keeps one edit from reaching the next.
    NodeAddress a = good;
    c.edit(a);
    EXPECT_FALSE(EncodeNodeAddress(a)) << c.name;
  }
}

}  // namespace
}  // namespace pelorvane::core::mesh
