/*
 * Follows an update check from building the request address to accepting a signed manifest, and
 * also covers the Content-Range parser. The first tests call plain functions. CheckTest starts a
 * local UpdateHost, trusts its publisher key, scripts the server's answers and lets CheckManifest
 * talk to it. The host's request log then shows whether an answer was retried, refused or never
 * asked for. Tests about waiting run the check on a second thread while the test thread moves a
 * FakeClock.
 */
#include "core/updater/update_check.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/crypto.h"
#include "core/updater/content_range.h"
#include "core/updater/update_url.h"
#include "support/update_host.h"

namespace pelorvane::core::updater {
namespace {

using pelorvane::testing::ManifestFields;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::UpdateHost;

// Has the form of a SHA-256 digest, 64 hex digits, and belongs to no file. That is enough here,
// since the check reads the manifest and does not fetch the package.
const std::string kDigest(64, 'a');

TEST(ManifestRequestURLTest, Table) {
  struct Case {
    const char* base;
    const char* channel;
    const char* version;
    const char* want;
  };
  // Slashes at the end of the base are dropped and a blank channel becomes stable, while " dev "
  // keeps its spaces and is sent as +dev+. In the third row the base's own version and channel
  // parameters give way to the given ones, and its unrelated a=b+c is kept.
  const Case cases[] = {
      {"http://h:50010/", "stable", "2.11.29", "http://h:50010/api/upgrade/manifest?channel=stable&version=2.11.29"},
      {"https://h//", "  ", "", "https://h/api/upgrade/manifest?channel=stable&version="},
      {"http://h/base?version=9&a=b+c&channel=x", " dev ", "1.0.0",
       "http://h/base/api/upgrade/manifest?a=b+c&channel=+dev+&version=1.0.0"},
      {"http://[::1]:8/p/", "beta/1", "1 2", "http://[::1]:8/p/api/upgrade/manifest?channel=beta%2F1&version=1+2"},
  };
  for (const auto& c : cases) {
    auto u = ManifestRequestURL(c.base, c.channel, c.version);
    ASSERT_TRUE(u) << c.base << ": " << u.error().Message();
    EXPECT_EQ(*u, c.want);
  }
  // In turn: a scheme other than http or https, a user name, no scheme, no host, and a port that
  // is not a number.
  for (const char* bad : {"ftp://h", "http://user@h", "h:50010", "http://", "http://h:x"}) {
    auto u = ManifestRequestURL(bad, "stable", "1.0.0");
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().Message(), "invalid update base URL");
  }
  // A base of blanks counts as missing and has its own message, different from that of a malformed
  // one.
  EXPECT_EQ(ManifestRequestURL("  ", "stable", "").error().Message(), "baseURL is required");
}

// The rules of the manifest's fields, without signatures.
TEST(UpgradeManifestTest, FieldRulesTable) {
  struct Case {
    std::string version, url, sha;
    bool ok;
  };
  // Upper-case hex digits are accepted in a digest.
  const std::string up(64, 'A');
  // The last two rows separate the digest's rules: 63 digits are too few, and 63 digits plus a "g"
  // have the right length but are not hex.
  const Case cases[] = {
      {"1.2.3", "https://h/p.zip", kDigest, true},
      {"0.10.0", "http://h:8/p", up, true},
      // Only three plain numbers: what the launcher starts.
      {"v1.2.3", "https://h/p", kDigest, false},
      {"1.2", "https://h/p", kDigest, false},
      {"1.2.3-beta.1", "https://h/p", kDigest, false},
      {"1.2.3+build", "https://h/p", kDigest, false},
      {"01.2.3", "https://h/p", kDigest, false},
      {"1.2.3 ", "https://h/p", kDigest, false},
      {"", "https://h/p", kDigest, false},
      {"1.2.3.4", "https://h/p", kDigest, false},
      {"1.2.3", "https://user@h/p", kDigest, false},
      {"1.2.3", "ftp://h/p", kDigest, false},
      {"1.2.3", "https:///p", kDigest, false},
      {"1.2.3", "https://h/p", std::string(63, 'a'), false},
      {"1.2.3", "https://h/p", std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    // The body carries no signature and is still parsed. Signatures are CheckManifest's concern,
    // and SignaturesTable covers them.
    std::string body = R"({"channel":"stable","latestVersion":")" + c.version + R"(","downloadUrl":")" + c.url +
                       R"(","sha256":")" + c.sha + R"(","forceUpdate":false})";
    auto m = ParseUpgradeManifest(body);
    EXPECT_EQ(m.has_value(), c.ok) << body;
    if (!m) {
      EXPECT_EQ(m.error().Message(), "invalid update manifest");
    }
  }
  // An array instead of an object, a number for a string, a string for a boolean, and text that is
  // not JSON.
  for (const char* bad : {"[]", "{\"latestVersion\":1}", "{\"forceUpdate\":\"yes\"}", "not json"}) {
    EXPECT_FALSE(ParseUpgradeManifest(bad)) << bad;
  }
}

TEST(ContentRangeTest, Table) {
  const int64_t cap = kMaxPackageBytes;
  struct Case {
    std::string header;
    int64_t offset;
    std::optional<int64_t> want;
  };
  // A valid answer starts at the requested offset and runs to the last byte, so 100-999/1000 at
  // offset 100 gives 1000. A total equal to the cap passes and one byte more does not. The form is
  // strict: no extra blank, sign, leading zero, unknown total or capital B. The row with twenty
  // nines goes beyond int64 and must be refused, not wrapped round.
  const Case cases[] = {
      {"bytes 100-999/1000", 100, 1000},
      {"bytes 0-0/1", 0, 1},
      {"bytes 5-" + std::to_string(cap - 1) + "/" + std::to_string(cap), 5, cap},
      {"bytes 5-" + std::to_string(cap) + "/" + std::to_string(cap + 1), 5, std::nullopt},
      {"bytes 101-999/1000", 100, std::nullopt},  // starts elsewhere
      {"bytes 100-998/1000", 100, std::nullopt},  // ends early
      {"bytes 100-999/*", 100, std::nullopt},
      {"bytes  100-999/1000", 100, std::nullopt},
      {"bytes 100-999/1000 ", 100, std::nullopt},
      {"bytes 0100-999/1000", 100, std::nullopt},
      {"bytes +100-999/1000", 100, std::nullopt},
      {"Bytes 100-999/1000", 100, std::nullopt},
      {"bytes 1000-999/1000", 1000, std::nullopt},
      {"bytes 100-99999999999999999999/1", 100, std::nullopt},
      {"", 0, std::nullopt},
  };
  // The value returned is the size of the whole package, not the length of the range.
  for (const auto& c : cases) EXPECT_EQ(recoveryContentRange(c.header, c.offset), c.want) << c.header;
}

// Each test has its own server and key pair, so request counts and trust settings do not carry
// over.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host = UpdateHost::Start(&why);
    ASSERT_TRUE(host) << why;
    // The key passes through the same text form as the setting, so parsing it is tested on the
    // way.
    auto key = config::ParseUpdatePublisherKey(host->PublisherKeySetting());
    ASSERT_TRUE(key);
    options.trust.keys.push_back(*key);
  }

  // A manifest that meets all the field rules. Tests change single fields and sign it afterwards,
  // because the signature depends on the channel, version and digest.
  ManifestFields fields(std::string channel = "stable") {
    ManifestFields f;
    f.channel = std::move(channel);
    f.latestVersion = "2.12.0";
    f.downloadUrl = "https://download.example/p.zip";
    f.sha256 = kDigest;
    return f;
  }

  Result<UpgradeManifest> check(std::string channel = "stable") {
    // A zero duration does not end the check at once: RetriesOnTheClock passes it too and waits
    // three seconds in all.
    return CheckManifest(Context::Background(), host->baseURL(), channel, "2.11.29", Duration::zero(), options);
  }

  std::unique_ptr<UpdateHost> host;
  CheckOptions options;
};

TEST_F(CheckTest, SignaturesTable) {
  auto other = Ed25519Generate();
  ASSERT_TRUE(other);
  const std::string otherSeed(reinterpret_cast<const char*>(other->seed.data()), other->seed.size());
  ManifestFields f = fields();
  const std::string good = host->Sign(f.channel, f.latestVersion, f.sha256);
  ManifestFields upper = f;
  // The manifest shows the digest in capitals while the matching signature was made over small
  // letters, so the digest must be brought to lower case before verifying.
  upper.sha256 = std::string(64, 'A');
  struct Case {
    const char* name;
    ManifestFields fields;
    std::string signature;
    bool ok;
  };
  // The "dev" row is correctly signed for its own content but answers a request for stable, so it
  // is refused. In "not base64url" one character in the middle becomes "*" and the length stays
  // the same. A 64-byte signature takes 86 characters without padding, so 80 are too few.
  const Case cases[] = {
      {"signed", f, good, true},
      {"padded base64url", f, good + "==", true},
      {"digest in upper case, signed in lower case", upper, host->Sign("stable", "2.12.0", std::string(64, 'a')),
       true},
      {"missing", f, "", false},
      {"foreign key", f, UpdateHost::SignWithSeed(otherSeed, f.channel, f.latestVersion, f.sha256), false},
      {"signed for another channel", fields("dev"), host->Sign("dev", "2.12.0", kDigest), false},
      {"another version", f, host->Sign("stable", "2.12.1", kDigest), false},
      {"not base64url", f, good.substr(0, 40) + "*" + good.substr(41), false},
      {"short", f, good.substr(0, 80), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->ServeManifest(ScriptedResponse{.body = host->ManifestJSON(c.fields, c.signature)});
    // The log must hold this case's requests only, since a refused manifest is expected to show
    // exactly one.
    host->server().ClearRequests();
    auto m = check();
    EXPECT_EQ(m.has_value(), c.ok);
    if (m) {
      EXPECT_EQ(m->LatestVersion, "2.12.0");
      // The signature is handed on as received, including any padding.
      EXPECT_EQ(m->Signature, c.signature);
    } else {
      EXPECT_EQ(m.error().Message(), "invalid update manifest");
      // Not retried.
      EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 1u);
    }
  }
}

TEST_F(CheckTest, WithoutAKeyNothingIsVerified) {
  host->ServeManifest(ScriptedResponse{.body = host->SignedManifest(fields())});
  options.trust.keys.clear();
  auto m = check();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrUpdateUnverifiable));
  // With no key to verify against, the check stops before it sends a request.
  EXPECT_TRUE(host->server().RequestsTo("/api/upgrade/manifest").empty());
  // Taking unsigned manifests is a setting of its own.
  options.trust.allowUnsigned = true;
  host->ServeManifest(ScriptedResponse{.body = host->ManifestJSON(fields(), "")});
  EXPECT_TRUE(check());
}

TEST_F(CheckTest, RequestAndSizeBound) {
  ManifestFields f = fields();
  const std::string base = host->SignedManifest(f);
  // Builds a signed manifest of an exact size. It measures one with a single letter of notes, then
  // replaces that letter: if the first has 500 bytes, 65536 - 500 + 1 gives 65037 letters, and 499
  // + 65037 is 65536. This works because "n" needs no escaping in JSON.
  auto padded = [&](size_t size) {
    f.releaseNotes = "x";
    std::string one = host->SignedManifest(f);
    f.releaseNotes = std::string(size - one.size() + 1, 'n');
    return host->SignedManifest(f);
  };
  // 64 KiB exactly, the largest body that is accepted.
  const std::string exact = padded(65536);
  ASSERT_EQ(exact.size(), 65536u);
  host->ServeManifest(ScriptedResponse{.body = exact});
  auto m = check("stable");
  ASSERT_TRUE(m) << m.error().Message();
  auto reqs = host->server().RequestsTo("/api/upgrade/manifest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, "channel=stable&version=2.11.29");

  host->server().ClearRequests();
  // One blank more gives 65537 bytes. The JSON would still be valid, so only the size can be the
  // reason for the refusal, and it is not retried.
  host->ServeManifest(ScriptedResponse{.body = exact + " "});
  auto big = check();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "update manifest exceeds size limit");
  EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 1u);
}

// Redirects are followed up to 10 times, only to https addresses; a plain
// address or an endless chain ends the check at once, without retries.
TEST_F(CheckTest, RedirectsTable) {
  // The check has to accept the test server's own certificate, or the https redirects would fail
  // for another reason.
  options.extraCAFile = host->caFile();
  const std::string good = host->SignedManifest(fields());
  auto moved = [](std::string to) {
    return ScriptedResponse{.status = 302, .headers = {{"Location", std::move(to)}}};
  };
  // The same valid manifest is served on both addresses, so the scheme alone decides whether the
  // redirect is allowed.
  host->server().Respond("/secure/manifest", ScriptedResponse{.body = good}, "https");
  host->server().Respond("/plain/manifest", ScriptedResponse{.body = good}, "http");
  host->server().Respond("/loop", moved(host->httpsURL("/loop")), "https");
  // A location without a host is resolved against the address that sent it. From this https hop it
  // stays on https, while the same form sent by the plain manifest address is refused.
  host->server().Respond("/hop/1", moved("/secure/manifest"), "https");
  struct Case {
    const char* name;
    std::string location;
    const char* wantError;  // "" when the manifest is taken
    size_t manifestRequests;
  };
  const Case cases[] = {
      {"to https", host->httpsURL("/secure/manifest"), "", 1},
      {"to https, then a path", host->httpsURL("/hop/1"), "", 1},
      {"to http", host->httpURL("/plain/manifest"), "manifest redirect not allowed", 1},
      {"a path on the plain address", "/plain/manifest", "manifest redirect not allowed", 1},
      {"endless", host->httpsURL("/loop"), "too many redirects", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host->ServeManifest(moved(c.location));
    host->server().ClearRequests();
    auto m = check();
    if (std::string_view(c.wantError).empty()) {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->LatestVersion, "2.12.0");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), c.wantError);
      // The refusal comes before the redirect is followed, so the plain address sees no request at
      // all.
      EXPECT_TRUE(host->server().RequestsTo("/plain/manifest").empty());
    }
    EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), c.manifestRequests);
  }
  // The log was last cleared before the "endless" case, which is the last row, so this counts that
  // one chain.
  EXPECT_LE(host->server().RequestsTo("/loop").size(), 10u);
}

// 503, 503, 200 with waits of 1 and 2 s on the fake clock; 404 at once.
TEST_F(CheckTest, RetriesOnTheClock) {
  auto clock = std::make_shared<FakeClock>();
  // Atomic because the server's handler raises it while the test thread reads it.
  std::atomic<int> calls{0};
  const std::string good = host->SignedManifest(fields());
  host->server().Route("/api/upgrade/manifest", [&](const pelorvane::testing::RecordedRequest&) {
    // The first two calls get 503, the third the manifest.
    return ++calls <= 2 ? ScriptedResponse{.status = 503, .body = "busy"} : ScriptedResponse{.body = good};
  });
  auto done = std::async(std::launch::async, [&] {
    return CheckManifest(Context::WithClock(clock), host->baseURL(), "stable", "2.11.29", Duration::zero(), options);
  });
  // The clock may only be moved once the check has set its timer. Time advanced earlier would not
  // count towards the wait, and the check would then never wake up.
  ASSERT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(1)));
  EXPECT_EQ(calls.load(), 1);
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(2)));
  EXPECT_EQ(calls.load(), 2);
  clock->Advance(std::chrono::seconds(2));
  auto m = done.get();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(calls.load(), 3);

  host->server().ClearRequests();
  host->ServeManifest(ScriptedResponse{.status = 404, .body = "no"});
  // Called directly on the test thread: a 404 is final, so no timer is set that somebody would
  // have to advance.
  auto missing = CheckManifest(Context::WithClock(clock), host->baseURL(), "stable", "", Duration::zero(), options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "manifest request failed: 404");
  EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 1u);

  // Three temporary answers: the third one is returned.
  host->server().ClearRequests();
  // Every call gets 502. With waits of 1 and 2 seconds between them that makes three attempts,
  // after which the last error is returned without a further wait.
  host->ServeManifest(ScriptedResponse{.status = 502, .body = "gw"});
  auto busy = std::async(std::launch::async, [&] {
    return CheckManifest(Context::WithClock(clock), host->baseURL(), "stable", "", Duration::zero(), options);
  });
  ASSERT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(1)));
  clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(2)));
  clock->Advance(std::chrono::seconds(2));
  auto last = busy.get();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Message(), "manifest request failed: 502");
  EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 3u);
}

// The overall limit ends a wait between attempts.
TEST_F(CheckTest, OverallLimitEndsTheWait) {
  auto clock = std::make_shared<FakeClock>();
  host->ServeManifest(ScriptedResponse{.status = 503});
  auto done = std::async(std::launch::async, [&] {
    return CheckManifest(Context::WithClock(clock), host->baseURL(), "stable", "", std::chrono::milliseconds(500),
                         options);
  });
  // The first request must have gone out before time moves, so that the limit of 500 ms strikes
  // during the wait of one second that follows it.
  ASSERT_TRUE(host->server().WaitForRequests(1));
  // Advances in small steps until the check returns, because the test cannot tell when the check
  // has set its timer. Five steps of 100 ms after that are enough to reach the limit.
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock->Advance(std::chrono::milliseconds(100));
  auto m = done.get();
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrDeadlineExceeded)) << m.error().Message();
  // Still one request: the wait was cut off, and no second attempt was sent.
  EXPECT_EQ(host->server().RequestsTo("/api/upgrade/manifest").size(), 1u);
}

}  // namespace
}  // namespace pelorvane::core::updater
