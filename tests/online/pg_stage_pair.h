// Two sides of the database stage over the real chunk store, each prepared
// as the App prepares it (task checks, resume point, connection) and moving
// the file with the chunk store's upload or download and its checkpoints.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/pgrelay/pg_manager.h"
#include "online/online_pg_stage.h"
#include "online/test_policy.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace pelorvane::online::testing {

namespace fs = std::filesystem;

// Reproducible content: the standard fixes the output of mt19937, so a size and seed give the same
// bytes everywhere. Each draw fills four bytes, low byte first, and the last draw is cut: 10 bytes
// take three draws and use two bytes of the third.
inline std::string pattern(int64_t size, unsigned seed) {
  std::string out(size_t(size), '\0');
  std::mt19937 rng(seed);
  for (size_t i = 0; i < out.size(); i += 4) {
    const uint32_t v = rng();
    for (size_t j = 0; j < 4 && i + j < out.size(); ++j) out[i + j] = char(v >> (8 * j));
  }
  return out;
}

// A file that can't be opened also reads as an empty string, so a test that expects an empty file
// has to check that it exists.
inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A side of the stage as the App runs it, on the real chunk store.
struct PGPeer {
  // Has to stay the first member, since Pair sets it by position with up{true} and down{false}.
  bool upload;
  std::string dsn, room, stream, md5, contentKey = "content-key-1";
  int64_t size = 0;
  fs::path source, storage, base;
  common::TransferPolicy policy = ValidPolicy();
  // Called with every progress report of the receiving side.
  std::function<void(int64_t)> onProgress;

  // Guards the records below it up to started, which the stage's thread writes while a test may
  // read them. The inbox is a channel and is used without it.
  std::mutex mu;
  std::vector<OnlinePolicyControl> sent;
  std::string final;
  std::vector<int64_t> checkpoints;
  std::optional<int64_t> announced, started;
  std::shared_ptr<Chan<OnlinePolicyControl>> inbox = std::make_shared<Chan<OnlinePolicyControl>>(32);
  PGPeer* peer = nullptr;

  fs::path dest() const { return storage / "file.bin"; }
  fs::path temp() const { return dest().string() + ".tmp"; }
  PGCheckpointFields fields() const {
    // The task ID "t1" is also the key under which prepare() looks up the saved state, so the two
    // must change together.
    return {"t1", room, "file.bin", md5, upload ? "upload" : "download", contentKey, size, dest(), temp()};
  }

  PGStageHost host() {
    PGStageHost h;
    h.upload = upload;
    h.fileSize = size;
    h.inbox = inbox;
    h.send = [this](const Context&, std::string_view phase, int64_t bytes) {
      OnlinePolicyControl c;
      c.phase = std::string(phase);
      c.bytes = bytes;
      {
        std::lock_guard lk(mu);
        sent.push_back(c);
      }
      // Sent after the lock is released. The result is dropped: when the peer's inbox of 32 is
      // full, the message is lost as on a bad connection, though sent still lists it.
      if (peer) (void)peer->inbox->TrySend(c);
    };
    h.answerHello = [](const Context&) {};
    h.remember = [](std::string_view) {};
    h.finalPhase = [this] {
      std::lock_guard lk(mu);
      return final;
    };
    h.setFinalPhase = [this](std::string_view p) {
      std::lock_guard lk(mu);
      final = std::string(p);
    };
    h.terminated = [] { return Ok(); };
    h.checkTask = [] { return Ok(); };
    h.confirming = [] {};
    return h;
  }

  // Works in the order task check, resume point, connection, so a bad task or checkpoint fails
  // before the database is contacted. Only the receiver looks for a resume point; the uploader
  // announces 0 and gets its start through run.
  Result<OnlinePGPrepared> prepare(const Context& ctx) {
    PGStageTask task{upload, "file.bin", md5, source.string(), size};
    if (Status st = CheckPGStageTask(&policy, task); !st) return Fail(st.error());
    PGStageTransfer t;
    t.upload = upload;
    t.room = room;
    t.stream = stream;
    t.source = source;
    t.dest = dest();
    t.size = size;
    t.sizeLimit = policy.pg_size_limit_bytes;
    t.md5 = md5;
    int64_t resume = 0;
    if (!upload) {
      PGReceiveLookup in;
      in.dest = dest();
      in.temp = temp();
      in.size = size;
      in.md5 = md5;
      in.contentKey = contentKey;
      // A saved state counts only if it names this temp file and this size; otherwise the lookup
      // runs without a checkpoint.
      if (auto s = core::LoadResumeState(base, "t1"); s && s->temp_path == temp().string() && s->file_size == size) {
        in.state = PGReceiveCheckpoint{s->temp_path, s->file_size, s->bytes_done, s->content_key};
        std::error_code ec;
        const auto have = int64_t(fs::file_size(temp(), ec));
        // Rounds down to whole chunks: a checkpoint two and a half chunks in keeps two. The temp
        // file must really hold that many bytes, or no prefix is claimed.
        const int64_t whole = s->bytes_done / kPGStageChunk * kPGStageChunk;
        if (!ec && have >= whole) in.prefix = whole;
      }
      auto point = FindPGReceivePoint(ctx, in);
      if (!point) return Fail(point.error());
      resume = point->resume;
      t.tail = point->tail;
      t.verified = point->verified;
    }
    auto mgr = std::make_shared<core::PGManager>(dsn);
    if (Status st = mgr->ConnectContext(ctx); !st) return Fail(ErrPGConnect);
    t.mgr = mgr;
    {
      std::lock_guard lk(mu);
      announced = resume;
    }
    OnlinePGPrepared out;
    out.resume = resume;
    out.close = [mgr] { (void)mgr->Close(); };
    out.release = [] {};
    // The transfer is captured by value because prepare() has returned by the time this runs. Its
    // copy of the manager pointer keeps the connection object alive together with close. The peer
    // itself is captured by pointer and has to outlive the attempt.
    out.run = [this, t](const Context& c, int64_t start) {
      {
        std::lock_guard lk(mu);
        started = start;
      }
      PGStageTransferHost h;
      h.updateTask = [this](int64_t bytes, double) {
        if (onProgress) onProgress(bytes);
      };
      h.saveCheckpoint = [this](int64_t bytes) {
        {
          std::lock_guard lk(mu);
          // Recorded before it is saved, so the list also holds a checkpoint whose saving failed.
          checkpoints.push_back(bytes);
        }
        return core::SaveResumeState(base, PGStageCheckpoint(fields(), bytes));
      };
      h.recordDeliveryIntent = [](const fs::path&) { return Ok(); };
      h.isTerminated = [] { return false; };
      h.terminationReason = [] { return std::string(); };
      return RunPGStageTransfer(c, t, h, start);
    };
    return out;
  }
};

struct Pair {
  // Declared first and therefore destroyed last, after both peers that keep paths into it.
  pelorvane::testing::TempDir dir;
  pelorvane::testing::PgServer* pg = nullptr;
  std::string room;
  std::string data;
  PGPeer up{true}, down{false};

  Pair(std::string roomKey, int64_t size) : room(std::move(roomKey)), data(pattern(size, 9)) {
    std::string why;
    pg = pelorvane::testing::SharedPgServer(&why);
    // Without a server the peers stay unset, so a test has to look at pg before it calls
    // attempt().
    if (!pg) return;
    (void)pg->CreateChunkTable(room);
    fs::create_directories(dir.path() / "in");
    const fs::path src = dir.path() / "source.bin";
    std::ofstream(src, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    for (PGPeer* p : {&up, &down}) {
      p->dsn = pg->URL();
      p->room = room;
      p->md5 = Md5Hex(ByteView(data));
      p->size = size;
      p->source = src;
      p->storage = dir.path() / "in";
      p->base = dir.path() / "root";
    }
    up.peer = &down;
    down.peer = &up;
  }
  ~Pair() {
    if (pg) (void)pg->DropChunkTable(room);
  }
  // One attempt on stream; cancel: a function that ends both sides' contexts.
  std::pair<PGStageResult, PGStageResult> attempt(std::string stream, std::function<void(CancelFunc)> watch = {}) {
    // Only the stream and the inboxes are renewed: late messages of the last attempt must not
    // steer this one. The sent messages, checkpoints and final phase carry over, as they would in
    // a running App.
    up.stream = down.stream = stream;
    while (up.inbox->TryRecv()) {
    }
    while (down.inbox->TryRecv()) {
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (watch) watch(cancel);
    PGStageResult a, b;
    // Each result is written by one thread and read after both joins, so it needs no lock.
    std::thread ut([&] { a = CoordinatePGAttempt(ctx, up.host(), [&](const Context& c) { return up.prepare(c); }); });
    std::thread dt([&] { b = CoordinatePGAttempt(ctx, down.host(), [&](const Context& c) { return down.prepare(c); }); });
    ut.join();
    dt.join();
    cancel();
    return {a, b};
  }
};

}  // namespace pelorvane::online::testing
