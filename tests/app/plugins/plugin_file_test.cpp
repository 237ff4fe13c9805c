// One file over a plugin wire in one App, with a second wire as the peer on
// a socketpair: the receiver's temporary file and checkpoints in a real
// storage folder, the rollback after a failed receive, the sender's source
// check, and the file layer's faults in order.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "app/plugins/plugin_file_store.h"
#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/pluginwire/wire_fixture.h"
#include "core/resume/resume_state.h"
#include "reports/client_diagnostics.h"
#include "support/child_process.h"
#include "support/test_plugin/test_plugin_identity.h"

namespace pelorvane::app {

// Gives the tests two things they cannot reach from outside: a swap of the file store and the
// codes of the failures reported. An empty list from failedEvents tells a cancelled receive, which
// reports nothing, from a failed one.
struct PluginFileTestAccess {
  static void setFiles(App& a, std::shared_ptr<PluginFileStore> s) {
    PluginTransfers& p = a.pluginTransfers();
    // The pointer changes under the App's mutex. Swap before a transfer starts, as a running one
    // may already have opened files through the old store.
    std::unique_lock lk(p.app_.mu);
    p.pluginFiles_ = std::move(s);
  }
  // The "failed" events queued for the room (the rest are dropped).
  static std::vector<std::string> failedEvents(App& a) {
    std::vector<std::string> out;
    auto m = a.reports().diagnostics().Prepare("room-1", {}, a.clock()->WallNow());
    for (auto& e : m.events)
      if (e.stage == "failed") out.push_back(e.code);
    return out;
  }
};

namespace {

namespace fs = std::filesystem;
using core::pluginwire::MakeWirePair;
using core::pluginwire::MemFile;
using core::pluginwire::RandomData;
using core::pluginwire::TransportPluginWire;
constexpr int64_t MiB = 1048576;

// Passes every call to the local store, recording flushes, saves and cuts;
// fault answers an operation ("flush", "save", "cut", "close", "reopen")
// with an error to fail it.
class FaultStore : public PluginFileStore {
 public:
  // Unset, it lets every operation pass. The number n is the offset for a save, the length for a
  // cut, the count of opens so far for a reopen (2 at the second open) and 0 for a flush or close.
  // It is read without a lock, so set it before the transfer starts.
  std::function<Status(std::string_view op, int64_t n)> fault;
  // Runs just before the real close of a file that is still open, so a test can change things
  // between the last write and the installation.
  std::function<void()> onClose;

  // The App's thread and the peer's thread both write here, and the mutex puts their entries in
  // one order. Comparing the positions of a save and an ack depends on that.
  void note(std::string s) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(s));
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  Status check(std::string_view op, int64_t n) { return fault ? fault(op, n) : Ok(); }

  class File : public PluginTransferFile {
   public:
    File(FaultStore& s, std::unique_ptr<PluginTransferFile> f) : s_(s), f_(std::move(f)) {}
    Result<size_t> ReadAt(std::span<uint8_t> b, int64_t o) override { return f_->ReadAt(b, o); }
    Result<size_t> WriteAt(std::span<const uint8_t> b, int64_t o) override { return f_->WriteAt(b, o); }
    Status Sync() override {
      s_.note("flush");
      if (auto st = s_.check("flush", 0); !st) return st;
      return f_->Sync();
    }
    Status Truncate(int64_t n) override {
      s_.note(fmt::format("cut {}", n));
      if (auto st = s_.check("cut", n); !st) return st;
      return f_->Truncate(n);
    }
    Result<PluginFileIdentity> Inspect() override { return f_->Inspect(); }
    Status Close() override {
      if (!f_->Closed() && s_.onClose) s_.onClose();
      // Remembered before the real close, so that a second Close on the same file neither runs the
      // hook nor asks for a fault.
      const bool open = !f_->Closed();
      auto st = f_->Close();
      if (open) {
        // The real file has been closed by now, so an injected close failure does not leave the
        // descriptor open.
        if (auto fail = s_.check("close", 0); !fail) return fail;
      }
      return st;
    }
    bool Closed() const override { return f_->Closed(); }

   private:
    FaultStore& s_;
    std::unique_ptr<PluginTransferFile> f_;
  };

  Result<std::unique_ptr<PluginTransferFile>> OpenSource(const fs::path& p) override { return wrap(real_->OpenSource(p)); }
  Result<std::unique_ptr<PluginTransferFile>> OpenVerified(const fs::path& p) override {
    return wrap(real_->OpenVerified(p));
  }
  Result<std::unique_ptr<PluginTransferFile>> OpenTemp(const fs::path& p) override {
    // The first open passes without asking, and each later one counts as a reopen. The counter
    // belongs to the store and not to a single file.
    if (opens_++ > 0) {
      if (auto st = check("reopen", opens_); !st) return Fail(st.error());
    }
    return wrap(real_->OpenTemp(p));
  }
  Status SaveCheckpoint(const fs::path& base, const core::ResumeState& s, Clock* c) override {
    // Noted under the offset the checkpoint is about to claim. A fault returns before the real
    // store is reached, so the checkpoint on disk stays the previous one.
    note(fmt::format("save {}", s.bytes_done));
    if (auto st = check("save", s.bytes_done); !st) return st;
    return real_->SaveCheckpoint(base, s, c);
  }

 private:
  Result<std::unique_ptr<PluginTransferFile>> wrap(Result<std::unique_ptr<PluginTransferFile>> r) {
    if (!r) return r;
    return std::make_unique<File>(*this, std::move(*r));
  }
  std::shared_ptr<PluginFileStore> real_ = LocalPluginFileStore();
  std::mutex mu_;
  std::vector<std::string> log_;
  std::atomic<int> opens_{0};
};

Bytes slice(const Bytes& b, int64_t n) { return Bytes(b.begin(), b.begin() + n); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One active task t1 for file.bin, with a storage folder of its own under the fixture's temporary
// directory. The store is installed by the constructor, so a test only has to set fault or onClose
// and call receive().
struct FileCase : TransferFixture {
  fs::path storage = dir.path() / "store";
  std::shared_ptr<pelorvane::testing::FakeTransportPluginHost> host =
      std::make_shared<pelorvane::testing::FakeTransportPluginHost>();
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>();
  std::shared_ptr<TransferTask> task;
  Bytes content;

  explicit FileCase(int64_t size, std::string direction = "download") {
    fs::create_directories(storage);
    AppTestAccess::setStoragePath(*app, storage);
    AppTestAccess::setInstallPaths(*app, std::nullopt);
    PluginFileTestAccess::setFiles(*app, store);
    transfer->plugins = host;
    // The task carries the size and MD5 of exactly these bytes, so an undisturbed receive passes
    // the identity check at the end. Tests that want a mismatch change the task's MD5 or the bytes
    // on disk afterwards.
    content = RandomData(size_t(size), 5);
    task = makeTask("t1", "transferring", std::move(direction), size);
    task->FileMD5 = Md5Hex(content);
    AppTestAccess::setActiveTask(*app, task);
  }
  fs::path temp() const { return storage / "file.bin.tmp"; }
  // Builds the checkpoint of an earlier receive of this same file. The caller keeps bytes and
  // chunks in step: 4 MiB goes with {0, 1}, two full chunks of 2 MiB, and chunk_idx_done then
  // becomes 2, a count and not the last index.
  core::ResumeState state(int64_t bytes, std::vector<int64_t> chunks) {
    core::ResumeState s;
    s.task_id = "t1";
    s.group_key = "room-1";
    s.file_name = "file.bin";
    s.file_size = task->FileSize;
    s.file_md5 = task->FileMD5;
    s.direction = "download";
    s.temp_path = temp().string();
    s.bytes_done = bytes;
    s.chunk_size = 2 * MiB;
    s.completed_chunks = std::move(chunks);
    s.chunk_idx_done = int64_t(s.completed_chunks.size());
    s.content_key = core::BuildContentKey("room-1", "file.bin", task->FileSize, task->FileMD5, "download");
    return s;
  }
  void saveState(const core::ResumeState& s) { ASSERT_TRUE(core::SaveResumeState(storage, s).has_value()); }
  std::optional<core::ResumeState> savedState() {
    auto s = core::LoadResumeState(storage, "t1");
    if (!s) return std::nullopt;
    return *s;
  }

  // The peer sends content (the file as the peer has it) while the App
  // receives; acks are the resume offset, then every commit.
  struct Run {
    Status app, peer;
    std::vector<int64_t> acks;
  };
  // Runs the App's receive on the calling thread and the peer's send on a second one, since each
  // end waits for the other. A peerAck that returns an error breaks off the send at that offset.
  Run receive(std::function<Status(int64_t)> peerAck = nullptr, const Bytes* peerContent = nullptr) {
    auto pair = MakeWirePair(true);
    std::shared_ptr<TransportPluginWire> mine(std::move(pair.server));
    Run r;
    std::mutex mu;
    MemFile src(peerContent ? *peerContent : content);
    std::thread peer([&] {
      r.peer = pair.client->SendFile(Context(), src, int64_t(src.data.size()), [&](int64_t off) -> Status {
        {
          std::lock_guard lk(mu);
          r.acks.push_back(off);
        }
        // Acks go into the same log as flushes and saves, which lets a test check the order across
        // both ends of the wire.
        store->note(fmt::format("ack {}", off));
        return peerAck ? peerAck(off) : Ok();
      });
      // A sender that gave up closes its end, or the App could go on waiting for frames that do
      // not come.
      if (!r.peer) pair.client->Close();
    });
    r.app = app->pluginTransfers().executeTransportPluginFileObserved(Context(), task, mine, "etcat", "");
    // Close before join: after an early refusal the peer may still be waiting for an answer, and
    // the closed wire ends its send. After the join the caller may read acks and peer without the
    // lock.
    mine->Close();
    peer.join();
    return r;
  }
  std::string installed(std::string name = "file.bin") { return readFile(storage / name); }
};

// A chunk is listed only once all its bytes lie below the offset. At 4 MiB + 1 the data reaches
// into chunk 2 without filling it, so the list stays {0, 1}; at 1 MiB even chunk 0 is incomplete
// and the list is empty.
TEST(PluginFileLayout, CheckpointChunks) {
  struct Row {
    int64_t offset, size;
    std::vector<int64_t> chunks;
  } rows[] = {
      {0, 5 * MiB, {}},
      {MiB, 5 * MiB, {}},
      {4 * MiB, 5 * MiB, {0, 1}},
      {5 * MiB, 5 * MiB, {0, 1, 2}},  // the last partial chunk once complete
      {4 * MiB, 4 * MiB, {0, 1}},
      {4 * MiB + 1, 5 * MiB, {0, 1}},
  };
  for (const auto& r : rows) EXPECT_EQ(PluginCheckpointChunks(r.offset, r.size), r.chunks) << r.offset;
}

// The code follows from the error's text, so rewording one of these messages must go together with
// the mapping. The last steps are split: a failed final flush is storage_failed, while a failed
// final size or close and a mismatch of the final SHA256 are path_lost.
TEST(PluginFileLayout, FailureTextsMapToFileCodes) {
  struct Row {
    std::string text, code;
  } rows[] = {
      {"context canceled", "cancelled"},
      {"transport source cannot be opened", "source_changed"},
      {"transport source size changed", "source_changed"},
      {"invalid transport destination name", "storage_failed"},
      {"transport destination cannot be verified", "storage_failed"},
      {"transport destination must be a regular file", "storage_failed"},
      {"transport destination checkpoint identity unavailable", "storage_failed"},
      {"transport destination cannot be opened", "storage_failed"},
      {"transport destination cannot be inspected", "storage_failed"},
      {"transport destination checkpoint unavailable", "storage_failed"},
      {"transport checkpoint could not be saved", "storage_failed"},
      {"transport destination flush failed", "storage_failed"},
      {"transport final size failed", "path_lost"},
      {"transport final flush failed", "storage_failed"},
      {"transport final close failed", "path_lost"},
      {"transport file content identity mismatch", "checksum_failed"},
      {"transport destination finalize failed", "storage_failed"},
      {"transport destination rollback could not reopen checkpoint", "storage_failed"},
      {"transport destination checkpoint rollback failed", "storage_failed"},
      {"transport final SHA256 mismatch", "path_lost"},
      {"transport chunk checksum mismatch", "checksum_failed"},
  };
  for (const auto& r : rows) {
    Error e = r.text == "context canceled" ? ErrCanceled : Error(r.text);
    EXPECT_EQ(reports::DiagnosticFileErrorCode(e), r.code) << r.text;
  }
  EXPECT_EQ(reports::DiagnosticFileErrorCode(ErrDeadlineExceeded), "ack_timeout");
}

TEST(PluginFileLabel, PathTransport) {
  FileCase f(MiB);
  EXPECT_EQ(f.app->pluginTransfers().pluginPathTransport("etcat"), "Etcat");
  EXPECT_EQ(f.app->pluginTransfers().pluginPathTransport("tailcat"), "Tailcat");
  EXPECT_EQ(f.app->pluginTransfers().pluginPathTransport("direct"), "Unknown");  // no P2P path
  EXPECT_EQ(f.app->pluginTransfers().pluginPathTransport("meshcat"), "ServerRelay");
}

// The receiver's start from what the storage folder holds.
TEST(PluginFileReceive, ResumesFromTheCheckpointedPrefix) {
  struct Row {
    std::string name;
    int64_t size;
    std::function<void(FileCase&)> prepare;
    int64_t resume;   // the offset the peer was asked to resume at
  } rows[] = {
      {"state 4 MiB, temporary file 3 MiB", 5 * MiB,
       [](FileCase& f) {
         // The checkpoint claims 4 MiB but the file holds 3 MiB. The smaller one counts, rounded
         // down to a whole 2 MiB chunk, so the receive resumes at 2 MiB.
         f.saveState(f.state(4 * MiB, {0, 1}));
         writeFile(f.temp(), text(slice(f.content, 3 * MiB)));
       },
       2 * MiB},
      {"complete checkpoint, temporary file that does not verify", 5 * MiB,
       [](FileCase& f) {
         f.saveState(f.state(5 * MiB, {0, 1, 2}));
         Bytes bad = f.content;
         bad[100] ^= 1;
         writeFile(f.temp(), text(bad));
       },
       0},
      {"complete checkpoint, temporary file that verifies", 5 * MiB,
       [](FileCase& f) {
         f.saveState(f.state(5 * MiB, {0, 1, 2}));
         writeFile(f.temp(), text(f.content));
       },
       5 * MiB},
      {"nothing yet", 5 * MiB, [](FileCase&) {}, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    FileCase f(r.size);
    r.prepare(f);
    if (r.name == "complete checkpoint, temporary file that does not verify") {
      // The prefix lookup still answers 5 MiB here, because one flipped bit changes neither the
      // checkpoint nor the file's length. The resume lookup below verifies a complete file as
      // well, and so answers 0.
      EXPECT_EQ(f.app->transportPluginReceiverPrefix(f.task, true), 5 * MiB);
    }
    EXPECT_EQ(f.app->transportPluginReceiverResumeContext(Context(), f.task), r.resume);
    auto run = f.receive();
    ASSERT_TRUE(run.app.has_value()) << run.app.error().Message();
    ASSERT_FALSE(run.acks.empty());
    EXPECT_EQ(run.acks.front(), r.resume);
    EXPECT_EQ(f.installed(), text(f.content));
    EXPECT_FALSE(fs::exists(f.temp()));
    auto s = f.savedState();
    ASSERT_TRUE(s.has_value());
    // The checkpoint outlives the installation and describes the complete file. Chunk 2 counts as
    // done although it holds only 1 MiB, being the last one.
    EXPECT_EQ(s->bytes_done, r.size);
    EXPECT_EQ(s->completed_chunks, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(s->chunk_idx_done, 3);
    EXPECT_EQ(s->chunk_size, 2 * MiB);
    if (r.resume < r.size) {
      EXPECT_EQ(s->transport, "Etcat");
    }
    auto t = TransferTestAccess::read(*f.app, [&] { return copyTransferSnapshot(*f.task); });
    EXPECT_EQ(t.Transport, "Etcat");
    EXPECT_EQ(t.ResumeBytes, r.size);
    EXPECT_LE(t.Progress, 99.9);
    EXPECT_EQ(f.count("transport_mode", "已选择快速传输通道"), 1u);
    EXPECT_TRUE(PluginFileTestAccess::failedEvents(*f.app).empty());
    auto calls = f.host->calls();
    ASSERT_FALSE(calls.empty());
    // Only bytes that crossed the wire are recorded: 5 MiB resumed at 2 MiB gives 3145728, and a
    // file that was complete beforehand gives 0.
    EXPECT_EQ(calls.back(), fmt::format("RecordTransfer etcat {} true true", r.size - r.resume));
  }
}

TEST(PluginFileReceive, RefusalsLeaveTheFolderAlone) {
  {
    SCOPED_TRACE("a 1-byte temporary file without a state");
    FileCase f(5 * MiB);
    // Without a checkpoint nothing tells which file this byte belongs to, so the receive refuses
    // to overwrite it and saves no checkpoint either.
    writeFile(f.temp(), "x");
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "transport destination checkpoint identity unavailable");
    EXPECT_EQ(readFile(f.temp()), "x");
    EXPECT_FALSE(f.savedState().has_value());
    EXPECT_EQ(PluginFileTestAccess::failedEvents(*f.app), std::vector<std::string>{"storage_failed"});
  }
  {
    SCOPED_TRACE("the name ..");
    FileCase f(MiB);
    // The name would point at the folder's parent. The lookups answer 0 for it, and the receive
    // creates nothing in the folder.
    TransferTestAccess::change(*f.app, [&] { f.task->FileName = ".."; });
    EXPECT_EQ(f.app->transportPluginReceiverPrefix(f.task, false), 0);
    EXPECT_EQ(f.app->transportPluginReceiverResumeContext(Context(), f.task), 0);
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "invalid transport destination name");
    EXPECT_EQ(std::distance(fs::directory_iterator(f.storage), fs::directory_iterator()), 0);
  }
  {
    SCOPED_TRACE("a name the installer would change on disk");
    FileCase f(MiB);
    TransferTestAccess::change(*f.app, [&] { f.task->FileName = "a\x01b.bin"; });
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "invalid transport destination name");
    EXPECT_EQ(std::distance(fs::directory_iterator(f.storage), fs::directory_iterator()), 0);
  }
  {
    SCOPED_TRACE("a link in place of the temporary file");
    FileCase f(MiB);
    writeFile(f.dir.path() / "elsewhere", "keep");
    // Writing through the link would change a file outside the storage folder, so the content of
    // the link's target is checked as well as the error.
    fs::create_symlink(f.dir.path() / "elsewhere", f.temp());
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "transport destination must be a regular file");
    EXPECT_EQ(readFile(f.dir.path() / "elsewhere"), "keep");
  }
  {
    SCOPED_TRACE("not the active task");
    FileCase f(MiB);
    // Having lost the active task counts as a cancellation and not as a fault, so no failed event
    // is queued.
    AppTestAccess::setActiveTask(*f.app, nullptr);
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_TRUE(errors::Is(run.app.error(), ErrCanceled));
    EXPECT_TRUE(PluginFileTestAccess::failedEvents(*f.app).empty());
  }
}

TEST(PluginFileReceive, FailedReceivesRollTheCheckpointBack) {
  {
    SCOPED_TRACE("cut after the commit at 4 MiB: whole committed chunks kept");
    FileCase f(5 * MiB);
    // The callback runs when the commit for 4 MiB has reached the peer, and by then the App has
    // flushed and saved that offset. The failure after it must therefore not cost any committed
    // chunk.
    auto run = f.receive([](int64_t off) -> Status {
      if (off == 4 * MiB) return Fail("peer went away");
      return Ok();
    });
    ASSERT_FALSE(run.app.has_value());
    auto s = f.savedState();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->bytes_done, 4 * MiB);
    EXPECT_EQ(s->completed_chunks, (std::vector<int64_t>{0, 1}));
    EXPECT_EQ(s->chunk_idx_done, 2);
    EXPECT_EQ(fs::file_size(f.temp()), uint64_t(4 * MiB));
    EXPECT_EQ(f.app->transportPluginReceiverPrefix(f.task, true), 4 * MiB);
    EXPECT_EQ(PluginFileTestAccess::failedEvents(*f.app), std::vector<std::string>{"path_lost"});
    auto calls = f.host->calls();
    EXPECT_EQ(calls.back(), fmt::format("RecordTransfer etcat {} true false", 4 * MiB));
  }
  {
    SCOPED_TRACE("final SHA256 mismatch: back to 0");
    FileCase f(5 * MiB);
    f.saveState(f.state(2 * MiB, {0}));
    Bytes bad = f.content;
    bad[10] ^= 1;  // the resumed prefix differs from the sender's
    writeFile(f.temp(), text(slice(bad, 2 * MiB)));
    // The peer sends from 2 MiB on, so its chunk checks do not cover the bad byte 10; the hash
    // over the whole file shows it.
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_NE(run.app.error().Message().find("SHA256 mismatch"), std::string::npos) << run.app.error().Message();
    // After such a mismatch no part of the file can be told good from bad. Keeping the 2 MiB
    // prefix would make the next attempt fail the same way, so file and checkpoint both go back to
    // 0.
    EXPECT_EQ(fs::file_size(f.temp()), 0u);
    auto s = f.savedState();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->bytes_done, 0);
    EXPECT_TRUE(s->completed_chunks.empty());
    EXPECT_FALSE(fs::exists(f.storage / "file.bin"));
  }
  {
    SCOPED_TRACE("MD5 of the whole file differs from the offer's: back to 0");
    FileCase f(3 * MiB);
    // The peer's bytes arrive intact, so the wire's own checks agree, and it is the comparison
    // with the offer's MD5 that fails.
    TransferTestAccess::change(*f.app, [&] { f.task->FileMD5 = std::string(32, '0'); });
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "transport file content identity mismatch");
    EXPECT_EQ(fs::file_size(f.temp()), 0u);
    EXPECT_EQ(f.savedState()->bytes_done, 0);
    EXPECT_EQ(PluginFileTestAccess::failedEvents(*f.app), std::vector<std::string>{"checksum_failed"});
  }
}

TEST(PluginFileReceive, CancelBetweenCommitsAndFailureAfterInstall) {
  {
    SCOPED_TRACE("cancelled between two commits");
    FileCase f(5 * MiB);
    std::atomic<int> flushes{0};
    f.store->fault = [&](std::string_view op, int64_t) -> Status {
      // The first flush belongs to the commit at 2 MiB. The task is terminated during the second,
      // before 4 MiB is saved, which is why the checkpoint below still reads 2 MiB.
      if (op == "flush" && ++flushes == 2) TransferTestAccess::change(*f.app, [&] { f.task->Status = "terminated"; });
      return Ok();
    };
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "context canceled");
    EXPECT_FALSE(run.peer.has_value());
    EXPECT_TRUE(PluginFileTestAccess::failedEvents(*f.app).empty());
    EXPECT_EQ(f.savedState()->bytes_done, 2 * MiB);
  }
  {
    SCOPED_TRACE("the wire fails after the file was installed");
    FileCase f(3 * MiB);
    auto pair = MakeWirePair(true);
    std::shared_ptr<TransportPluginWire> mine(std::move(pair.server));
    // The final close of the temporary file: the wire is gone from here on,
    // so the confirmation after the installation cannot be written.
    f.store->onClose = [&] { mine->Close(); };
    MemFile src(f.content);
    std::thread peer([&] { (void)pair.client->SendFile(Context(), src, int64_t(src.data.size())); });
    auto st = f.app->pluginTransfers().executeTransportPluginFileObserved(Context(), f.task, mine, "etcat", "");
    // Ends the peer's send if it still waits for the confirmation. Its result is ignored above,
    // because losing that confirmation is the point of the case.
    pair.client->Close();
    peer.join();
    // With the file in place the receive counts as a success, even though the wire is gone.
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(f.installed(), text(f.content));
    EXPECT_TRUE(PluginFileTestAccess::failedEvents(*f.app).empty());
  }
}

TEST(PluginFileReceive, FileLayerFaultsAndTheCommitOrder) {
  {
    SCOPED_TRACE("flush, save, then the commit frame");
    FileCase f(5 * MiB);
    auto run = f.receive();
    ASSERT_TRUE(run.app.has_value()) << run.app.error().Message();
    auto log = f.store->log();
    // Gives the position of the first matching entry, or the length of the log if there is none; a
    // missing save thus fails the comparison with the ack.
    auto at = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) - log.begin(); };
    for (int64_t off : {2 * MiB, 4 * MiB, 5 * MiB}) {
      const auto save = at(fmt::format("save {}", off)), ack = at(fmt::format("ack {}", off));
      ASSERT_LT(save, ack) << off;
      ASSERT_GT(save, 0);
      // The entry directly before each save must be the flush. In the other order a crash could
      // leave a checkpoint that claims bytes which are not on disk yet.
      EXPECT_EQ(log[size_t(save) - 1], "flush") << off;
    }
  }
  struct Row {
    std::string op;
    int64_t at;  // the operation's value that fails (-1: every one)
    std::string error;
  } rows[] = {
      {"flush", -1, "transport destination flush failed"},
      {"save", 2 * MiB, "transport checkpoint could not be saved"},
      {"cut", 0, "transport destination checkpoint unavailable"},
  };
  // A receive from nothing meets all three faults: it cuts the new file to 0, flushes before each
  // save, and makes its first save at 2 MiB.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.op);
    FileCase f(5 * MiB);
    bool failed = false;  // each fault once: the rollback's own steps pass
    f.store->fault = [&](std::string_view op, int64_t n) -> Status {
      if (op == r.op && (r.at < 0 || n == r.at) && !failed) {
        failed = true;
        return Fail("injected " + r.op);
      }
      return Ok();
    };
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), r.error);
    EXPECT_FALSE(fs::exists(f.storage / "file.bin"));
    EXPECT_EQ(PluginFileTestAccess::failedEvents(*f.app), std::vector<std::string>{"storage_failed"});
  }
  {
    SCOPED_TRACE("close fails and the rollback cannot reopen the temporary file");
    FileCase f(3 * MiB);
    // The temporary file no longer verifies once closed.
    f.store->onClose = [&] { writeFile(f.temp(), text(f.content) + "x"); };
    // Every close and reopen fails here, unlike in the table above. The error reported is that of
    // the rollback and not of the close that set it off.
    f.store->fault = [&](std::string_view op, int64_t) -> Status {
      if (op == "close" || op == "reopen") return Fail("injected " + std::string(op));
      return Ok();
    };
    auto run = f.receive();
    ASSERT_FALSE(run.app.has_value());
    EXPECT_EQ(run.app.error().Message(), "transport destination rollback could not reopen checkpoint");
    EXPECT_FALSE(fs::exists(f.storage / "file.bin"));
  }
  {
    SCOPED_TRACE("a failed save at the full size while the task lives is no failure");
    FileCase f(3 * MiB);
    f.store->fault = [&](std::string_view op, int64_t n) -> Status {
      // At the full size all data has been flushed and only the record of it is missing, so the
      // receive goes on to install the file. The table above shows that the same fault at 2 MiB
      // ends the receive.
      if (op == "save" && n == 3 * MiB) return Fail("injected save");
      return Ok();
    };
    auto run = f.receive();
    ASSERT_TRUE(run.app.has_value()) << run.app.error().Message();
    EXPECT_EQ(f.installed(), text(f.content));
  }
}

TEST(PluginFileSend, SourceChecksAndAcknowledgedOffsets) {
  {
    SCOPED_TRACE("a source that grew since the offer");
    FileCase f(MiB, "upload");
    const fs::path src = f.dir.path() / "source.bin";
    // One byte too many: 1048577 on disk against 1048576 in the offer. No peer serves the other
    // end here, so the check has to come before the App waits for an answer.
    writeFile(src, text(f.content) + "x");
    TransferTestAccess::change(*f.app, [&] { f.task->Path = src.string(); });
    auto pair = MakeWirePair(true);
    std::shared_ptr<TransportPluginWire> mine(std::move(pair.client));
    auto st = f.app->pluginTransfers().executeTransportPluginFileObserved(Context(), f.task, mine, "tailcat", "");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "transport source size changed");
    EXPECT_EQ(PluginFileTestAccess::failedEvents(*f.app), std::vector<std::string>{"source_changed"});
  }
  {
    SCOPED_TRACE("a send resumed by the receiver at 2 MiB");
    FileCase f(5 * MiB, "upload");
    const fs::path src = f.dir.path() / "source.bin";
    writeFile(src, text(f.content));
    TransferTestAccess::change(*f.app, [&] { f.task->Path = src.string(); });
    auto pair = MakeWirePair(true);
    std::shared_ptr<TransportPluginWire> mine(std::move(pair.client));
    MemFile dest(slice(f.content, 2 * MiB));
    Status recv;
    std::thread peer([&] { recv = pair.server->ReceiveFile(Context(), dest, 5 * MiB, 2 * MiB); });
    std::vector<int64_t> seen;
    auto st = f.app->pluginTransfers().executeTransportPluginFileObserved(Context(), f.task, mine, "tailcat", "",
                                                                          [&](int64_t off) -> Status {
                                                                            seen.push_back(off);
                                                                            return Ok();
                                                                          });
    // If the App's send failed, the peer could go on waiting for data and the join would hang.
    if (!st) pair.server->Close();
    peer.join();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(recv.has_value()) << recv.error().Message();
    EXPECT_EQ(dest.data, f.content);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 2 * MiB);
    EXPECT_EQ(seen.back(), 5 * MiB);
    auto t = TransferTestAccess::read(*f.app, [&] { return copyTransferSnapshot(*f.task); });
    EXPECT_EQ(t.Transport, "Tailcat");
    EXPECT_EQ(t.ResumeBytes, 5 * MiB);
    EXPECT_EQ(f.host->calls().back(), fmt::format("RecordTransfer tailcat {} true true", 3 * MiB));
    EXPECT_FALSE(f.savedState().has_value());  // the sender keeps no checkpoint
  }
}

// Once a write fails (the program is gone), later writes pretend to pass:
// the receiver then reads what the program sent before it ended, and the
// cut lands at the end of the stream rather than at a failed commit frame.
class DrainingConn : public core::pluginwire::TransportPluginConn {
 public:
  explicit DrainingConn(std::unique_ptr<TransportPluginConn> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (gone_) return buf.size();
    auto r = inner_->Write(buf);
    if (!r) {
      // The write that discovers the loss is reported as complete too. An error here could end the
      // receive with data the program had already sent still unread.
      gone_ = true;
      return buf.size();
    }
    return r;
  }
  Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<TransportPluginConn> inner_;
  std::atomic<bool> gone_{false};
};

// pv-test-plugin as the sending client on its standard input and output.
class PluginChild {
 public:
  PluginChild(const std::vector<std::string>& args, const std::string& log, const std::vector<std::string>& env = {},
              bool draining = false) {
    auto [mine, theirs] = core::pluginwire::SocketPair();
    std::vector<std::string> argv{std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child takes over one end as its standard input and output. The parent's copy of that end
    // is closed right after, since while it stays open the parent would see no end of stream when
    // the child dies.
    pid_ = pelorvane::testing::SpawnOnStdio(argv, theirs, log, env);
    ::close(theirs);
    EXPECT_GT(pid_, 0);
    auto conn = core::pluginwire::ConnOver(mine);
    if (draining) conn = std::make_unique<DrainingConn>(std::move(conn));
    wire_ = std::make_shared<TransportPluginWire>(std::move(conn));
  }
  ~PluginChild() {
    // The check matters: kill with pid -1 would signal every process this one may signal. After
    // Wait() has reaped the child, pid_ is -1 and nothing is left to kill.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  const std::shared_ptr<TransportPluginWire>& wire() { return wire_; }
  // Reaps the child, retrying when a signal interrupts the wait, and gives its exit code, or -1 if
  // a signal ended it. Call it at most once: with pid_ cleared, a further waitpid would wait for
  // any child.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<TransportPluginWire> wire_;
};

TEST(PluginFileProcess, CutAfter9MiBResumesAt8MiBAndInstallsUnderAFreeName) {
  constexpr int64_t kSize = 12 * MiB;
  FileCase f(kSize);
  TransferTestAccess::change(*f.app, [&] { f.task->FileName = "movie.bin"; });
  const fs::path source = f.dir.path() / "source.bin";
  writeFile(source, text(f.content));
  writeFile(f.storage / "movie.bin", "someone else's movie");
  const std::string log = (f.dir.path() / "plugin.log").string();
  const std::vector<std::string> args{"--wire-peer=client", "--file=" + source.string(),
                                      "--size=" + std::to_string(kSize)};
  const auto identity = pelorvane::testing::TestPluginIdentity(kSize);
  {
    // 9 MiB + 4096 is 9441280 bytes, inside the fifth chunk, which spans 8 to 10 MiB, so the last
    // commit is at 8 MiB. The draining connection keeps the break from showing up as a failed
    // write.
    PluginChild child(args, log, {"PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT=" + std::to_string(9 * MiB + 4096)},
                      true);
    ASSERT_TRUE(child.wire()->ServerProbe(Context(), identity).has_value());
    auto st = f.app->pluginTransfers().executeTransportPluginFileObserved(Context(), f.task, child.wire(), "etcat", "");
    ASSERT_FALSE(st.has_value());
    child.wire()->Close();
  }
  const fs::path temp = f.storage / "movie.bin.tmp";
  // Anything that arrived beyond 8 MiB is cut off again, so the length matches the four chunks in
  // the checkpoint.
  EXPECT_EQ(fs::file_size(temp), uint64_t(8 * MiB));
  auto state = core::LoadResumeState(f.storage, "t1");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->bytes_done, 8 * MiB);
  EXPECT_EQ(state->completed_chunks, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(f.app->transportPluginReceiverResumeContext(Context(), f.task), 8 * MiB);

  // A new program sends the same file without the disconnect. The App still has the task and its
  // checkpoint, so it needs only the rest from 8 MiB on.
  PluginChild child(args, log);
  ASSERT_TRUE(child.wire()->ServerProbe(Context(), identity).has_value());
  auto st = f.app->pluginTransfers().executeTransportPluginFileObserved(Context(), f.task, child.wire(), "etcat", "");
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << readFile(log);
  // Waiting here shows that the program ended by itself with code 0 and was not killed by the
  // destructor.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(f.host->calls().back(), fmt::format("RecordTransfer etcat {} true true", kSize - 8 * MiB));
  EXPECT_EQ(readFile(f.storage / "movie.bin"), "someone else's movie");
  EXPECT_EQ(readFile(f.storage / "movie (1).bin"), text(f.content));
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace pelorvane::app
