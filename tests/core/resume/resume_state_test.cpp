/*
 * Pins down how the resume state of a file transfer is turned into JSON, stored, found again, aged
 * out and re-based to another chunk size. Tests of the text form go through EncodeResumeState and
 * DecodeResumeState in memory. Tests of the store run in a temporary folder of their own, either
 * through SaveResumeState or by writing the encoded text directly when they need a chosen
 * updated_at or file name. A fake clock and explicit modification times make ages and tie-breaks
 * exact. Completed chunks exist in two forms, a list of indices and half-open runs, and the later
 * tests check that both describe the same set.
 */
#include "core/resume/resume_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
using namespace std::chrono_literals;

constexpr int64_t kMiB = 1 << 20;
// SaveResumeState stamps updated_at from the clock it is given, so saves made with FakeClock are
// expected to carry this value, and ages in the lookup and cleanup tests are counted back from it.
constexpr int64_t kNow = 1700000000;  // the fake clock's wall time

// Sets access and modification time to a whole second, on a link itself rather than its target.
// The ASSERT returns from this helper alone; the calling test goes on with the failure recorded.
void setMtime(const fs::path& p, int64_t unixSeconds) {
  timespec ts[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Writes the state as it is (updated_at untouched) under the resume folder.
void writeState(const fs::path& base, const ResumeState& s, std::string name = "") {
  // A name of the caller's choosing lets a test store a state under a file name that differs from
  // its task id, or outside the resume folder.
  if (name.empty()) name = s.task_id + ".json";
  auto text = EncodeResumeState(s);
  ASSERT_TRUE(text) << text.error().Message();
  WriteText(ResumeDir(base) / name, *text);
}

// The chunk list is deliberately unsorted and holds 5 twice, and the group key passed to
// BuildContentKey has blanks around it, so the golden text also shows sorting, merging and
// trimming.
ResumeState sample() {
  ResumeState s;
  s.task_id = "task_1699999999000000000";
  s.group_key = "room-7";
  s.file_name = "movie <1>.mkv";
  s.file_size = 20 * kMiB;
  s.file_md5 = "0123456789abcdef0123456789abcdef";
  s.direction = "download";
  s.local_path = "/data/movie <1>.mkv";
  s.temp_path = "/data/movie <1>.mkv.tmp";
  s.bytes_done = 6 * kMiB;
  s.chunk_idx_done = 3;
  s.chunk_size = 2 * kMiB;
  s.completed_chunks = {9, 0, 1, 2, 5, 5, 6};
  s.last_requested = {{9, 1699999990}, {10, 1699999999}};
  s.retry_count = {{9, 1}, {10, 2}};
  s.transport = "PGRelay";
  s.updated_at = 12;
  s.content_key = BuildContentKey(" room-7 ", "movie <1>.mkv", 20 * kMiB, "0123456789abcdef0123456789abcdef", "download");
  return s;
}

TEST(ResumeStateFile, GoldenBytesModesAndUpdatedAt) {
  TempDir t;
  FakeClock clock;
  // The umask belongs to the whole process. Fixing it for the save makes the file and folder modes
  // checked below independent of the environment, and the old mask is put back afterwards.
  const mode_t oldMask = ::umask(022);
  ResumeState s = sample();
  ASSERT_TRUE(SaveResumeState(t.path(), s, &clock));
  ::umask(oldMask);
  EXPECT_EQ(s.updated_at, 12);  // the caller's copy is not changed

  const fs::path file = t / ".pelorvane/resume/task_1699999999000000000.json";
  const std::string golden = R"({
  "task_id": "task_1699999999000000000",
  "group_key": "room-7",
  "file_name": "movie \u003c1\u003e.mkv",
  "file_size": 20971520,
  "file_md5": "0123456789abcdef0123456789abcdef",
  "direction": "download",
  "local_path": "/data/movie \u003c1\u003e.mkv",
  "temp_path": "/data/movie \u003c1\u003e.mkv.tmp",
  "bytes_done": 6291456,
  "chunk_idx_done": 3,
  "chunk_size": 2097152,
  "last_requested": {
    "10": 1699999999,
    "9": 1699999990
  },
  "retry_count": {
    "10": 2,
    "9": 1
  },
  "transport": "PGRelay",
  "updated_at": 1700000000,
  "content_key": "room-7|movie \u003c1\u003e.mkv|20971520|0123456789abcdef0123456789abcdef|download",
  "completed_ranges": [
    [
      0,
      3
    ],
    [
      5,
      7
    ],
    [
      9,
      10
    ]
  ]
})";
  EXPECT_EQ(ReadText(file), golden);
  // A finished save leaves nothing behind under its temporary name.
  EXPECT_FALSE(fs::exists(t / ".pelorvane/resume/task_1699999999000000000.json.tmp"));
  EXPECT_EQ(Lstat(file)->mode, 0644u);
  EXPECT_EQ(Lstat(t / ".pelorvane/resume")->mode, 0755u);

  auto back = LoadResumeState(t.path(), "task_1699999999000000000");
  ASSERT_TRUE(back) << back.error().Message();
  // The state that comes back differs from the saved one in two ways: the time is the clock's, and
  // the chunks are sorted without the repeated 5, because they passed through ranges.
  ResumeState want = s;
  want.updated_at = kNow;
  want.completed_chunks = {0, 1, 2, 5, 6, 9};
  EXPECT_EQ(*back, want);

  // Empty optional fields are left out; a short list stays plain.
  ResumeState bare;
  // The keys missing below are file_md5, last_requested, retry_count and content_key; other empty
  // fields such as group_key are still written. {4, 0, 2} would need three ranges, six numbers
  // against three, so the list is kept, in its own order.
  bare.task_id = "t";
  bare.completed_chunks = {4, 0, 2};
  auto text = EncodeResumeState(bare);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "task_id": "t",
  "group_key": "",
  "file_name": "",
  "file_size": 0,
  "direction": "",
  "local_path": "",
  "temp_path": "",
  "bytes_done": 0,
  "chunk_idx_done": 0,
  "chunk_size": 0,
  "transport": "",
  "updated_at": 0,
  "completed_chunks": [
    4,
    0,
    2
  ]
})");
}

TEST(ResumeStateFile, CompletedChunksWireForm) {
  std::vector<int64_t> zeroToNine;
  for (int64_t i = 0; i < 10; ++i) zeroToNine.push_back(i);
  struct Case {
    const char* rule;
    std::vector<int64_t> chunks;
    const char* key;  // nullptr: neither key
    nlohmann::json onDisk;
    std::vector<int64_t> readBack;
  };
  // The rows agree with comparing two numbers per range against the length of the list, duplicates
  // included. {0, 1} is 2 against 2 and stays a list; {5, 5, 5} is 2 against 3 and becomes [5,6).
  // On a tie the list wins.
  const std::vector<Case> cases = {
      {"a long run is one range", zeroToNine, "completed_ranges", {{0, 10}}, zeroToNine},
      {"one range is not shorter than two indices", {0, 1}, "completed_chunks", {0, 1}, {0, 1}},
      {"scattered indices stay plain", {0, 2, 4}, "completed_chunks", {0, 2, 4}, {0, 2, 4}},
      {"duplicates fold into one range", {5, 5, 5}, "completed_ranges", {{5, 6}}, {5}},
      {"an empty list writes neither key", {}, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    ResumeState s;
    s.task_id = "t";
    s.completed_chunks = c.chunks;
    auto text = EncodeResumeState(s);
    ASSERT_TRUE(text) << c.rule;
    auto doc = nlohmann::json::parse(*text);
    // With a null key both expectations are false, so the empty list must produce neither
    // completed_ranges nor completed_chunks.
    EXPECT_EQ(doc.contains("completed_ranges"), c.key && std::string(c.key) == "completed_ranges") << c.rule;
    EXPECT_EQ(doc.contains("completed_chunks"), c.key && std::string(c.key) == "completed_chunks") << c.rule;
    if (c.key) {
      EXPECT_EQ(doc[c.key], c.onDisk) << c.rule;
    }
    auto back = DecodeResumeState(*text);
    ASSERT_TRUE(back) << c.rule;
    // A set written as ranges loses order and duplicates on the way, so {5, 5, 5} reads back as
    // {5}; one written as a list returns entry for entry.
    EXPECT_EQ(back->completed_chunks, c.readBack) << c.rule;
  }
}

TEST(ResumeStateFile, ReadingEitherKey) {
  struct Case {
    const char* rule;
    const char* text;
    std::vector<int64_t> chunks;
  };
  // Range ends are exclusive, so [0,2] gives 0 and 1, and the 4 in the list is ignored because the
  // ranges key is not empty. A plain list is not sorted, deduplicated or checked for negative
  // values, and a missing task_id is accepted.
  const std::vector<Case> cases = {
      {"ranges win over the list; [7,7] and [9,3] add nothing",
       R"({"task_id":"t","completed_ranges":[[0,2],[7,7],[9,3]],"completed_chunks":[4]})", {0, 1}},
      {"empty ranges leave the list", R"({"task_id":"t","completed_ranges":[],"completed_chunks":[4,1]})", {4, 1}},
      {"the list is taken unchanged", R"({"completed_chunks":[3,3,-1]})", {3, 3, -1}},
      {"null and unknown keys are ignored", R"({"task_id":null,"completed_chunks":null,"extra":{"a":1}})", {}},
  };
  for (const auto& c : cases) {
    auto s = DecodeResumeState(c.text);
    ASSERT_TRUE(s) << c.rule << ": " << s.error().Message();
    EXPECT_EQ(s->completed_chunks, c.chunks) << c.rule;
  }
}

TEST(ResumeStateFile, DamagedTextIsRefused) {
  // The top level must be an object, and numbers are not coerced from strings, fractions or
  // booleans. 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit field. A range
  // needs exactly two integers, and map keys must be integers too. In the range from the smallest
  // to the largest int64, end minus start itself overflows a signed type, so the size check has to
  // cope with that.
  const std::vector<std::string> bad = {
      "",
      "[]",
      "not json",
      R"({"file_size":"10"})",
      R"({"file_size":1.5})",
      R"({"bytes_done":18446744073709551615})",
      R"({"completed_ranges":[[0]]})",
      R"({"completed_ranges":[[0,1,2]]})",
      R"({"completed_ranges":[[0,"1"]]})",
      R"({"completed_ranges":[[0,9223372036854775807]]})",  // would expand without bound
      R"({"completed_ranges":[[-9223372036854775808,9223372036854775807]]})",
      R"({"completed_chunks":[1,"2"]})",
      R"({"last_requested":{"x":1}})",
      R"({"retry_count":{"1":true}})",
  };
  for (const auto& text : bad) EXPECT_FALSE(DecodeResumeState(text)) << text;
  // The second argument lowers the chunk bound to 4096. [0,4097) holds 4097 chunks, one too many,
  // and the error can be told apart from plain damage.
  EXPECT_TRUE(errors::Is(DecodeResumeState(R"({"completed_ranges":[[0,4097]]})", 4096).error(),
                         ErrResumeStateTooLarge));
  EXPECT_FALSE(DecodeResumeState(std::string(kMaxResumeStateBytes + 1, ' ')));
}

TEST(ResumeStateFile, TaskIDsThatCannotNameAFileWriteNothing) {
  TempDir t;
  // The base sits one level below the temporary root, so the walk at the end also notices a file
  // written next to the base and not just inside it.
  const fs::path base = t / "root";
  WriteText(base / "x.json", "keep");  // where "../../x" would land
  // Beyond separators and "..", the refused ids include ones with a dot, an inner blank or tab,
  // non-ASCII letters, a colon and a backslash.
  for (const char* id : {"../../x", "..", "a/b", "/etc/x", "task 1", "a\tb", "t.json", "задача",
                         "C:x", "a\\b"}) {
    ResumeState s;
    s.task_id = id;
    auto st = SaveResumeState(base, s);
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(errors::Is(st.error(), ErrResumeTaskIDUnsafe)) << id;
    // Loading and clearing must apply the same rule as saving: with "../../x" they would otherwise
    // read or delete the x.json planted above.
    EXPECT_FALSE(LoadResumeState(base, id)) << id;
    ClearResumeState(base, id);
  }
  ResumeState longID;
  // One character over the limit.
  longID.task_id = std::string(kMaxResumeTaskIDLength + 1, 'a');
  EXPECT_FALSE(SaveResumeState(base, longID));
  ResumeState blank;
  blank.task_id = "  ";
  // An id of blanks is empty once trimmed and gets its own message, not the unsafe-id error.
  auto st = SaveResumeState(base, blank);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "task id required");

  // Nothing but the one file was ever written.
  std::vector<fs::path> files;
  for (auto& e : fs::recursive_directory_iterator(t.path())) files.push_back(e.path());
  // The walk lists folders as well, so this also shows that a refused save does not even create
  // .pelorvane/resume.
  EXPECT_EQ(files, (std::vector<fs::path>{base, base / "x.json"}));
  EXPECT_EQ(ReadText(base / "x.json"), "keep");

  // The client's own ids, and ids with blanks around them, are fine.
  ResumeState own;
  // The id is trimmed before it becomes a file name, so the state is then loaded and cleared under
  // the id without blanks.
  own.task_id = " task_1700000000123456789 ";
  ASSERT_TRUE(SaveResumeState(base, own));
  EXPECT_TRUE(fs::exists(base / ".pelorvane/resume/task_1700000000123456789.json"));
  EXPECT_TRUE(LoadResumeState(base, "task_1700000000123456789"));
  ClearResumeState(base, "task_1700000000123456789");
  EXPECT_FALSE(fs::exists(base / ".pelorvane/resume/task_1700000000123456789.json"));
}

TEST(ResumeStateFile, PathsAndContentKey) {
  // A blank base means the current folder.
  EXPECT_EQ(ResumeDir("  "), fs::path("./.pelorvane/resume"));
  EXPECT_EQ(ResumeDir("/r"), fs::path("/r/.pelorvane/resume"));
  EXPECT_EQ(*ResumeFilePath("/r", " t-1 "), fs::path("/r/.pelorvane/resume/t-1.json"));
  // Unlike SaveResumeState, which refuses a blank id, the path function makes up a name for an
  // empty one. Searching with rfind from position 0 is a test for the prefix "task_".
  EXPECT_EQ(ResumeFilePath("/r", "").value().filename().string().rfind("task_", 0), 0u);
  // Each text part is trimmed at its ends, the blank inside "a b.txt" survives, and a negative
  // size is written as it is.
  EXPECT_EQ(BuildContentKey(" g ", "a b.txt ", -1, "\tMD5", " download\n"), "g|a b.txt|-1|MD5|download");
}

TEST(ResumeStateFile, SaveReplacesWhatSitsAtTheTemporaryName) {
  TempDir t;
  const fs::path dir = t / ".pelorvane/resume";
  fs::create_directories(dir);
  WriteText(t / "victim", "keep");
  // The temporary name follows from the task id, so something can already be there. Opening it for
  // writing as it stands would follow the link and overwrite victim.
  fs::create_symlink(t / "victim", dir / "a.json.tmp");
  ResumeState s;
  s.task_id = "a";
  ASSERT_TRUE(SaveResumeState(t.path(), s));
  EXPECT_EQ(ReadText(t / "victim"), "keep");  // the link was replaced, not followed
  EXPECT_TRUE(LoadResumeState(t.path(), "a"));
}

TEST(ResumeLookup, NewestStateOfAContentKey) {
  struct File {
    std::string id;
    int64_t updatedAt;
    int64_t mtime;
  };
  struct Case {
    const char* rule;
    std::vector<File> files;
    std::string want;
  };
  // Each row makes one criterion decide. In the first, b wins with updated_at 6 although its file
  // is older, 50 against 100; in the second the times in the states are equal and 200 beats 100;
  // in the third both are equal and a sorts before b.
  const std::vector<Case> cases = {
      {"larger updated_at wins", {{"a", 5, 100}, {"b", 6, 50}}, "b"},
      {"then the later modification", {{"a", 5, 100}, {"b", 5, 200}}, "b"},
      {"then the smaller task id", {{"b", 5, 100}, {"a", 5, 100}}, "a"},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const File& f : c.files) {
      ResumeState s;
      s.task_id = f.id;
      s.updated_at = f.updatedAt;
      s.content_key = "k";
      // The file name is not the task id plus .json, so the lookup has to find the state by what
      // the file contains.
      writeState(t.path(), s, "file_" + f.id + ".json");
      // The time is set after the write, since writing the file would reset it.
      setMtime(ResumeDir(t.path()) / ("file_" + f.id + ".json"), f.mtime);
    }
    auto got = FindResumeStateByContent(t.path(), "k");
    // Two layers are checked: the call succeeded, and it found a state. No match is an empty
    // optional, not an error.
    ASSERT_TRUE(got && *got) << c.rule;
    EXPECT_EQ((*got)->task_id, c.want) << c.rule;
  }
}

TEST(ResumeLookup, SkipsWhatCannotBeReadAndMatchesExactly) {
  TempDir t;
  EXPECT_FALSE(FindResumeStateByContent(t.path(), "k").value());  // no folder: none, no error
  const fs::path dir = ResumeDir(t.path());
  ResumeState s;
  s.task_id = "good";
  s.content_key = "k";
  writeState(t.path(), s);
  s.task_id = "spaced";
  // The leading blank makes this a different key: it must not match "k", and further down it is
  // found when asked for with the blank.
  s.content_key = " k";
  writeState(t.path(), s);
  // Damaged files, links and folders are passed over.
  WriteText(dir / "broken.json", "{\"task_id\":");
  ResumeState newer = s;
  newer.task_id = "linked";
  newer.content_key = "k";
  newer.updated_at = 99;
  // The target lies beside the resume folder and has no .json ending, so it can be reached just
  // through the link. Its updated_at of 99 is larger than that of "good", so following the link
  // would change the result.
  writeState(t.path(), newer, "../linked_target");
  fs::create_symlink(dir / "../linked_target", dir / "linked.json");
  fs::create_directories(dir / "folder.json");
  // One byte over the size limit.
  WriteText(dir / "big.json", std::string(kMaxResumeStateBytes + 1, ' '));

  auto got = FindResumeStateByContent(t.path(), "k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->task_id, "good");
  // A blank key finds nothing and is not an error, so states without a key are not treated as
  // matches for each other.
  EXPECT_FALSE(FindResumeStateByContent(t.path(), "  ").value());

  auto all = ListResumeStatesByContent(t.path(), " k");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].task_id, "spaced");
  EXPECT_TRUE(ListResumeStatesByContent(t.path(), "").empty());
}

// Holds the folder and clock of one listing test. Its states start out as ordinary interrupted
// downloads, 3 of 10 MiB done in 2 MiB chunks, and each case then changes what it wants to
// examine.
struct ListFixture {
  TempDir t;
  FakeClock clock;
  ResumeState state(std::string id, std::string key, int64_t updatedAt) {
    ResumeState s;
    s.task_id = std::move(id);
    s.content_key = std::move(key);
    s.direction = "download";
    s.file_size = 10 * kMiB;
    s.bytes_done = 3 * kMiB;
    s.chunk_size = 2 * kMiB;
    s.updated_at = updatedAt;
    return s;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    // 604800 seconds are seven days, counted back from the fake clock's time.
    for (const auto& s : ListUnfinishedResumeStates(t.path(), 604800s, &clock)) ids.push_back(s.task_id);
    return ids;
  }
};

TEST(ResumeUnfinished, ListsInterruptedTransfersNewestFirstOncePerKey) {
  ListFixture f;
  const int64_t day = 86400;
  // Of two states with the same key the newer one is listed. The two without a key below are not
  // merged; with equal times they come out in order of task id.
  writeState(f.t.path(), f.state("old_same_key", "k1", kNow - 2 * day));
  writeState(f.t.path(), f.state("new_same_key", "k1", kNow - day));
  writeState(f.t.path(), f.state("no_key_a", "", kNow - 3 * day));
  writeState(f.t.path(), f.state("no_key_b", "", kNow - 3 * day));
  // Eight days old by updated_at, one past the limit. Its file is later given a modification time
  // of one day ago, so the listing must go by the time in the state.
  writeState(f.t.path(), f.state("expired", "k2", kNow - 8 * day));
  // An updated_at of 0 exempts the state from expiry, even with a file 400 days old, and sorts it
  // last.
  writeState(f.t.path(), f.state("never_expires", "k3", 0));
  setMtime(ResumeDir(f.t.path()) / "never_expires.json", kNow - 400 * day);
  // This state and the two after it carry the current time, so they would head the list if they
  // were let through: an empty file, a transfer with no bytes done, and a count beyond the file's
  // size.
  auto empty = f.state("empty_file", "k4", kNow);
  empty.file_size = 0;
  empty.bytes_done = 0;
  writeState(f.t.path(), empty);
  auto nothing = f.state("nothing_done", "k5", kNow);
  nothing.bytes_done = 0;
  writeState(f.t.path(), nothing);
  auto beyond = f.state("beyond_end", "k6", kNow);
  beyond.bytes_done = beyond.file_size + 1;
  writeState(f.t.path(), beyond);
  // Equal modification times keep the order of writing from influencing the result.
  for (auto& e : fs::directory_iterator(ResumeDir(f.t.path())))
    if (e.path().filename() != "never_expires.json") setMtime(e.path(), kNow - day);
  EXPECT_EQ(f.listed(), (std::vector<std::string>{"new_same_key", "no_key_a", "no_key_b", "never_expires"}));
  EXPECT_TRUE(ListUnfinishedResumeStates(f.t / "missing", 0s, &f.clock).empty());
}

TEST(ResumeUnfinished, AStateAtItsEndNeedsItsTemporaryFile) {
  struct Case {
    const char* rule;
    std::string direction;
    int64_t tmpBytes;  // -1: no temporary file
    int64_t listedBytes;  // 0: not listed
  };
  // The states claim all 10 MiB, so the length of the temporary file decides for downloads,
  // rounded down to whole 2 MiB chunks: 5 MiB holds two, giving 4 MiB, and 1 MiB holds none, so
  // the state is dropped. An upload at its end is dropped even though a temporary file exists.
  const std::vector<Case> cases = {
      {"a shorter temporary file lists whole chunks", "download", 5 * kMiB, 4 * kMiB},
      {"a complete temporary file keeps the count", "download", 10 * kMiB, 10 * kMiB},
      {"a missing temporary file", "download", -1, 0},
      {"an empty temporary file", "download", 0, 0},
      {"less than one chunk left", "download", kMiB, 0},
      {"an upload at its end", "upload", 5 * kMiB, 0},
  };
  for (const auto& c : cases) {
    ListFixture f;
    const fs::path tmp = f.t / "movie.tmp";
    if (c.tmpBytes >= 0) {
      WriteText(tmp, "");
      // Extending the empty file gives it the wanted length without writing megabytes of data; the
      // listing looks at length, not content.
      fs::resize_file(tmp, static_cast<uintmax_t>(c.tmpBytes));
    }
    auto s = f.state("t", "k", kNow);
    s.direction = c.direction;
    s.bytes_done = s.file_size;
    s.temp_path = tmp.string();
    writeState(f.t.path(), s);
    auto got = ListUnfinishedResumeStates(f.t.path(), 604800s, &f.clock);
    if (c.listedBytes == 0) {
      EXPECT_TRUE(got.empty()) << c.rule;
    } else {
      ASSERT_EQ(got.size(), 1u) << c.rule;
      EXPECT_EQ(got[0].bytes_done, c.listedBytes) << c.rule;
    }
  }
}

TEST(ResumeCleanup, RemovesFilesModifiedBeforeTheCutOff) {
  TempDir t;
  FakeClock clock;
  const fs::path dir = ResumeDir(t.path());
  const int64_t day = 86400;
  WriteText(dir / "old.json", "anything");  // content and updated_at play no part
  // The ending is matched without regard to case, so this file is removed as well.
  WriteText(dir / "OLD2.JSON", "{}");
  WriteText(dir / "fresh.json", "{}");
  WriteText(dir / "old.json.tmp", "{}");
  WriteText(dir / "old.txt", "{}");
  fs::create_directories(dir / "folder.json");
  // Times are set once everything exists. The .tmp file, the .txt file and the folder are as old
  // as the removed files, so it is their name or kind that spares them.
  for (const char* n : {"old.json", "OLD2.JSON", "old.json.tmp", "old.txt", "folder.json"})
    setMtime(dir / n, kNow - 8 * day);
  setMtime(dir / "fresh.json", kNow - 6 * day);

  // An age of 0 does not mean "remove everything": it selects a default that lies between the six
  // days of fresh.json and the eight days of the others.
  EXPECT_EQ(CleanupExpiredResumeStates(t.path(), 0s, &clock), 2);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"fresh.json", "old.json.tmp", "old.txt", "folder.json"}));
  EXPECT_EQ(CleanupExpiredResumeStates(t.path(), 24h, &clock), 1);  // a shorter age
  EXPECT_EQ(CleanupExpiredResumeStates(t / "missing", 0s, &clock), 0);
}

TEST(ResumeRebase, KeepsTheContiguousPrefixInWholeNewChunks) {
  ResumeState s;
  s.task_id = "t";
  s.file_size = 10 * kMiB;
  s.chunk_size = kMiB;
  s.bytes_done = 5 * kMiB;
  s.completed_chunks = {0, 1, 2, 4};
  s.last_requested = {{3, 1}};
  s.retry_count = {{3, 2}};
  // Chunks 0 to 2 are contiguous and make 3 MiB; chunk 4 lies behind the hole at 3 and is given
  // up, whatever bytes_done says. 3 MiB holds one whole 2 MiB chunk, so 2 MiB remain. The request
  // times and retry counts are keyed by old chunk indices and would point at the wrong data, so
  // they are cleared.
  auto r = NormalizeResumeStateChunkSize(s, 2 * kMiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes_done, 2 * kMiB);
  EXPECT_EQ(r->chunk_size, 2 * kMiB);
  EXPECT_EQ(r->chunk_idx_done, 1);
  EXPECT_EQ(r->completed_chunks, (std::vector<int64_t>{0}));
  EXPECT_TRUE(r->last_requested.empty() && r->retry_count.empty());
  EXPECT_EQ(r->task_id, "t");

  // A complete 5 MiB file keeps 4 MiB of 2 MiB chunks.
  ResumeState whole;
  whole.file_size = 5 * kMiB;
  whole.chunk_size = kMiB;
  whole.bytes_done = 5 * kMiB;
  // The order of the list does not matter for finding the prefix. The last 1 MiB does not fill a
  // new chunk and has to be fetched again.
  whole.completed_chunks = {4, 3, 2, 1, 0};
  auto w = NormalizeResumeStateChunkSize(whole, 2 * kMiB);
  EXPECT_EQ(w->bytes_done, 4 * kMiB);
  EXPECT_EQ(w->completed_chunks, (std::vector<int64_t>{0, 1}));
  // chunk_idx_done is the number of chunks kept, which is also the index of the next one, not the
  // index of the last one done.
  EXPECT_EQ(w->chunk_idx_done, 2);

  // Nothing to re-base.
  ResumeState noSize = s;
  // Without a usable old or new size, or when both are equal, the state comes back untouched, with
  // its request times and retry counts.
  noSize.chunk_size = 0;
  EXPECT_EQ(NormalizeResumeStateChunkSize(noSize, 2 * kMiB), noSize);
  EXPECT_EQ(NormalizeResumeStateChunkSize(s, kMiB), s);
  EXPECT_EQ(NormalizeResumeStateChunkSize(s, 0), s);
  EXPECT_FALSE(NormalizeResumeStateChunkSize(std::nullopt, kMiB));

  // A damaged state cannot make the list grow without bound.
  ResumeState huge;
  // One finished chunk of 2^60 bytes would turn into 2^60 indices at a chunk size of 1. The list
  // stops at its bound, and bytes_done shrinks with it so that the two still agree.
  huge.file_size = huge.bytes_done = int64_t(1) << 60;
  huge.chunk_size = int64_t(1) << 60;
  huge.completed_chunks = {0};
  auto h = NormalizeResumeStateChunkSize(huge, 1);
  EXPECT_EQ(h->completed_chunks.size(), kMaxResumeCompletedChunks);
  EXPECT_EQ(h->bytes_done, int64_t(kMaxResumeCompletedChunks));
}

// The bounds of the kept prefix, one row each.
TEST(ResumeRebase, KeptPrefixRows) {
  struct Row {
    std::string name;
    int64_t fileSize, oldChunk, bytesDone;
    std::vector<int64_t> completed;
    int64_t newChunk;
    int64_t wantBytes;  // -1: the state comes back unchanged
  };
  const int64_t half = kMiB / 2;
  // The kept bytes are the smallest of the contiguous prefix, bytes_done and the file size,
  // rounded down to new chunks. Second row: a prefix of 4 MiB but 3 MiB done leaves one chunk, 2
  // MiB. Third row: four old chunks would be 4 MiB, the file ends at 3.5 MiB, and that is exactly
  // seven chunks of half a MiB.
  const std::vector<Row> rows = {
      {"negative indexes ignored", 10 * kMiB, kMiB, 2 * kMiB, {-3, -1, 0, 1}, 2 * kMiB, 2 * kMiB},
      {"bytes done below the prefix", 10 * kMiB, kMiB, 3 * kMiB, {0, 1, 2, 3}, 2 * kMiB, 2 * kMiB},
      {"file ends inside the last chunk", 3 * kMiB + half, kMiB, 3 * kMiB + half, {0, 1, 2, 3}, half, 3 * kMiB + half},
      {"chunks beyond the file not counted", 2 * kMiB, kMiB, 2 * kMiB, {0, 1, 2, 3}, half, 2 * kMiB},
      {"empty file", 0, kMiB, 0, {0}, half, 0},
      {"negative old chunk size", 10 * kMiB, -kMiB, 2 * kMiB, {0, 1}, 2 * kMiB, -1},
      {"negative new chunk size", 10 * kMiB, kMiB, 2 * kMiB, {0, 1}, -2 * kMiB, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ResumeState s;
    s.file_size = r.fileSize;
    s.chunk_size = r.oldChunk;
    s.bytes_done = r.bytesDone;
    s.completed_chunks = r.completed;
    // A leftover request time shows whether it was cleared by a re-base or kept by a state
    // returned unchanged.
    s.last_requested = {{5, 1}};
    auto got = NormalizeResumeStateChunkSize(s, r.newChunk);
    ASSERT_TRUE(got);
    if (r.wantBytes < 0) {
      EXPECT_EQ(*got, s);
      continue;
    }
    const int64_t n = r.wantBytes / r.newChunk;
    EXPECT_EQ(got->bytes_done, n * r.newChunk);
    EXPECT_EQ(got->chunk_size, r.newChunk);
    EXPECT_EQ(got->chunk_idx_done, n);
    std::vector<int64_t> want;
    for (int64_t i = 0; i < n; ++i) want.push_back(i);
    EXPECT_EQ(got->completed_chunks, want);
    EXPECT_TRUE(got->last_requested.empty());
  }
}

// ---- completed chunks kept as runs ----

// A 100 GiB file in 16 KiB chunks, received but for a few holes.
std::vector<ChunkRange> hundredGiBRuns(int64_t& chunks) {
  chunks = (int64_t(100) << 30) / 16384;  // 6,553,600
  std::vector<ChunkRange> runs;
  int64_t start = 0;
  // Holes fall at 1000, 105729 and so on, 63 in all below 6,553,600. With the final run that makes
  // 64 runs, and 63 holes plus the 3 chunks at the end make 66 missing.
  for (int64_t hole = 1000; hole < chunks; hole += 104729) {
    runs.emplace_back(start, hole);
    start = hole + 1;
  }
  runs.emplace_back(start, chunks - 3);  // the last chunks still missing
  return runs;
}

TEST(ResumeStateRanges, AHundredGiBSetRoundTripsAsRuns) {
  TempDir t;
  FakeClock clock;
  int64_t chunks = 0;
  ResumeState s;
  s.task_id = "task_1";
  s.content_key = "k";
  s.chunk_size = 16384;
  // This call also sets chunks, so it has to come before file_size is computed from it.
  s.completed_ranges = hundredGiBRuns(chunks);
  s.file_size = chunks * 16384;
  ASSERT_GT(s.completed_ranges.size(), 60u);
  ASSERT_GT(RunChunkCount(s.completed_ranges), uint64_t(chunks) - 100);

  // Written from the runs: a small file, no chunk listed one by one.
  auto text = EncodeResumeState(s);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_LT(text->size(), 8u << 10);
  auto doc = nlohmann::json::parse(*text);
  ASSERT_TRUE(doc.contains("completed_ranges"));
  EXPECT_FALSE(doc.contains("completed_chunks"));
  EXPECT_EQ(doc["completed_ranges"].size(), s.completed_ranges.size());

  // Read back as runs, from the text and through the store.
  auto back = DecodeResumeState(*text, ChunkForm::kRanges);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, s);
  EXPECT_TRUE(back->completed_chunks.empty());
  ASSERT_TRUE(SaveResumeState(t.path(), s, &clock));
  ResumeState want = s;
  want.updated_at = kNow;
  auto loaded = LoadResumeState(t.path(), "task_1", ChunkForm::kRanges);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, want);
  auto found = FindResumeStateByContent(t.path(), "k", ChunkForm::kRanges);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, want);
  // Re-basing to the size it has keeps the runs as they are.
  EXPECT_EQ(NormalizeResumeStateChunkSize(*loaded, 16384), *loaded);
}

// Beyond 256 GiB in 16 KiB chunks a state no longer fits the index form;
// as runs it is saved and resumed like any other.
TEST(ResumeStateRanges, MoreChunksThanTheIndexBoundStillSaveAndLoad) {
  TempDir t;
  FakeClock clock;
  // 2^40 / 2^14 is 2^26, or 67,108,864 chunks.
  const int64_t chunks = (int64_t(1) << 40) / 16384;  // 1 TiB
  ASSERT_GT(uint64_t(chunks), kMaxResumeCompletedChunks);
  ResumeState s;
  s.task_id = "task_1";
  s.chunk_size = 16384;
  s.file_size = chunks * 16384;
  s.bytes_done = (chunks - 1) * 16384;
  // The hole is the single chunk at chunks / 2, which matches the chunks - 1 counted in
  // bytes_done.
  s.completed_ranges = {{0, chunks / 2}, {chunks / 2 + 1, chunks}};
  ASSERT_TRUE(SaveResumeState(t.path(), s, &clock));
  auto loaded = LoadResumeState(t.path(), "task_1", ChunkForm::kRanges);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->completed_ranges, s.completed_ranges);
  // The index form keeps its bound and says so.
  auto asIndexes = LoadResumeState(t.path(), "task_1");
  // The same file that loaded as runs is refused here, because without the last argument every
  // chunk would be expanded into an index.
  ASSERT_FALSE(asIndexes);
  EXPECT_TRUE(errors::Is(asIndexes.error(), ErrResumeStateTooLarge));
}

// Runs are written exactly as the same chunks listed one by one.
TEST(ResumeStateRanges, RunsWriteTheSameTextAsIndexes) {
  struct Case {
    const char* rule;
    std::vector<ChunkRange> runs;
  };
  const std::vector<Case> cases = {
      {"a long run", {{0, 10}}},
      {"one run of two stays plain", {{0, 2}}},
      {"one chunk stays plain", {{5, 6}}},
      {"scattered chunks stay plain", {{0, 1}, {2, 3}, {4, 5}}},
      {"runs with holes", {{0, 3}, {5, 7}, {9, 10}, {12, 40}}},
      {"a resumed sender's run", {{7, 30}}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    ResumeState byIndex = sample(), byRun = sample();
    byIndex.completed_chunks.clear();
    // Runs are half-open, so {5, 6} adds just chunk 5.
    for (auto [a, b] : c.runs)
      for (int64_t j = a; j < b; ++j) byIndex.completed_chunks.push_back(j);
    byRun.completed_chunks.clear();
    byRun.completed_ranges = c.runs;
    auto want = EncodeResumeState(byIndex);
    auto got = EncodeResumeState(byRun);
    ASSERT_TRUE(want && got) << c.rule;
    EXPECT_EQ(*got, *want) << c.rule;
    // Either form reads it back as the same set.
    auto runs = DecodeResumeState(*got, ChunkForm::kRanges);
    auto indexes = DecodeResumeState(*got);
    ASSERT_TRUE(runs && indexes) << c.rule;
    // Short sets are written as a plain list and stay one even when runs are asked for, so the
    // comparison goes through CompletedRuns, which turns either field into runs.
    EXPECT_EQ(CompletedRuns(*runs), c.runs) << c.rule;
    EXPECT_EQ(indexes->completed_chunks, byIndex.completed_chunks) << c.rule;
  }
}

TEST(ResumeStateRanges, ReadingRunsMergesWhatTheFileHolds) {
  struct Case {
    const char* rule;
    const char* text;
    std::vector<ChunkRange> runs;
    std::vector<int64_t> chunks;
  };
  // [0,3] and [2,4] overlap and give [0,4); [5,7] and [7,8] touch and give [5,8). The 4 in the
  // list would close the gap between them, but the list is ignored when there are ranges. The
  // largest possible range, refused in the index form, costs a single run here.
  const std::vector<Case> cases = {
      {"unsorted, overlapping and touching ranges merge; empty and reversed add nothing",
       R"({"completed_ranges":[[5,7],[0,3],[2,4],[7,8],[9,9],[9,3]],"completed_chunks":[4]})", {{0, 4}, {5, 8}}, {}},
      {"a range beyond the index bound is one run", R"({"completed_ranges":[[0,9223372036854775807]]})",
       {{0, INT64_MAX}}, {}},
      {"a plain list stays as it is", R"({"completed_ranges":[],"completed_chunks":[4,1,1]})", {}, {4, 1, 1}},
  };
  for (const auto& c : cases) {
    auto s = DecodeResumeState(c.text, ChunkForm::kRanges);
    ASSERT_TRUE(s) << c.rule << ": " << s.error().Message();
    EXPECT_EQ(s->completed_ranges, c.runs) << c.rule;
    EXPECT_EQ(s->completed_chunks, c.chunks) << c.rule;
  }
  // Asking for runs relaxes the bound on the number of chunks, not the checks on form.
  for (const char* bad : {R"({"completed_ranges":[[0]]})", R"({"completed_ranges":[[0,"1"]]})",
                          R"({"completed_chunks":[1,"2"]})"}) {
    EXPECT_FALSE(DecodeResumeState(bad, ChunkForm::kRanges)) << bad;
  }
}

TEST(ResumeStateRanges, BothFieldsTogetherAreOneSet) {
  ResumeState s;
  s.task_id = "t";
  s.completed_chunks = {12, 3, 3, 20};
  s.completed_ranges = {{0, 3}, {10, 12}};
  // Chunk 3 extends [0,3) to [0,4) and its duplicate adds nothing, 12 extends [10,12) to [10,13),
  // and 20 becomes a run of its own.
  EXPECT_EQ(CompletedRuns(s), (std::vector<ChunkRange>{{0, 4}, {10, 13}, {20, 21}}));
  auto text = EncodeResumeState(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(*text)["completed_ranges"], nlohmann::json({{0, 4}, {10, 13}, {20, 21}}));
}

TEST(ResumeRebase, RunsStayRuns) {
  ResumeState s;
  s.task_id = "t";
  s.file_size = 10 * kMiB;
  s.chunk_size = kMiB;
  s.bytes_done = 5 * kMiB;
  s.completed_ranges = {{0, 3}, {4, 5}};
  s.retry_count = {{3, 2}};
  // The same numbers as in the index form: [0,3) is 3 MiB, which holds one whole 2 MiB chunk, and
  // the run behind the hole is dropped.
  auto r = NormalizeResumeStateChunkSize(s, 2 * kMiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes_done, 2 * kMiB);
  EXPECT_EQ(r->chunk_idx_done, 1);
  EXPECT_EQ(r->completed_ranges, (std::vector<ChunkRange>{{0, 1}}));
  EXPECT_TRUE(r->completed_chunks.empty() && r->retry_count.empty());

  // A prefix of more chunks than the index form may hold is kept whole.
  ResumeState huge;
  huge.file_size = huge.bytes_done = int64_t(1) << 60;
  huge.chunk_size = int64_t(1) << 60;
  huge.completed_ranges = {{0, 1}};
  auto h = NormalizeResumeStateChunkSize(huge, 1);
  // 2^60 chunks are still one run, so the cap that cuts the index list short is not needed here.
  EXPECT_EQ(h->completed_ranges, (std::vector<ChunkRange>{{0, int64_t(1) << 60}}));
  EXPECT_EQ(h->bytes_done, int64_t(1) << 60);

  // No prefix from chunk 0: nothing is kept.
  ResumeState gap = s;
  // Chunk 0 is missing, so the prefix is empty and bytes_done falls from 5 MiB to 0 although four
  // chunks had arrived.
  gap.completed_ranges = {{1, 5}};
  auto g = NormalizeResumeStateChunkSize(gap, 2 * kMiB);
  EXPECT_EQ(g->bytes_done, 0);
  EXPECT_TRUE(g->completed_ranges.empty() && g->completed_chunks.empty());
}

}  // namespace
}  // namespace pelorvane::core
