/*
 * Exercises the two ways of getting the service payload: a direct download, and a preparation that
 * picks between a shipped copy, an installed copy and the release host. A loopback HTTPS server
 * plays that host and answers the path cut from the payload's metadata with a scripted response.
 * One block of content feeds the metadata, the response and the files on disk, so a source goes
 * wrong by changing its bytes, length or status. The recorded progress events and the server's
 * request log then show which source was used.
 */
#include "core/relayservice/payload_prepare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "config/deployment.h"
#include "support/product_server.h"
#include "support/temp_dir.h"

namespace pelorvane::core::relayservice {
namespace {

namespace fs = std::filesystem;
using testing::ProductServer;
using testing::ReadText;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::WriteText;

// The digest goes into the download URL and also names a cache directory, so tests derive it from
// the content instead of spelling it out.
std::string digestOf(const std::string& text) {
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The release host on a loopback HTTPS double, its certificate from the test CA.
class ReleaseHost {
 public:
  // EXPECT is used because ASSERT returns from its function, which a constructor does not permit.
  // The other members dereference server_, so it must have started before they are called.
  ReleaseHost() {
    std::string why;
    server_ = ProductServer::StartNamed({std::string(config::kServiceDownloadHost)}, testing::ListenMode::Https, &why);
    EXPECT_TRUE(server_) << why;
  }
  servicePayloadHTTPClient client() const {
    servicePayloadHTTPClient c;
    c.extraCAFile = server_->caFile();
    c.connectTo = {fmt::format("{}:443:127.0.0.1:{}", config::kServiceDownloadHost, server_->port())};
    c.timeout = std::chrono::seconds(60);
    return c;
  }
  // Keeps the URL from "/assets/" onwards, the path under which responses are scripted and
  // requests looked up. A URL without that part makes substr throw.
  static std::string pathOf(const servicePayloadMetadata& meta) {
    return meta.URL.substr(meta.URL.find("/assets/"));
  }
  ProductServer& server() { return *server_; }

 private:
  std::unique_ptr<ProductServer> server_;
};

// One repeated byte makes near misses easy to build: 70000 times 'x' has the right size and
// another digest, and one extra byte gives 70001.
const std::string kContent(70000, 's');

// The digest is computed once for both the URL and the last field, so the two cannot disagree. The
// braces follow the field order: version, URL, size, digest.
servicePayloadMetadata metaFor(const std::string& content, std::string version = "1.2.3") {
  const std::string d = digestOf(content);
  return {version, servicePayloadDownloadURL(version, d), int64_t(content.size()), d};
}

ScriptedResponse body(std::string b) {
  ScriptedResponse r;
  r.body = std::move(b);
  r.contentType = "application/octet-stream";
  return r;
}

// Faults visible in the status or headers must give the "invalid" text; those that only the
// received bytes reveal must give "validation failed".
TEST(ServicePayloadDownloadTest, ResponsesOfTheReleaseHost) {
  ReleaseHost host;
  const servicePayloadMetadata meta = metaFor(kContent);
  const std::string invalid = "service download response invalid";
  struct Case {
    const char* rule;
    ScriptedResponse response;
    std::string want;  // empty: downloaded
  };
  // The target is on the same server, so a followed redirect would show up in its request log
  // under /elsewhere.
  ScriptedResponse redirect = body("");
  redirect.status = 302;
  redirect.headers = {{"Location", host.server().httpsURL("/elsewhere")}};
  // The body is complete and correct, which leaves the status as the only reason to refuse it.
  ScriptedResponse partial = body(kContent);
  partial.status = 206;
  // A chunked response carries no Content-Length, so there is no declared size to compare with the
  // metadata.
  ScriptedResponse chunked = body(kContent);
  chunked.chunked = true;
  // The bytes are not compressed at all; the header alone has to cause the refusal.
  ScriptedResponse gzip = body(kContent);
  gzip.headers = {{"Content-Encoding", "gzip"}};
  ScriptedResponse identity = body(kContent);
  identity.headers = {{"Content-Encoding", "identity"}};
  // This one has to get past the header checks and fail on its body, hence the different expected
  // text.
  ScriptedResponse cut = body(kContent);
  cut.bodyCut = 1000;
  const Case cases[] = {
      {"the exact file", body(kContent), ""},
      {"a redirect is not followed", redirect, invalid},
      {"status 206", partial, invalid},
      {"no declared length", chunked, invalid},
      {"another length", body(kContent + "x"), invalid},
      {"a content encoding", gzip, invalid},
      {"even an identity content encoding", identity, invalid},
      {"a body cut short", cut, "service download validation failed"},
      {"the right length with other bytes", body(std::string(kContent.size(), 'x')), "service download validation failed"},
  };
  const servicePayloadHTTPClient client = host.client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // A fresh root for each case keeps the file cached by the successful first case from
    // satisfying a later one.
    TempDir tmp;
    // The server is shared by the cases, so its log is emptied to make the request count below
    // refer to this case alone.
    host.server().ClearRequests();
    host.server().Respond(ReleaseHost::pathOf(meta), c.response, "https");
    std::vector<int> seen;
    auto got = prepareDownloadedServicePayload(Context::Background(), tmp.path().string(), &client,
                                               {[&](int p) { seen.push_back(p); }}, meta);
    const fs::path final = tmp / ".pelorvane" / "service-cache" / "1.2.3" / meta.SHA256 / "pelorvane-service.exe";
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, final.string());
      EXPECT_EQ(ReadText(final), kContent);
      ASSERT_FALSE(seen.empty());
      // A finished download reports 99; in the fixture's tests 100 arrives only with the "ready"
      // phase.
      EXPECT_EQ(seen.back(), 99);
      auto reqs = host.server().RequestsTo(ReleaseHost::pathOf(meta));
      ASSERT_EQ(reqs.size(), 1u);
      // Size and digest describe the plain file, so the request asks for unencoded bytes, in line
      // with refusing any Content-Encoding in the answer.
      EXPECT_EQ(reqs[0].Header("Accept-Encoding").value_or(""), "identity");
      EXPECT_EQ(reqs[0].method, "GET");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
      // Nothing may remain under the final name after a failure, where it could pass for a
      // finished cache entry.
      EXPECT_FALSE(fs::exists(final));
      EXPECT_TRUE(host.server().RequestsTo("/elsewhere").empty());
    }
  }
}

TEST(ServicePayloadDownloadTest, NoHostIsUnavailable) {
  TempDir tmp;
  servicePayloadHTTPClient client;
  {
    ReleaseHost gone;  // its port is closed again before the request
    client = gone.client();
  }
  // The empty braces pass no progress callback, so the download must also cope without one.
  auto got = prepareDownloadedServicePayload(Context::Background(), tmp.path().string(), &client, {}, metaFor(kContent));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("service download unavailable")) << got.error().Message();
}

// The sources of an install or an uninstall, with the events they emit.
class PrepareFixture : public ::testing::Test {
 protected:
  // Leaves the release host as the only source holding the payload: neither the shipped nor the
  // installed file exists yet. Each test adds or spoils what it needs.
  void SetUp() override {
    meta_ = metaFor(kContent);
    in_.clientVersion = "1.2.3";
    in_.root = (tmp_ / "install").string();
    fs::create_directories(in_.root);
    // The hash table entry has the form "name:digest" and carries the same digest as the encoded
    // metadata, so both descriptions of the payload agree.
    in_.build.hashTable = "pelorvane-service.exe:" + meta_.SHA256;
    in_.build.releaseMetadata = *encodeServicePayloadMetadata(meta_);
    in_.installedPath = (tmp_ / "programs" / "pelorvane-service.exe").string();
    // Reads the root through the fixture, not through the sources it is stored in. A copy of in_
    // with an edited root therefore still looks for shipped files under the original one.
    in_.assetPath = [this](std::string_view name) -> Result<std::string> {
      const fs::path p = fs::path(in_.root) / ".pelorvane" / "service" / std::string(name);
      if (fs::exists(p)) return p.string();
      return Fail("service asset not found");
    };
    in_.http = host_.client();
    // Locked so that progress may be reported from a thread other than the test's.
    in_.progress = [this](std::string_view phase, int pct) {
      std::lock_guard lk(mu_);
      events_.push_back(fmt::format("{}:{}", phase, pct));
    };
    host_.server().Respond(ReleaseHost::pathOf(meta_), body(kContent), "https");
  }
  // Returns a copy, so callers can walk the events without holding the lock.
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // The events with the downloading ones folded into one "downloading".
  std::vector<std::string> phases() {
    // How many download steps are reported is not fixed, so exact lists compare phases. For
    // example "preparing:0", "downloading:40", "downloading:99", "ready:100" becomes
    // "preparing:0", "downloading", "ready:100". Only neighbours are folded; a second download
    // after another phase would show as a second entry.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.starts_with("downloading:")) {
        if (out.empty() || out.back() != "downloading") out.push_back("downloading");
      } else {
        out.push_back(e);
      }
    }
    return out;
  }
  std::string cachePath() const {
    return (fs::path(in_.root) / ".pelorvane" / "service-cache" / "1.2.3" / meta_.SHA256 / "pelorvane-service.exe")
        .string();
  }

  TempDir tmp_;
  ReleaseHost host_;
  servicePayloadMetadata meta_;
  servicePayloadSources in_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(PrepareFixture, ShippedCopyIsUsedInPlaceWithoutNetwork) {
  const fs::path shipped = fs::path(in_.root) / ".pelorvane" / "service" / "pelorvane-service.exe";
  WriteText(shipped, kContent);
  auto got = prepareServicePayload(in_, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, shipped.string());
  // The payload comes back with an open descriptor, which the caller gives up through release().
  EXPECT_GE(got->fd, 0);
  got->release();
  EXPECT_EQ(events(), (std::vector<std::string>{"preparing:0", "ready:100"}));
  EXPECT_TRUE(host_.server().Requests().empty());
}

TEST_F(PrepareFixture, WrongShippedCopyIsSkippedAndTheDownloadUsed) {
  // Same length, other bytes: the size cannot tell this copy from the real one, only the digest
  // can.
  WriteText(fs::path(in_.root) / ".pelorvane" / "service" / "pelorvane-service.exe", std::string(kContent.size(), 'x'));
  auto got = prepareServicePayload(in_, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, cachePath());
  got->release();
  EXPECT_EQ(phases(), (std::vector<std::string>{"preparing:0", "downloading", "ready:100"}));
  // Starting at 0 with a strict comparison demands that each step rises and that the first is at
  // least 1; a repeated percentage fails.
  int last = 0;
  for (const auto& e : events()) {
    if (!e.starts_with("downloading:")) continue;
    // "downloading:" is 12 characters long, so "downloading:45" yields 45.
    const int pct = std::stoi(e.substr(12));
    EXPECT_GT(pct, last);
    EXPECT_LE(pct, 99);
    last = pct;
  }
  EXPECT_EQ(host_.server().Requests().size(), 1u);
}

TEST_F(PrepareFixture, UninstallCopiesTheInstalledFileIntoTheCache) {
  WriteText(in_.installedPath, kContent);
  auto got = prepareServicePayload(in_, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, cachePath());
  // An uninstall must be handed a copy, not the very file at the installed path.
  EXPECT_NE(got->path, in_.installedPath);
  got->release();
  EXPECT_EQ(events(), (std::vector<std::string>{"preparing:0", "ready:100"}));
  EXPECT_TRUE(host_.server().Requests().empty());
  // An install never takes the installed copy.
  fs::remove_all(fs::path(in_.root) / ".pelorvane");
  events_.clear();
  // The cache went with the removed directory, so the installed copy is the only local one left.
  // The single request below proves that the install passed it over.
  auto install = prepareServicePayload(in_, false);
  ASSERT_TRUE(install) << install.error().Message();
  install->release();
  EXPECT_EQ(host_.server().Requests().size(), 1u);
}

TEST_F(PrepareFixture, FailuresGiveTheUserTexts) {
  struct Case {
    const char* rule;
    std::function<void(servicePayloadSources&)> edit;
    std::string_view want;
    std::vector<std::string> wantEvents;
  };
  // The expected events differ by kind of failure: a missing capability emits nothing, a
  // cancellation stops after "preparing:0" without "failed", and the others end in "failed:0".
  const Case cases[] = {
      {"no background service", [](auto& in) { in.backgroundService = false; }, kServicePayloadNoCapability, {}},
      {"the App context ended",
       [](auto& in) {
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel();
         in.ctx = ctx;
       },
       kServicePayloadCanceled, {"preparing:0"}},
      {"a version that is not three numbers", [](auto& in) { in.clientVersion = "1.2.3-beta"; },
       kServicePayloadNotReady, {"preparing:0", "failed:0"}},
      {"metadata of no use", [](auto& in) { in.build.releaseMetadata = "not base64"; }, kServicePayloadNotReady,
       {"preparing:0", "failed:0"}},
      {"no installation root",
       [](auto& in) {
         in.root.clear();
         in.findRoot = []() -> Result<std::string> { return Fail("marker not found"); };
       },
       kServicePayloadNoRoot, {"preparing:0", "failed:0"}},
      {"a relative root", [](auto& in) { in.root = "relative"; }, kServicePayloadNoRoot, {"preparing:0", "failed:0"}},
      {"a root reached through a link",
       [this](auto& in) {
         // The link is made while in.root still holds the real directory, its target. The
         // directory behind it is usable, so only the way it is reached can cause the refusal.
         fs::create_directory_symlink(in.root, tmp_ / "linked");
         in.root = (tmp_ / "linked").string();
       },
       kServicePayloadDownloadFailed, {"preparing:0", "failed:0"}},
      {"the host answers 404",
       [this](auto&) { host_.server().Respond(ReleaseHost::pathOf(meta_), ScriptedResponse{.status = 404}, "https"); },
       kServicePayloadDownloadFailed, {"preparing:0", "failed:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case edits its own copy, so edits to the sources do not carry over. The host's scripted
    // response is shared and stays changed, which is why the 404 case comes last.
    servicePayloadSources in = in_;
    c.edit(in);
    {
      std::lock_guard lk(mu_);
      events_.clear();
    }
    auto got = prepareServicePayload(in, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(events(), c.wantEvents);
  }
}

TEST(ServicePayloadProgressMessageTest, Texts) {
  EXPECT_EQ(serviceComponentProgressMessage("preparing"), "正在准备后台中继组件");
  EXPECT_EQ(serviceComponentProgressMessage("downloading"), "正在下载后台中继组件");
  EXPECT_EQ(serviceComponentProgressMessage("ready"), "后台中继组件已准备好");
  EXPECT_EQ(serviceComponentProgressMessage("failed"), "后台中继组件准备失败，请检查网络后重试");
  // An unknown phase falls back to the text for "preparing".
  EXPECT_EQ(serviceComponentProgressMessage("other"), "正在准备后台中继组件");
}

}  // namespace
}  // namespace pelorvane::core::relayservice
