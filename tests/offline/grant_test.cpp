#include "offline/grant.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "base/time_format.h"

namespace pelorvane::offline {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSuffix = ".mysql.example.test";
const WallTime kNow = WallTime(std::chrono::seconds(1800000000));

File sampleFile() {
  return File{"dlv_01", "report.pdf", 1000, std::string(64, 'a')};
}

Grant sampleGrant() {
  Grant g;
  g.file = sampleFile();
  g.Status = "downloading";
  g.LeaseID = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  g.Expires = kNow + 120s;
  g.Endpoint = "db-1.cn.mysql.example.test";
  g.Port = 3306;
  g.Database = "pv_offline";
  g.Username = "pvdl_0f1e2d3c4b5a69788796a5b4";
  g.Password = "secret";
  g.ChunkBytes = kDeliveryChunkBytes;
  return g;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(OfflineFile, ValidRules) {
  struct Case {
    const char* rule;
    std::function<void(File&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"the sample", [](File&) {}, true},
      {"id of 128", [](File& f) { f.ID = std::string(128, 'x'); }, true},
      {"id of 129", [](File& f) { f.ID = std::string(129, 'x'); }, false},
      {"id with a dot", [](File& f) { f.ID = "a.b"; }, false},
      {"empty id", [](File& f) { f.ID = ""; }, false},
      {"negative size", [](File& f) { f.Size = -1; }, false},
      {"empty file", [](File& f) { f.Size = 0; }, true},
      {"size at the bound", [](File& f) { f.Size = 9222246274370111327; }, true},
      {"size past the bound", [](File& f) { f.Size = 9222246274370111328; }, false},
      {"digest in upper case", [](File& f) { f.SHA256 = std::string(64, 'A'); }, false},
      {"digest of 63", [](File& f) { f.SHA256 = std::string(63, 'a'); }, false},
      {"device name with an extension", [](File& f) { f.Name = "CON.txt"; }, false},
      {"device name lower case", [](File& f) { f.Name = "lpt1"; }, false},
      {"folder part", [](File& f) { f.Name = "a/b.txt"; }, false},
      {"backslash folder part", [](File& f) { f.Name = "a\\b.txt"; }, false},
      {"ends with a dot", [](File& f) { f.Name = "name."; }, false},
      {"ends with a space", [](File& f) { f.Name = "name "; }, false},
      {"holds a tab", [](File& f) { f.Name = "a\tb"; }, false},
      {"a colon", [](File& f) { f.Name = "a:b"; }, false},
      {"dot", [](File& f) { f.Name = "."; }, false},
      {"dot dot", [](File& f) { f.Name = ".."; }, false},
      {"empty name", [](File& f) { f.Name = ""; }, false},
      {"255 Chinese characters", [](File& f) { f.Name = repeat("文", 255); }, true},
      {"256 Chinese characters", [](File& f) { f.Name = repeat("文", 256); }, false},
      {"only an extension", [](File& f) { f.Name = ".profile"; }, true},
  };
  for (const auto& c : cases) {
    File f = sampleFile();
    c.change(f);
    EXPECT_EQ(f.valid(), c.valid) << c.rule;
  }
}

TEST(OfflineGrant, ChecksTable) {
  struct Case {
    const char* rule;
    std::function<void(Grant&)> change;
    bool delivery, room;
  };
  const Case cases[] = {
      {"the sample", [](Grant&) {}, true, false},
      {"room chunk size", [](Grant& g) { g.ChunkBytes = kRoomChunkBytes; }, false, true},
      {"expires exactly now", [](Grant& g) { g.Expires = kNow; }, false, false},
      {"expires in 300 s", [](Grant& g) { g.Expires = kNow + 300s; }, true, false},
      {"expires 300 s and 1 ns on", [](Grant& g) { g.Expires = kNow + 300s + 1ns; }, false, false},
      {"user name hex in upper case", [](Grant& g) { g.Username = "pvdl_0F1E2D3C4B5A69788796A5B4"; }, false, false},
      {"user name of another lease", [](Grant& g) { g.Username = "pvdl_1f1e2d3c4b5a69788796a5b4"; }, false, false},
      {"lease without hyphens", [](Grant& g) { g.LeaseID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"; }, true, false},
      {"lease in braces", [](Grant& g) { g.LeaseID = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"; }, true, false},
      {"lease as urn", [](Grant& g) { g.LeaseID = "urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"; }, true, false},
      {"lease not a uuid", [](Grant& g) { g.LeaseID = "lease"; }, false, false},
      {"status queued", [](Grant& g) { g.Status = "queued"; }, false, false},
      {"status completed", [](Grant& g) { g.Status = "completed"; }, false, false},
      {"port 0", [](Grant& g) { g.Port = 0; }, false, false},
      {"port 65535", [](Grant& g) { g.Port = 65535; }, true, false},
      {"port 65536", [](Grant& g) { g.Port = 65536; }, false, false},
      {"empty password", [](Grant& g) { g.Password = ""; }, false, false},
      {"password of 512", [](Grant& g) { g.Password = std::string(512, 'p'); }, true, false},
      {"password of 513", [](Grant& g) { g.Password = std::string(513, 'p'); }, false, false},
      {"endpoint outside the suffix", [](Grant& g) { g.Endpoint = "db.mysql.example.org"; }, false, false},
      {"endpoint is the suffix itself", [](Grant& g) { g.Endpoint = "mysql.example.test"; }, false, false},
      {"endpoint in upper case", [](Grant& g) { g.Endpoint = "DB.mysql.example.test"; }, false, false},
      {"endpoint label starts with -", [](Grant& g) { g.Endpoint = "-db.mysql.example.test"; }, false, false},
      {"endpoint with an empty label", [](Grant& g) { g.Endpoint = "a..mysql.example.test"; }, false, false},
      {"endpoint label of 64", [](Grant& g) { g.Endpoint = std::string(64, 'a') + ".mysql.example.test"; }, false,
       false},
      {"endpoint with a port", [](Grant& g) { g.Endpoint = "db.mysql.example.test:1"; }, false, false},
      {"database of 64", [](Grant& g) { g.Database = std::string(64, 'd'); }, true, false},
      {"database of 65", [](Grant& g) { g.Database = std::string(65, 'd'); }, false, false},
      {"database with a dash", [](Grant& g) { g.Database = "a-b"; }, false, false},
      {"another file name", [](Grant& g) { g.file.Name = "other.pdf"; }, false, false},
      {"another size", [](Grant& g) { g.file.Size = 1001; }, false, false},
      {"bytes done beyond the size (delivery ignores it)", [](Grant& g) { g.BytesDone = 5000; }, true, false},
      {"room: bytes done beyond the size",
       [](Grant& g) {
         g.ChunkBytes = kRoomChunkBytes;
         g.BytesDone = 1001;
       },
       false, false},
      {"room: bytes done at the size",
       [](Grant& g) {
         g.ChunkBytes = kRoomChunkBytes;
         g.BytesDone = 1000;
       },
       false, true},
      {"room: negative bytes done",
       [](Grant& g) {
         g.ChunkBytes = kRoomChunkBytes;
         g.BytesDone = -1;
       },
       false, false},
  };
  for (const auto& c : cases) {
    Grant g = sampleGrant();
    c.change(g);
    auto d = g.Validate(sampleFile(), kNow, kSuffix);
    auto r = g.ValidateRoom(sampleFile(), kNow, kSuffix);
    EXPECT_EQ(d.has_value(), c.delivery) << c.rule;
    EXPECT_EQ(r.has_value(), c.room) << c.rule;
    if (!d) {
      EXPECT_TRUE(errors::Is(d.error(), ErrGrantUnavailable)) << c.rule;
    }
  }
  // An invalid caller's file is refused even when the grant repeats it.
  Grant g = sampleGrant();
  g.file.Name = "CON.txt";
  File f = g.file;
  EXPECT_FALSE(g.Validate(f, kNow, kSuffix));
}

TEST(OfflineGrant, SetLocalDeadline) {
  const WallTime server = kNow - 1h;  // the server's clock is an hour behind
  const WallTime sent = kNow;
  struct Case {
    const char* rule;
    std::function<void(Grant&)> change;
    bool ok;
    std::optional<WallTime> expires;  // after the call
  };
  const Case cases[] = {
      {"expires at the server time",
       [&](Grant& g) {
         g.ServerTime = server;
         g.Expires = server;
       },
       false, std::nullopt},
      {"expires 300 s after the server time",
       [&](Grant& g) {
         g.ServerTime = server;
         g.Expires = server + 300s;
       },
       true, sent + 300s},
      {"expires 301 s after the server time",
       [&](Grant& g) {
         g.ServerTime = server;
         g.Expires = server + 301s;
       },
       false, std::nullopt},
      {"before the server time",
       [&](Grant& g) {
         g.ServerTime = server;
         g.Expires = server - 1s;
       },
       false, std::nullopt},
      {"without a server time", [&](Grant& g) { g.Expires = server + 30s; }, true, server + 30s},
      {"not downloading",
       [&](Grant& g) {
         g.Status = "queued";
         g.ServerTime = server;
         g.Expires = server;
       },
       true, server},
  };
  for (const auto& c : cases) {
    Grant g = sampleGrant();
    c.change(g);
    auto st = g.SetLocalDeadline(sent);
    EXPECT_EQ(st.has_value(), c.ok) << c.rule;
    if (c.expires) {
      EXPECT_EQ(g.Expires, *c.expires) << c.rule;
    }
  }
}

TEST(OfflineGrant, DecodeAndEncode) {
  Grant g = sampleGrant();
  g.ServerTime = kNow;
  g.BytesDone = 7;
  auto back = DecodeGrant(EncodeGrant(g));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->file, g.file);
  EXPECT_EQ(back->Expires, g.Expires);
  EXPECT_EQ(back->ServerTime, g.ServerTime);
  EXPECT_EQ(back->Password, "secret");
  EXPECT_EQ(back->BytesDone, 7);
  EXPECT_TRUE(back->Validate(sampleFile(), kNow, kSuffix));

  const char* bad[] = {
      "",
      "[]",
      R"({"deliveryId":"a"})",
      R"({"deliveryId":"a","fileName":"b","sizeBytes":"1","sha256":"c"})",
      R"({"deliveryId":"a","fileName":"b","sizeBytes":1.5,"sha256":"c"})",
      R"({"deliveryId":"a","fileName":"b","sizeBytes":18446744073709551615,"sha256":"c"})",
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeGrant(b)) << b;
  EXPECT_FALSE(DecodeGrant(std::string(kMaxGrantBytes + 1, ' ')));
  // The error never holds the password or the server's words.
  std::string body = EncodeGrant(g);
  body.replace(body.find("\"port\":3306"), 11, "\"port\":\"x\"");
  auto e = DecodeGrant(body);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), ErrGrantUnavailable.Message());
}

// Decoded from the parsed reply itself: the reply's password is wiped
// after a good grant and after a refused one alike.
TEST(OfflineGrant, DecodingAParsedReplyWipesItsPassword) {
  Grant g = sampleGrant();
  nlohmann::json good = nlohmann::json::parse(EncodeGrant(g));
  nlohmann::json bad = good;
  bad["port"] = "x";
  nlohmann::json noFile = good;
  noFile.erase("deliveryId");
  struct Case {
    const char* name;
    nlohmann::json reply;
    bool ok;
  } cases[] = {{"good", good, true}, {"bad port", bad, false}, {"no file", noFile, false}};
  for (auto& c : cases) {
    auto got = DecodeGrant(c.reply);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->Password, "secret") << c.name;
    }
    ASSERT_TRUE(c.reply["password"].is_string()) << c.name;
    EXPECT_EQ(c.reply["password"].get<std::string>().find("secret"), std::string::npos) << c.name;
  }
  nlohmann::json notAnObject = nlohmann::json::array({"secret"});
  EXPECT_FALSE(DecodeGrant(notAnObject));
}

TEST(OfflineGrant, ChunkDigestHex) {
  const std::string raw(32, '\xab');
  std::string ab;
  for (int i = 0; i < 32; i++) ab += "ab";
  EXPECT_EQ(*chunkDigestHex(raw), ab);
  EXPECT_EQ(*chunkDigestHex(std::string(64, 'F')), std::string(64, 'f'));
  for (size_t n : {0, 31, 33, 63, 65}) {
    auto r = chunkDigestHex(std::string(n, 'a'));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(errors::Is(r.error(), ErrContentMismatch));
  }
  auto g = chunkDigestHex(std::string(63, 'a') + "g");
  EXPECT_FALSE(g);
}

}  // namespace
}  // namespace pelorvane::offline
