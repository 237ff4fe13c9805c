// Uploads into object storage: plan checks, signed URL tests, the delivery
// and room part loops against the object-store double over https.
#include "offline/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/time_format.h"
#include "offline/shared_room.h"
#include "support/temp_dir.h"
#include "support/transfer_service.h"

namespace pelorvane::offline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Double = testing::TransferServiceDouble;
using namespace std::chrono_literals;

// The URL checks take this domain as an argument and accept exactly one lower-case label in front
// of it. kBucket is the host that the accepted URLs in these tests use.
constexpr const char* kDomain = Double::kBucketDomain;
const std::string kBucket = Double::kBucketHost;

ByteView bytesOf(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a test can open or hash it on its next line.
void write(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The i / 997 term keeps the bytes from repeating every 256. A part of 102400 bytes is exactly 400
// such periods, so without it all full parts would be equal and swapped parts would go unnoticed.
// With it, byte 0 is 0 and byte 102400 is 102.
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + i / 997) & 0xff);
  return s;
}

// The status is fixed to "uploading"; a case about another status has to build its UploadPlan
// directly, as SharedChecks does.
UploadPlan plan(int64_t partSize, int64_t count, std::vector<int64_t> uploaded = {}) {
  return UploadPlan{"uploading", partSize, count, std::move(uploaded)};
}

TEST(OfflineUploadPlan, DeliveryChecks) {
  const int64_t size = 250000;  // three parts of 100 KiB
  // The cases at the limits keep the count in step with the size, so that only the limit itself
  // can refuse them: 250000 bytes in parts of 102399 still make three parts. The count must be the
  // size divided by the part size, rounded up, so 250000 / 102400 gives 3 and a plan of 4 is
  // refused. An empty file has zero parts, not one.
  struct Case {
    const char* name;
    UploadPlan plan;
    int64_t size;
    bool ok;
    // Bytes already stored according to the uploaded list, whose part numbers start at 1 and may
    // come in any order. For {3, 1} this is 102400 for part 1 plus the short last part, 250000 -
    // 204800 = 45200, together 147600.
    int64_t done;
  } cases[] = {
      {"fits", plan(102400, 3), size, true, 0},
      {"partSize 102,399", plan(102399, 3), size, false, 0},
      {"partSize 67,108,865", plan(67108865, 1), size, false, 0},
      {"partSize 64 MiB", plan(67108864, 1), size, true, 0},
      {"10,000 parts", plan(102400, 10000), int64_t(102400) * 10000, true, 0},
      {"10,001 parts", plan(102400, 10001), int64_t(102400) * 10001, false, 0},
      {"count that does not fit", plan(102400, 4), size, false, 0},
      {"empty file, no parts", plan(102400, 0), 0, true, 0},
      {"empty file, one part", plan(102400, 1), 0, false, 0},
      {"negative size", plan(102400, 0), -1, false, 0},
      {"uploaded 0", plan(102400, 3, {0}), size, false, 0},
      {"uploaded count + 1", plan(102400, 3, {4}), size, false, 0},
      {"uploaded twice", plan(102400, 3, {2, 2}), size, false, 0},
      {"uploaded last and first", plan(102400, 3, {3, 1}), size, true, 102400 + (size - 2 * 102400)},
  };
  for (const auto& c : cases) {
    auto l = CheckDeliveryPlan(c.plan, c.size);
    EXPECT_EQ(l.has_value(), c.ok) << c.name;
    if (l) {
      EXPECT_EQ(l->bytesDone, c.done) << c.name;
    }
    if (!l) {
      // Each refusal must carry the same error kind, whether the size, the count or the uploaded
      // list was at fault.
      EXPECT_TRUE(l.error().Same(ErrUploadGrant)) << c.name;
    }
  }
}

TEST(OfflineUploadPlan, SharedChecks) {
  // Room files have one permitted part size, not a range. A size of two + 1 needs a second part
  // for its single last byte, and it also needs two parts of two - 1, so the "other part size"
  // case fails on the part size alone.
  const int64_t two = kSharedPartSize;
  struct Case {
    const char* name;
    UploadPlan plan;
    // local is the number of parts the caller hashed itself. The plan must agree with it as well
    // as with the size.
    int64_t size, local;
    bool ok;
  } cases[] = {
      {"fits", plan(two, 2), two + 1, 2, true},
      {"indexes from 0", plan(two, 2, {0, 1}), two + 1, 2, true},
      {"index = count", plan(two, 2, {2}), two + 1, 2, false},
      {"index twice", plan(two, 2, {1, 1}), two + 1, 2, false},
      {"other part size", plan(two - 1, 2), two + 1, 2, false},
      {"count differs from local", plan(two, 3), two + 1, 2, false},
      {"empty", plan(two, 0), 0, 0, true},
      {"not uploading", UploadPlan{"waiting_upload", two, 1, {}}, 10, 1, false},
  };
  // Uploaded indexes count from 0 here, unlike delivery part numbers: with two parts, 0 and 1 are
  // valid and 2 is already out of range.
  for (const auto& c : cases) EXPECT_EQ(CheckSharedPlan(c.plan, c.size, c.local).has_value(), c.ok) << c.name;
}

TEST(OfflineSignedPart, URLTable) {
  // A fixed time makes the expiry limits exact: 360 s ahead passes, 361 s does not, and a URL that
  // expires at this very moment counts as expired.
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  // The last path segment is the delivery id, which ties a signed URL to one delivery.
  const std::string base = "https://" + kBucket + "/offline/uploads/dlv_1";
  const std::string good = base + "?partNumber=3&uploadId=up1&x-oss-signature=abc";
  // Several cases would pass a looser comparison. The path dlv%5F1 unescapes to dlv_1 but is
  // compared unescaped form against raw text, 03 equals 3 as a number, and :443 is the default
  // https port; all three are refused. A filled Signature does not make up for an empty
  // x-oss-signature.
  struct Case {
    const char* name;
    std::string url;
    Duration life;
    // The id passed to the check. In the "bad delivery id" case it matches the URL path, so the
    // refusal comes from the form of the id and not from a mismatch.
    std::string id;
    // The part the caller asked for; the partNumber in the query must be written exactly like it,
    // once and without leading zeros.
    int64_t part;
    bool ok;
  } cases[] = {
      {"good", good, 300s, "dlv_1", 3, true},
      {"Signature instead", base + "?partNumber=3&uploadId=up1&Signature=s", 300s, "dlv_1", 3, true},
      {"360 s away", good, 360s, "dlv_1", 3, true},
      {"361 s away", good, 361s, "dlv_1", 3, false},
      {"expired", good, 0s, "dlv_1", 3, false},
      {"http", "http://" + kBucket + "/offline/uploads/dlv_1?partNumber=3&uploadId=up1&x-oss-signature=abc", 300s,
       "dlv_1", 3, false},
      {"another host", "https://pv.other.test/offline/uploads/dlv_1?partNumber=3&uploadId=up1&x-oss-signature=a", 300s,
       "dlv_1", 3, false},
      {"two labels", "https://a.b." + std::string(kDomain) + "/offline/uploads/dlv_1?partNumber=3&uploadId=u&Signature=s",
       300s, "dlv_1", 3, false},
      {"upper-case label", "https://PV." + std::string(kDomain) + "/offline/uploads/dlv_1?partNumber=3&uploadId=u&Signature=s",
       300s, "dlv_1", 3, false},
      {"label starting with -", "https://-pv." + std::string(kDomain) + "/offline/uploads/dlv_1?partNumber=3&uploadId=u&Signature=s",
       300s, "dlv_1", 3, false},
      {"bare domain", "https://" + std::string(kDomain) + "/offline/uploads/dlv_1?partNumber=3&uploadId=u&Signature=s",
       300s, "dlv_1", 3, false},
      {"port", "https://" + kBucket + ":443/offline/uploads/dlv_1?partNumber=3&uploadId=up1&x-oss-signature=abc", 300s,
       "dlv_1", 3, false},
      {"user information", "https://u@" + kBucket + "/offline/uploads/dlv_1?partNumber=3&uploadId=up1&Signature=s",
       300s, "dlv_1", 3, false},
      {"fragment", good + "#x", 300s, "dlv_1", 3, false},
      {"empty fragment", good + "#", 300s, "dlv_1", 3, false},
      {"another path", "https://" + kBucket + "/offline/uploads/dlv_2?partNumber=3&uploadId=up1&Signature=s", 300s,
       "dlv_1", 3, false},
      {"escaped path", "https://" + kBucket + "/offline/uploads/dlv%5F1?partNumber=3&uploadId=up1&Signature=s", 300s,
       "dlv_1", 3, false},
      {"bad delivery id", "https://" + kBucket + "/offline/uploads/a.b?partNumber=3&uploadId=up1&Signature=s", 300s,
       "a.b", 3, false},
      {"no uploadId", base + "?partNumber=3&x-oss-signature=abc", 300s, "dlv_1", 3, false},
      {"empty uploadId", base + "?partNumber=3&uploadId=&x-oss-signature=abc", 300s, "dlv_1", 3, false},
      {"two partNumber", base + "?partNumber=3&partNumber=3&uploadId=u&x-oss-signature=abc", 300s, "dlv_1", 3, false},
      {"other partNumber", good, 300s, "dlv_1", 4, false},
      {"partNumber 03", base + "?partNumber=03&uploadId=u&x-oss-signature=abc", 300s, "dlv_1", 3, false},
      {"no signature", base + "?partNumber=3&uploadId=up1", 300s, "dlv_1", 3, false},
      {"empty oss signature", base + "?partNumber=3&uploadId=u&x-oss-signature=&Signature=s", 300s, "dlv_1", 3, false},
      {"bad escape", base + "?partNumber=3&uploadId=%zz&x-oss-signature=abc", 300s, "dlv_1", 3, false},
      {"semicolon", base + "?partNumber=3;uploadId=u&x-oss-signature=abc", 300s, "dlv_1", 3, false},
  };
  // The lifetime is added to the fixed time here, so the check sees an absolute expiry and the
  // same clock reading in each case.
  for (const auto& c : cases)
    EXPECT_EQ(ValidSignedPart(c.url, now + c.life, c.id, c.part, now, kDomain), c.ok) << c.name;
}

// A record that passes the file checks as it stands. Tests change single fields of their own copy,
// mostly the size.
OfflineSharedFile roomFile() {
  OfflineSharedFile f;
  f.ID = "file1";
  f.VersionID = "ver1";
  f.FileName = "a.bin";
  f.SizeBytes = 10;
  // The object path holds this moment in UTC: 16:30:05 at +08:00 is 08:30:05Z, hence the
  // 2025/01/31/083005Z in the paths below.
  f.CreatedAt = "2025-01-31T16:30:05+08:00";
  f.CanUpload = true;
  return f;
}

TEST(OfflineSharedPart, GrantTable) {
  const WallTime now = WallTime(std::chrono::seconds(1'800'000'000));
  const std::string md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
  // The path is built from the creation time in UTC, the room id, the file id, the version id and
  // the part index padded to six digits. A change to roomFile() has to be carried over here.
  const std::string path = "/offline/v1/2025/01/31/083005Z/room1/file1/ver1/000007";
  auto grant = [&](std::string url, PartHeaders h) {
    SharedPartGrant g;
    g.URL = std::move(url);
    g.Headers = std::move(h);
    return g;
  };
  // A grant must hold these three headers and no others. Names are matched without regard to case,
  // while the values must match exactly.
  const PartHeaders headers = {
      {"Content-Type", "application/octet-stream"}, {"Content-MD5", md5}, {"x-oss-meta-pv-part-md5", md5}};
  const std::string url = "https://" + kBucket + path + "?x-oss-signature=abc";
  // Because names ignore case, Content-MD5 next to content-md5 counts as a duplicate even though
  // the values agree. Changing only one of the two MD5 headers is enough for a refusal. The query
  // may not contain partNumber or uploadId, which the delivery URLs do require.
  struct Case {
    const char* name;
    SharedPartGrant g;
    // The index the caller asked for. The "other index" case keeps the URL for 000007 and asks for
    // 8.
    int64_t index;
    bool ok;
  } cases[] = {
      {"good", grant(url, headers), 7, true},
      {"lower-case names", grant(url, {{"content-type", "application/octet-stream"}, {"content-md5", md5},
                                       {"X-OSS-META-PV-PART-MD5", md5}}),
       7, true},
      {"five-digit index", grant("https://" + kBucket + "/offline/v1/2025/01/31/083005Z/room1/file1/ver1/00007?Signature=s",
                                 headers),
       7, false},
      {"other index", grant(url, headers), 8, false},
      {"partNumber in query", grant(url + "&partNumber=1", headers), 7, false},
      {"uploadId in query", grant(url + "&uploadId=u", headers), 7, false},
      {"no signature", grant("https://" + kBucket + path, headers), 7, false},
      {"extra header", grant(url, {{"Content-Type", "application/octet-stream"}, {"Content-MD5", md5},
                                   {"x-oss-meta-pv-part-md5", md5}, {"x-oss-acl", "public"}}),
       7, false},
      {"duplicate header", grant(url, {{"Content-Type", "application/octet-stream"}, {"Content-MD5", md5},
                                       {"content-md5", md5}, {"x-oss-meta-pv-part-md5", md5}}),
       7, false},
      {"content type with parameters", grant(url, {{"Content-Type", "application/octet-stream; charset=x"},
                                                   {"Content-MD5", md5}, {"x-oss-meta-pv-part-md5", md5}}),
       7, false},
      {"other MD5", grant(url, {{"Content-Type", "application/octet-stream"}, {"Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA=="},
                                {"x-oss-meta-pv-part-md5", md5}}),
       7, false},
      {"no metadata MD5", grant(url, {{"Content-Type", "application/octet-stream"}, {"Content-MD5", md5}}), 7, false},
      {"http", grant("http://" + kBucket + path + "?Signature=s", headers), 7, false},
  };
  const OfflineSharedFile rec = roomFile();
  // The expiry stays at 300 s, inside the permitted time, so a refusal in this table comes from
  // the grant or the index.
  for (const auto& c : cases)
    EXPECT_EQ(ValidSharedPart("room1", c.index, md5, c.g, now + 300s, rec, now, kDomain), c.ok) << c.name;

  // From here the grant stays good and the other arguments change.
  const SharedPartGrant good = grant(url, headers);
  EXPECT_FALSE(ValidSharedPart("room1", 7, md5, good, now + 361s, rec, now, kDomain)) << "too long";
  EXPECT_FALSE(ValidSharedPart("room 1", 7, md5, good, now + 300s, rec, now, kDomain)) << "bad room id";
  OfflineSharedFile noTime = rec;
  // Without a creation time the expected object path cannot be formed, so there is nothing the URL
  // could match.
  noTime.CreatedAt = "";
  EXPECT_FALSE(ValidSharedPart("room1", 7, md5, good, now + 300s, noTime, now, kDomain)) << "no createdAt";
}

TEST(OfflineSharedRoom, InviteTokenTable) {
  const std::string host = "console.example.test";
  // Thirty-two bytes are 256 bits, which need 43 characters of six bits without padding. The value
  // 0xfb makes the text contain - and _, the two characters in which the URL alphabet differs from
  // the standard one.
  const std::string token = Base64RawURLEncode(Bytes(32, 0xfb));
  ASSERT_EQ(token.size(), 43u);
  const std::string prefix = "https://" + host + "/pelorvane/join#i=";
  // The 43 characters carry 258 bits, two more than the bytes need, and those two must be zero.
  // The real last character is s, 44 or 101100 in binary; x is 49 or 110001, so its lowest bit is
  // set.
  std::string strayBits = token;
  strayBits.back() = 'x';  // decodes to the same length with low bits set
  // The padded and standard-alphabet cases keep the length at 43, so a length check alone would
  // let them through. The w that ends the latter has zero low bits, which leaves the + characters
  // as the reason for refusal. Blanks and line breaks around a link are dropped, but scheme, host,
  // path and the # marker must match exactly.
  struct Case {
    const char* name;
    std::string link;
    bool ok;
  } cases[] = {
      {"exact", prefix + token, true},
      {"blanks and line break", "  " + prefix + token + "\r\n", true},
      {"42 characters", prefix + token.substr(1), false},
      {"44 characters", prefix + token + "A", false},
      {"padded", prefix + token.substr(0, 42) + "=", false},
      {"standard alphabet", prefix + std::string(42, '+') + "w", false},
      {"stray low bits", prefix + strayBits, false},
      {"another host", "https://other.test/pelorvane/join#i=" + token, false},
      {"http", "http://" + host + "/pelorvane/join#i=" + token, false},
      {"path case", "https://" + host + "/Pelorvane/join#i=" + token, false},
      {"query marker", "https://" + host + "/pelorvane/join?i=" + token, false},
  };
  for (const auto& c : cases) {
    auto t = InviteToken(c.link, host);
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    if (t) {
      // The returned token is the encoded text itself, without the prefix and the surrounding
      // blanks, not the 32 decoded bytes.
      EXPECT_EQ(*t, token) << c.name;
    }
    if (!t) {
      EXPECT_TRUE(t.error().Same(ErrInviteLink)) << c.name;
    }
  }
  // An empty host must refuse even a well-formed link, since there is nothing to compare the
  // link's host with.
  EXPECT_FALSE(InviteToken(prefix + token, "").has_value()) << "no console host";
}

TEST(OfflineSharedRoom, FileLookup) {
  OfflineSharedRoom room;
  OfflineSharedFile bad = roomFile();
  // The version id becomes one segment of the object path, so a slash in it makes the record
  // invalid.
  bad.VersionID = "v/1";
  OfflineSharedFile good = roomFile();
  good.VersionID = "v2";
  OfflineSharedFile huge = roomFile();
  huge.ID = "big";
  huge.SizeBytes = kMaxSharedFileBytes + 1;
  OfflineSharedFile limit = roomFile();
  limit.ID = "limit";
  limit.SizeBytes = kMaxSharedFileBytes;
  // bad stands before good and has the same file id, so the lookup passes only if it goes on after
  // an invalid match instead of giving up there.
  room.Files = {bad, good, huge, limit};
  auto f = FindSharedFile(room, "file1");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->VersionID, "v2") << "the first valid one";
  EXPECT_FALSE(FindSharedFile(room, "big").has_value()) << "one byte over 10 GiB";
  EXPECT_TRUE(FindSharedFile(room, "limit").has_value()) << "exactly 10 GiB";
  EXPECT_FALSE(FindSharedFile(room, "none").has_value());
  EXPECT_FALSE(FindSharedFile(room, "").has_value());
}

TEST(OfflineSharedRoom, RequestIDs) {
  // Only the lower-case form with hyphens counts as canonical. Upper case, braces, missing
  // hyphens, the all-zero id and even a trailing line break are refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b", true},
      {"3F2B8C1E-4A5D-4E6F-9A0B-1C2D3E4F5A6B", false},
      {"{3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b}", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"3f2b8c1e4a5d4e6f9a0b1c2d3e4f5a6b", false},
      {"3f2b8c1e-4a5d-4e6f-9a0b-1c2d3e4f5a6b\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCanonicalRequestID(c.text), c.ok) << c.text;
}

// ---- the part loops against the object-store double ----

class OfflineUploadLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    store_ = Double::Start(&why);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use store_
    // without checking it again.
    ASSERT_TRUE(store_) << why;
    http::ClientOptions o;
    // The double answers over https with its own certificate authority, which the client has to be
    // told about for the handshake to succeed.
    o.extraCAFile = store_->caFile();
    o.noProxy = true;
    put_.client = std::make_shared<http::Client>(o);
    // The real clock is used here and in the jobs, so expiry times must be built from the present
    // time and not from a fixed one.
    put_.clock = Clock::Real();
    // Signed URLs name the bucket host; this setting makes the connection go to the double while
    // the request still carries that host.
    put_.connectTo = store_->connectTo();
  }

  // The returned function holds a pointer to the fixture and reads put_ when it is called, so it
  // must not outlive the test.
  PartSender sender() {
    return [this](const Context& ctx, const std::string& url, WallTime expiry, std::string_view bytes,
                  const PartHeaders& h) { return PutSignedOfflinePart(ctx, put_, url, expiry, bytes, h); };
  }

  // A delivery service in-process: the plan as given, part URLs on the
  // bucket host, the completion "ready"; onCall runs before each answer.
  DeliveryUpload delivery(const std::string& content, UploadPlan p) {
    DeliveryUpload job;
    // This id has to match the last path segment of the part URLs built below, or the grant check
    // refuses them.
    job.delivery.ID = "dlv1";
    job.delivery.SizeBytes = int64_t(content.size());
    // Size and digest come from the string and not from the disk, so a test can make the file and
    // the record disagree.
    job.delivery.SHA256 = Sha256Hex(bytesOf(content));
    job.bucketDomain = kDomain;
    job.clock = Clock::Real();
    job.send = sender();
    job.progress = [this](std::string_view s, int64_t b) {
      std::lock_guard lk(mu_);
      progress_.emplace_back(std::string(s), b);
    };
    // The plan and the size are captured by value because they are still needed after delivery()
    // has returned. Later edits to job.delivery therefore do not change what this service answers.
    job.request = [this, p, size = int64_t(content.size())](std::string_view suffix, const json*, json* out) -> Status {
      calls_.push_back(std::string(suffix));
      // The call is recorded before the hook runs, so calls_ contains it even if the hook changes
      // the file under the upload.
      if (onCall_) onCall_(suffix);
      if (suffix.empty()) {
        *out = {{"status", p.Status}, {"partSize", p.PartSize}, {"partCount", p.PartCount},
                {"uploadedParts", p.UploadedParts}};
      } else if (suffix == "/complete") {
        *out = {{"status", "ready"}};
      } else {
        // Seven characters are skipped, the length of "/parts/", which leaves the part number.
        const int64_t n = std::stoll(std::string(suffix.substr(7)));
        // Part numbers start at 1. For 250000 bytes and part 3 the offset is 2 * 102400 = 204800,
        // and the size is cut to the remaining 45200.
        const int64_t off = (n - 1) * p.PartSize;
        *out = {{"url", "https://" + kBucket + "/offline/uploads/dlv1?partNumber=" + std::to_string(n) +
                            "&uploadId=up-1&x-oss-signature=sig"},
                {"offset", off},
                {"sizeBytes", std::min(p.PartSize, size - off)},
                {"expiresAt", FormatRFC3339(Clock::Real()->WallNow() + 200s)}};
      }
      return Ok();
    };
    return job;
  }

  std::unique_ptr<Double> store_;
  PartPutOptions put_;
  testing::TempDir dir_;
  std::vector<std::string> calls_;
  std::function<void(std::string_view)> onCall_;
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> progress_;
};

TEST_F(OfflineUploadLoop, DeliveryPartsReachTheStoreExactly) {
  const std::string content = pattern(250000);
  const fs::path file = dir_.path() / "a.bin";
  write(file, content);
  auto job = delivery(content, plan(102400, 3));
  ASSERT_TRUE(UploadOfflineFile(Context(), file, job).has_value());
  auto puts = store_->SignedPuts();
  ASSERT_EQ(puts.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    auto body = store_->SignedObject("/offline/uploads/dlv1", std::to_string(n));
    ASSERT_TRUE(body) << n;
    // substr stops at the end of the string, so for part 3 it yields the 45200 remaining bytes and
    // the comparison also checks the short length.
    EXPECT_EQ(*body, content.substr(size_t(n - 1) * 102400, 102400)) << n;
  }
  for (const auto& p : puts) {
    EXPECT_EQ(p.host, kBucket);
    // This starts as false so that a request without the header fails too. The name is compared
    // without case, the value exactly.
    bool type = false;
    for (const auto& [k, v] : p.headers)
      if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v == "application/octet-stream";
    EXPECT_TRUE(type);
  }
  ASSERT_FALSE(progress_.empty());
  // The last report comes with the final status and counts the whole file, the short last part
  // included.
  EXPECT_EQ(progress_.back(), std::make_pair(std::string("ready"), int64_t(content.size())));
}

TEST_F(OfflineUploadLoop, FileEditedAfterHashingFailsBeforeThatPartIsSent) {
  const std::string content = pattern(250000);
  const fs::path file = dir_.path() / "a.bin";
  write(file, content);
  // Once part 1 was re-read, part 2's bytes change on disk.
  onCall_ = [&](std::string_view suffix) {
    // The hook acts while the URL for part 1 is being requested, which is early enough to change
    // part 2 before the loop reads it for sending.
    if (suffix != "/parts/1") return;
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Offset 102405 is the sixth byte of part 2. The pattern holds 245 there and X is 88, so the
    // byte really changes, while the file size stays the same and only a content check can notice
    // it.
    ASSERT_EQ(::pwrite(fd, "X", 1, 102400 + 5), 1);
    ::close(fd);
  };
  auto job = delivery(content, plan(102400, 3));
  auto st = UploadOfflineFile(Context(), file, job);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Same(ErrUploadFile));
  EXPECT_EQ(store_->SignedPuts().size(), 1u);
  EXPECT_FALSE(store_->SignedObject("/offline/uploads/dlv1", "2")) << "no byte of the changed part";
  // No URL was requested for part 2, so the bytes are compared before the service is asked for a
  // grant. The completion is not requested either.
  EXPECT_EQ(calls_, (std::vector<std::string>{"", "/parts/1"}));
}

TEST_F(OfflineUploadLoop, AllPartsStoredSendsNoneAndCompletes) {
  const std::string content = pattern(250000);
  const fs::path file = dir_.path() / "a.bin";
  write(file, content);
  auto job = delivery(content, plan(102400, 3, {1, 2, 3}));
  ASSERT_TRUE(UploadOfflineFile(Context(), file, job).has_value());
  EXPECT_TRUE(store_->SignedPuts().empty());
  // Stored parts cost no request at all: neither a URL nor a PUT is made for them, only the plan
  // and the completion.
  EXPECT_EQ(calls_, (std::vector<std::string>{"", "/complete"}));
}

TEST_F(OfflineUploadLoop, EmptyFileCompletesAtOnce) {
  const fs::path file = dir_.path() / "empty";
  write(file, "");
  // Zero parts is the only count that fits a size of 0, so the loop has nothing to send and goes
  // from the plan to the completion.
  auto job = delivery("", plan(102400, 0));
  ASSERT_TRUE(UploadOfflineFile(Context(), file, job).has_value());
  EXPECT_EQ(calls_, (std::vector<std::string>{"", "/complete"}));
}

TEST_F(OfflineUploadLoop, FileRefusals) {
  const std::string content = pattern(250000);
  const fs::path file = dir_.path() / "a.bin";
  write(file, content);
  struct Case {
    const char* name;
    fs::path path;
    // The edit runs after the job was built, so it changes only the record that the file is
    // compared with. One byte more, 250001, still makes three parts, so the plan would fit and the
    // refusal has to come from the file.
    std::function<void(DeliveryUpload&)> edit;
  } cases[] = {
      {"other size", file, [](DeliveryUpload& j) { j.delivery.SizeBytes += 1; }},
      {"other digest", file, [](DeliveryUpload& j) { j.delivery.SHA256[0] = j.delivery.SHA256[0] == 'a' ? 'b' : 'a'; }},
      {"a folder", dir_.path(), [](DeliveryUpload&) {}},
      {"missing", dir_.path() / "none", [](DeliveryUpload&) {}},
  };
  for (const auto& c : cases) {
    auto job = delivery(content, plan(102400, 3));
    c.edit(job);
    auto st = UploadOfflineFile(Context(), c.path, job);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(st.error().Same(ErrUploadFile)) << c.name;
  }
  // Checked once after all cases: none of them may have sent a part.
  EXPECT_TRUE(store_->SignedPuts().empty());
}

TEST_F(OfflineUploadLoop, RedirectIsNotFollowed) {
  const std::string content = pattern(150000);
  const fs::path file = dir_.path() / "a.bin";
  write(file, content);
  testing::ScriptedResponse red;
  // A 307 asks the client to repeat the same method and body at the new address, so following it
  // would send the part again. The target is on the bucket host, so a check of the host alone
  // would not stop it.
  red.status = 307;
  red.headers.emplace_back("Location", "https://" + kBucket + "/offline/uploads/elsewhere?x=1");
  store_->Push(Double::Op::SignedPut, red);
  auto job = delivery(content, plan(102400, 2));
  auto st = UploadOfflineFile(Context(), file, job);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Same(ErrUploadIncomplete));
  // One PUT in total means the answer was neither retried nor followed by part 2, although 150000
  // bytes make two parts.
  EXPECT_EQ(store_->Count(Double::Op::SignedPut), 1u);
  EXPECT_TRUE(store_->server().RequestsTo("/offline/uploads/elsewhere").empty());
}

TEST_F(OfflineUploadLoop, RefusedPartURLSendsNothing) {
  const std::string content = pattern(150000);
  const fs::path file = dir_.path() / "a.bin";
  write(file, content);
  auto job = delivery(content, plan(102400, 2));
  // The original function is copied first, because the assignment below replaces the one stored in
  // the job.
  auto inner = job.request;
  job.request = [inner](std::string_view suffix, const json* b, json* out) -> Status {
    if (Status st = inner(suffix, b, out); !st) return st;
    // Path, part number, upload id and signature would all pass for part 1, so the host is the
    // only thing left to refuse.
    if (suffix.starts_with("/parts/")) (*out)["url"] = "https://evil.test/offline/uploads/dlv1?partNumber=1&uploadId=u&Signature=s";
    return Ok();
  };
  auto st = UploadOfflineFile(Context(), file, job);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Same(ErrUploadGrant));
  // The plan and part calls are answered in-process, so a single request of any kind at the server
  // would mean the refused URL was used.
  EXPECT_TRUE(store_->server().Requests().empty());
}

// A room file service in-process: a fresh plan, part grants with the
// three headers, completion "ready".
struct RoomService {
  // Id, version and size go into the grants. The creation time and the room are fixed in the URL
  // below, so the record must keep the time from roomFile() and the job must use room1.
  OfflineSharedFile record;
  UploadPlan plan;
  // Called with the part index and the finished grant just before it is returned; left empty, the
  // grant goes out unchanged.
  std::function<void(int64_t, json&)> editGrant;
  std::vector<std::string> calls;
  std::vector<std::string> md5s;

  // The function points back to this object, so the service must stay alive and in place for as
  // long as the job is used.
  UploadRequestFn fn() {
    return [this](std::string_view suffix, const json* body, json* out) -> Status {
      calls.push_back(std::string(suffix));
      if (suffix == "/upload") {
        *out = {{"status", plan.Status}, {"partSize", plan.PartSize}, {"partCount", plan.PartCount},
                {"uploadedParts", plan.UploadedParts}};
      } else if (suffix == "/complete") {
        *out = {{"status", "ready"}};
      } else {
        const int64_t i = std::stoll(std::string(suffix.substr(7)));
        // The body is read only for part calls, where the caller supplies the MD5 that the grant
        // has to repeat in two headers.
        const std::string md5 = (*body)["md5B64"].get<std::string>();
        md5s.push_back(md5);
        const int64_t off = i * kSharedPartSize;
        char idx[16];
        // The path needs six digits, so index 1 becomes 000001.
        std::snprintf(idx, sizeof idx, "%06lld", static_cast<long long>(i));
        // This server time lies well in the past. The grant is usable only if its lifetime is
        // taken as expiresAt minus serverTime, 300 s, and not measured against the local clock.
        const WallTime server = WallTime(std::chrono::seconds(1'700'000'000));
        *out = {{"url", "https://" + kBucket + "/offline/v1/2025/01/31/083005Z/room1/" + record.ID + "/" +
                            record.VersionID + "/" + idx + "?x-oss-signature=s"},
                {"offset", off},
                {"sizeBytes", std::min(kSharedPartSize, record.SizeBytes - off)},
                {"serverTime", FormatRFC3339(server)},
                {"expiresAt", FormatRFC3339(server + 300s)},
                {"headers",
                 {{"Content-Type", "application/octet-stream"}, {"Content-MD5", md5}, {"x-oss-meta-pv-part-md5", md5}}}};
        if (editGrant) editGrant(i, *out);
      }
      return Ok();
    };
  }
};

TEST_F(OfflineUploadLoop, SharedPartsCarryTheGrantHeaders) {
  // One full part and a second one of 1000 bytes.
  const std::string content = pattern(size_t(kSharedPartSize) + 1000);
  const fs::path file = dir_.path() / "room.bin";
  write(file, content);
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto hashes = SharedFileHashes(Context(), fd, int64_t(content.size()));
  ASSERT_TRUE(hashes);
  EXPECT_EQ(hashes->sha256, Sha256Hex(bytesOf(content)));
  ASSERT_EQ(hashes->parts.size(), 2u);

  RoomService svc;
  svc.record = roomFile();
  svc.record.SizeBytes = int64_t(content.size());
  svc.plan = plan(kSharedPartSize, 2);
  // Part 1 is already in the store by its grant.
  svc.editGrant = [](int64_t i, json& g) {
    // A grant marked as uploaded tells the loop to skip the PUT, even though the plan listed no
    // stored parts.
    if (i == 1) g["uploaded"] = true;
  };
  SharedUpload job{"room1", svc.record, svc.fn(), sender(), kDomain, Clock::Real()};
  // The same descriptor serves for hashing and for sending, so it is closed only after the loop
  // has returned.
  auto st = UploadSharedParts(Context(), fd, hashes->parts, job);
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto puts = store_->SignedPuts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/offline/v1/2025/01/31/083005Z/room1/file1/ver1/000000");
  EXPECT_EQ(puts[0].size, uint64_t(kSharedPartSize));
  // An MD5 has 16 bytes, which Base64 writes as 24 characters with padding.
  const std::string md5 = Base64Encode(Md5(bytesOf(std::string_view(content).substr(0, size_t(kSharedPartSize)))));
  EXPECT_EQ(svc.md5s.front(), md5);
  EXPECT_EQ(md5.size(), 24u);
  // Counts the headers that carry the MD5; both have to reach the store, so the result must be 2.
  int seen = 0;
  for (const auto& [k, v] : puts[0].headers) {
    if (strcasecmp(k.c_str(), "Content-MD5") == 0 || strcasecmp(k.c_str(), "X-Oss-Meta-Pv-Part-Md5") == 0) {
      EXPECT_EQ(v, md5);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(svc.calls.back(), "/complete");
}

TEST_F(OfflineUploadLoop, SharedGrantLifetimes) {
  const std::string content = pattern(5000);
  const fs::path file = dir_.path() / "small.bin";
  write(file, content);
  struct Case {
    const char* name;
    // With a server time the limit is 300 s inclusive, so 301 s is refused, and so is a lifetime
    // of zero.
    std::optional<Duration> lifetime;  // none: no serverTime, expiry now + 200 s
    bool ok;
  } cases[] = {
      {"300 s", 300s, true}, {"301 s", 301s, false}, {"0 s", 0s, false}, {"no server time", std::nullopt, true},
  };
  for (const auto& c : cases) {
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto hashes = SharedFileHashes(Context(), fd, int64_t(content.size()));
    ASSERT_TRUE(hashes);
    RoomService svc;
    svc.record = roomFile();
    svc.record.SizeBytes = int64_t(content.size());
    svc.plan = plan(kSharedPartSize, 1);
    svc.editGrant = [&](int64_t, json& g) {
      if (!c.lifetime) {
        // Without a server time the expiry is judged by the local clock, so it has to be moved
        // from the fixed past date to the present.
        g.erase("serverTime");
        g["expiresAt"] = FormatRFC3339(Clock::Real()->WallNow() + 200s);
        return;
      }
      const WallTime server = *ParseRFC3339(g["serverTime"].get<std::string>());
      g["expiresAt"] = FormatRFC3339(server + *c.lifetime);
    };
    SharedUpload job{"room1", svc.record, svc.fn(), sender(), kDomain, Clock::Real()};
    auto st = UploadSharedParts(Context(), fd, hashes->parts, job);
    ::close(fd);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_TRUE(st.error().Same(ErrUploadGrant)) << c.name;
    }
  }
  // Two of the four cases are accepted and each sends its single part, so the refused grants led
  // to no PUT.
  EXPECT_EQ(store_->SignedPuts().size(), 2u);
}

TEST_F(OfflineUploadLoop, EmptySharedFileCompletesAtOnce) {
  const fs::path file = dir_.path() / "empty";
  write(file, "");
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto hashes = SharedFileHashes(Context(), fd, 0);
  ASSERT_TRUE(hashes);
  EXPECT_TRUE(hashes->parts.empty());
  EXPECT_EQ(hashes->sha256, Sha256Hex(ByteView()));
  RoomService svc;
  svc.record = roomFile();
  svc.record.SizeBytes = 0;
  // An empty room file has no parts, no part hashes and a plan with count 0, yet it still needs
  // the completion call.
  svc.plan = plan(kSharedPartSize, 0);
  SharedUpload job{"room1", svc.record, svc.fn(), sender(), kDomain, Clock::Real()};
  EXPECT_TRUE(UploadSharedParts(Context(), fd, hashes->parts, job).has_value());
  ::close(fd);
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"/upload", "/complete"}));
}

}  // namespace
}  // namespace pelorvane::offline
