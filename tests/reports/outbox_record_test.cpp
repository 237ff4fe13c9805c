/*
 * Checks how a typed host becomes a destination and how a report body becomes a record. A host is
 * reduced to one origin, whose SHA-256 in hex is the server key and which also prefixes the
 * endpoint. A body is compacted first and hashed afterwards, so a record's ID depends on its
 * content and not on its spacing. TransferReportRecord builds a record from a body, while
 * CompactOutboxRecord checks one whose ID is already given, and the two refuse with different
 * errors.
 */
#include "reports/outbox_record.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace pelorvane::reports {
namespace {

std::string Hex(std::string_view s) { return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

TEST(ReportDestination, OriginsAndRefusals) {
  struct Case {
    std::string host, origin;  // origin "" = refused
  };
  // A host without a scheme gets http, outer spaces and a lone trailing slash are dropped, and
  // letter case is folded. A path, query, fragment, user info, empty host name or port 0 is
  // refused, not stripped.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:50010", "http://127.0.0.1:50010"},
                                         {"  HTTPS://Example.COM/ ", "https://example.com"},
                                         {"http://[::1]:8080", "http://[::1]:8080"},
                                         {"example.com", "http://example.com"},
                                         {"ftp://example.com", ""},
                                         {"http://user:pw@example.com", ""},
                                         {"http://example.com/api", ""},
                                         {"http://example.com/?a=1", ""},
                                         {"http://example.com#x", ""},
                                         {"http://:80", ""},
                                         {"http://example.com:0", ""},
                                         {"http://exa mple.com", ""},
                                         {"", ""}}) {
    auto d = TransferReportDestination(c.host);
    if (c.origin.empty()) {
      EXPECT_FALSE(d) << c.host;
      if (!d) {
      EXPECT_TRUE(errors::Is(d.error(), ErrInvalidDestination));
    }
      continue;
    }
    ASSERT_TRUE(d) << c.host;
    EXPECT_EQ(d->serverKey, Hex(c.origin)) << c.host;
    EXPECT_EQ(d->endpoint, c.origin + "/api/transfer-reports");
  }
}

TEST(ReportRecord, CompactFormKeepsStringBytesAndNamesTheDigest) {
  std::string body = "{ \"a\" : \"x  y\\\" }\" ,\n\t\"routeReport\": {\"v\": [1, 2]} }";
  auto r = TransferReportRecord(std::string(64, 'b'), body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->payload, R"({"a":"x  y\" }","routeReport":{"v":[1,2]}})");
  EXPECT_EQ(r->id, Hex(r->payload));
  // The same report written differently is the same record.
  EXPECT_EQ(TransferReportRecord(r->server, r->payload)->id, r->id);
  // Passes the spaced body with the digest of its compact form. The ID is compared after
  // compaction, so this succeeds.
  auto again = CompactOutboxRecord(r->id, r->server, body);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(ReportRecord, Refusals) {
  // The padded body stays above 65,536 bytes even when compacted, because its bulk lies inside a
  // string.
  for (std::string body : {std::string(""), std::string("{"), std::string("{\"routeReport\":null}"),
                           std::string("{\"other\":1}"), std::string("[{\"routeReport\":1}]"),
                           "{\"routeReport\":1,\"pad\":\"" + std::string(65536, 'x') + "\"}"}) {
    auto r = TransferReportRecord(std::string(64, 'a'), body);
    EXPECT_FALSE(r) << body.substr(0, 40);
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidReport));
    }
  }
  std::string payload = R"({"routeReport":{}})";
  std::string id = Hex(payload);
  struct Case {
    std::string id, server, payload;
  };
  // The rows cover a short server key, an upper-case ID, an ID that is not the payload's digest,
  // and an array and an empty payload whose digests do match: a matching digest alone is not
  // enough.
  for (const Case& c : std::vector<Case>{{id, "short", payload},
                                         {std::string(64, 'A'), std::string(64, 'a'), payload},
                                         {std::string(64, 'a'), std::string(64, 'a'), payload},
                                         {Hex("[1]"), std::string(64, 'a'), "[1]"},
                                         {Hex(""), std::string(64, 'a'), ""}}) {
    auto r = CompactOutboxRecord(c.id, c.server, c.payload);
    EXPECT_FALSE(r) << c.id << " " << c.payload;
    if (!r) {
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidEntry));
    }
  }
  EXPECT_TRUE(CompactOutboxRecord(id, std::string(64, 'a'), payload));
}

}  // namespace
}  // namespace pelorvane::reports
