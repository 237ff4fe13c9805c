// The HTTPS part store against the transfer service double over TLS on
// loopback: main paths of the three channels, the address and URL rules,
// polls and waits on a fake clock, and a hostile service.
#include "online/https_parts.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "online/part_plan.h"
#include "support/eventually.h"
#include "support/transfer_service.h"

using namespace std::chrono_literals;
using namespace pelorvane;
using namespace pelorvane::online;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::TransferServiceDouble;
using Op = TransferServiceDouble::Op;

namespace {

// The HTTP stores in these tests share this one attempt id, so parts, flags and requests seen by
// the double under it belong to the store being tested.
const std::string kAttempt = "attempt_0123456789abcdef";

std::string sealedOf(int64_t plain, int seed) {
  std::string s(static_cast<size_t>(plain + kPartOverhead), '\0');
  // Byte i is the low byte of 131 * i + 7 * seed: seed 1 starts 7, 138, 13. Both factors are odd,
  // so neighbouring bytes differ, and parts with different seeds below 256 differ from their first
  // byte on. Swapped or shifted parts therefore show up in a comparison.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) & 0xff);
  return s;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds one scripted reply to push to the double. The content type is fixed, so the JSON bodies
// in the tables also go out as application/octet-stream.
ScriptedResponse answer(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                        std::string body = "") {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.contentType = "application/octet-stream";
  return r;
}

// Maps success to the empty string, which lets one `want` column hold both outcomes: "" for a call
// that must succeed, the exact message for one that must fail.
std::string errText(const Status& s) { return s ? "" : s.error().Message(); }
template <class T>
std::string errText(const Result<T>& r) {
  return r ? "" : r.error().Message();
}

// GoogleTest builds a new fixture object for each test, so each starts its own double, and
// scripted answers, stored parts and request counts do not carry over from one test to the next.
class HttpsPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    svc = TransferServiceDouble::Start(&why);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use svc without
    // checking it.
    ASSERT_TRUE(svc) << why;
  }

  // Makes the client accept the double: its test endpoints replace the usual object hosts, and its
  // CA file and connection mapping come from the running instance. The idle limit is a parameter
  // so that a test can pick a short one to step over on the fake clock.
  OnlineCloudHTTPOptions options(Duration idle = kOnlineStreamIdleTimeout) const {
    OnlineCloudHTTPOptions o;
    o.hosts.bucketEndpoint = TransferServiceDouble::kBucketEndpoint;
    o.hosts.objectEndpoint = TransferServiceDouble::kObjectEndpoint;
    o.extraCAFile = svc->caFile();
    o.connectTo = svc->connectTo();
    o.idleTimeout = idle;
    return o;
  }

  // The factory's host argument depends on the channel: the bucket host that downloads must come
  // from for bailian_files, the separate origin for priority_https, and nothing for ark_files.
  std::string hostFor(std::string_view channel) const {
    if (channel == kChannelBailianFiles) return TransferServiceDouble::kBucketHost;
    if (channel == kChannelPriorityHTTPS) return svc->priorityOrigin();
    return "";
  }

  // Builds a store on the given channel and, for bailian_files, also switches the double to hand
  // out URLs on the bucket host. That switch stays in force for later stores in the same test, so
  // a test that wants another object host has to set it after this call. A refused construction is
  // reported here and gives null.
  std::unique_ptr<OnlinePartStore> store(std::string_view channel, std::string token = "token-s",
                                         Duration idle = kOnlineStreamIdleTimeout) {
    if (channel == kChannelBailianFiles) svc->SetObjectHost(TransferServiceDouble::kBucketHost);
    auto h = NewOnlineCloudHTTPFor(svc->baseURL(), channel, hostFor(channel), options(idle));
    EXPECT_TRUE(h) << errText(h);
    return h ? NewOnlineHTTPPartStore(*h, kAttempt, std::move(token)) : nullptr;
  }

  std::unique_ptr<TransferServiceDouble> svc;
};

// ---- construction

TEST(HttpsPartsRules, AddressTable) {
  // Each row is one construction, with no double and no request; an empty `want` means accepted.
  // The rows go from the service address to the bailian_files download host to the priority_https
  // origin. A bare trailing "?" or "#" is refused just like a filled one. A bucket label of three
  // letters passes and one of two fails. The priority origin must differ from the service in host
  // or port, ignoring letter case: api.example.com:8443 passes next to api.example.com,
  // API.Example.com does not.
  struct Case {
    std::string base, channel, host, want;
  } cases[] = {
      {"https://api.example.com", "ark_files", "", ""},
      {"https://api.example.com", "", "", ""},
      {"https://api.example.com/svc/", "ark_files", "", ""},
      {"https://api.example.com?", "ark_files", "", "transfer service address unavailable"},
      {"https://api.example.com/?a=1", "ark_files", "", "transfer service address unavailable"},
      {"https://api.example.com/#", "ark_files", "", "transfer service address unavailable"},
      {"https://user@api.example.com", "ark_files", "", "transfer service address unavailable"},
      {"http://api.example.com", "ark_files", "", "transfer service address unavailable"},
      {"https:api.example.com", "ark_files", "", "transfer service address unavailable"},
      {"https://:443/", "ark_files", "", "transfer service address unavailable"},
      {"not a url", "ark_files", "", "transfer service address unavailable"},
      {"https://api.example.com", "mysql", "", "transfer channel unavailable"},
      {"https://api.example.com", "bailian_files", "", ""},
      {"https://api.example.com", "bailian_files", "bkt.oss-cn-hangzhou.aliyuncs.com", ""},
      {"https://api.example.com", "bailian_files", "BKT.oss-cn-hangzhou.aliyuncs.com", ""},
      {"https://api.example.com", "bailian_files", "-bkt.oss-cn-hangzhou.aliyuncs.com",
       "transfer download origin unavailable"},
      {"https://api.example.com", "bailian_files", "ab.oss-cn-hangzhou.aliyuncs.com",
       "transfer download origin unavailable"},
      {"https://api.example.com", "bailian_files", "bkt.evil.example", "transfer download origin unavailable"},
      {"https://api.example.com", "priority_https", "relay.example.com", ""},
      {"https://api.example.com", "priority_https", "api.example.com:8443", ""},
      {"https://api.example.com", "priority_https", "API.Example.com", "independent transfer origin unavailable"},
      {"https://api.example.com:8443", "priority_https", "api.EXAMPLE.com:8443",
       "independent transfer origin unavailable"},
      {"https://api.example.com", "priority_https", "", "independent transfer origin unavailable"},
      {"https://api.example.com", "priority_https", "relay.example.com/x", "independent transfer origin unavailable"},
      {"https://api.example.com", "priority_https", "u@relay.example.com", "independent transfer origin unavailable"},
      {"https://api.example.com", "priority_https", "relay.example.com?", "independent transfer origin unavailable"},
      {"https://api.example.com", "priority_https", ":8443", "independent transfer origin unavailable"},
  };
  for (const auto& c : cases) {
    auto h = NewOnlineCloudHTTPFor(c.base, c.channel, c.host);
    EXPECT_EQ(errText(h), c.want) << c.base << " " << c.channel << " " << c.host;
  }
}

TEST(HttpsPartsRules, SignedURLTable) {
  const std::string host = "https://bkt.tos-cn-beijing.volces.com";
  std::string longURL = host + "/o?q=";
  // Pads the URL to exactly 8192 characters: the host is 37 and "/o?q=" is 5, so 8150 letters
  // follow. The last two rows then sit on the limit and one character over it.
  longURL += std::string(8192 - longURL.size(), 'a');
  struct Case {
    std::string url;
    bool signedOK, objectOK;
  } cases[] = {
      {host + "/o?sig=1", true, true},
      {host + ":443/o?sig=1", true, true},
      {"https://tos-cn-beijing.volces.com/o?sig=1", true, true},
      {"https://a.b.tos-cn-beijing.volces.com/o?sig=1", true, true},
      {"https://BKT.TOS-CN-BEIJING.volces.com/o?sig=1", true, true},
      {"HTTPS://bkt.tos-cn-beijing.volces.com/o?sig=1", true, true},
      {host + ":8443/o?sig=1", false, false},
      {host + "/o", false, false},
      {host + "/o?", false, false},
      {host + "?sig=1", false, false},
      {host + "/o?sig=1#frag", false, false},
      {host + "/o?sig=1#", false, false},
      {"https://u:p@bkt.tos-cn-beijing.volces.com/o?sig=1", false, false},
      {"http://bkt.tos-cn-beijing.volces.com/o?sig=1", false, false},
      {"https:bkt.tos-cn-beijing.volces.com/o?sig=1", false, false},
      {"https://bkt.evil.example/o?sig=1", true, false},
      {"https://bkt.tos-cn-beijing.volces.com.evil.example/o?sig=1", true, false},
      {"https://127.0.0.1/o?sig=1", true, false},
      {longURL, true, true},
      {longURL + "a", false, false},
  };
  for (const auto& c : cases) {
    // The URL is cut to 80 characters in the message because the padded rows would otherwise print
    // more than eight thousand.
    EXPECT_EQ(ValidOnlineSignedURL(c.url), c.signedOK) << c.url.substr(0, 80);
    EXPECT_EQ(ValidOnlineCloudObjectURL(c.url), c.objectOK) << c.url.substr(0, 80);
  }
}

TEST(HttpsPartsRules, RetryDelayAndProgressHeaders) {
  // The delay is held between 1 s and 15 s, with surrounding blanks ignored. A value that cannot
  // be read as a whole number gives the minimum, and that includes one too large for 64 bits:
  // "120" is capped at 15 s, but the twenty-digit number gives 1 s.
  struct Case {
    std::optional<std::string> header;
    Duration want;
  } cases[] = {{std::nullopt, 1s}, {"0", 1s}, {"1", 1s}, {" 7 ", 7s}, {"15", 15s}, {"120", 15s},
               {"-3", 1s}, {"abc", 1s}, {"1.5", 1s}, {"", 1s}, {"99999999999999999999", 1s}};
  for (const auto& c : cases) EXPECT_EQ(OnlineCloudRetryDelay(c.header), c.want) << c.header.value_or("<none>");
  // A missing or unreadable progress header counts as 0, so it cannot fail a poll on its own.
  EXPECT_EQ(OnlineTransferProgress(std::nullopt), 0);
  EXPECT_EQ(OnlineTransferProgress("4096"), 4096);
  EXPECT_EQ(OnlineTransferProgress("x"), 0);
}

TEST(HttpsPartsRules, ReplyDecoders) {
  EXPECT_EQ(DecodeOnlinePartAddress(R"({"url":"https://h/p?q"})").value(), "https://h/p?q");
  // The decoder checks the shape alone: an empty url and unknown members pass here. It is get that
  // turns the empty address into an error, as StatusTable shows.
  EXPECT_EQ(DecodeOnlinePartAddress(R"({"url":"","x":1})").value(), "");
  // In order: wrong type, missing member, not an object, a second value after the first, an empty
  // body and a truncated one.
  for (std::string bad : {R"({"url":1})", R"({})", R"([])", R"({"url":"a"} {"url":"b"})", "", "{"}) {
    EXPECT_FALSE(DecodeOnlinePartAddress(bad)) << bad;
  }
  // The filler alone fills the reply limit and the JSON around it adds 10 bytes, so this
  // well-formed reply fails on size and nothing else.
  std::string big = R"({"url":")" + std::string(kOnlineCloudReplyMaxBytes, 'a') + R"("})";
  EXPECT_FALSE(DecodeOnlinePartAddress(big));

  // `verifying` may be left out and then reads as false, while `complete` is required. Both must
  // be real booleans when present, which the rejected bodies below cover.
  EXPECT_EQ(DecodeOnlineAttemptStatus(R"({"complete":true})").value(), (OnlineAttemptStatus{true, false}));
  EXPECT_EQ(DecodeOnlineAttemptStatus(R"({"complete":false,"verifying":true})").value(),
            (OnlineAttemptStatus{false, true}));
  for (std::string bad : {R"({"verifying":true})", R"({"complete":"yes"})", R"({"complete":false,"verifying":1})",
                          R"({"complete":null})", "true"}) {
    EXPECT_FALSE(DecodeOnlineAttemptStatus(bad)) << bad;
  }
}

// ---- main paths

class HttpsPartsChannels : public HttpsPartsTest, public ::testing::WithParamInterface<std::string> {};

// Runs the same round trip on each channel: send the parts, fetch and acknowledge each one,
// complete, then wait for delivery. Afterwards the recorded requests are checked for the paths and
// headers in which the channels differ.
TEST_P(HttpsPartsChannels, FiftyMiBBothWays) {
  const std::string channel = GetParam();
  auto sender = store(channel, "token-s");
  auto receiver = store(channel, "token-r");
  ASSERT_TRUE(sender && receiver);
  auto ctx = Context::Background();
  const int64_t total = 50 << 20;
  std::vector<int64_t> sizes;
  // Full parts come first and the last takes what remains, so the sizes add up to `total` whatever
  // the part size is.
  for (int64_t left = total; left > 0; left -= kCloudPartSize) sizes.push_back(std::min(left, kCloudPartSize));

  int64_t sent = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string sealed = sealedOf(sizes[i], static_cast<int>(i));
    ASSERT_TRUE(sender->put(ctx, static_cast<int64_t>(i), sealed, [&](int64_t n) { sent += n; })) << i;
  }
  // The callback counts plain bytes. The uploads carry kPartOverhead more for each part, so
  // counting what goes over the wire would overshoot `total`. The download count below follows the
  // same rule.
  EXPECT_EQ(sent, total);

  int64_t got = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto part = receiver->get(ctx, static_cast<int64_t>(i), sizes[i], [&](int64_t n) { got += n; });
    ASSERT_TRUE(part) << errText(part);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole parts.
    EXPECT_TRUE(*part == bytesOf(sealedOf(sizes[i], static_cast<int>(i)))) << i;
    ASSERT_TRUE(receiver->ack(ctx, static_cast<int64_t>(i))) << i;
  }
  EXPECT_EQ(got, total);
  // Checked before complete, so it is the acknowledgements that emptied the double, not the end of
  // the attempt.
  EXPECT_EQ(svc->StoredParts(), 0u);
  ASSERT_TRUE(receiver->complete(ctx));
  EXPECT_TRUE(svc->Completed(kAttempt));
  // The attempt is already complete here, so the first poll answers and no wait is needed. The
  // single request to the bare attempt path, checked below, depends on this order.
  EXPECT_TRUE(sender->waitDelivered(ctx));

  const std::string root = channel == "bailian_files"    ? "/api/transfer/cloud/bailian/"
                           : channel == "priority_https" ? "/api/transfer/cloud/priority/"
                                                         : "/api/transfer/cloud/";
  auto puts = svc->server().RequestsTo(root + kAttempt + "/parts/0");
  ASSERT_FALSE(puts.empty());
  const auto& put = puts.front();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.Header("Authorization").value_or(""), "Bearer token-s");
  EXPECT_EQ(put.Header("Content-Type").value_or(""), "application/octet-stream");
  EXPECT_EQ(put.Header("Content-Length").value_or(""), std::to_string(kCloudPartSize + kPartOverhead));
  // Of the three channels, priority_https alone sends an Expect header with its upload.
  EXPECT_EQ(put.Header("Expect").has_value(), channel == "priority_https");
  auto acks = svc->server().RequestsTo(root + kAttempt + "/parts/0/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Header("Authorization").value_or(""), "Bearer token-r");
  // No content type is sent, as the acknowledgement has no body to describe.
  EXPECT_FALSE(acks[0].Header("Content-Type").has_value());
  EXPECT_EQ(svc->server().RequestsTo(root + kAttempt + "/complete").size(), 1u);
  EXPECT_EQ(svc->server().RequestsTo(root + kAttempt).size(), 1u);

  // On the two object channels the service hands out an address and the bytes come from the object
  // host. On priority_https they come through the channel itself, so this path must stay unused.
  auto objects = svc->server().RequestsTo("/objects/" + kAttempt + "/0");
  if (channel == "priority_https") {
    EXPECT_TRUE(objects.empty());
  } else {
    ASSERT_EQ(objects.size(), 1u);
    // The bearer token is for the transfer service. The object host is a different party and the
    // signed URL is all it needs, so neither the token nor a referring address may reach it. The
    // identity encoding below keeps the received length comparable with the sealed size.
    EXPECT_FALSE(objects[0].Header("Authorization").has_value());
    EXPECT_FALSE(objects[0].Header("Referer").has_value());
    EXPECT_EQ(objects[0].Header("Accept-Encoding").value_or(""), "identity");
    EXPECT_EQ(objects[0].Header("Host").value_or(""),
              channel == "bailian_files" ? TransferServiceDouble::kBucketHost : TransferServiceDouble::kObjectHost);
  }
}

// GoogleTest runs a TEST_P body only for the values listed here, so a new channel needs its name
// added to get this coverage.
INSTANTIATE_TEST_SUITE_P(Channels, HttpsPartsChannels,
                         ::testing::Values("ark_files", "bailian_files", "priority_https"));

TEST_F(HttpsPartsTest, BasePathPrefixesEveryRequest) {
  auto h = NewOnlineCloudHTTPFor(svc->baseURL() + "/svc/", "ark_files", "", options());
  ASSERT_TRUE(h);
  auto s = NewOnlineHTTPPartStore(*h, kAttempt, "token-r");
  // The double answers 404 under /svc, which is fine here: the point is the path it recorded. The
  // base ends in a slash and the joined path still has just one, "/svc/api/...".
  EXPECT_EQ(errText(s->ack(Context::Background(), 3)), "transfer confirmation failed (404)");
  EXPECT_EQ(svc->server().RequestsTo("/svc/api/transfer/cloud/" + kAttempt + "/parts/3/ack").size(), 1u);
}

TEST_F(HttpsPartsTest, WrongTokenIsRefused) {
  auto s = store("ark_files", "token-x");
  // The same 401 comes back under three wordings, which tell the caller whether the upload, the
  // confirmation or the status poll was refused.
  EXPECT_EQ(errText(s->put(Context::Background(), 0, sealedOf(10, 1), nullptr)), "transfer upload failed (401)");
  EXPECT_EQ(errText(s->complete(Context::Background())), "transfer confirmation failed (401)");
  EXPECT_EQ(errText(s->waitDelivered(Context::Background())), "transfer status unavailable (401)");
}

// ---- statuses, bodies and hostile answers

TEST_F(HttpsPartsTest, StatusTable) {
  auto ctx = Context::Background();
  // Each row scripts one answer for one operation; 204 is the reply that put accepts, and even 200
  // is an error. The 302 rows show that service redirects are reported, not followed. The Ack and
  // Complete rows use no 5xx or 429, because those calls retry them and this test has no fake
  // clock to step through the waits.
  struct Case {
    Op op;
    ScriptedResponse r;
    std::string want;
  } cases[] = {
      {Op::Put, answer(204), ""},
      {Op::Put, answer(200), "transfer upload failed (200)"},
      {Op::Put, answer(500), "transfer upload failed (500)"},
      {Op::Put, answer(302, {{"Location", "https://elsewhere.example/x"}}), "transfer upload failed (302)"},
      {Op::Ack, answer(200), "transfer confirmation failed (200)"},
      {Op::Ack, answer(410), "transfer confirmation failed (410)"},
      {Op::Complete, answer(404), "transfer confirmation failed (404)"},
      {Op::Status, answer(500), "transfer status unavailable (500)"},
      {Op::Status, answer(200, {}, R"({"verifying":true})"), "transfer status unavailable"},
      {Op::Status, answer(200, {}, std::string(kOnlineCloudReplyMaxBytes + 1, ' ')), "transfer status unavailable"},
      {Op::Address, answer(404), "transfer download unavailable (404)"},
      {Op::Address, answer(302, {{"Location", "https://elsewhere.example/x"}}), "transfer download unavailable (302)"},
      {Op::Address, answer(200, {}, R"({"url":""})"), "transfer download address unavailable"},
      {Op::Address, answer(200, {}, R"({"url":"x"} [])"), "transfer download address unavailable"},
      {Op::Address, answer(200, {}, R"({"url":")" + std::string(20000, 'a') + R"("})"),
       "transfer download address unavailable"},
      {Op::Object, answer(500), "transfer download failed (500)"},
      {Op::Object, answer(403), "transfer download failed (403)"},
  };
  auto s = store("ark_files", "token-r");
  for (auto& c : cases) {
    // Stored again for each row, so a get always has a part behind it whatever the row before did.
    svc->StorePart(kAttempt, 0, sealedOf(100, 0));
    // Queued for a single request. A call that wrongly tried again would meet the double's normal
    // answer, and the row would no longer see the scripted status.
    svc->Push(c.op, c.r);
    std::string got;
    switch (c.op) {
      case Op::Put:
        got = errText(s->put(ctx, 0, sealedOf(100, 0), nullptr));
        break;
      case Op::Ack:
        got = errText(s->ack(ctx, 0));
        break;
      case Op::Complete:
        got = errText(s->complete(ctx));
        break;
      case Op::Status:
        got = errText(s->waitDelivered(ctx));
        break;
      default:
        // Address and Object rows both go through get, which asks for the address first and then
        // fetches the object, so the scripted answer hits the step that its row names.
        got = errText(s->get(ctx, 0, 100, nullptr));
    }
    EXPECT_EQ(got, c.want) << static_cast<int>(c.op) << " " << c.r.status;
  }
}

TEST_F(HttpsPartsTest, HostileAddresses) {
  auto s = store("ark_files", "token-r");
  svc->StorePart(kAttempt, 0, sealedOf(100, 0));
  const std::string good = std::string("https://") + TransferServiceDouble::kObjectHost + "/objects/" + kAttempt + "/0";
  std::string tooLong = good + "?sig=1&hop=0&pad=";
  // Pads to one character over the limit, so length is the single reason for refusing this URL.
  tooLong += std::string(kOnlineSignedURLMaxChars + 1 - tooLong.size(), 'a');
  for (const std::string& url : {
           "https://evil.example/objects/" + kAttempt + "/0?sig=1&hop=0",
           "https://127.0.0.1/objects/" + kAttempt + "/0?sig=1&hop=0",
           std::string("https://") + TransferServiceDouble::kObjectHost + ":8443/objects/" + kAttempt + "/0?sig=1&hop=0",
           good,
           "http://" + good.substr(8) + "?sig=1&hop=0",
           "https://u@" + good.substr(8) + "?sig=1&hop=0",
           tooLong,
       }) {
    svc->SetAddressOverride(url);
    EXPECT_EQ(errText(s->get(Context::Background(), 0, 100, nullptr)), "transfer download address unavailable")
        << url.substr(0, 100);
  }
  // A refusal must come before any connection is made, so the object path has seen no request at
  // all.
  EXPECT_TRUE(svc->server().RequestsTo("/objects/" + kAttempt + "/0").empty());
  // The same address with a signature and of the allowed length goes through.
  svc->SetAddressOverride(good + "?sig=99&hop=0");
  EXPECT_TRUE(s->get(Context::Background(), 0, 100, nullptr));
}

TEST_F(HttpsPartsTest, BodyBoundsTable) {
  // The plain size given to get; the body on the wire must be exactly 1000 + kPartOverhead bytes.
  const int64_t n = 1000;
  const std::string part = sealedOf(n, 3);
  // Plain rows announce their length, while chunked ones do not, so there the bound has to hold
  // during reading; the row with 1 MiB of extra data covers a body that runs on far past it. Too
  // short, too long and cut off all give the same message.
  struct Case {
    std::string name;
    ScriptedResponse r;
    std::string want;
  } cases[] = {
      {"exact", answer(200, {}, part), ""},
      {"exact chunked", [&] { auto r = answer(200, {}, part); r.chunked = true; return r; }(), ""},
      {"one byte short", answer(200, {}, part.substr(1)), "transfer download length mismatch"},
      {"one byte short chunked", [&] { auto r = answer(200, {}, part.substr(1)); r.chunked = true; return r; }(),
       "transfer download length mismatch"},
      {"one byte long", answer(200, {}, part + "x"), "transfer download length mismatch"},
      {"far too long chunked", [&] { auto r = answer(200, {}, part + std::string(1 << 20, 'x')); r.chunked = true; return r; }(),
       "transfer download length mismatch"},
      {"cut off", [&] { auto r = answer(200, {}, part); r.bodyCut = 500; return r; }(),
       "transfer download length mismatch"},
  };
  // The length rule is checked on both download routes: the object host behind a signed address,
  // and the priority channel's own reply.
  for (const std::string channel : {"ark_files", "priority_https"}) {
    auto s = store(channel, "token-r");
    for (auto& c : cases) {
      svc->StorePart(kAttempt, 0, part);
      svc->Push(channel == "ark_files" ? Op::Object : Op::PriorityGet, c.r);
      auto got = s->get(Context::Background(), 0, n, nullptr);
      EXPECT_EQ(errText(got), c.want) << channel << ": " << c.name;
      if (got) {
        EXPECT_TRUE(*got == bytesOf(part));
      }
    }
  }
}

TEST_F(HttpsPartsTest, RedirectsUpToThree) {
  auto s = store("ark_files", "token-r");
  svc->StorePart(kAttempt, 0, sealedOf(100, 0));
  // Three redirects are followed and the fourth is refused with the address error, not a status
  // error.
  svc->SetRedirects(3);
  EXPECT_TRUE(s->get(Context::Background(), 0, 100, nullptr));
  svc->SetRedirects(4);
  EXPECT_EQ(errText(s->get(Context::Background(), 0, 100, nullptr)), "transfer download address unavailable");
  // Back to no redirects, so the scripted 302 is the only hop. Its target has to pass the same
  // host rule as the first address, and the check below shows it was not requested.
  svc->SetRedirects(0);
  svc->Push(Op::Object, answer(302, {{"Location", "https://evil.example/objects/x?sig=1"}}));
  EXPECT_EQ(errText(s->get(Context::Background(), 0, 100, nullptr)), "transfer download address unavailable");
  EXPECT_TRUE(svc->server().RequestsTo("/objects/x").empty());
}

TEST_F(HttpsPartsTest, BailianRefreshesOnceAfterAnExpiredURL) {
  auto s = store("bailian_files", "token-r");
  svc->StorePart(kAttempt, 0, sealedOf(100, 0));
  // One 403 from the object host leads to one refresh and a second fetch, which meets the double's
  // normal answer and succeeds.
  svc->Push(Op::Object, answer(403));
  EXPECT_TRUE(s->get(Context::Background(), 0, 100, nullptr));
  EXPECT_EQ(svc->Count(Op::Refresh), 1u);
  EXPECT_EQ(svc->server().RequestsTo("/api/transfer/cloud/bailian/" + kAttempt + "/parts/0/refresh").size(), 1u);

  // Two refusals in a row: the first uses up the refresh, the second is returned. Counts add up
  // over the test, so one more refresh makes 2, not 3.
  svc->Push(Op::Object, answer(403), 2);
  EXPECT_EQ(errText(s->get(Context::Background(), 0, 100, nullptr)), "transfer download failed (403)");
  EXPECT_EQ(svc->Count(Op::Refresh), 2u);

  // ark_files does not refresh.
  auto ark = store("ark_files", "token-r");
  // Building the bailian_files store moved the double to the bucket host. It has to go back to the
  // object host, or this get would fail on the address before it reached the 403.
  svc->SetObjectHost(TransferServiceDouble::kObjectHost);
  svc->Push(Op::Object, answer(403));
  EXPECT_EQ(errText(ark->get(Context::Background(), 0, 100, nullptr)), "transfer download failed (403)");
  EXPECT_EQ(svc->Count(Op::Refresh), 2u);
}

TEST_F(HttpsPartsTest, BailianURLMustNameTheObjectHost) {
  auto s = store("bailian_files", "token-r");
  svc->StorePart(kAttempt, 0, sealedOf(100, 0));
  // Must come after store(), which sets the object host itself. The URL is on a different bucket
  // than the one this store was built for.
  svc->SetObjectHost("other.oss-test-1.bucket-store.test");
  EXPECT_EQ(errText(s->get(Context::Background(), 0, 100, nullptr)), "transfer download address unavailable");
  // Without an object host nothing is followed.
  auto h = NewOnlineCloudHTTPFor(svc->baseURL(), "bailian_files", "", options());
  ASSERT_TRUE(h);
  // The double names the right bucket again, so what fails the get is the empty host this store
  // was built with. Construction accepts that, as AddressTable shows; the download does not.
  svc->SetObjectHost(TransferServiceDouble::kBucketHost);
  EXPECT_EQ(errText(NewOnlineHTTPPartStore(*h, kAttempt, "token-r")->get(Context::Background(), 0, 100, nullptr)),
            "transfer download address unavailable");
}

TEST_F(HttpsPartsTest, TransportFailureAndCancellation) {
  // Construction succeeds although nothing is expected to answer on port 1, because the connection
  // is first tried by a request. The failure then has a fixed text without network details.
  auto h = NewOnlineCloudHTTPFor("https://127.0.0.1:1", "ark_files", "", options());
  ASSERT_TRUE(h);
  auto s = NewOnlineHTTPPartStore(*h, kAttempt, "token-s");
  EXPECT_EQ(errText(s->put(Context::Background(), 0, sealedOf(10, 0), nullptr)), "transfer service request failed");
  EXPECT_EQ(errText(s->waitDelivered(Context::Background())), "transfer service request failed");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the calls start. The result must still match ErrCanceled, so a caller can
  // tell its own cancellation from a failed request.
  cancel();
  EXPECT_TRUE(errors::Is(s->put(ctx, 0, sealedOf(10, 0), nullptr).error(), ErrCanceled));
  EXPECT_TRUE(errors::Is(s->ack(ctx, 0).error(), ErrCanceled));
}

// ---- waits on a fake clock

class HttpsPartsClock : public HttpsPartsTest {
 protected:
  // Declared before ctx on purpose: members are initialised in declaration order and ctx is built
  // from this clock.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::WithClock(clock);

  // Advances the clock by step whenever a timer due in step is waiting,
  // until the operation ends.
  template <class T>
  T drive(std::future<T>& f, Duration step, int* steps = nullptr) {
    // The operation does real network I/O on another thread while its waits run on the fake clock.
    // The clock moves only when a matching timer is pending, so `steps` counts the waits the
    // operation made, not the loop's turns.
    while (f.wait_for(0ms) != std::future_status::ready) {
      // The 20 ms are real time: when no timer shows up, the loop goes back to look at the future,
      // which may have ended without another wait.
      if (clock->WaitForTimerDueIn(step, 20ms)) {
        clock->Advance(step);
        if (steps) ++*steps;
      }
    }
    return f.get();
  }
};

TEST_F(HttpsPartsClock, RetryAfterIsBoundedToOneToFifteenSeconds) {
  for (auto [header, wait] : {std::pair{"0", 1s}, std::pair{"120", 15s}, std::pair{"4", 4s}}) {
    auto s = store("ark_files");
    svc->Push(Op::Put, answer(429, {{"Retry-After", header}}));
    // std::launch::async is needed because put blocks on the fake clock while this thread advances
    // it. A deferred call would not start until get(), with nobody left to move the clock.
    auto f = std::async(std::launch::async, [&] { return s->put(ctx, 0, sealedOf(10, 0), nullptr); });
    ASSERT_TRUE(clock->WaitForTimerDueIn(wait)) << header;
    // Still pending before the advance, so the retry really waits for the bounded delay: 1 s for
    // "0", 15 s for "120".
    EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
    clock->Advance(wait);
    EXPECT_TRUE(f.get()) << header;
  }
}

TEST_F(HttpsPartsClock, RetriedUploadCountsEachByteOnce) {
  auto s = store("ark_files");
  svc->Push(Op::Put, answer(429, {{"Retry-After", "2"}}), 2);
  int64_t counted = 0;
  auto f = std::async(std::launch::async, [&] { return s->put(ctx, 0, sealedOf(300000, 0), [&](int64_t n) { counted += n; }); });
  int steps = 0;
  EXPECT_TRUE(drive(f, 2s, &steps));
  EXPECT_EQ(steps, 2);
  // Three uploads of 300000 plain bytes were started, but progress must read 300000, not 900000;
  // otherwise a progress display would pass its total after a retry.
  EXPECT_EQ(counted, 300000);
  EXPECT_EQ(svc->Count(Op::Put), 3u);
}

TEST_F(HttpsPartsClock, AddressNotReadyWaitsFourHundredMilliseconds) {
  auto s = store("ark_files", "token-r");
  svc->StorePart(kAttempt, 0, sealedOf(100, 0));
  // Two 202 answers mean two waits of 400 ms, then the third request gets the address.
  svc->Push(Op::Address, answer(202), 2);
  auto f = std::async(std::launch::async, [&] { return s->get(ctx, 0, 100, nullptr); });
  int steps = 0;
  EXPECT_TRUE(drive(f, 400ms, &steps));
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(svc->Count(Op::Address), 3u);
}

TEST_F(HttpsPartsClock, PriorityPeerWithoutProgressFailsAfter120s) {
  auto s = store("priority_https", "token-r");
  svc->SetProgress(77);
  // The reported progress stays at 77, so the limit runs from the first answer: 8 waits of 15 s
  // make 120 s. The 100 scripted answers are far more than are used, so the part cannot arrive
  // first.
  svc->Push(Op::PriorityGet, answer(202, {{"Retry-After", "15"}, {"X-Transfer-Progress", "77"}}), 100);
  auto f = std::async(std::launch::async, [&] { return s->get(ctx, 0, 100, nullptr); });
  int steps = 0;
  auto r = drive(f, 15s, &steps);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_EQ(steps, 8);
}

TEST_F(HttpsPartsClock, PriorityPeerProgressKeepsWaiting) {
  auto s = store("priority_https", "token-r");
  // Twelve waits of 15 s take 180 s, longer than the 120 s limit. The get survives because each
  // answer reports a higher number, which restarts that limit.
  for (int i = 1; i <= 12; ++i) {
    svc->Push(Op::PriorityGet, answer(202, {{"Retry-After", "15"}, {"X-Transfer-Progress", std::to_string(i)}}));
  }
  svc->StorePart(kAttempt, 0, sealedOf(100, 0));
  auto f = std::async(std::launch::async, [&] { return s->get(ctx, 0, 100, nullptr); });
  int steps = 0;
  EXPECT_TRUE(drive(f, 15s, &steps));
  EXPECT_EQ(steps, 12);
}

TEST_F(HttpsPartsClock, StalledBodyTripsTheIdleLimit) {
  auto s = store("ark_files", "token-r", 5s);
  svc->StorePart(kAttempt, 0, sealedOf(1000, 0));
  auto r = answer(200, {}, sealedOf(1000, 0));
  // The reply promises the full part, sends 300 bytes and then stays open, so neither an end of
  // stream nor a length check can end the read; only the idle limit can.
  r.bodyCut = 300;
  r.hang = true;
  svc->Push(Op::Object, r);
  auto f = std::async(std::launch::async, [&] { return s->get(ctx, 0, 1000, nullptr); });
  // The two requests are the address lookup and the object download. The clock stands still until
  // both have arrived, so the 5 s pass on the stalled body and not on the lookup.
  ASSERT_TRUE(svc->server().WaitForRequests(2));
  auto got = drive(f, 5s);
  // Releases the double's held reply before the assertions, so it also happens when one of them
  // ends the test early.
  svc->server().ReleaseHangs();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Same(ErrTransferStreamIdleTimeout)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "transfer stream idle timeout");
}

TEST_F(HttpsPartsClock, ConfirmationRetriesServerErrorsWithinFifteenSeconds) {
  auto s = store("ark_files", "token-r");
  svc->Push(Op::Complete, answer(503), 2);
  // This 429 has no Retry-After and costs the same 400 ms as the two 503 answers, so the
  // confirmation makes three waits of equal length and then succeeds.
  svc->Push(Op::Complete, answer(429));
  auto f = std::async(std::launch::async, [&] { return s->complete(ctx); });
  int steps = 0;
  EXPECT_TRUE(drive(f, 400ms, &steps));
  EXPECT_EQ(steps, 3);

  // Server errors until the budget runs out: the deadline error.
  svc->Push(Op::Ack, answer(500), 1000);
  // Here the clock moves 400 ms for every 5 ms of real time without looking for a timer, since the
  // budget need not end on a full wait: 37 waits make 14.8 s of the 15 s. The 1000 scripted errors
  // outlast that, so the deadline is what ends the call.
  auto g = std::async(std::launch::async, [&] { return s->ack(ctx, 0); });
  while (g.wait_for(5ms) != std::future_status::ready) clock->Advance(400ms);
  auto st = g.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(ErrDeadlineExceeded)) << st.error().Message();
}

TEST_F(HttpsPartsClock, WaitDeliveredPollsUntilComplete) {
  auto s = store("ark_files");
  auto f = std::async(std::launch::async, [&] { return s->waitDelivered(ctx); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(400ms));
  clock->Advance(400ms);
  // A second pending timer shows that the second poll has already been answered as not complete.
  // Completing now, while the sender waits, leaves the third poll to see it, hence the count of 3.
  ASSERT_TRUE(clock->WaitForTimerDueIn(400ms));
  auto receiver = store("ark_files", "token-r");
  // Uses the background context, so this call sets no timer on the fake clock that could be taken
  // for the sender's.
  ASSERT_TRUE(receiver->complete(Context::Background()));
  clock->Advance(400ms);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(svc->Count(Op::Status), 3u);
}

TEST_F(HttpsPartsClock, PriorityWaitDeliveredWaitsFiveSecondsWhileVerifying) {
  auto s = store("priority_https");
  svc->SetVerifying(kAttempt, true);
  auto f = std::async(std::launch::async, [&] { return s->waitDelivered(ctx); });
  // While the double reports `verifying`, the priority store polls every 5 s instead of the 400 ms
  // seen on ark_files.
  ASSERT_TRUE(clock->WaitForTimerDueIn(5s));
  clock->Advance(5s);
  ASSERT_TRUE(clock->WaitForTimerDueIn(5s));
  ASSERT_TRUE(store("priority_https", "token-r")->complete(Context::Background()));
  clock->Advance(5s);
  EXPECT_TRUE(f.get());
}

TEST_F(HttpsPartsClock, VerificationHeartbeat) {
  auto s = store("priority_https", "token-r");
  // A first refusal is returned.
  svc->Push(Op::Verifying, answer(409));
  // The opening report is made inside the call, so a refusal there comes back as its error and no
  // heartbeat is started.
  EXPECT_EQ(errText(BeginHTTPPriorityVerification(*s, ctx)), "transfer confirmation failed (409)");
  // Clears the recorded requests but not the counters. That is why the count ends at 3, with the
  // refused report included, while the recorded list holds 2.
  svc->server().ClearRequests();
  auto v = BeginHTTPPriorityVerification(*s, ctx);
  ASSERT_TRUE(v) << errText(v);
  EXPECT_EQ(svc->Count(Op::Verifying), 2u);
  ASSERT_TRUE(clock->WaitForTimerDueIn(30s));
  clock->Advance(30s);
  // The heartbeat is sent in the background after the advance, so the test has to wait in real
  // time for it to arrive.
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return svc->Count(Op::Verifying) == 3; }));
  EXPECT_EQ(svc->server().RequestsTo("/api/transfer/cloud/priority/" + kAttempt + "/verifying").size(), 2u);
  EXPECT_FALSE(v->ctx.Done());
  // Stopping also ends the verification's context, so work running under it is cancelled. It comes
  // before the second verification, so the 30 s timers awaited below belong to that one.
  v->stop();
  EXPECT_TRUE(v->ctx.Done());

  // Refusals for more than 120 s end the verification.
  auto w = BeginHTTPPriorityVerification(*s, ctx);
  ASSERT_TRUE(w);
  // Scripted after the start has succeeded, so just the heartbeats are refused.
  svc->Push(Op::Verifying, answer(403), 100);
  // Refusals at 30, 60, 90 and 120 s do not end it, as the limit must be exceeded and not just
  // reached. The fifth, at 150 s, does.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(clock->WaitForTimerDueIn(30s)) << i;
    clock->Advance(30s);
  }
  EXPECT_FALSE(w->ctx.Done());
  ASSERT_TRUE(clock->WaitForTimerDueIn(30s));
  clock->Advance(30s);
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return w->ctx.Done(); }));
  // stop() is also called when the verification has already ended by itself.
  w->stop();
}

TEST(HttpsPartsStores, OtherStoresHaveNoVerification) {
  // A store that is not the HTTP one and whose calls all succeed, so the error below can come only
  // from the kind of store. The heartbeat needs the service connection, which the base interface
  // does not offer.
  struct Other : OnlinePartStore {
    Status ack(const Context&, int64_t) override { return Ok(); }
    Status complete(const Context&) override { return Ok(); }
    Result<Bytes> get(const Context&, int64_t, int64_t, const Progress&) override { return Bytes{}; }
    Status put(const Context&, int64_t, ByteView, const Progress&) override { return Ok(); }
    Status waitDelivered(const Context&) override { return Ok(); }
  } other;
  EXPECT_EQ(errText(BeginHTTPPriorityVerification(other, Context::Background())),
            "priority verification service unavailable");
}

}  // namespace
