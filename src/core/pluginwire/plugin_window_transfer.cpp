// The windowed chunk loop of a file transfer: the sender keeps up to W
// chunks on the way without waiting for their commits, the receiver reads up
// to W chunks ahead of its commits, and commits still come in file order.
// Credit queues of capacity W bound the chunks in flight on both sides.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/scope_exit.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/pluginwire/wire_internal.h"

namespace pelorvane::core::pluginwire {

const Error ErrInvalidWindowAck = Error::New("invalid window acknowledgement");
const Error ErrInvalidDurableWindowAck = Error::New("invalid durable window acknowledgement");
const Error ErrOutOfWindowProgress = Error::New("out-of-window progress");
const Error ErrInvalidWindowProgress = Error::New("invalid window progress");
const Error ErrWindowReaderStopped = Error::New("window reader stopped before completion");

namespace {

Error errorOf(const Status& st) { return st ? Error() : st.error(); }

int windowOf(const common::TransferWindowStats& s) { return int(std::clamp<int64_t>(s.windowChunks, 1, 4)); }

// A chunk read ahead of the windowed writer.
struct PreparedChunk {
  Bytes data;
  Sha256Digest digest{};
  Status read;
};

}  // namespace

// What the writer task and the acknowledgement reader of one windowed send
// share.
struct TransportPluginWire::SendWindowState {
  explicit SendWindowState(int w) : credits(size_t(w)) {}
  std::mutex mu;  // chunks, stop, done, err, digest and each chunk's progress
  std::map<int64_t, std::shared_ptr<OutgoingChunk>> chunks;
  bool stop = false;
  bool done = false;
  Status err;
  // The reader failed and closed the wire: a write error after that is
  // only its echo.
  bool readerFailed = false;
  std::string digest;
  Chan<int> wake{1};
  Chan<int> credits;  // one token per chunk in flight

  void notify() { wake.TrySend(1); }
};

// ---------------------------------------------------------------- sender

Result<std::string> TransportPluginWire::sendFileWindow(const Context& ctx, TransportPluginSource& source,
                                                        int64_t size, int64_t resume,
                                                        const std::function<Status(int64_t)>& ack) {
  SendWindowState s(windowOf(WindowStats()));
  auto scope = WithCancel(ctx);
  const Context child = scope.first;
  const CancelFunc cancel = scope.second;
  ScopedCancel cancelOnReturn(cancel);
  int64_t next = resume;
  bool paused = false;
  Status readerSt;

  Status st = boundedProgressIO(ctx, [&](const std::function<void()>& touch) -> Status {
    std::thread writer([&] {
      Status w = windowWriter(child, s, source, size, resume, touch);
      {
        std::lock_guard lk(s.mu);
        s.done = true;
        s.err = w;
      }
      if (!w) Close();
      s.notify();
    });
    readerSt = windowAckReader(child, s, size, resume, ack, touch, next, paused);
    if (!readerSt) {
      std::lock_guard lk(s.mu);
      if (!s.done) s.readerFailed = true;
    }
    if (!readerSt) {
      cancel();
      Close();
    }
    writer.join();
    // The first failure wins: the writer's, unless it failed only because
    // the reader's failure closed the wire.
    std::lock_guard lk(s.mu);
    if (!s.err && !s.readerFailed) return s.err;
    if (!readerSt) return readerSt;
    return s.err;
  });

  Result<std::string> result = Fail(ErrInvalidWindowAck);
  if (!st) {
    result = Fail(st.error());
  } else if (Status h = paused && next < size ? fileAcknowledged(ctx, next, size, ErrTransportFileHandedOff) : Ok();
             !h) {
    result = Fail(h.error());
  } else {
    std::lock_guard lk(s.mu);
    result = s.digest;
  }
  if (!result && !errors::Is(result.error(), ErrTransportFileHandedOff)) {
    Close();
    clearWindowFlight();
  }
  return result;
}

Status TransportPluginWire::windowWriter(const Context& ctx, SendWindowState& s, TransportPluginSource& source,
                                         int64_t size, int64_t resume, const std::function<void()>& touch) {
  Sha256Hasher file;
  const size_t bufSize = size_t(std::min<int64_t>(std::max<int64_t>(size, 0), kChunkSize));
  // Reads the chunk at pos whole and adds it to the file's digest, in file
  // order; a chunk to be sent gets its own digest too.
  auto prepare = [&](PreparedChunk& c, int64_t pos) {
    const int64_t n = std::min<int64_t>(kChunkSize, size - pos);
    std::span<uint8_t> data(c.data.data(), size_t(n));
    c.read = Ok();
    for (size_t got = 0; got < data.size();) {
      auto r = source.ReadAt(data.subspan(got), pos + int64_t(got));
      if (!r || *r == 0 || *r > data.size() - got) {
        c.read = Fail(ErrSourceChanged);
        return;
      }
      got += *r;
    }
    file.Update(ByteView(data));
    if (pos >= resume) c.digest = Sha256(ByteView(data));
  };

  // The part the receiver already has is read and hashed only.
  std::array<PreparedChunk, 2> bufs;
  bufs[0].data.resize(bufSize);
  int64_t pos = 0;
  for (; pos < resume && pos < size; pos += kChunkSize) {
    prepare(bufs[0], pos);
    if (!bufs[0].read) return bufs[0].read;
  }
  if (pos >= size) {
    std::lock_guard lk(s.mu);
    s.digest = file.FinalHex();
    return Ok();
  }
  if (size - pos > kChunkSize) bufs[1].data.resize(bufSize);

  // Two buffers in turn: a helper reads and hashes the next chunk while the
  // current one goes out. A failed read surfaces only at its chunk's turn.
  size_t cur = 0;
  std::thread ahead([&, p = pos, &first = bufs[cur]] { prepare(first, p); });
  OnExit joinAhead{[&] {
    if (ahead.joinable()) ahead.join();
  }};
  while (pos < size) {
    const int64_t n = std::min<int64_t>(kChunkSize, size - pos);
    if (!s.credits.Send(ctx, 1)) return Fail(ctx.Done() ? ctx.Err() : ErrWindowReaderStopped);
    {
      std::lock_guard lk(s.mu);
      if (s.stop) {
        s.credits.TryRecv();
        return Ok();
      }
    }
    ahead.join();
    const PreparedChunk& chunk = bufs[cur];
    if (!chunk.read) return chunk.read;
    const int64_t following = pos + n;
    cur ^= 1;
    if (following < size) ahead = std::thread([&, p = following, &next = bufs[cur]] { prepare(next, p); });

    auto c = std::make_shared<OutgoingChunk>();
    c->offset = c->progress = pos;
    c->end = following;
    c->started = clock_->Now();
    {
      std::lock_guard lk(s.mu);
      if (s.stop) {
        s.credits.TryRecv();
        return Ok();
      }
      s.chunks[pos] = c;
    }
    s.notify();

    // Header and digest straight to the stream, the data in 16 KiB pieces
    // counted into the chunk. Nothing else writes on this side meanwhile.
    ByteView data(chunk.data.data(), size_t(n));
    ProgressIO io(*conn_, touch);
    Status w = pluginWriteChunkHeader(io, kChunk, pos, uint32_t(n + int64_t(kSha256Size)));
    if (w) w = pluginWriteAll(io, ByteView(chunk.digest.data(), chunk.digest.size()));
    for (size_t done = 0; w && done < data.size();) {
      const size_t piece = std::min(kMaxStreamIO, data.size() - done);
      w = pluginWriteAll(io, ByteView(data.data() + done, piece));
      if (w) chunkWrote(*c, int64_t(piece));
      done += piece;
    }
    c->writeErr = w;
    c->sentDone.Close();
    if (!w) return w;
    pos = following;
  }
  std::lock_guard lk(s.mu);
  s.digest = file.FinalHex();
  return Ok();
}

Status TransportPluginWire::windowAckReader(const Context& ctx, SendWindowState& s, int64_t size, int64_t resume,
                                            const std::function<Status(int64_t)>& ack,
                                            const std::function<void()>& touch, int64_t& next, bool& paused) {
  for (;;) {
    size_t inFlight = 0;
    bool done = false;
    {
      std::lock_guard lk(s.mu);
      inFlight = s.chunks.size();
      done = s.done;
    }
    if (done && inFlight == 0) return Ok();
    if (inFlight == 0) {
      if (!s.wake.Recv(ctx) && ctx.Done()) return Fail(ctx.Err());
      continue;
    }

    uint8_t raw[kFrameHeaderSize];
    if (auto st = pluginReadFull(*conn_, raw); !st) return st;
    const FrameHeader h = DecodeFrameHeader(raw);
    if (h.length != 0 || (h.value >> 63) != 0) return Fail(ErrInvalidWindowAck);
    const int64_t v = int64_t(h.value);

    if (h.kind == kCommit) {
      std::shared_ptr<OutgoingChunk> c;
      {
        std::lock_guard lk(s.mu);
        auto it = s.chunks.find(next);
        if (it != s.chunks.end() && it->second->end == v) c = it->second;
      }
      if (!c) return Fail(ErrInvalidDurableWindowAck);
      c->sentDone.Recv(ctx);
      if (ctx.Done()) return Fail(ctx.Err());
      if (!c->writeErr) return c->writeErr;
      {
        std::lock_guard lk(s.mu);
        s.chunks.erase(next);
      }
      chunkAcknowledge(*c);
      touch();
      notifyFileProgress(ctx, v);
      if (ack) {
        Error e = errorOf(ack(v));
        if (e && !errors::Is(e, ErrTransportFileHandedOff)) return Fail(e);
        if (e) {
          if (!handoff_) return Fail(ErrHandoffNotEnabled);
          std::lock_guard lk(s.mu);
          s.stop = true;
          paused = true;
        }
      }
      s.credits.TryRecv();
      s.notify();
      next = v;
      continue;
    }

    if (h.kind == kChunkProgress && v > resume) {
      bool ok = false;
      {
        std::lock_guard lk(s.mu);
        auto it = s.chunks.find(v - v % kChunkSize);
        if (it != s.chunks.end() && v == it->second->progress + kProgressStep && v < it->second->end) {
          it->second->progress = v;
          ok = true;
        }
      }
      if (!ok) return Fail(ErrOutOfWindowProgress);
      touch();
      notifyFileProgress(ctx, v);
      continue;
    }
    return Fail(ErrInvalidWindowProgress);
  }
}

// ---------------------------------------------------------------- receiver

namespace {

// One chunk (or hand-off request, or failure) from the reading task.
struct ReceivedWindowChunk {
  uint8_t kind = 0;
  int64_t offset = 0;
  Bytes payload;
  Status err;
  std::optional<Sha256Digest> digest;  // of the data as it arrived
};

}  // namespace

Result<int64_t> TransportPluginWire::receiveFileWindow(const Context& ctx, TransportPluginFile& dest, int64_t size,
                                                       int64_t resume, const std::function<Status(int64_t)>& commit) {
  const int w = windowOf(WindowStats());
  auto scope = WithCancel(ctx);
  const Context child = scope.first;
  const CancelFunc cancel = scope.second;
  Chan<ReceivedWindowChunk> items{size_t(w)};
  Chan<int> credits{size_t(w)};

  std::thread reader([&] {
    for (int64_t pos = resume; pos < size;) {
      if (!credits.Send(child, 1)) break;
      const int64_t n = std::min<int64_t>(kChunkSize, size - pos);
      ReceivedWindowChunk item;
      auto f = readFileChunk(child, pos, n, item.digest);
      if (!f) {
        item.err = Fail(f.error());
      } else {
        item.kind = f->kind;
        item.offset = f->value;
        item.payload = std::move(f->payload);
      }
      const bool last = !item.err || item.kind == kHandoffRequest;
      if (!items.Send(child, std::move(item)) || last) break;
      pos += n;
    }
    items.Close();
  });

  auto loop = [&]() -> Result<int64_t> {
    for (int64_t b = resume; b < size;) {
      auto item = items.Recv(ctx);
      if (!item) return Fail(ctx.Done() ? ctx.Err() : ErrWindowReaderStopped);
      if (!item->err) return Fail(item->err.error());
      if (item->kind == kHandoffRequest) {
        auto st = acceptFilePause(ctx, b, item->offset, item->payload);
        return Fail(st ? ErrTransportFileHandedOff : st.error());
      }
      const int64_t n = std::min<int64_t>(kChunkSize, size - b);
      Frame f{item->kind, item->offset, std::move(item->payload)};
      if (auto st = commitFileChunk(ctx, dest, b, n, f, item->digest, commit); !st) return Fail(st.error());
      b += n;
      credits.TryRecv();
    }
    return size;
  };
  Result<int64_t> result = loop();
  const bool failed = !result && !errors::Is(result.error(), ErrTransportFileHandedOff);
  if (failed) Close();
  cancel();
  reader.join();
  if (failed) clearWindowFlight();
  return result;
}

}  // namespace pelorvane::core::pluginwire
