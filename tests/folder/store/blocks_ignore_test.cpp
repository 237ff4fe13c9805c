// Block hashing and the ignore rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base/crypto.h"
#include "base/encoding.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/blocks.h"
#include "folder/store/ignore.h"
#include "support/temp_dir.h"

namespace pelorvane::folder {
namespace {

using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Checks how a file is cut into blocks and hashed, how a block list becomes one digest, and how
// ignore rules match paths and report hits. readerOf feeds ComputeBlocks from a string in
// deliberately short reads and returns 0 at the end. It keeps a reference to the string, so the
// string must outlive the reader, and copies of the reader share one position. The ignore tests
// build matchers from rule lines and compare their answers with tables, with a slow search, and
// with a real directory tree.
ByteReader readerOf(const std::string& data, size_t step = 7777) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, step](uint8_t* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(BlocksTest, BlockSizeRule) {
  // The expected size doubles between 262145999 and 262146000 bytes, one byte apart. Negative and
  // zero sizes get the smallest block, and 1 << 50 shows that growth stops at 16777216.
  const std::pair<int64_t, int64_t> cases[] = {
      {-1, 131072},          {0, 131072},        {1, 131072},
      {262145999, 131072},   {262146000, 262144}, {1073741824, 1048576},
      {17179869184, 16777216}, {int64_t{1} << 50, 16777216},
  };
  for (auto [size, want] : cases) EXPECT_EQ(blockSizeForFile(size), want) << size;
}

TEST(BlocksTest, ComputeBlocksEdges) {
  struct Case {
    size_t length;
    std::vector<int> sizes;
  };
  const int bs = 1000;
  // An exact multiple has no empty last block, one byte more adds a block of size 1, and empty
  // input has no blocks. For 2500 the offsets are 0, 1000 and 2000.
  const Case cases[] = {{0, {}}, {1000, {1000}}, {1001, {1000, 1}}, {2500, {1000, 1000, 500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string data(c.length, '\0');
    // The pattern repeats every 256 bytes and 1000 is no multiple of 256, so a block hashed at the
    // wrong offset gives another digest.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 31 + 7);
    // With at most 333 bytes a read, a full block of 1000 needs at least four reads. A short read
    // must not be taken for the end of the data.
    auto r = ComputeBlocks(readerOf(data, 333), bs);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->blocks.size(), c.sizes.size());
    int64_t off = 0;
    for (size_t i = 0; i < c.sizes.size(); i++) {
      EXPECT_EQ(r->blocks[i].Index, static_cast<int>(i));
      EXPECT_EQ(r->blocks[i].Offset, off);
      EXPECT_EQ(r->blocks[i].Size, c.sizes[i]);
      EXPECT_EQ(r->blocks[i].SHA256, Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(data.data()) + off,
                                                        static_cast<size_t>(c.sizes[i]))));
      off += c.sizes[i];
    }
    EXPECT_EQ(r->sha256, Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  }
  // Sizes outside 1..16 MiB are refused before any buffer exists.
  bool called = false;
  ByteReader never = [&](uint8_t*, size_t) -> Result<size_t> {
    called = true;
    return size_t{0};
  };
  EXPECT_EQ(ComputeBlocks(never, 0).error().Message(), "folder.ComputeBlocks: blockSize must be > 0, got 0");
  EXPECT_FALSE(ComputeBlocks(never, -5));
  // 2147483648 is one more than a 32-bit int can hold, so the message shows the full number only
  // if the size was not narrowed on the way.
  auto huge = ComputeBlocks(never, int64_t{1} << 31);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().Message().find("2147483648"), std::string::npos);
  // This has to come before the next call, which accepts the upper limit and may run the reader.
  EXPECT_FALSE(called);
  EXPECT_TRUE(ComputeBlocks(never, 16777216));
  ByteReader failing = [](uint8_t*, size_t) -> Result<size_t> { return Fail("disk gone"); };
  EXPECT_EQ(ComputeBlocks(failing, 10).error().Message(), "ComputeBlocks: read: disk gone");
  EXPECT_EQ(BlockToJSON(Block{2, 10, 5, "ab"}), R"({"index":2,"offset":10,"size":5,"sha256":"ab"})");
}

TEST(BlocksTest, BlocksHash) {
  const std::string d = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>("x"), 1));
  auto raw = HexDecode(d);
  // One block: the digest of the 32 raw bytes, not of the hex text.
  EXPECT_EQ(*BlocksHash({Block{0, 0, 1, d}}), Sha256Hex(*raw));
  // The case of the hex digits must not matter, since the digest is taken over the decoded bytes.
  std::string upper = d;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*BlocksHash({Block{0, 0, 1, upper}}), Sha256Hex(*raw));
  EXPECT_EQ(*BlocksHash({}), Sha256Hex(Bytes()));
  // 62 hex digits decode to 31 bytes. The message names the block's own Index, 7, not its position
  // 1 in the list.
  EXPECT_EQ(BlocksHash({Block{0, 0, 1, d}, Block{7, 1, 1, d.substr(0, 62)}}).error().Message(),
            "BlocksHash: block[7].SHA256 wrong len 31");
  auto bad = BlocksHash({Block{3, 0, 1, "zz" + d.substr(2)}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("BlocksHash: bad block[3].SHA256: ", 0), 0u) << bad.error().Message();
  // 63 digits cannot form whole bytes.
  EXPECT_FALSE(BlocksHash({Block{0, 0, 1, d.substr(1)}}));
}

TEST(IgnoreTest, DefaultRules) {
  ASSERT_EQ(kDefaultIgnoreLines.size(), 28u);
  auto m = NewDefaultMatcher();
  ASSERT_TRUE(m) << m.error().Message();
  struct Case {
    const char* path;
    bool dir;
    bool ignored;
  };
  // A rule ending in a slash needs a directory: a file named .git passes, while .git/config is
  // caught through its parent. Letter case depends on the rule, as .PVSYNC matches and thumbs.db
  // does not. The .pvsync rule holds at the root only, and a leading slash in the path changes
  // nothing.
  const Case cases[] = {
      {".git", true, true},
      {".git/config", false, true},
      {".git", false, false},
      {"Thumbs.db", false, true},
      {"docs/Thumbs.db", false, true},
      {"thumbs.db", false, false},
      {"THUMBS.DB", false, false},
      {".pvsync", true, true},
      {".PVSYNC", true, true},
      {"docs/.pvsync", true, false},
      {"a/b/.pvsync-state", true, true},
      {"a/.pvsync-versions", true, true},
      {"notes.txt~", false, true},
      {".#notes.txt", false, true},
      {"._notes.txt", false, true},
      {"a/b.swp", false, true},
      {"a/b.swo", false, true},
      {"a/b.swpx", false, false},
      {"/.git", true, true},
      {"", false, false},
      {"/", true, false},
      {"x/.pvsync.tmp.abc", false, true},
      {"$RECYCLE.BIN/x", false, true},
      {"lost+found", true, true},
      {"lost+found", false, false},
      {"src/main.cpp", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(m->Match(c.path, c.dir), c.ignored) << c.path;
}

TEST(IgnoreTest, ExtraLinesAndCompile) {
  // The last matching rule wins, so keep.txt comes back although its directory is ignored. With
  // the two lines swapped, build/ has the last word.
  auto keep = NewDefaultMatcher({"build/", "!build/keep.txt"});
  ASSERT_TRUE(keep);
  EXPECT_FALSE(keep->Match("build/keep.txt", false));
  EXPECT_TRUE(keep->Match("build/other.txt", false));
  auto other = NewDefaultMatcher({"!build/keep.txt", "build/"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Match("build/keep.txt", false));
  EXPECT_TRUE(other->Match("build/other.txt", false));

  // One bad line refuses the whole set, even after a good one.
  auto bad = NewMatcher({"  ok  ", "a[b"});
  ASSERT_FALSE(bad);
  const std::string msg = bad.error().Message();
  EXPECT_EQ(msg, "folder.ignore: compile \"a[b\": unmatched '['");
  // Comments and empty lines make no rule. Inside brackets the ! is an ordinary character, so [!a]
  // means ! or a.
  auto blank = NewMatcher({"   # a comment", "", "[!a]x"});
  ASSERT_TRUE(blank);
  ASSERT_EQ(blank->rules().size(), 1u);
  EXPECT_TRUE(blank->Match("!x", false));
  EXPECT_TRUE(blank->Match("ax", false));
  EXPECT_FALSE(blank->Match("bx", false));

  // The ** may stand for no directory at all, ? does not cross a slash, and regex signs such as (
  // and + are literal. a/z/w matches through its ancestor a/z.
  auto globs = NewMatcher({"a/**/z", "**/q.txt", "p?.c", "/top.txt", "x.(y)+"});
  ASSERT_TRUE(globs);
  const std::pair<const char*, bool> cases[] = {
      {"a/z", true},     {"a/b/c/z", true}, {"b/a/z", false}, {"q.txt", true},     {"d/e/q.txt", true},
      {"p1.c", true},    {"p12.c", false},  {"pa/c", false},  {"top.txt", true},   {"d/top.txt", false},
      {"x.(y)+", true},  {"x.yy", false},   {"a/z/w", true},
  };
  for (auto [p, want] : cases) EXPECT_EQ(globs->Match(p, false), want) << p;
}

// The one-search ancestor test gives the answer of a search per prefix.
TEST(IgnoreTest, AncestorSearchEqualsPerPrefix) {
  auto m = NewDefaultMatcher({"a*/", "/b/c", "**/d?", "[xy]z/", "e/**"});
  ASSERT_TRUE(m);
  // The fixed seed gives the same paths on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const char* names[] = {"a", "ab", "b", "c", "d1", "dd", ".git", "xz", "yz", "e", "CVS", "f~", ".pvsync", "z"};
  for (int round = 0; round < 3000; round++) {
    std::string path;
    int depth = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < depth; i++) {
      if (i) path += '/';
      path += names[rng() % std::size(names)];
    }
    for (const rule& r : m->rules()) {
      bool slow = false;
      // Tries each proper ancestor: for a/b/c these are a and a/b, never the path itself.
      for (size_t pos = path.find('/'); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (r.re->PartialMatch(std::string_view(path).substr(0, pos))) slow = true;
      }
      ASSERT_EQ(r.matchesAncestor(path), slow) << r.raw << " " << path;
    }
  }
  // A deep path costs one search per rule.
  std::string deep;
  while (deep.size() < 4000) deep += "a/";
  deep += "x";
  EXPECT_TRUE(m->Match(deep, false));
}

TEST(IgnoreTest, Report) {
  TempDir tmp;
  const auto root = tmp / "root";
  WriteText(root / ".git" / "config", "x");
  WriteText(root / "docs" / "Thumbs.db", "x");
  WriteText(root / "docs" / "a.txt", "x");
  WriteText(root / "build" / "keep.txt", "x");
  auto fs = NewBasicFilesystem(root.string());
  ASSERT_TRUE(fs) << fs.error().Message();
  auto m = NewDefaultMatcher({"build/", "!build/keep.txt"});
  ASSERT_TRUE(m);
  auto rep = m->IgnoreReport(**fs);
  EXPECT_FALSE(rep.err);
  std::vector<std::string> got;
  for (const auto& e : rep.entries) got.push_back(e.RelPath + "|" + (e.IsDir ? "d" : "f") + "|" + e.MatchedRule);
  // A file below an ignored directory is listed with that directory's rule. build/keep.txt is
  // absent because the later ! rule lets it back in.
  EXPECT_EQ(got, (std::vector<std::string>{".git|d|.git/", ".git/config|f|.git/", "build|d|build/",
                                           "docs/Thumbs.db|f|Thumbs.db"}));
  EXPECT_EQ(IgnoredEntryToJSON(rep.entries[0]), R"({"rel_path":".git","is_dir":true,"matched_rule":".git/"})");
}

}  // namespace
}  // namespace pelorvane::folder
