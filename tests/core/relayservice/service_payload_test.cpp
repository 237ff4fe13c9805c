/*
 * Checks how a client gets the service executable: decoding and validating its release metadata,
 * streaming a download into a per-version cache, and finding copies already on disk. The tests
 * share one fixed text as the "executable"; its digest, size and URL are derived from it, so a
 * case can break one of them at a time. The pipeline tests replace the network with a fake stream
 * that counts opens and closes and can change the cache folder just before the first read. They
 * then compare the folder's names, contents and inode with what the run should leave behind. The
 * last test leaves the fakes and checks the data generated at build time against the service
 * binary in the build tree.
 */
#include "core/relayservice/service_payload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "config/deployment.h"
#include "core/relayservice/service_release_data.h"
#include "support/temp_dir.h"

namespace pelorvane::core::relayservice {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The digest is taken over the raw bytes and written in lower-case hex, the form that the metadata
// rules below insist on.
std::string digestOf(const std::string& text) {
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}
std::string b64(const std::string& text) {
  return Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The text is 37 bytes long, and the decode table spells that size out in its malformed "bytes"
// cases. Changing the text means changing those literals too, or the cases would fail for a wrong
// size instead of a wrong type.
const std::string kContent = "the service executable, version 1.2.3";

// URL, size and digest all follow from the content and version, so the result is consistent until
// a test alters a field.
servicePayloadMetadata metaFor(const std::string& content, std::string version = "1.2.3") {
  const std::string d = digestOf(content);
  return {version, servicePayloadDownloadURL(version, d), int64_t(content.size()), d};
}

// Refusals come in three stages with their own messages: no usable text at all, text that is not
// strict Base64, and decoded JSON that does not match this client. The expected message shows at
// which stage a case was stopped.
TEST(ServicePayloadMetadataTest, DecodeTable) {
  const servicePayloadMetadata meta = metaFor(kContent);
  // The table has the form "name:digest" and pins the digest that the metadata must carry.
  const std::string table = "pelorvane-service.exe:" + meta.SHA256;
  // Extra text lands just before the closing brace, so it has to bring its own comma. The bytes
  // argument goes in unquoted, which lets a case pass a string, a fraction or an out-of-range
  // number where an integer belongs.
  auto json = [&](std::string extra = "", std::string bytes = "") {
    return fmt::format(R"({{"version":"{}","url":"{}","bytes":{},"sha256":"{}"{}}})", meta.Version, meta.URL,
                       bytes.empty() ? std::to_string(meta.Bytes) : bytes, meta.SHA256, extra);
  };
  const std::string unbound = "service release metadata is not bound to this application";
  struct Case {
    const char* rule;
    std::string text;
    std::string version;
    std::string want;  // empty: decoded
  };
  // Each text differs from a valid one in a single respect. The 4,100 letters are well-formed
  // Base64 (a multiple of four), so length alone refuses them. The padding case relies on the JSON
  // not being a multiple of three bytes long: otherwise there is no '=' to cut at, and the text
  // would stay valid. "37" and 37.0 name the right size in the wrong type, and 134217729 is one
  // byte over 128 MiB.
  const Case cases[] = {
      {"valid", b64(json()), "1.2.3", ""},
      {"the encoder's own text", *encodeServicePayloadMetadata(meta), "1.2.3", ""},
      {"empty", "", "1.2.3", "service release metadata unavailable"},
      {"longer than 4,096 characters", std::string(4100, 'A'), "1.2.3", "service release metadata unavailable"},
      {"padding missing", b64(json()).substr(0, b64(json()).find('=')), "1.2.3", "service release metadata invalid"},
      {"a stray line feed", b64(json()) + "\n", "1.2.3", "service release metadata invalid"},
      {"a URL-safe character", "-" + b64(json()).substr(1), "1.2.3", "service release metadata invalid"},
      {"an unknown key", b64(json(R"(,"extra":1)")), "1.2.3", unbound},
      {"trailing data", b64(json() + "{}"), "1.2.3", unbound},
      {"an array", b64("[" + json() + "]"), "1.2.3", unbound},
      {"bytes as text", b64(json("", "\"37\"")), "1.2.3", unbound},
      {"bytes as a fraction", b64(json("", "37.0")), "1.2.3", unbound},
      {"bytes zero", b64(json("", "0")), "1.2.3", unbound},
      {"bytes above 128 MiB", b64(json("", "134217729")), "1.2.3", unbound},
      {"a duplicate key", b64(json(R"(,"version":"1.2.3")")), "1.2.3", unbound},
      {"another client version", b64(json()), "1.2.4", unbound},
      {"a client version with a suffix", b64(json()), "1.2.3-beta", unbound},
      {"a missing key", b64(R"({"version":"1.2.3"})"), "1.2.3", unbound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    auto got = servicePayloadDownloadMetadata(c.text, c.version, table);
    // An empty expected message means success, and then the whole struct is compared, so a field
    // lost in decoding shows up here.
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, meta);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Bound to the pinned digest, compared exactly.
  EXPECT_FALSE(servicePayloadDownloadMetadata(b64(json()), "1.2.3", "pelorvane-service.exe:" + std::string(64, 'a')));
  // With no pinned digest to bind to, metadata that is otherwise valid is still refused.
  EXPECT_FALSE(servicePayloadDownloadMetadata(b64(json()), "1.2.3", ""));
}

TEST(ServicePayloadMetadataTest, MetadataRules) {
  const servicePayloadMetadata good = metaFor(kContent);
  EXPECT_TRUE(validateServicePayloadMetadata(good));
  // The full URL is spelled out once, since every other test gets it from the helper and would not
  // notice a change of layout. Version and digest are both path segments.
  EXPECT_EQ(good.URL, "https://download.pelorvane.com/assets/pelorvane-service-releases/1.2.3/" + good.SHA256 +
                          "/pelorvane-service.exe");
  // The http edit drops the first five characters, "https", and puts the shorter scheme in front
  // of the rest. Edits to the version or digest also leave a URL that names the old value, so
  // those fields cannot be changed alone.
  std::vector<std::function<void(servicePayloadMetadata&)>> edits = {
      [](auto& s) { s.Version = "1.2"; },
      [](auto& s) { s.Version = "1.2.3.4"; },
      [](auto& s) { s.Version = "1..3"; },
      [](auto& s) { s.Version = "v1.2.3"; },
      [](auto& s) { s.URL = "http" + s.URL.substr(5); },
      [](auto& s) { s.URL += "?x"; },
      [](auto& s) { s.Bytes = -1; },
      [](auto& s) { s.Bytes = kMaxServicePayloadBytes + 1; },
      [](auto& s) { s.SHA256[0] = 'A'; },
      [](auto& s) { s.SHA256.pop_back(); },
  };
  for (size_t i = 0; i < edits.size(); i++) {
    // A fresh copy per edit keeps the failures independent; on a shared one, the first bad field
    // would hide whether later edits are caught.
    servicePayloadMetadata s = good;
    edits[i](s);
    auto st = validateServicePayloadMetadata(s);
    ASSERT_FALSE(st) << "edit " << i;
    EXPECT_EQ(st.error().Message(), "invalid built-in service release metadata");
  }
  // The size limit is inclusive: exactly the maximum passes, while one byte more is among the
  // refused edits above. The size is not part of the URL, so it can be changed on its own.
  servicePayloadMetadata max = good;
  max.Bytes = kMaxServicePayloadBytes;
  EXPECT_TRUE(validateServicePayloadMetadata(max));
}

// With 200 bytes expected and one byte per write, each write is worth half a percent. Several
// writes therefore share a whole percentage, which must be reported once.
TEST(ServicePayloadProgressTest, WholePercentagesRisingToAtMost99) {
  std::vector<int> seen;
  std::string sink;
  servicePayloadProgressWriter w(
      [&](std::string_view d) -> Status {
        sink.append(d);
        return Ok();
      },
      200, {nullptr, [&](int p) { seen.push_back(p); }});
  // The loop writes one byte more than expected. Bytes 200 and 201 would make 100 percent or more,
  // yet the last report must stay at 99, because a complete stream has not been verified yet.
  for (int i = 0; i < 201; i++) ASSERT_TRUE(w.Write("x"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 99);
  // Sorted order together with no equal neighbours means strictly rising values, so no percentage
  // is repeated or taken back.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // The surplus byte still reaches the destination: the writer measures progress and does not
  // enforce the length.
  EXPECT_EQ(sink.size(), 201u);

  // The destination's failure comes back unchanged and counts nothing.
  servicePayloadProgressWriter failing([](std::string_view) -> Status { return Fail("disk full"); }, 10, {});
  // An empty progress callback is passed here as well, so the writer has to work without one.
  auto st = failing.Write("abc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(failing.written(), 0);
}

// A stream over fixed bytes that may run a hook before its first read.
class bytesStream final : public servicePayloadStream {
 public:
  // The counter may be null for tests that do not count closes. It is borrowed, so it must outlive
  // the stream.
  bytesStream(std::string bytes, std::function<void()> beforeFirstRead, std::atomic<int>* closes)
      : bytes_(std::move(bytes)), hook_(std::move(beforeFirstRead)), closes_(closes) {}
  // Copies as much as fits and moves the offset on. Once all bytes are out it returns zero, which
  // is how the reader learns of the end.
  Result<size_t> Read(std::span<char> out) override {
    // The hook is emptied before it is called, so later reads skip it and the change to the cache
    // happens exactly once, after the fetch but before any byte is delivered.
    if (hook_) std::exchange(hook_, nullptr)();
    const size_t n = std::min(out.size(), bytes_.size() - off_);
    std::copy_n(bytes_.data() + off_, n, out.data());
    off_ += n;
    return n;
  }
  void Close() override {
    if (closes_) (*closes_)++;
  }

 private:
  std::string bytes_;
  size_t off_ = 0;
  std::function<void()> hook_;
  std::atomic<int>* closes_;
};

// Counts what the pipeline does with its source. The fetch function made here keeps a pointer to
// this object, and so do its streams, so the object must stay in place until the run has ended.
struct pipelineRun {
  std::atomic<int> fetches{0};
  std::atomic<int> closes{0};
  // Bytes and hook are captured by value, so each fetch starts a new stream from the first byte
  // with its hook still armed.
  servicePayloadFetch fetchOf(std::string bytes, std::function<void()> hook = nullptr) {
    return [this, bytes, hook](const Context&) -> Result<std::unique_ptr<servicePayloadStream>> {
      fetches++;
      return std::unique_ptr<servicePayloadStream>(std::make_unique<bytesStream>(bytes, hook, &closes));
    };
  }
};

// Directory iteration has no fixed order, so the names are sorted. A leading dot sorts before
// letters and a shorter name before its extension; the expected lists in the table must follow
// that order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the whole pipeline against different cache states and streams. Besides the result, it
// checks how many fetches were made and which files are left, since a failed download keeps its
// partial file and a replaced cache file is renamed, not deleted.
TEST(ServicePayloadPipelineTest, Table) {
  const servicePayloadMetadata meta = metaFor(kContent);
  struct Case {
    const char* rule;
    std::function<void(const fs::path& cacheDir)> before;  // the cache's state before the run
    std::string streamed;
    // Runs before the first read of the stream (something else acting meanwhile).
    std::function<void(const fs::path& cacheDir)> meanwhile;
    std::string wantError;  // empty: the final path
    int wantFetches;
    // Names in the cache folder afterwards ("*" matches the 32 hex digits of the attempt).
    std::vector<std::string> wantNames;
  };
  // Same length as the real content, so a size check cannot tell them apart and the digest has to.
  const std::string wrong = std::string(kContent.size(), 'w');
  // Taken together, the wrong-digest cases fix an order: the old file is moved aside when the new
  // download is valid, but stays at its name when the download fails. Links are refused at both
  // moments. One present beforehand stops the run before any fetch, and one that appears during
  // the download stops it before publication.
  const Case cases[] = {
      {"a valid cache fetches nothing", [&](const fs::path& d) { WriteText(d / "pelorvane-service.exe", kContent); },
       "", nullptr, "", 0, {"pelorvane-service.exe"}},
      {"an empty cache is filled", nullptr, kContent, nullptr, "", 1, {"pelorvane-service.exe"}},
      {"a wrong-digest cache is moved aside and replaced",
       [&](const fs::path& d) { WriteText(d / "pelorvane-service.exe", wrong); }, kContent, nullptr, "", 1,
       {"pelorvane-service.exe", "pelorvane-service.exe.rejected-*"}},
      {"a stream one byte too long", nullptr, kContent + "x", nullptr, "service download validation failed", 1,
       {".download-*.partial"}},
      {"a stream one byte too short", nullptr, kContent.substr(1), nullptr, "service download validation failed", 1,
       {".download-*.partial"}},
      {"right length, wrong bytes, an earlier wrong file kept",
       [&](const fs::path& d) { WriteText(d / "pelorvane-service.exe", wrong); }, wrong, nullptr,
       "service download validation failed", 1, {".download-*.partial", "pelorvane-service.exe"}},
      {"a valid file appearing at the final name meanwhile is kept", nullptr, kContent,
       [&](const fs::path& d) { WriteText(d / "pelorvane-service.exe", kContent); }, "", 1,
       {".download-*.partial", "pelorvane-service.exe"}},
      {"a link at the final name", [&](const fs::path& d) { fs::create_symlink("/etc/hostname", d / "pelorvane-service.exe"); },
       kContent, nullptr, "service cache file is not regular", 0, {"pelorvane-service.exe"}},
      {"a link appearing at the final name meanwhile", nullptr, kContent,
       [&](const fs::path& d) { fs::create_symlink("/etc/hostname", d / "pelorvane-service.exe"); },
       "service cache file changed", 1, {".download-*.partial", "pelorvane-service.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir tmp;
    // This is the path the pipeline derives by itself from root, version and digest. The test must
    // build the same one, or its prepared files would go unnoticed.
    const fs::path cacheDir = tmp / ".pelorvane" / "service-cache" / meta.Version / meta.SHA256;
    fs::create_directories(cacheDir);
    if (c.before) c.before(cacheDir);
    // Holds the identity of the file that the hook put in place, taken right after it was made.
    struct stat keptBefore {};
    pipelineRun run;
    // The hook refers to locals of this iteration, which is fine because the run ends before they
    // go out of scope.
    auto hook = c.meanwhile ? std::function<void()>([&] {
      c.meanwhile(cacheDir);
      ::lstat((cacheDir / "pelorvane-service.exe").c_str(), &keptBefore);
    })
                            : nullptr;
    auto got = prepareServicePayloadFile(Context::Background(), tmp.path().string(), run.fetchOf(c.streamed, hook), {},
                                         meta);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, (cacheDir / "pelorvane-service.exe").string());
      EXPECT_EQ(ReadText(*got), kContent);
      if (c.meanwhile) {
        struct stat after {};
        ::lstat(got->c_str(), &after);
        // The contents would be equal either way, so the inode is compared: it shows that the file
        // that appeared was left alone and not overwritten with the same bytes.
        EXPECT_EQ(after.st_ino, keptBefore.st_ino) << "the file that appeared was replaced";
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.wantError);
    }
    EXPECT_EQ(run.fetches.load(), c.wantFetches);
    // At least one close per fetch is required, not exactly one, so closing a stream twice is
    // allowed while leaving one open is not.
    EXPECT_GE(run.closes.load(), c.wantFetches) << "the stream was not closed";
    auto names = namesIn(cacheDir);
    // The run stops here on a different count, because the loop below indexes both lists in step.
    ASSERT_EQ(names.size(), c.wantNames.size()) << fmt::format("{}", fmt::join(names, " "));
    std::string attempt;
    for (size_t i = 0; i < names.size(); i++) {
      const std::string& want = c.wantNames[i];
      const size_t star = want.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(names[i], want);
        continue;
      }
      // The star is one character standing for 32, hence 31 more. ".download-*.partial" has 19
      // characters, so the real name must have 50.
      ASSERT_EQ(names[i].size(), want.size() + 31) << names[i];
      EXPECT_EQ(names[i].substr(0, star), want.substr(0, star));
      EXPECT_EQ(names[i].substr(star + 32), want.substr(star + 1));
      const std::string hex = names[i].substr(star, 32);
      EXPECT_TRUE(IsLowerHex(hex, 32)) << names[i];
      // Starred names left by one run must carry the same digits, so that its files can be told to
      // belong together.
      if (!attempt.empty()) {
        EXPECT_EQ(hex, attempt);
      }
      attempt = hex;
    }
    for (const auto& n : names) {
      if (n.starts_with(".download-")) {
        struct stat st {};
        ::stat((cacheDir / n).c_str(), &st);
        // A partial download is readable and writable by its owner alone, whatever the outcome of
        // the run.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
  }
}

// A relative root, bad metadata and a canceled context must each be turned away before the source
// is opened or a folder is made. One shared counter and root cover all three.
TEST(ServicePayloadPipelineTest, RefusalsBeforeAnyWork) {
  const servicePayloadMetadata meta = metaFor(kContent);
  TempDir tmp;
  pipelineRun run;
  auto fetch = run.fetchOf(kContent);
  auto relative = prepareServicePayloadFile(Context::Background(), "relative/root", fetch, {}, meta);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "service download configuration invalid");
  servicePayloadMetadata bad = meta;
  bad.Version = "1.2";
  auto invalid = prepareServicePayloadFile(Context::Background(), tmp.path().string(), fetch, {}, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "service download configuration invalid");
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = prepareServicePayloadFile(ctx, tmp.path().string(), fetch, {}, meta);
  ASSERT_FALSE(canceled);
  // Cancellation is recognised by error identity, not by message, so callers can tell it from a
  // failed download.
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled));
  EXPECT_EQ(run.fetches.load(), 0);
  // This check has to come before the failing fetch below, because that run is valid up to the
  // fetch and may already create the cache folder.
  EXPECT_FALSE(fs::exists(tmp / ".pelorvane"));

  // A fetch failure comes back unchanged.
  servicePayloadFetch failing = [](const Context&) -> Result<std::unique_ptr<servicePayloadStream>> {
    return Fail("service download unavailable");
  };
  auto failed = prepareServicePayloadFile(Context::Background(), tmp.path().string(), failing, {}, meta);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "service download unavailable");
}

// Two runs for the same version and root must share one download: the later one waits and then
// uses the file that the earlier one published.
TEST(ServicePayloadPipelineTest, TwoAtOnceFetchOnce) {
  const servicePayloadMetadata meta = metaFor(kContent);
  TempDir tmp;
  std::atomic<int> fetches{0};
  std::atomic<bool> inFetch{false};
  servicePayloadFetch fetch = [&](const Context&) -> Result<std::unique_ptr<servicePayloadStream>> {
    fetches++;
    inFetch = true;
    // Long enough for the second run to be waiting at the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::unique_ptr<servicePayloadStream>(std::make_unique<bytesStream>(kContent, nullptr, nullptr));
  };
  // Both start as failures, so a thread that never stores a result fails the assertions. Each
  // thread writes its own variable, and both are read after the joins.
  Result<std::string> a = Fail("unset"), b = Fail("unset");
  std::thread first([&] { a = prepareServicePayloadFile(Context::Background(), tmp.path().string(), fetch, {}, meta); });
  while (!inFetch) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started once the first run is known to be inside its fetch, so the order of the two does not
  // depend on scheduling.
  std::thread second([&] { b = prepareServicePayloadFile(Context::Background(), tmp.path().string(), fetch, {}, meta); });
  first.join();
  second.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(fetches.load(), 1);
}

// Leading zeros are harmless, but signs, blanks, fractions and hex are refused. Eighteen nines fit
// a signed 64-bit integer; nineteen exceed its maximum of about 9.22e18 and must fail, not wrap.
// "37,38" is what two differing headers look like when joined.
TEST(ServicePayloadContentLengthTest, DigitsOnly) {
  EXPECT_EQ(parseServicePayloadContentLength("37"), 37);
  EXPECT_EQ(parseServicePayloadContentLength("0037"), 37);
  EXPECT_EQ(parseServicePayloadContentLength("999999999999999999"), 999999999999999999);
  for (const char* bad : {"", " 37", "37 ", "+37", "-1", "3.7", "0x25", "9999999999999999999", "37,38"}) {
    EXPECT_FALSE(parseServicePayloadContentLength(bad)) << bad;
  }
}

TEST(ServicePayloadFilesTest, MatchesAndPublication) {
  const servicePayloadMetadata meta = metaFor(kContent);
  TempDir tmp;
  WriteText(tmp / "good", kContent);
  WriteText(tmp / "long", kContent + "x");
  fs::create_symlink(tmp / "good", tmp / "link");
  EXPECT_TRUE(servicePayloadFileMatches((tmp / "good").string(), meta));
  EXPECT_FALSE(servicePayloadFileMatches((tmp / "long").string(), meta));
  // The link leads to a matching file, so following it would give true; the check has to look at
  // the name itself.
  EXPECT_FALSE(servicePayloadFileMatches((tmp / "link").string(), meta));
  EXPECT_FALSE(servicePayloadFileMatches((tmp / "missing").string(), meta));
  EXPECT_TRUE(servicePayloadDownloadReparse((tmp / "link").string()));
  // A missing path counts as unsuitable too, so a caller cannot mistake a failed look at the file
  // for a plain one.
  EXPECT_TRUE(servicePayloadDownloadReparse((tmp / "missing").string()));
  EXPECT_FALSE(servicePayloadDownloadReparse((tmp / "good").string()));

  // Never over an existing name.
  EXPECT_FALSE(publishServicePayloadDownload((tmp / "long").string(), (tmp / "good").string()));
  // The refused attempt must leave both files as they were: the target keeps its content, and the
  // source is still there for the next call.
  EXPECT_EQ(ReadText(tmp / "good"), kContent);
  EXPECT_TRUE(publishServicePayloadDownload((tmp / "long").string(), (tmp / "new").string()));
  // Publishing moves the file, so the source name is gone afterwards.
  EXPECT_FALSE(fs::exists(tmp / "long"));
}

// Copies are added from the least preferred place to the most preferred, so each new one must
// change the answer. Adding them the other way round would prove nothing about the order.
TEST(ServicePayloadAssetTest, ShippedCopiesInOrder) {
  TempDir tmp;
  const fs::path root = tmp.path();
  const std::string exe = (root / ".pelorvane" / "bin" / "1.2.3" / "Pelorvane-Client").string();
  const std::string work = (root / "work").string();
  // The blanks around the name are trimmed before the search.
  auto find = [&] { return headlessServiceAssetPath(" pelorvane-service.exe ", exe, work); };
  auto none = find();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "service asset not found: pelorvane-service.exe");
  WriteText(root / "work" / "systemd" / "pelorvane-service.exe", "6");
  EXPECT_EQ(*find(), work + "/systemd/pelorvane-service.exe");
  WriteText(root / "work" / "build" / "bin" / "pelorvane-service.exe", "4");
  EXPECT_EQ(*find(), work + "/build/bin/pelorvane-service.exe");
  fs::create_directories(root / ".pelorvane" / "bin" / "1.2.3" / "pelorvane-service.exe");  // a folder is skipped
  EXPECT_EQ(*find(), work + "/build/bin/pelorvane-service.exe");
  // This folder is reached from the executable's own path, by going up from bin/1.2.3 to the
  // .pelorvane folder, and it wins over the working folder.
  WriteText(root / ".pelorvane" / "service" / "pelorvane-service.exe", "1");
  EXPECT_EQ(*find(), (root / ".pelorvane" / "service" / "pelorvane-service.exe").string());
  // Blank names and names with a separator are refused before any search, so a caller cannot reach
  // outside the known folders.
  for (const char* bad : {"", "  ", "../pelorvane-service.exe", "a/b"}) {
    auto got = headlessServiceAssetPath(bad, exe, work);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), "invalid service asset name");
  }
}

// Again built from the last choice to the first: the installed path, the client's folder, the
// working folder, then its build/bin. Several spellings of the file name are accepted, and unlike
// the asset search this one takes a folder as a hit.
TEST(ServicePayloadAssetTest, AnyServiceBinaryForTheHealthReport) {
  TempDir tmp;
  const std::string exe = (tmp / "bin" / "Pelorvane-Client").string();
  const std::string work = (tmp / "work").string();
  const std::string installed = (tmp / "programs" / "pelorvane-service.exe").string();
  auto none = headlessBinaryPath(installed, exe, work);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "service binary not found: pelorvane-service.exe");
  WriteText(tmp / "work" / "build" / "bin" / "pelorvane_headless.exe", "x");
  EXPECT_EQ(*headlessBinaryPath(installed, exe, work), work + "/build/bin/pelorvane_headless.exe");
  fs::create_directories(tmp / "work" / "pelorvane-headless.exe");  // a folder counts
  EXPECT_EQ(*headlessBinaryPath(installed, exe, work), work + "/pelorvane-headless.exe");
  WriteText(tmp / "bin" / "pelorvane_service.exe", "x");
  EXPECT_EQ(*headlessBinaryPath(installed, exe, work), (tmp / "bin" / "pelorvane_service.exe").string());
  WriteText(installed, "x");
  EXPECT_EQ(*headlessBinaryPath(installed, exe, work), installed);
}

// The data generated at build time names the service built beside it.
TEST(ServicePayloadBuildDataTest, PinsTheBuiltService) {
  // The service must have been built into the binary folder before this test runs, since its real
  // bytes are hashed and measured here.
  const servicePayloadBuildData data = builtinServicePayloadBuildData();
  auto digest = Sha256File(fs::path(PV_BINARY_DIR) / "cmd" / "service" / "pelorvane-service");
  ASSERT_TRUE(digest) << digest.error().Message();
  // The pin is checked before the size branch, so it holds even for a build too large to be
  // released.
  EXPECT_EQ(pinnedServicePayloadDigest(data.hashTable), *digest);
  const auto size = fs::file_size(fs::path(PV_BINARY_DIR) / "cmd" / "service" / "pelorvane-service");
  if (int64_t(size) > kMaxServicePayloadBytes) {
    // The sanitizer build's service is larger than a payload may be: its
    // metadata is refused like any other over-long release.
    EXPECT_FALSE(servicePayloadDownloadMetadata(data.releaseMetadata, config::kBuildVersion, data.hashTable));
    return;
  }
  // The generated text goes through the same decoder that a client uses, with this build's own
  // version, so a mismatch between generator and decoder fails here.
  auto meta = servicePayloadDownloadMetadata(data.releaseMetadata, config::kBuildVersion, data.hashTable);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->SHA256, *digest);
  EXPECT_EQ(meta->Bytes, int64_t(fs::file_size(fs::path(PV_BINARY_DIR) / "cmd" / "service" / "pelorvane-service")));
  EXPECT_LE(data.releaseMetadata.size(), kMaxServiceReleaseMetadataChars);
}

}  // namespace
}  // namespace pelorvane::core::relayservice
