/*
 * Drives DownloadWithResume against a scripted host started by the fixture and judges it by the
 * files left on disk, the requests the host recorded and the exact error text. Package bytes are
 * generated from a seed and an offset, so the host, the partial files and the expected digest
 * agree without a stored package. A test registers a path, optionally with a tweak that rewrites
 * the scripted answer, takes options() as a working baseline and changes the fields under test.
 * The partial file on disk is the state that links one call to the next, even across a killed
 * process.
 */
#include "core/updater/update_download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>

#include "base/files.h"
#include "core/updater/content_range.h"
#include "core/updater/update_url.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/update_host.h"

namespace pelorvane::core::updater {
namespace {

namespace fs = std::filesystem;
using config::UpdatePackageOrigin;
using pelorvane::testing::RecordedRequest;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::TempDir;
using pelorvane::testing::UpdateHost;

constexpr uint32_t kSeed = 7;
// Comes to 307217 bytes. The case with a partial file as long as the package spells that number
// out in its Range header, so the two must change together.
constexpr uint64_t kSize = 300 * 1024 + 17;

// Returns n package bytes starting at offset from. With the same seed they equal what the host
// serves at that offset, so a prefix of the result can stand as a partial file and be completed by
// a ranged answer.
std::string packageBytes(uint64_t from, uint64_t n, uint32_t seed = kSeed) {
  std::string s(n, '\0');
  UpdateHost::FillPackage(seed, from, std::span<char>(s.data(), s.size()));
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    host = UpdateHost::Start(&why);
    // A fatal failure in SetUp makes gtest pass over the test body, so the tests can use host
    // without checking it.
    ASSERT_TRUE(host) << why;
    digest = UpdateHost::PackageSHA256(kSeed, kSize);
  }

  // Options that succeed as they stand for a package of kSize bytes: LoopbackOnly admits the
  // host's http URL, and the extra CA file serves the https ones. A test with another size must
  // replace ExpectedSHA256, as KilledChildResumes does.
  DownloadOptions options(std::string url) {
    DownloadOptions o;
    o.URL = std::move(url);
    o.DestPath = dir / "downloads" / "upgrade_2.12.0.pkg";
    o.ExpectedSHA256 = digest;
    o.Origin = UpdatePackageOrigin::LoopbackOnly;
    o.ExtraCAFile = host->caFile();
    return o;
  }
  // Must stay DestPath from options() plus ".part"; tests plant and inspect the partial file
  // through this path.
  fs::path part() const { return dir / "downloads" / "upgrade_2.12.0.pkg.part"; }
  fs::path dest() const { return dir / "downloads" / "upgrade_2.12.0.pkg"; }
  // Keeps the GETs apart from the HEAD requests that go to the same path, so a count of one means
  // one transfer was tried. Later checks index the result, taking g[1] as the second GET.
  std::vector<RecordedRequest> gets(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : host->server().RequestsTo(path))
      if (r.method == "GET") out.push_back(r);
    return out;
  }

  // Declared before host, so it is destroyed after it and the directory outlives the server.
  TempDir dir;
  std::unique_ptr<UpdateHost> host;
  std::string digest;
};

// The package's cases on the double: what the file holds afterwards, what
// was asked for, and the error.
TEST_F(DownloadTest, CasesTable) {
  const std::string whole = packageBytes(0, kSize);
  struct Case {
    const char* name;
    std::string partial;  // the partial file before ("" for none)
    UpdateHost::Tweak tweak;
    const char* wantError;  // "" for success
    const char* wantRange;  // the GET's Range header ("" for none)
    // Compared only when the call succeeds. It is true even where the whole body is fetched again,
    // as with an overlong partial file or a server that ignores Range, so it does not prove that
    // old bytes were reused.
    bool wantResumed;
    // A 404 or 416 leaves the partial file for a later call, while a 206 whose Content-Range does
    // not fit removes it.
    bool wantPartAfter;  // the partial file remains
  };
  // Turns a 206 into a plain 200 with the full body. The downloader must then drop the 1000 bytes
  // it holds: appending would give 308217 bytes and a wrong digest.
  auto ignoreRange = [](const RecordedRequest& req, ScriptedResponse& r) {
    if (r.status != 206) return;
    r.status = 200;
    // Takes away the Content-Range of the 206, which would contradict a full answer.
    r.headers.clear();
    r.bodyLength = kSize;
    // The body offset is used directly as the package offset, so this body begins at package byte
    // 0 and not at the requested 1000.
    r.bodyGenerator = [](uint64_t at, std::span<char> out) { UpdateHost::FillPackage(kSeed, at, out); };
  };
  // Claims "bytes 0-307216/307217" although the request asked for byte 1000 onwards. Answers
  // without the header pass through unchanged.
  auto rangeElsewhere = [](const RecordedRequest&, ScriptedResponse& r) {
    for (auto& [k, v] : r.headers)
      if (k == "Content-Range") v = "bytes 0-" + std::to_string(kSize - 1) + "/" + std::to_string(kSize);
  };
  // Here the start matches the request, but the total is "*". That is refused just like a wrong
  // start.
  auto rangeStar = [](const RecordedRequest&, ScriptedResponse& r) {
    for (auto& [k, v] : r.headers)
      if (k == "Content-Range") v = "bytes 1000-" + std::to_string(kSize - 1) + "/*";
  };
  auto noRange = [](const RecordedRequest&, ScriptedResponse& r) {
    std::erase_if(r.headers, [](const auto& h) { return h.first == "Content-Range"; });
  };
  // Replaces the answer to HEAD as well as GET. The case still expects a ranged GET and its 404,
  // so a failed HEAD does not end the download.
  auto gone = [](const RecordedRequest&, ScriptedResponse& r) {
    r = ScriptedResponse{.status = 404, .body = "gone"};
  };
  // With HEAD refused, no length is known before the GET. The offset to resume from still comes
  // from the size of the partial file.
  auto headFails = [](const RecordedRequest& req, ScriptedResponse& r) {
    if (req.method == "HEAD") r = ScriptedResponse{.status = 405};
  };
  // Two edges sit around the package size. A partial file of exactly 307217 bytes asks for
  // "bytes=307217-", one past the last byte, and gets 416. One of 307222 bytes is seen to be too
  // long, so the GET goes out without a Range and starts over.
  const Case cases[] = {
      {"fresh", "", nullptr, "", "", false, false},
      {"resumed", whole.substr(0, 1000), nullptr, "", "bytes=1000-", true, false},
      {"resumed without a length", whole.substr(0, 1000), headFails, "", "bytes=1000-", true, false},
      {"partial longer than the package", whole + "extra", nullptr, "", "", true, false},
      {"server ignores Range", whole.substr(0, 1000), ignoreRange, "", "bytes=1000-", true, false},
      {"partial as long as the package", whole, nullptr, "download request failed: 416", "bytes=307217-", true,
       true},
      {"Content-Range starts elsewhere", whole.substr(0, 1000), rangeElsewhere,
       "download answer does not continue the partial file", "bytes=1000-", true, false},
      {"Content-Range total unknown", whole.substr(0, 1000), rangeStar,
       "download answer does not continue the partial file", "bytes=1000-", true, false},
      {"206 without Content-Range", whole.substr(0, 1000), noRange,
       "download answer does not continue the partial file", "bytes=1000-", true, false},
      {"404 keeps the partial file", whole.substr(0, 1000), gone, "download request failed: 404", "bytes=1000-",
       true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. The "fresh" case then starts without the directory, so
    // the download has to create it.
    fs::remove_all(dir / "downloads");
    if (!c.partial.empty()) pelorvane::testing::WriteText(part(), c.partial);
    // A path of its own for each case keeps gets(path) to that case's requests, since the host's
    // record is not cleared here.
    const std::string path = "/pkg/" + std::to_string(n++);
    host->ServePackage(path, kSize, kSeed, c.tweak);
    int64_t lastProgress = -1;
    auto o = options(host->httpURL(path));
    o.OnProgress = [&](int64_t done, int64_t) { lastProgress = done; };
    auto res = DownloadWithResume(Context::Background(), o);
    if (std::string(c.wantError).empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->SHA256, digest);
      // Counts the bytes already on disk too: resuming from 1000 reports 307217, not the 306217
      // that were transferred. The progress callback counts the same way.
      EXPECT_EQ(res->BytesDownloaded, static_cast<int64_t>(kSize));
      EXPECT_EQ(res->Resumed, c.wantResumed);
      EXPECT_EQ(res->Path, dest());
      EXPECT_EQ(lastProgress, static_cast<int64_t>(kSize));
      EXPECT_EQ(pelorvane::testing::ReadText(dest()), whole);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.wantError);
    }
    EXPECT_EQ(Exists(part()), c.wantPartAfter);
    auto g = gets(path);
    // One GET per call: neither a bad answer nor an error status is retried inside
    // DownloadWithResume.
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].Header("Range").value_or(""), c.wantRange);
  }
}

// The steps share one options object and one destination, so their order matters: the file left by
// the mismatch is the one that the refused call after it must not touch.
TEST_F(DownloadTest, DigestAndRequiredFields) {
  host->ServePackage("/pkg", kSize, kSeed);
  // The expected digest may be in upper case.
  auto o = options(host->httpURL("/pkg"));
  std::transform(o.ExpectedSHA256.begin(), o.ExpectedSHA256.end(), o.ExpectedSHA256.begin(), ::toupper);
  auto upper = DownloadWithResume(Context::Background(), o);
  ASSERT_TRUE(upper) << upper.error().Message();
  EXPECT_EQ(upper->TotalBytes, static_cast<int64_t>(kSize));

  // A mismatch keeps the complete file at DestPath.
  o.ExpectedSHA256 = std::string(64, '0');
  bool verified = false;
  // Runs inside the download and records the state at that moment: the file must already have
  // moved from .part to its final name when verification starts.
  o.OnVerify = [&] { verified = Exists(dest()) && !Exists(part()); };
  auto wrong = DownloadWithResume(Context::Background(), o);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "sha256 mismatch: expected " + std::string(64, '0') + " got " + digest);
  EXPECT_TRUE(verified);
  EXPECT_EQ(fs::file_size(dest()), kSize);
  EXPECT_FALSE(Exists(part()));

  // Blank text counts as missing. The digest stays blank for the calls below, yet they report the
  // URL and then the destination, which shows that both are checked before the digest.
  o.ExpectedSHA256 = "  ";
  EXPECT_EQ(DownloadWithResume(Context::Background(), o).error().Message(), "expected sha256 is required");
  // The refusal comes before any work on disk, so the file from the previous step is still there.
  EXPECT_TRUE(Exists(dest()));
  o.URL = " ";
  EXPECT_EQ(DownloadWithResume(Context::Background(), o).error().Message(), "download url is required");
  o.URL = host->httpURL("/pkg");
  o.DestPath = " ";
  EXPECT_EQ(DownloadWithResume(Context::Background(), o).error().Message(), "destination path is required");
}

// Where packages may come from, and where redirects may lead.
TEST_F(DownloadTest, AddressesTable) {
  host->ServePackage("/pkg", kSize, kSeed);
  auto redirectTo = [this](std::string to) {
    // Copies the target, because this handler is stored with the host and runs after redirectTo
    // has returned.
    return [to](const RecordedRequest&, ScriptedResponse& r) {
      r = ScriptedResponse{.status = 302, .headers = {{"Location", to}}};
    };
  };
  host->ServePackage("/to-https", kSize, kSeed, redirectTo(host->httpsURL("/pkg")));
  // A Location without scheme or host resolves against the request's URL. Asked over http it leads
  // to http again, which is refused as a redirect target even where LoopbackOnly accepts http as
  // the first address.
  host->ServePackage("/to-path", kSize, kSeed, redirectTo("/pkg"));
  host->ServePackage("/to-http", kSize, kSeed, redirectTo(host->httpURL("/pkg")));
  // This address lies in a block reserved for documentation, so a redirect followed by mistake
  // would reach no real host.
  host->ServePackage("/to-remote", kSize, kSeed, redirectTo("https://192.0.2.1/pkg"));
  host->ServePackage("/loop", kSize, kSeed, redirectTo(host->httpsURL("/loop")));
  struct Case {
    const char* name;
    std::string url;
    UpdatePackageOrigin origin;
    const char* wantError;
  };
  // Includes the port, which is part of the match: the same host named without its port is refused
  // in the table below.
  const auto loopbackHost = UpdatePackageOrigin::HttpsHost(host->server().hostPort());
  const Case cases[] = {
      {"https on the download host", host->httpsURL("/pkg"), loopbackHost, ""},
      {"https on another host", host->httpsURL("/pkg"), UpdatePackageOrigin::DownloadHost,
       "update package address not allowed"},
      {"https on the download host's default port", host->httpsURL("/pkg"), UpdatePackageOrigin::HttpsHost("127.0.0.1"),
       "update package address not allowed"},
      {"http outside env dev", host->httpURL("/pkg"), loopbackHost, "update package address not allowed"},
      {"http on loopback in env dev", host->httpURL("/pkg"), UpdatePackageOrigin::LoopbackOnly, ""},
      {"another host in env dev", "https://192.0.2.1/pkg", UpdatePackageOrigin::LoopbackOnly,
       "update package address not allowed"},
      {"redirect to https", host->httpURL("/to-https"), UpdatePackageOrigin::LoopbackOnly, ""},
      {"redirect to http", host->httpsURL("/to-http"), loopbackHost, "redirect: update package address not allowed"},
      {"redirect to an http path", host->httpURL("/to-path"), UpdatePackageOrigin::LoopbackOnly,
       "redirect: update package address not allowed"},
      {"redirect off this machine in env dev", host->httpsURL("/to-remote"), UpdatePackageOrigin::LoopbackOnly,
       "redirect: update package address not allowed"},
      {"endless redirects", host->httpsURL("/loop"), loopbackHost, "too many redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "downloads");
    // Needed for the check below that a refused address led to no request; earlier cases would
    // otherwise show up in the record.
    host->server().ClearRequests();
    auto o = options(c.url);
    o.Origin = c.origin;
    auto res = DownloadWithResume(Context::Background(), o);
    if (std::string(c.wantError).empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->SHA256, digest);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.wantError);
      EXPECT_FALSE(Exists(dest()));
      // An address refused as it stands is never asked.
      if (std::string_view(c.wantError) == "update package address not allowed") {
        EXPECT_TRUE(host->server().Requests().empty());
      }
    }
  }
}

// Over 256 MiB: refused before writing when a length is announced, cut at
// the bound when none is; the partial file goes either way.
TEST_F(DownloadTest, SizeBoundTable) {
  // 257 MiB, or 269484160 bytes, one MiB above the bound.
  const uint64_t big = (uint64_t{257} << 20);
  auto headFails = [](const RecordedRequest& req, ScriptedResponse& r) {
    if (req.method == "HEAD") r = ScriptedResponse{.status = 405};
  };
  // Hides the size from both requests, so the excess can be noticed only by counting bytes as they
  // arrive.
  auto headFailsNoLength = [](const RecordedRequest& req, ScriptedResponse& r) {
    if (req.method == "HEAD") r = ScriptedResponse{.status = 405};
    r.noLength = true;
  };
  struct Case {
    const char* name;
    UpdateHost::Tweak tweak;
    // Whether progress above zero is reported before the refusal. An announced length must be
    // turned down with no body bytes counted.
    bool wantBodyRead;
  };
  const Case cases[] = {
      {"announced by HEAD", nullptr, false},
      {"announced by the GET", headFails, false},
      {"no length", headFailsNoLength, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "downloads");
    const std::string path = "/big/" + std::to_string(n++);
    host->ServePackage(path, big, kSeed, c.tweak);
    int64_t most = 0;
    auto o = options(host->httpURL(path));
    o.OnProgress = [&](int64_t done, int64_t) { most = std::max(most, done); };
    auto res = DownloadWithResume(Context::Background(), o);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), "update package exceeds size limit");
    // Progress must not pass the bound even while the unannounced body is being cut off.
    EXPECT_LE(most, kMaxPackageBytes);
    EXPECT_EQ(most > 0, c.wantBodyRead);
    // Unlike a broken transfer, an oversized one leaves nothing to resume from.
    EXPECT_FALSE(Exists(part()));
    EXPECT_FALSE(Exists(dest()));
  }
}

// A cut transfer keeps its partial file; the next call asks for the rest.
TEST_F(DownloadTest, CutThenResumed) {
  std::atomic<bool> cut{true};
  host->ServePackage("/pkg", kSize, kSeed, [&](const RecordedRequest& req, ScriptedResponse& r) {
    // The method is tested first so that a HEAD does not use up the flag. exchange(false) returns
    // true once, so the first GET stops after 100000 bytes and the second is served in full.
    if (req.method == "GET" && cut.exchange(false)) r.bodyCut = 100000;
  });
  auto o = options(host->httpURL("/pkg"));
  auto first = DownloadWithResume(Context::Background(), o);
  ASSERT_FALSE(first);
  EXPECT_EQ(fs::file_size(part()), 100000u);
  auto second = DownloadWithResume(Context::Background(), o);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->Resumed);
  EXPECT_EQ(second->SHA256, digest);
  auto g = gets("/pkg");
  // One GET for each call: the first call reports the cut and does not resume by itself.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].Header("Range").value_or(""), "bytes=100000-");
}

// Run by KilledChildResumes in a child process of its own.
TEST(UpdateDownloadChild, Run) {
  const char* url = std::getenv("PV_UPDATE_CHILD_URL");
  // In an ordinary run of the suite the variable is unset and this test skips itself.
  if (!url) GTEST_SKIP() << "run by DownloadTest.KilledChildResumes";
  DownloadOptions o;
  o.URL = url;
  // The parent sets all three variables together, so a present URL implies the other two. No extra
  // CA file is passed because the URL is plain http.
  o.DestPath = std::getenv("PV_UPDATE_CHILD_DEST");
  o.ExpectedSHA256 = std::getenv("PV_UPDATE_CHILD_SHA256");
  o.Origin = UpdatePackageOrigin::LoopbackOnly;
  (void)DownloadWithResume(Context::Background(), o);
}

// A child killed in the middle of a download: the next run resumes from
// what it wrote and ends with the same package.
TEST_F(DownloadTest, KilledChildResumes) {
  const uint64_t size = 8 << 20;
  const uint64_t stall = 3 << 20;
  // The fixture's digest belongs to kSize bytes, so this larger package needs its own.
  const std::string sha = UpdateHost::PackageSHA256(kSeed, size);
  host->ServePackage("/pkg", size, kSeed, [&](const RecordedRequest& req, ScriptedResponse& r) {
    // Stalls just the GET that starts from zero. The resumed one carries a Range and is served to
    // its end.
    if (req.method == "GET" && !req.Header("Range")) {
      r.bodyCut = stall;
      // Holds the answer open after 3 MiB, so the child is still waiting for data when the signal
      // arrives and has not returned with an error.
      r.hang = true;
    }
  });
  // Set before the spawn so that the child inherits them.
  pelorvane::testing::ScopedEnv u("PV_UPDATE_CHILD_URL", host->httpURL("/pkg").c_str());
  pelorvane::testing::ScopedEnv d("PV_UPDATE_CHILD_DEST", dest().c_str());
  pelorvane::testing::ScopedEnv s("PV_UPDATE_CHILD_SHA256", sha.c_str());
  // Starts this same test binary again, with the filter narrowed to the child's test.
  pid_t child = pelorvane::testing::SpawnLogged(
      {"/proc/self/exe", "--gtest_filter=UpdateDownloadChild.Run"}, (dir / "child.log").string());
  ASSERT_GT(child, 0);
  // Waits until exactly 3145728 bytes are in the file, which fixes the offset the next run must
  // ask for. The result is asserted further down, so that the child is killed and reaped and the
  // hang released even if the wait times out.
  const bool stalled = pelorvane::testing::Eventually([&] {
    std::error_code ec;
    // The error_code overload does not throw while the file is still absent; it returns the
    // largest value, which differs from stall, and polling goes on.
    return fs::file_size(part(), ec) == stall;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  host->server().ReleaseHangs();
  ASSERT_TRUE(stalled);
  // Confirms that the signal ended the child, not an exit of its own.
  EXPECT_TRUE(WIFSIGNALED(status));

  DownloadOptions o = options(host->httpURL("/pkg"));
  o.ExpectedSHA256 = sha;
  auto res = DownloadWithResume(Context::Background(), o);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->Resumed);
  EXPECT_EQ(res->SHA256, sha);
  EXPECT_EQ(ComputeFileSHA256(dest()).value_or(""), sha);
  auto g = gets("/pkg");
  // One GET from the child and one from this process, both in the same host's record.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[1].Header("Range").value_or(""), "bytes=" + std::to_string(stall) + "-");
}

}  // namespace
}  // namespace pelorvane::core::updater
