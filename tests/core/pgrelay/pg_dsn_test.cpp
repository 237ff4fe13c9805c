#include "core/pgrelay/pg_dsn.h"

#include <gtest/gtest.h>
#include <postgresql/libpq-fe.h>

#include <map>

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;

struct DsnCase {
  const char* rule;
  std::string dsn;
  Duration left;  // 0: no deadline
  std::string want;
  const Error* err = nullptr;
};

TEST(PGConnectDSNTest, BoundsTheConnectTimeout) {
  const std::string url = "postgres://u:p%40ss@db.example:5432/chunks";
  const DsnCase cases[] = {
      {"a fitting time-out stays", url + "?connect_timeout=5", 30s, url + "?connect_timeout=5"},
      {"a larger one becomes the seconds left", url + "?sslmode=require&connect_timeout=5", 3s,
       url + "?connect_timeout=3&sslmode=require"},
      {"0 is replaced, a started second counts", url + "?connect_timeout=0", 2200ms, url + "?connect_timeout=3"},
      {"an empty value is replaced", url + "?connect_timeout=", 1s, url + "?connect_timeout=1"},
      {"a larger first value: every value replaced, keys sorted",
       "postgresql://h/db?b=2&connect_timeout=9&a=1&connect_timeout=1", 4s,
       "postgresql://h/db?a=1&b=2&connect_timeout=4"},
      {"the first value decides", url + "?connect_timeout=2&connect_timeout=99", 5s,
       url + "?connect_timeout=2&connect_timeout=99"},
      {"re-encoded so the client reads the same text: space %20, plus %2B",
       url + "?application_name=a%20b+c%2Fd", 10s, url + "?application_name=a%20b%2Bc%2Fd&connect_timeout=10"},
      {"no deadline leaves anything unchanged", "postgres://h/db?connect_timeout=-1;x", 0s,
       "postgres://h/db?connect_timeout=-1;x"},
      {"negative URL time-out", url + "?connect_timeout=-1", 10s, "", &ErrInvalidPGTimeout},
      {"non-numeric URL time-out", url + "?connect_timeout=5s", 10s, "", &ErrInvalidPGTimeout},
      {"bad escape in the query", url + "?application_name=%zz", 10s, "", &ErrInvalidPGConfig},
      {"semicolon in the query", url + "?a=1;b=2", 10s, "", &ErrInvalidPGConfig},
      {"control character in the URL", url + "\n?a=1", 10s, "", &ErrInvalidPGConfig},
      {"keyword form: appended", "host=h dbname=d", 2200ms, "host=h dbname=d connect_timeout=3"},
      {"keyword form: quoted fitting value stays", "host=h connect_timeout='10'", 20s,
       "host=h connect_timeout='10'"},
      {"keyword form: spaces around = and escapes", "password='a\\'b c' connect_timeout = 7 x=\\ y", 7s,
       "password='a\\'b c' connect_timeout = 7 x=\\ y"},
      {"keyword form: the later key wins", "connect_timeout=100 connect_timeout=2", 5s,
       "connect_timeout=100 connect_timeout=2"},
      {"keyword form: larger value gets an override", "connect_timeout=100", 5s,
       "connect_timeout=100 connect_timeout=5"},
      {"keyword form: a trailing empty value is closed, so it cannot swallow the time-out", "host=h options=  ",
       3s, "host=h options=  '' connect_timeout=3"},
      {"keyword form: negative", "host=h connect_timeout=-1", 10s, "", &ErrInvalidPGTimeout},
      {"keyword form: unclosed quote", "host=h password='secret", 10s, "", &ErrInvalidPGConfig},
      {"keyword form: key without =", "host=h sslmode", 10s, "", &ErrInvalidPGConfig},
      {"keyword form: backslash at the end", "host=h password=x\\", 10s, "", &ErrInvalidPGConfig},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    Context root = Context::WithClock(clock);
    auto [ctx, cancel] = c.left > 0s ? WithTimeout(root, c.left) : WithCancel(root);
    auto got = boundedPGConnectDSN(ctx, c.dsn);
    if (c.err) {
      ASSERT_FALSE(got) << c.rule;
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << c.rule << ": " << got.error().Message();
      EXPECT_EQ(got.error().Message().find("secret"), std::string::npos) << c.rule;
    } else {
      ASSERT_TRUE(got) << c.rule << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.rule;
    }
    cancel();
  }
}

// What the client library reads from a string: key -> value ("" when unset).
std::map<std::string, std::string> libpqReads(const std::string& dsn) {
  std::map<std::string, std::string> out;
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (err) PQfreemem(err);
  if (!opts) return out;
  for (PQconninfoOption* o = opts; o->keyword; o++) {
    if (o->val) out[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  return out;
}

TEST(PGConnectDSNTest, TLSUnlessTheStringChoosesItsMode) {
  const std::string url = "postgres://u:s3cret@db.example:5432/chunks";
  const std::string root = "sslrootcert=%2Fetc%2Fssl%2Fcerts%2Fca-certificates.crt";
  const std::string kwRoot = " sslrootcert='/etc/ssl/certs/ca-certificates.crt'";
  const std::string system = "/etc/ssl/certs/ca-certificates.crt";
  struct Case {
    const char* rule;
    std::string dsn, want;
    std::string mode, rootCert;  // as the client library reads the result
    const Error* err = nullptr;
  } cases[] = {
      {"URL without a query", url, url + "?sslmode=verify-full&" + root, "verify-full", system},
      {"URL with a query", url + "?connect_timeout=5", url + "?connect_timeout=5&sslmode=verify-full&" + root,
       "verify-full", system},
      {"URL ending in ?", url + "?", url + "?sslmode=verify-full&" + root, "verify-full", system},
      {"URL: disable is kept", url + "?sslmode=disable", url + "?sslmode=disable", "disable", ""},
      {"URL: require is kept, no root added", url + "?sslmode=require", url + "?sslmode=require", "require", ""},
      {"URL: its own root certificate stays", url + "?sslrootcert=%2Fca.pem",
       url + "?sslrootcert=%2Fca.pem&sslmode=verify-full", "verify-full", "/ca.pem"},
      {"URL: an empty value names nothing", url + "?sslmode=", url + "?sslmode=&sslmode=verify-full&" + root,
       "verify-full", system},
      {"URL: the later value counts", url + "?sslmode=disable&sslmode=",
       url + "?sslmode=disable&sslmode=&sslmode=verify-full&" + root, "verify-full", system},
      {"URL: ssl=true is the client library's require", url + "?ssl=true", url + "?ssl=true", "require", ""},
      {"URL: an escaped key", url + "?ssl%6Dode=disable", url + "?ssl%6Dode=disable", "disable", ""},
      {"URL: requiressl is the client library's require", url + "?requiressl=1", url + "?requiressl=1", "require", ""},
      {"keyword form", "host=h password=s3cret", "host=h password=s3cret sslmode=verify-full" + kwRoot, "verify-full",
       system},
      {"keyword: disable is kept", "host=h sslmode=disable", "host=h sslmode=disable", "disable", ""},
      {"keyword: quoted, spaces around =", "host=h sslmode = 'verify-ca'", "host=h sslmode = 'verify-ca'", "verify-ca",
       ""},
      {"keyword: its own root certificate stays", "host=h sslrootcert=/ca.pem",
       "host=h sslrootcert=/ca.pem sslmode=verify-full", "verify-full", "/ca.pem"},
      {"keyword: an open empty value is closed first", "host=h options=",
       "host=h options='' sslmode=verify-full" + kwRoot, "verify-full", system},
      {"keyword: the later value counts", "sslmode=disable sslmode=''",
       "sslmode=disable sslmode='' sslmode=verify-full" + kwRoot, "verify-full", system},
      {"keyword: requiressl is the client library's require", "host=h requiressl=1", "host=h requiressl=1", "require",
       ""},
      {"keyword: unclosed quote", "host=h password='s3cret", "", "", "", &ErrInvalidPGConfig},
      {"URL: bad escape", url + "?application_name=%zz", "", "", "", &ErrInvalidPGConfig},
      {"URL: control character", url + "?a=1\n", "", "", "", &ErrInvalidPGConfig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = securePGConnectDSN(c.dsn);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), *c.err)) << got.error().Message();
      EXPECT_EQ(got.error().Message().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    auto reads = libpqReads(*got);
    EXPECT_EQ(reads["sslmode"], c.mode);
    EXPECT_EQ(reads["sslrootcert"], c.rootCert);
    // Bounding the time-out afterwards keeps the choice.
    auto clock = std::make_shared<FakeClock>();
    auto [ctx, cancel] = WithTimeout(Context::WithClock(clock), 10s);
    auto bounded = boundedPGConnectDSN(ctx, *got);
    ASSERT_TRUE(bounded) << bounded.error().Message();
    auto after = libpqReads(*bounded);
    EXPECT_EQ(after["sslmode"], c.mode);
    EXPECT_EQ(after["sslrootcert"], c.rootCert);
    EXPECT_EQ(after["connect_timeout"], c.dsn.find("connect_timeout=5") != std::string::npos ? "5" : "10");
    cancel();
  }
}

TEST(PGConnectDSNTest, PassedDeadlineAndKeywordReader) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithTimeout(Context::WithClock(clock), 1s);
  clock->Advance(1s);
  auto late = boundedPGConnectDSN(ctx, "host=h");
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), ErrDeadlineExceeded));

  EXPECT_EQ(pgKeywordConnectTimeout("host=h").value(), "");
  EXPECT_EQ(pgKeywordConnectTimeout("connect_timeout='1\\2' host=h").value(), "12");
  EXPECT_EQ(pgKeywordConnectTimeout("  ").value(), "");
  EXPECT_FALSE(pgKeywordConnectTimeout("=5"));
}

}  // namespace
}  // namespace pelorvane::core
