/*
 * Runs Receive, ReceiveRoom and Retire against real folders, with chunks served from memory. Rig
 * holds one file's data, its folders and a log of fetches and progress; its run() passes these to
 * Receive and can swap in another install step. Verified chunks go into a checkpoint in the
 * private folder, are merged into one file and are then renamed into the destination, so the tests
 * compare what each of those places holds afterwards. Failures come from scripted fetches,
 * prepared leftovers and forked children that lose rights, hit a size limit or get killed. A
 * second run on the same Rig is what shows resuming, because the checkpoint lives on disk.
 */
#include "offline/receive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "offline/checkpoint.h"
#include "support/temp_dir.h"

namespace pelorvane::offline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr int64_t C = kDeliveryChunkBytes;

// A file that cannot be opened also reads as an empty string, so tests that care whether it exists
// check that separately.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Repeatable pseudo-random bytes: the same size and seed give the same data, and another seed
// gives different data of equal length. The unsigned arithmetic is meant to wrap.
std::string content(size_t n, uint8_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Moves without replacing (renameat2 RENAME_NOREPLACE).
Status installNoReplace(const fs::path& from, const fs::path& to) {
  // The kernel checks and renames in one step, so a file that appears at the last moment is not
  // overwritten. The errno travels in the PathError, which lets Receive tell a taken name, where
  // it tries the next one, from a failure such as EIO, where it stops.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(PathError("rename", to, errno));
  return Ok();
}

// One file to receive, together with everything a test looks at afterwards. The constructor does
// not create dest or priv; tests that plant files there create the folders first.
struct Rig {
  TempDir tmp;
  fs::path dest = tmp / "Downloads";
  fs::path priv = tmp / "offline-receive";
  std::string data;
  File file;
  // Calls per chunk index, added up over every run until a test clears them. Changes made in a
  // forked child stay in the child.
  std::map<int64_t, int> fetched;
  std::function<Result<Chunk>(int64_t)> script;  // replaces the plain answer
  std::vector<int64_t> progress;

  explicit Rig(size_t size, std::string name = "report.pdf") {
    data = content(size);
    file = File{"dlv_1", std::move(name), static_cast<int64_t>(size), Sha256Hex(data)};
  }

  // Chunk i is the C bytes from i * C, and the last one is shorter: with 2 * C + 1000 bytes, chunk
  // 2 holds 1000. substr throws if i * C lies past the end of the data.
  Result<Chunk> answer(int64_t i) const {
    Chunk c;
    const size_t at = static_cast<size_t>(i * C);
    std::string_view part = std::string_view(data).substr(at, static_cast<size_t>(C));
    c.data.assign(part.begin(), part.end());
    c.digest = Sha256Hex(c.data);
    return c;
  }

  // The returned function keeps a pointer to this Rig, so the Rig must outlive it and stay where
  // it is. A call is counted before the script runs, so failed fetches count too.
  ChunkFetcher fetcher() {
    return [this](const Context&, int64_t i) -> Result<Chunk> {
      fetched[i]++;
      if (script) return script(i);
      return answer(i);
    };
  }

  Result<fs::path> run(const InstallFunc& install = installNoReplace) {
    return Receive(Context::Background(), file, dest, priv, fetcher(),
                   [this](int64_t n) -> Status {
                     progress.push_back(n);
                     return Ok();
                   },
                   install);
  }

  // The name depends on both the ID and the digest. A test that changes file.SHA256 must do so
  // before it runs or looks here, or it would look at another checkpoint.
  fs::path checkpoint() const { return priv / checkpointKey(file.ID, file.SHA256).name; }
  std::vector<std::string> privateNames() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(priv)) out.push_back(e.path().filename().string());
    return out;
  }
  // Records a resume would use, and whether a retirement receipt ends the
  // checkpoint (an attempt's clean-up appends one).
  std::pair<int64_t, bool> stored(int64_t chunkBytes = C) const {
    // -1 means no checkpoint or no good header, while 0 means a good header without usable
    // records. The chunk size must be the one the checkpoint was written with, since records are
    // located by it.
    int fd = ::open(checkpoint().c_str(), O_RDONLY);
    if (fd < 0) return {-1, false};
    auto scan = scanCheckpoint(fd, checkpointKey(file.ID, file.SHA256).header, file.Size, chunkBytes);
    ::close(fd);
    if (!scan || scan->header != HeaderState::Good) return {-1, false};
    return {scan->usable, scan->endsWithReceipt};
  }
  int fetchCount() const {
    int n = 0;
    for (auto& [i, c] : fetched) n += c;
    return n;
  }
};

TEST(OfflineReceive, WholeFileInChunks) {
  // Two full chunks and one of 1000 bytes, hence three fetches.
  Rig r(2 * C + 1000);
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, r.dest / "report.pdf");
  EXPECT_EQ(readAll(*got), r.data);
  EXPECT_EQ(r.fetchCount(), 3);
  EXPECT_EQ(r.progress.back(), r.file.Size);
  EXPECT_TRUE(r.privateNames().empty());
  struct stat st {};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // The merge file has several hard links while it is being built. A count of 1 shows that no
  // private name still refers to the installed file.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(OfflineReceive, EmptyFileFetchesNothing) {
  Rig r(0);
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readAll(*got), "");
  EXPECT_EQ(r.fetchCount(), 0);
  EXPECT_TRUE(r.privateNames().empty());
}

TEST(OfflineReceive, InterruptedResumesWithMissingChunksOnly) {
  // Four chunks, 0 to 3. The fetch of chunk 2 fails, so records 0 and 1 are what remains.
  Rig r(3 * C + 5);
  const Error cut = Error::New("network went away");
  r.script = [&](int64_t i) -> Result<Chunk> {
    if (i == 2) return Fail(cut);
    return r.answer(i);
  };
  auto first = r.run();
  ASSERT_FALSE(first);
  EXPECT_TRUE(errors::Is(first.error(), cut));  // unchanged
  EXPECT_FALSE(fs::exists(r.dest / "report.pdf"));
  EXPECT_EQ(r.stored().first, 2);
  // The file is a 53-byte header, then C + 32 bytes for each record, then 60 bytes if a receipt
  // ends it.
  EXPECT_EQ(fs::file_size(r.checkpoint()), 53 + 2 * (C + 32) + (r.stored().second ? 60 : 0));

  // A damaged stored record is fetched again.
  {
    // Offset 95 lies past the header and inside the first record, so only chunk 0 is damaged.
    int fd = ::open(r.checkpoint().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const char x = 'x';
    ASSERT_EQ(::pwrite(fd, &x, 1, 53 + 32 + 10), 1);
    ::close(fd);
  }
  r.script = nullptr;
  r.fetched.clear();
  auto second = r.run();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(readAll(*second), r.data);
  // Chunk 0 was damaged, and 2 and 3 were never stored. Chunk 1 is reused although it lies behind
  // a damaged record, so one bad record does not cost the ones after it.
  EXPECT_EQ(r.fetched, (std::map<int64_t, int>{{0, 1}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(r.privateNames().empty());
}

TEST(OfflineReceive, WrongChunksAreRefusedBeforeTheyAreWritten) {
  struct Case {
    const char* rule;
    std::function<void(Chunk&)> spoil;
  };
  // Each entry spoils chunk 0 after its digest was computed, so length, digest and data disagree
  // in one way at a time.
  const Case cases[] = {
      {"one byte short", [](Chunk& c) { c.data.pop_back(); }},
      {"one byte long", [](Chunk& c) { c.data.push_back(0); }},
      {"digest of other data", [](Chunk& c) { c.digest = Sha256Hex(std::string("x")); }},
      {"data changed", [](Chunk& c) { c.data[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    Rig r(C + 10);
    r.script = [&](int64_t i) -> Result<Chunk> {
      auto a = r.answer(i);
      if (i == 0) c.spoil(*a);
      return a;
    };
    auto got = r.run();
    ASSERT_FALSE(got) << c.rule;
    EXPECT_TRUE(errors::Is(got.error(), ErrContentMismatch)) << c.rule;
    EXPECT_EQ(r.stored().first, 0) << c.rule;
    // 113 is the 53-byte header plus a 60-byte receipt; either size means that no part of the
    // chunk was written.
    EXPECT_EQ(fs::file_size(r.checkpoint()), r.stored().second ? 113u : 53u) << c.rule;
    // is_empty throws for a missing path, so this also needs the destination folder to exist.
    EXPECT_TRUE(fs::is_empty(r.dest)) << c.rule;
  }
  // A digest in upper case is the same digest.
  Rig r(100);
  r.script = [&](int64_t i) -> Result<Chunk> {
    auto a = r.answer(i);
    for (auto& ch : a->digest) ch = static_cast<char>(std::toupper(ch));
    return a;
  };
  EXPECT_TRUE(r.run());
}

TEST(OfflineReceive, WholeDigestMismatchCutsTheCheckpointToItsHeader) {
  Rig r(C + 10);
  // Each chunk still passes its own digest, so only the check over the whole file can fail. As
  // nothing then tells which record is wrong, none may be kept for the next attempt.
  r.file.SHA256 = std::string(64, '0');
  auto got = r.run();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrContentMismatch));
  EXPECT_EQ(r.stored().first, 0);
  EXPECT_EQ(fs::file_size(r.checkpoint()), r.stored().second ? 113u : 53u);
  EXPECT_TRUE(fs::is_empty(r.dest));
}

TEST(OfflineReceive, CheckpointHeaderPrefixAndDamage) {
  Rig r(1000);
  fs::create_directories(r.priv);
  const CheckpointKey key = checkpointKey(r.file.ID, r.file.SHA256);
  // The first 20 of the header's 53 bytes, as a write cut short would leave them. They agree with
  // the expected header, so the receive carries on.
  writeAll(r.checkpoint(), std::string(reinterpret_cast<const char*>(key.header.data()), 20));
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readAll(*got), r.data);

  Rig d(1000);
  fs::create_directories(d.priv);
  // Same length as the prefix above but other bytes, so it may be someone else's file: it is
  // refused, kept byte for byte, and nothing is fetched.
  const std::string junk(20, 'j');
  writeAll(d.checkpoint(), junk);
  auto refused = d.run();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrLocalStorage));
  EXPECT_EQ(readAll(d.checkpoint()), junk);
  EXPECT_EQ(d.fetchCount(), 0);

  // A whole file of another key is damaged too, and left as it was.
  const std::string other(200, 'o');
  writeAll(d.checkpoint(), other);
  EXPECT_FALSE(d.run());
  EXPECT_EQ(readAll(d.checkpoint()), other);
}

TEST(OfflineReceive, TargetNames) {
  struct Case {
    const char* rule;
    std::string name;
    // A name ending in a slash stands for a folder.
    std::vector<std::pair<std::string, bool>> existing;  // name, identical content
    std::string want;
    bool fetches;
  };
  // Names are tried in order: the plain one, then (1), (2) and so on before the extension. The
  // first name holding identical content is returned without a fetch; one holding anything else,
  // or a folder, is passed over. For ".profile" the whole name counts as the extension, so the
  // number lands in front of it.
  const Case cases[] = {
      {"free name", "report.pdf", {}, "report.pdf", true},
      {"identical file there", "report.pdf", {{"report.pdf", true}}, "report.pdf", false},
      {"different file there", "report.pdf", {{"report.pdf", false}}, "report (1).pdf", true},
      {"two different files", "report.pdf", {{"report.pdf", false}, {"report (1).pdf", false}}, "report (2).pdf",
       true},
      {"identical numbered file", "report.pdf", {{"report.pdf", false}, {"report (1).pdf", true}}, "report (1).pdf",
       false},
      {"no extension", "report", {{"report", false}}, "report (1)", true},
      {"only an extension", ".profile", {{".profile", false}}, " (1).profile", true},
      {"a folder of the name", "report.pdf", {{"report.pdf/", false}}, "report (1).pdf", true},
  };
  for (const auto& c : cases) {
    Rig r(3000, c.name);
    fs::create_directories(r.dest);
    for (const auto& [n, same] : c.existing) {
      if (n.ends_with('/')) {
        fs::create_directories(r.dest / n);
        continue;
      }
      // The other content has the same 3000 bytes of length, so size alone cannot settle whether
      // two files are identical.
      writeAll(r.dest / n, same ? r.data : content(3000, 9));
    }
    auto got = r.run();
    ASSERT_TRUE(got) << c.rule << ": " << got.error().Message();
    EXPECT_EQ(got->filename().string(), c.want) << c.rule;
    EXPECT_EQ(readAll(*got), r.data) << c.rule;
    EXPECT_EQ(r.fetchCount() > 0, c.fetches) << c.rule;
    EXPECT_TRUE(r.privateNames().empty()) << c.rule;
    for (const auto& [n, same] : c.existing) {
      // Files that were passed over must keep their content.
      if (!same && !n.ends_with('/')) {
        EXPECT_EQ(readAll(r.dest / n), content(3000, 9)) << c.rule;
      }
    }
  }
}

// Drops the capabilities that let this (root) process read any file, so a
// file's own mode bits apply to it.
bool dropFileReadOverride() {
  // Version 3 spreads the capability bits over two 32-bit words, so cap / 32 picks the word and
  // cap % 32 the bit. Pid 0 means the calling thread.
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct d[2]{};
  if (::syscall(SYS_capget, &h, d) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    d[cap / 32].effective &= ~(1u << (cap % 32));
    // Cleared along with the effective bit, so the process cannot raise the capability again. That
    // is why the caller does this in a child.
    d[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &h, d) == 0;
}

// A file of the name and size that cannot be opened is not skipped for the
// next free name: the receive fails with the local storage error and
// fetches nothing.
TEST(OfflineReceive, AnUnreadableCandidateIsALocalStorageError) {
  Rig r(3000);
  fs::create_directories(r.dest);
  writeAll(r.dest / "report.pdf", r.data);
  ::chmod((r.dest / "report.pdf").c_str(), 0);
  // The lost capabilities must not reach the other tests. The child leaves through _exit, which
  // runs no destructors, so the temporary folder both processes use stays until the parent is
  // done; its exit code is the result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!dropFileReadOverride()) ::_exit(40);
    // Checks that the mode bits really apply now; if the file still opens, the test would prove
    // nothing and is skipped.
    if (::open((r.dest / "report.pdf").c_str(), O_RDONLY) >= 0) ::_exit(41);  // still readable
    auto got = r.run();
    if (got) ::_exit(20);
    if (!errors::Is(got.error(), ErrLocalStorage)) ::_exit(30);
    ::_exit(r.fetchCount() == 0 && !fs::exists(r.dest / "report (1).pdf") ? 0 : 31);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 40 || WEXITSTATUS(status) == 41) GTEST_SKIP() << "cannot drop the read override";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: installed under the next name, 30: another error, 31: fetched";
}

TEST(OfflineReceive, TargetTakenDuringInstallGoesToTheNextName) {
  Rig r(5000);
  int calls = 0;
  auto got = r.run([&](const fs::path& from, const fs::path& to) -> Status {
    // Creates the target just before the first rename, after Receive had already found the name
    // free. The rename then fails because the target exists, and the second call gets the next
    // name.
    if (calls++ == 0) writeAll(to, "someone else's");
    return installNoReplace(from, to);
  });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->filename(), "report (1).pdf");
  EXPECT_EQ(readAll(r.dest / "report.pdf"), "someone else's");
  EXPECT_EQ(readAll(*got), r.data);
  EXPECT_TRUE(r.privateNames().empty());
}

TEST(OfflineReceive, SecondReceiveOfTheSameFileFailsAtOnce) {
  Rig r(C + 1);
  // Starts as another error, so the ErrLocalStorage check below also proves that the inner receive
  // ran.
  Result<fs::path> inner = Fail(Error::New("not run"));
  Rig& rr = r;
  r.script = [&](int64_t i) -> Result<Chunk> {
    if (i == 0) {
      // Runs inside the outer receive's first fetch, while that one still holds the checkpoint.
      // The inner call must fail rather than wait, since the outer one cannot go on until this
      // function returns.
      inner = Receive(Context::Background(), rr.file, rr.dest, rr.priv,
                      [&](const Context&, int64_t j) { return rr.answer(j); },
                      [](int64_t) { return Ok(); }, installNoReplace);
      // Retire must leave a checkpoint in use alone, with its merge link; the outer receive still
      // needs both and finishes normally.
      Retire(rr.priv, rr.file.ID, rr.file.SHA256);
      EXPECT_TRUE(fs::exists(rr.checkpoint()));
      EXPECT_TRUE(fs::exists(rr.checkpoint().string() + ".merge.owned"));
    }
    return rr.answer(i);
  };
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_FALSE(inner);
  EXPECT_TRUE(errors::Is(inner.error(), ErrLocalStorage));
  EXPECT_TRUE(r.privateNames().empty());
}

TEST(OfflineReceive, ProgressAndTokenErrorsAreReturnedUnchanged) {
  Rig r(2 * C);
  const Error stop = Error::New("stop");
  auto got = Receive(Context::Background(), r.file, r.dest, r.priv, r.fetcher(),
                     [&](int64_t n) -> Status {
                       // Reached once chunk 0 is stored, so the receive stops with one record kept
                       // and chunk 1 not fetched.
                       if (n >= C) return Fail(stop);
                       return Ok();
                     },
                     installNoReplace);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), stop));
  // Cancelled before it starts: the context's own error comes back, nothing more is fetched and
  // the stored record survives.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = Receive(ctx, r.file, r.dest, r.priv, r.fetcher(), [](int64_t) { return Ok(); }, installNoReplace);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ctx.Err()));
  EXPECT_TRUE(fs::is_empty(r.dest));
  // Only the first chunk was ever fetched; it was kept.
  EXPECT_EQ(r.fetched, (std::map<int64_t, int>{{0, 1}}));
  EXPECT_EQ(r.stored().first, 1);
}

// Each call has one bad argument and the rest good: a relative folder, a missing callback or a
// file name with a slash.
TEST(OfflineReceive, BadArgumentsAreLocalStorageErrors) {
  Rig r(10);
  auto local = [](const Result<fs::path>& g) { return !g && errors::Is(g.error(), ErrLocalStorage); };
  auto ok = [](int64_t) { return Ok(); };
  EXPECT_TRUE(local(Receive(Context::Background(), r.file, "rel", r.priv, r.fetcher(), ok, installNoReplace)));
  EXPECT_TRUE(local(Receive(Context::Background(), r.file, r.dest, "rel", r.fetcher(), ok, installNoReplace)));
  EXPECT_TRUE(local(Receive(Context::Background(), r.file, r.dest, r.priv, nullptr, ok, installNoReplace)));
  EXPECT_TRUE(local(Receive(Context::Background(), r.file, r.dest, r.priv, r.fetcher(), nullptr, installNoReplace)));
  EXPECT_TRUE(local(Receive(Context::Background(), r.file, r.dest, r.priv, r.fetcher(), ok, nullptr)));
  EXPECT_TRUE(local(ReceiveRoom(Context::Background(), r.file, r.dest, "rel", r.fetcher(), ok, installNoReplace)));
  File bad = r.file;
  bad.Name = "a/b";
  EXPECT_TRUE(local(Receive(Context::Background(), bad, r.dest, r.priv, r.fetcher(), ok, installNoReplace)));
  // An install failure other than an existing target.
  EXPECT_TRUE(local(r.run([](const fs::path&, const fs::path& to) { return Fail(PathError("rename", to, EIO)); })));
  EXPECT_TRUE(fs::is_empty(r.dest));
}

TEST(OfflineReceive, RefusedCheckpoints) {
  {
    Rig r(10);
    fs::create_directories(r.priv);
    writeAll(r.tmp / "elsewhere", "");
    // The checkpoint now has a second name outside the private folder, so writing to it would
    // change that file too. It is refused although it is empty.
    fs::create_hard_link(r.tmp / "elsewhere", r.checkpoint());
    auto got = r.run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrLocalStorage));
  }
  {
    Rig r(10);
    fs::create_directories(r.priv);
    writeAll(r.tmp / "elsewhere", "");
    // Following the link would write outside the private folder, so it is refused before any
    // fetch.
    fs::create_symlink(r.tmp / "elsewhere", r.checkpoint());
    auto got = r.run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrLocalStorage));
    EXPECT_EQ(r.fetchCount(), 0);
  }
}

TEST(OfflineReceive, RoomFilesUseTheirChunkSizeAndFolder) {
  Rig r(kRoomChunkBytes + 7);
  std::vector<size_t> sizes;
  // Does not use the Rig's fetcher, because that one cuts the data by C and room files are cut by
  // kRoomChunkBytes.
  auto got = ReceiveRoom(Context::Background(), r.file, r.dest, r.priv,
                         [&](const Context&, int64_t i) -> Result<Chunk> {
                           Chunk c;
                           std::string_view part = std::string_view(r.data).substr(
                               static_cast<size_t>(i * kRoomChunkBytes), static_cast<size_t>(kRoomChunkBytes));
                           c.data.assign(part.begin(), part.end());
                           c.digest = Sha256Hex(c.data);
                           sizes.push_back(c.data.size());
                           return c;
                         },
                         [](int64_t) { return Ok(); }, installNoReplace);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readAll(*got), r.data);
  EXPECT_EQ(sizes, (std::vector<size_t>{static_cast<size_t>(kRoomChunkBytes), 7}));
  // Room checkpoints live in their own subfolder, which stays after the receive while its contents
  // are removed.
  EXPECT_TRUE(fs::is_directory(r.priv / "rooms"));
  EXPECT_TRUE(fs::is_empty(r.priv / "rooms"));
}

TEST(OfflineReceive, AnotherVolumeUsesATemporaryFileInTheDestination) {
  struct stat a {}, b {};
  TempDir here;
  // A rename cannot cross file systems, so the test needs the destination on another device than
  // the private folder.
  if (::stat("/dev/shm", &b) != 0 || ::stat(here.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second volume";
  Rig r(C + 3);
  // The process id keeps parallel runs apart; the folder is cleared first in case an earlier
  // process had the same id.
  r.dest = fs::path("/dev/shm") / ("pv_offline_" + std::to_string(::getpid()));
  fs::remove_all(r.dest);
  std::vector<std::string> seen;
  auto got = r.run([&](const fs::path& from, const fs::path& to) -> Status {
    seen.push_back(from.filename().string());
    // The file to install must already be in the destination, so that the last step is a rename
    // within one volume.
    EXPECT_EQ(from.parent_path(), r.dest);
    return Fail(PathError("rename", to, EIO));
  });
  ASSERT_FALSE(got);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with(".pelorvane-offline-") && seen[0].ends_with(".tmp")) << seen[0];
  EXPECT_TRUE(fs::is_empty(r.dest));  // removed after the failure
  auto again = r.run();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(readAll(*again), r.data);
  // The counts cover both runs, so 1 means that the second run took chunk 0 from the checkpoint.
  EXPECT_EQ(r.fetched[0], 1);  // the checkpoint kept it
  fs::remove_all(r.dest);
}

TEST(OfflineReceive, FailedMergeAppendIsALocalStorageErrorAndKeepsTheRecords) {
  // Five chunks: four full ones and one of 9 bytes.
  Rig r(4 * C + 9);
  // Every record stored; the install fails, so the checkpoint stays.
  auto first = r.run([](const fs::path&, const fs::path& to) -> Status { return Fail(PathError("rename", to, EIO)); });
  ASSERT_FALSE(first);
  ASSERT_EQ(r.stored().first, 5);
  // A child whose files may not grow past two chunks: with nothing to write
  // to the checkpoint, the merge file's third chunk is the first to fail.
  r.fetched.clear();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Two chunks fit under 2 * C + 1 bytes, and the third fails after at most one byte. With
    // SIGXFSZ ignored, the write returns an error instead of killing the child.
    rlimit lim{static_cast<rlim_t>(2 * C + 1), static_cast<rlim_t>(2 * C + 1)};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    auto got = r.run();
    const bool local = !got && errors::Is(got.error(), ErrLocalStorage);
    const bool progressStopped = !r.progress.empty() && r.progress.back() < r.file.Size;
    ::_exit(local && progressStopped && r.fetchCount() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed merge must not cost any stored chunk: the next run finishes from these five without
  // a fetch.
  EXPECT_EQ(r.stored().first, 5);
  auto again = r.run();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(readAll(*again), r.data);
  EXPECT_EQ(r.fetchCount(), 0);
  EXPECT_TRUE(r.privateNames().empty());
}

// Merge links left by a receive that died: M, O and P.
void leaveMergeLinks(const Rig& r, bool withMerge, bool withPublishing) {
  // M is the .merge file, O its .owned link and P its .publishing link, all names of one file. M
  // is removed last, since the other links are made from it.
  const std::string m = r.checkpoint().string() + ".merge";
  writeAll(m, "half a file");
  fs::create_hard_link(m, m + ".owned");
  if (withPublishing) fs::create_hard_link(m, m + ".publishing");
  if (!withMerge) fs::remove(m);
}

TEST(OfflineReceive, LeftoverMergeLinks) {
  {
    // M, O and P after a crash: the next receive retires them.
    Rig r(100);
    fs::create_directories(r.priv);
    const CheckpointKey key = checkpointKey(r.file.ID, r.file.SHA256);
    // A complete 53-byte header with no records: a valid checkpoint at its start.
    writeAll(r.checkpoint(), std::string(reinterpret_cast<const char*>(key.header.data()), 53));
    leaveMergeLinks(r, true, true);
    auto got = r.run();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(r.privateNames().empty());
  }
  {
    // O alone without a receipt is never removed.
    Rig r(100);
    fs::create_directories(r.priv);
    const CheckpointKey key = checkpointKey(r.file.ID, r.file.SHA256);
    writeAll(r.checkpoint(), std::string(reinterpret_cast<const char*>(key.header.data()), 53));
    // Without M beside it, O has no other name to be matched with and there is no receipt, so
    // nothing shows that it may be deleted. Both Receive and Retire leave it and the checkpoint in
    // place.
    leaveMergeLinks(r, false, false);
    auto got = r.run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrLocalStorage));
    EXPECT_EQ(readAll(r.checkpoint().string() + ".merge.owned"), "half a file");
    Retire(r.priv, r.file.ID, r.file.SHA256);
    EXPECT_TRUE(fs::exists(r.checkpoint().string() + ".merge.owned"));
    EXPECT_TRUE(fs::exists(r.checkpoint()));
  }
  {
    // Retire removes a checkpoint with M and O.
    Rig r(100);
    fs::create_directories(r.priv);
    const CheckpointKey key = checkpointKey(r.file.ID, r.file.SHA256);
    writeAll(r.checkpoint(), std::string(reinterpret_cast<const char*>(key.header.data()), 53));
    // With M present as the second name of the same file, Retire can remove both links and the
    // checkpoint.
    leaveMergeLinks(r, true, false);
    Retire(r.priv, r.file.ID, r.file.SHA256);
    EXPECT_TRUE(r.privateNames().empty());
  }
}

// A child that receives and kills itself at the given point.
void receiveAndDie(Rig& r, int64_t dieAtChunk, bool dieAfterInstall) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    r.script = [&](int64_t i) -> Result<Chunk> {
      if (i == dieAtChunk) ::kill(::getpid(), SIGKILL);
      return r.answer(i);
    };
    (void)r.run([&](const fs::path& from, const fs::path& to) -> Status {
      auto st = installNoReplace(from, to);
      // Past the rename but before Receive gets control back, so the file is published and its
      // private links are still there.
      if (dieAfterInstall) ::kill(::getpid(), SIGKILL);
      return st;
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Proves that the child died at the chosen point; had it missed it, it would have ended with
  // exit code 0.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(OfflineReceiveCrash, KilledMidFileFetchesOnlyTheMissingChunks) {
  Rig r(4 * C + 9);
  // Dies when chunk 3 is requested, so records 0 to 2 are on disk and only 3 and 4 remain to
  // fetch.
  receiveAndDie(r, 3, false);
  EXPECT_FALSE(fs::exists(r.dest / "report.pdf"));
  r.fetched.clear();
  auto got = r.run();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(readAll(*got), r.data);
  EXPECT_EQ(r.fetched, (std::map<int64_t, int>{{3, 1}, {4, 1}}));
  EXPECT_TRUE(r.privateNames().empty());
}

TEST(OfflineReceiveCrash, KilledAfterPublishingLeavesLinksThatRetireRemoves) {
  // Both ways of cleaning up must remove the leftover links without touching the published file.
  for (bool viaRetire : {true, false}) {
    Rig r(C + 9);
    receiveAndDie(r, -1, true);
    const fs::path published = r.dest / "report.pdf";
    ASSERT_EQ(readAll(published), r.data);
    const std::string m = r.checkpoint().string() + ".merge";
    EXPECT_TRUE(fs::exists(m));
    EXPECT_TRUE(fs::exists(m + ".owned"));
    if (viaRetire) {
      Retire(r.priv, r.file.ID, r.file.SHA256);
      EXPECT_TRUE(r.privateNames().empty());
    } else {
      // The next receive finds the identical file and cleans up.
      r.fetched.clear();
      auto got = r.run();
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, published);
      EXPECT_EQ(r.fetchCount(), 0);
      EXPECT_TRUE(r.privateNames().empty());
    }
    EXPECT_EQ(readAll(published), r.data);
    // No private name still refers to the published file, so a later write to a leftover cannot
    // change what the user has.
    EXPECT_EQ(fs::hard_link_count(published), 1u);
  }
}

}  // namespace
}  // namespace pelorvane::offline
