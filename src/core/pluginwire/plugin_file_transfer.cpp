// One file over an opened wire, stop-and-wait: resume negotiation, 2 MiB
// chunks that carry their own SHA-256, a commit per chunk, and the
// completion, confirm and final exchange of the whole file's digest.
#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/pluginwire/wire_internal.h"

namespace pelorvane::core::pluginwire {

const Error ErrInvalidReceiverResume = Error::New("invalid receiver resume boundary");
const Error ErrInvalidLocalResume = Error::New("invalid local resume boundary");
const Error ErrResumeNegotiation = Error::New("transport resume negotiation failed");
const Error ErrSourceChanged = Error::New("source file changed or cannot be read");
const Error ErrChunkBoundary = Error::New("transport chunk boundary mismatch");
const Error ErrInvalidChunkAck = Error::New("invalid transport chunk acknowledgement");
const Error ErrInvalidChunkProgress = Error::New("invalid transport chunk progress");
const Error ErrChunkChecksum = Error::New("transport chunk checksum mismatch");
const Error ErrDestinationWrite = Error::New("transport destination write failed");
const Error ErrReceiverHandoffInCommit = Error::New("transport receiver cannot request handoff during commit");
const Error ErrInvalidFileCompletion = Error::New("invalid transport file completion");
const Error ErrFinalChecksumRead = Error::New("transport final checksum read failed");
const Error ErrFinalLength = Error::New("transport final length mismatch");
const Error ErrFinalDigest = Error::New("transport final SHA256 mismatch");
const Error ErrHandoffInFinalization = Error::New("transport file cannot hand off during finalization");
const Error ErrCompletionNotConfirmed = Error::New("file completion was not confirmed");
const Error ErrCompletionAck = Error::New("transport completion acknowledgement failed");

namespace {

constexpr size_t kFinalReadSize = 65536;

// With 2 MiB chunks a file of 5,000,000 bytes can resume at 0, 2,097,152, 4,194,304 or its very
// end, 5,000,000. The end is allowed although it is no multiple of the chunk size.
bool resumeBoundary(int64_t size, int64_t offset) {
  return size >= 0 && offset >= 0 && offset <= size && (offset == size || offset % kChunkSize == 0);
}

// Fractions are cut off, so 1.9 ms counts as 1.
int64_t wholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Error errorOf(const Status& st) { return st ? Error() : st.error(); }

}  // namespace

// ---------------------------------------------------------------- statistics

void TransportPluginWire::SetFileProgressHandler(std::function<void(int64_t)> handler) {
  std::lock_guard lk(progressMu_);
  fileProgressHandler_ = std::move(handler);
  // A new handler starts again from 0; SendFile and receiveFileLoop then raise the mark to the
  // resume offset.
  fileProgressOffset_ = 0;
}

void TransportPluginWire::notifyFileProgress(const Context& ctx, int64_t offset) {
  if (ctx.Done()) return;
  std::function<void(int64_t)> handler;
  {
    std::lock_guard lk(progressMu_);
    // Offsets must rise strictly, so a repeated or older one reaches neither the statistics nor
    // the handler.
    if (offset <= fileProgressOffset_) return;
    fileProgressOffset_ = offset;
    // Copied under the lock and called after it is released, so the handler may itself call
    // SetFileProgressHandler without a deadlock.
    handler = fileProgressHandler_;
  }
  observeWindowReceived(offset);
  if (handler) handler(offset);
}

common::TransferWindowStats TransportPluginWire::WindowStats() {
  std::lock_guard lk(windowMu_);
  return windowStats_;
}

void TransportPluginWire::resetWindowStats(bool receiving, int64_t offset) {
  std::lock_guard lk(windowMu_);
  const int w = windowChunks_;
  windowStats_ = {};
  // A window setting outside 1 to kMaxWindowChunks is shown as 1.
  windowStats_.windowChunks = w >= 1 && w <= kMaxWindowChunks ? w : 1;
  windowStats_.windowBytes = windowStats_.windowChunks * kChunkSize;
  windowReceiving_ = receiving;
  // Both marks start at the resume offset, so nothing counts as in flight yet.
  windowReceived_ = windowCommitted_ = offset;
}

void TransportPluginWire::observeWindowReceived(int64_t offset) {
  std::lock_guard lk(windowMu_);
  // Does nothing while sending: there chunkWrote and chunkAcknowledge keep the in-flight count.
  if (!windowReceiving_ || offset <= windowReceived_) return;
  windowReceived_ = offset;
  windowStats_.inFlightBytes = std::max<int64_t>(0, offset - windowCommitted_);
}

void TransportPluginWire::recordWindowCommit(int64_t end, Duration took) {
  std::lock_guard lk(windowMu_);
  windowCommitted_ = end;
  // What arrived beyond the committed end stays in flight: with 3 MiB received and a commit up to
  // 2 MiB, 1 MiB remains.
  windowStats_.inFlightBytes = std::max<int64_t>(0, windowReceived_ - end);
  windowStats_.commitMs = wholeMs(took);
}

void TransportPluginWire::clearWindowFlight() {
  std::lock_guard lk(windowMu_);
  windowStats_.inFlightBytes = 0;
}

// Takes the chunk's lock before windowMu_, the same order as chunkAcknowledge; the reverse order
// could deadlock. Bytes reported after the acknowledgement are not added to the window, as nothing
// would subtract them again.
void TransportPluginWire::chunkWrote(OutgoingChunk& c, int64_t n) {
  std::lock_guard ck(c.mu);
  c.sent += n;
  if (c.acknowledged) return;
  std::lock_guard lk(windowMu_);
  windowStats_.inFlightBytes += n;
}

void TransportPluginWire::chunkAcknowledge(OutgoingChunk& c) {
  std::lock_guard ck(c.mu);
  // Makes a second acknowledgement harmless, so the chunk's bytes are subtracted once.
  if (c.acknowledged) return;
  c.acknowledged = true;
  const int64_t waited = wholeMs(clock_->Now() - c.started);
  std::lock_guard lk(windowMu_);
  // Held at zero because clearWindowFlight may have reset the count while this chunk still had
  // bytes in it.
  windowStats_.inFlightBytes = std::max<int64_t>(0, windowStats_.inFlightBytes - c.sent);
  windowStats_.ackWaitMs = waited;
}

// ---------------------------------------------------------------- sender

Status TransportPluginWire::SendFile(const Context& ctx, TransportPluginSource& source, int64_t size,
                                     std::function<Status(int64_t)> ack) {
  // The receiver speaks first. The frames of a whole transfer are resume request, resume accepted,
  // the chunks with their commits, completion, confirm and final.
  auto req = readFrame(ctx);
  if (!req) return Fail(req.error());
  const int64_t v = req->value;
  if (req->kind != kResumeRequest || !resumeBoundary(size, v)) return Fail(ErrInvalidReceiverResume);
  {
    std::lock_guard lk(progressMu_);
    // Progress is reported only beyond this point, so the part the receiver already has raises no
    // event.
    fileProgressOffset_ = v;
  }
  resetWindowStats(false, v);
  if (auto st = writeFrame(ctx, kResumeAccepted, v, {}); !st) return st;
  if (ack) {
    // Called for the resume offset too, before any data is sent. The status of fileAcknowledged,
    // not that of ack, decides whether the send goes on.
    if (auto st = fileAcknowledged(ctx, v, size, errorOf(ack(v))); !st) return st;
  }

  std::string digest;
  if (windowChunks_ >= 2) {
    auto d = sendFileWindow(ctx, source, size, v, ack);
    if (!d) return Fail(d.error());
    digest = std::move(*d);
  } else if (auto st = sendFileLoop(ctx, source, size, v, ack, digest); !st) {
    return st;
  }

  if (auto st = writeFrame(ctx, kCompletion, size, digest); !st) return st;
  auto confirm = readFrame(ctx);
  if (!confirm) return Fail(confirm.error());
  // The receiver must echo both size and digest; otherwise the final frame is not sent.
  if (confirm->kind != kConfirm || confirm->value != size || ByteView(confirm->payload).str() != digest) {
    return Fail(ErrCompletionNotConfirmed);
  }
  if (auto st = writeFrame(ctx, kFinal, size, digest); !st) return st;
  // A connection without this interface is left open here.
  if (auto* g = dynamic_cast<GracefulCloser*>(conn_.get())) return g->GracefulClose();
  return Ok();
}

Status TransportPluginWire::sendFileLoop(const Context& ctx, TransportPluginSource& source, int64_t size,
                                         int64_t resume, const std::function<Status(int64_t)>& ack,
                                         std::string& digest) {
  // Covers the file from offset 0 even on a resume, because the receiver compares it with a digest
  // of its whole destination.
  Sha256Hasher file;
  // Two chunk buffers, the digest in front of the data: the next chunk is
  // read and hashed while the current one waits for its commit. A failed
  // read ends the send only once the chunk before it was acknowledged.
  const size_t bufSize = kSha256Size + size_t(std::min<int64_t>(size, kChunkSize));
  // A resume at the very end sends nothing and needs no second buffer, but cur is still used to
  // hash the file.
  Bytes cur(bufSize), next(resume < size ? bufSize : 0);
  // Must run once per chunk and in rising order, since it feeds the running file hash as well as
  // the buffer.
  auto load = [&](Bytes& buf, int64_t off) -> Status {
    if (ctx.Done()) return Fail(ctx.Err());
    const int64_t n = std::min<int64_t>(kChunkSize, size - off);
    std::span<uint8_t> data(buf.data() + kSha256Size, size_t(n));
    size_t got = 0;
    while (got < data.size()) {
      auto r = source.ReadAt(data.subspan(got), off + int64_t(got));
      // Zero bytes before the expected size mean the file became shorter. A count larger than
      // requested is refused because got would pass the end of the buffer.
      if (!r || *r == 0 || *r > data.size() - got) return Fail(ErrSourceChanged);
      got += *r;
    }
    file.Update(ByteView(data));
    // Chunks before the resume offset are not sent and need no digest of their own.
    if (off >= resume) {
      const Sha256Digest d = Sha256(ByteView(data));
      std::memcpy(buf.data(), d.data(), kSha256Size);
    }
    return Ok();
  };
  // The part the receiver already has is read and hashed only.
  int64_t off = 0;
  // A resume at the end of a 5,000,000-byte file loads three chunks and leaves off at 6,291,456;
  // being past size, it skips the send loop.
  for (; off < resume; off += kChunkSize) {
    if (auto st = load(cur, off); !st) return st;
  }
  Status loaded = off < size ? load(cur, off) : Ok();
  while (off < size) {
    // The status belongs to the chunk now in cur. A failed prefetch is thus reported one round
    // later, after the chunk before it was committed.
    if (!loaded) return loaded;
    const int64_t n = std::min<int64_t>(kChunkSize, size - off);
    const int64_t following = off + n;
    loaded = Ok();
    bool prefetched = false;
    // Runs from sendFileChunk once the current chunk is written. The flag keeps the line after the
    // acknowledgement from loading the same chunk again, which would hash its data twice.
    auto prefetch = [&] {
      if (following >= size) return;
      prefetched = true;
      loaded = load(next, following);
    };
    auto end = sendFileChunk(ctx, off, ByteView(cur.data(), kSha256Size + size_t(n)), prefetch);
    if (!end) return Fail(end.error());
    if (ack) {
      if (auto st = fileAcknowledged(ctx, *end, size, errorOf(ack(*end))); !st) return st;
    }
    off = following;
    if (off < size && !prefetched) loaded = load(next, off);
    // The chunk just loaded becomes the current one, and the sent buffer is free for the next
    // read.
    std::swap(cur, next);
  }
  digest = file.FinalHex();
  return Ok();
}

Result<int64_t> TransportPluginWire::sendFileChunk(const Context& ctx, int64_t p, ByteView payload,
                                                   const std::function<void()>& whileWaiting) {
  // The payload is a digest plus at least one data byte; a digest alone is refused.
  if (p < 0 || payload.size() <= kSha256Size || payload.size() > size_t(kChunkSize) + kSha256Size) {
    return Fail(ErrChunkBoundary);
  }
  const int64_t e = p + int64_t(payload.size() - kSha256Size);
  OutgoingChunk chunk;
  chunk.offset = p;
  chunk.end = e;
  chunk.started = clock_->Now();

  // The header and digest straight to the stream, the data in 16 KiB
  // pieces, each counted into the chunk.
  auto writeChunk = [&](ProgressIO& io) -> Status {
    // The announced length includes the digest: a full 2 MiB chunk is 2,097,152 + 32 = 2,097,184
    // bytes.
    if (auto st = pluginWriteChunkHeader(io, kChunk, p, uint32_t(payload.size())); !st) return st;
    if (auto st = pluginWriteAll(io, ByteView(payload.data(), kSha256Size)); !st) return st;
    for (size_t done = kSha256Size; done < payload.size();) {
      const size_t piece = std::min(kMaxStreamIO, payload.size() - done);
      if (auto st = pluginWriteAll(io, ByteView(payload.data() + done, piece)); !st) return st;
      // Counted piece by piece, so the in-flight figure grows while the chunk is being written and
      // leaves out header and digest.
      chunkWrote(chunk, int64_t(piece));
      done += piece;
    }
    return Ok();
  };

  Status st;
  if (chunkProgress_) {
    st = boundedProgressIO(ctx, [&](const std::function<void()>& touch) -> Status {
      Status readSt;
      // The receiver sends progress frames while the chunk is still arriving, so they must be read
      // during the write; otherwise both ends could stall on full buffers. readSt belongs to this
      // thread until the join.
      std::thread reader([&] {
        readSt = readChunkAcknowledgement(p, e, touch, ctx);
        // Closing ends a write that is still blocked. The writer does the same below when it
        // fails, as the join would otherwise wait for an acknowledgement that cannot come.
        if (!readSt) Close();
      });
      ProgressIO io(*conn_, touch);
      Status writeSt = writeChunk(io);
      if (!writeSt) {
        Close();
      } else if (whileWaiting) {
        whileWaiting();
      }
      reader.join();
      if (!readSt) return readSt;
      return writeSt;
    });
  } else {
    st = boundedIO(ctx, writeChunk);
    if (st) {
      // The next chunk is loaded before the commit is read, so a commit that comes early waits in
      // the stream.
      if (whileWaiting) whileWaiting();
      auto commit = readFrame(ctx);
      if (!commit) {
        st = Fail(commit.error());
      } else if (commit->kind != kCommit || commit->value != e || !commit->payload.empty()) {
        st = Fail(ErrInvalidChunkAck);
      }
    }
  }
  if (!st) {
    // After a failure the position inside the frame stream is no longer known, so the connection
    // is not used further.
    Close();
    clearWindowFlight();
    return Fail(st.error());
  }
  // The receiver announces the steps before the end and lets the commit stand for the last one, so
  // offset e is reported here.
  notifyFileProgress(ctx, e);
  chunkAcknowledge(chunk);
  return e;
}

Status TransportPluginWire::readChunkAcknowledgement(int64_t p, int64_t e, const std::function<void()>& touch,
                                                     const Context& ctx) {
  // The last offset confirmed. From p the frames must be p + kProgressStep, p + 2 * kProgressStep
  // and so on, below e, then one commit for e. A chunk no longer than one step has the commit
  // alone.
  int64_t last = p;
  for (;;) {
    uint8_t raw[kFrameHeaderSize];
    if (auto st = pluginReadFull(*conn_, raw); !st) return st;
    const FrameHeader h = DecodeFrameHeader(raw);
    if (h.length != 0) return Fail(ErrInvalidChunkAck);
    if (h.kind == kCommit) {
      if (h.value == uint64_t(e)) return Ok();
      return Fail(ErrInvalidChunkAck);
    }
    // Exactly one step further than the last: a skipped, repeated or backward offset fails, and so
    // does one that reaches e, which belongs to the commit.
    if (h.kind == kChunkProgress && h.value == uint64_t(last + kProgressStep) && int64_t(h.value) < e &&
        int64_t(h.value) > p) {
      touch();
      last = int64_t(h.value);
      notifyFileProgress(ctx, last);
      continue;
    }
    return Fail(ErrInvalidChunkProgress);
  }
}

// ---------------------------------------------------------------- receiver

Status TransportPluginWire::ReceiveFile(const Context& ctx, TransportPluginFile& dest, int64_t size, int64_t resume,
                                        std::function<Status(int64_t)> commit, std::function<Status()> confirm) {
  Status st = receiveFileLoop(ctx, dest, size, resume, commit, confirm);
  // A handoff leaves the connection open although it is returned as an error. Other failures close
  // it when chunk progress is in use.
  if (!st && !errors::Is(st.error(), ErrTransportFileHandedOff) && chunkProgress_) Close();
  return st;
}

Status TransportPluginWire::receiveFileLoop(const Context& ctx, TransportPluginFile& dest, int64_t size, int64_t resume,
                                            const std::function<Status(int64_t)>& commit,
                                            const std::function<Status()>& confirm) {
  if (!resumeBoundary(size, resume)) return Fail(ErrInvalidLocalResume);
  {
    std::lock_guard lk(progressMu_);
    fileProgressOffset_ = resume;
  }
  resetWindowStats(true, resume);
  if (auto st = writeFrame(ctx, kResumeRequest, resume, {}); !st) return st;
  auto accepted = readFrame(ctx);
  if (!accepted) return Fail(accepted.error());
  // The sender must accept the very offset that was asked for; no other start is negotiated.
  if (accepted->kind != kResumeAccepted || accepted->value != resume) return Fail(ErrResumeNegotiation);

  if (windowChunks_ >= 2) {
    auto committed = receiveFileWindow(ctx, dest, size, resume, commit);
    if (!committed) return Fail(committed.error());
  } else {
    for (int64_t m = resume; m < size;) {
      // The last chunk takes what is left: 5,000,000 bytes arrive as 2,097,152, 2,097,152 and
      // 805,696.
      const int64_t n = std::min<int64_t>(kChunkSize, size - m);
      std::optional<Sha256Digest> arrivedDigest;
      auto f = readFileChunk(ctx, m, n, arrivedDigest);
      if (!f) return Fail(f.error());
      // A handoff can come only in place of a chunk, so everything before m is already committed.
      if (f->kind == kHandoffRequest) return acceptFilePause(ctx, m, f->value, f->payload);
      if (auto st = commitFileChunk(ctx, dest, m, n, *f, arrivedDigest, commit); !st) return st;
      m += n;
    }
  }

  auto completion = readFrame(ctx);
  if (!completion) return Fail(completion.error());
  // 64 is the length of a SHA-256 digest in hex digits.
  if (completion->kind != kCompletion || completion->value != size || completion->payload.size() != 64) {
    return Fail(ErrInvalidFileCompletion);
  }
  // Hashes the destination as it reads back, not the data as it arrived, so bytes kept from before
  // a resume are covered as well.
  Sha256Hasher file;
  // At least one byte even for an empty file, whose digest is then that of no data.
  Bytes buf(size_t(std::min<int64_t>(std::max<int64_t>(size, 1), kFinalReadSize)));
  int64_t off = 0;
  while (off < size) {
    if (ctx.Done()) return Fail(ctx.Err());
    const size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), size - off));
    auto r = dest.ReadAt(std::span<uint8_t>(buf.data(), want), off);
    if (!r || *r > want) return Fail(ErrFinalChecksumRead);
    // An early end is no read error; the length test after the loop reports it.
    if (*r == 0) break;
    file.Update(ByteView(buf.data(), *r));
    off += int64_t(*r);
  }
  if (off < size) return Fail(ErrFinalLength);
  const std::string digits = ByteView(completion->payload).ToString();
  if (file.FinalHex() != digits) return Fail(ErrFinalDigest);
  // Runs after the digest matched and before the confirm frame, so when it fails the sender is
  // never told that the file is complete.
  if (confirm) {
    if (auto st = confirm(); !st) {
      // Replaced because ReceiveFile takes ErrTransportFileHandedOff for a regular handoff and
      // would leave the connection open. commitFileChunk does the same for its callback.
      if (errors::Is(st.error(), ErrTransportFileHandedOff)) return Fail(ErrHandoffInFinalization);
      return st;
    }
  }
  if (auto st = writeFrame(ctx, kConfirm, size, digits); !st) return st;
  auto final = readFrame(ctx);
  if (!final) return Fail(final.error());
  if (final->kind != kFinal || final->value != size || ByteView(final->payload).str() != digits) {
    return Fail(ErrCompletionAck);
  }
  if (auto* f = dynamic_cast<ReceiveFinisher*>(conn_.get())) return f->FinishReceive(ctx);
  return Ok();
}

Status TransportPluginWire::commitFileChunk(const Context& ctx, TransportPluginFile& dest, int64_t m, int64_t n,
                                            const Frame& f, const std::optional<Sha256Digest>& arrivedDigest,
                                            const std::function<Status(int64_t)>& commit) {
  // Also guards the pointer arithmetic below: the payload is known to hold a digest and n data
  // bytes.
  if (f.kind != kChunk || f.value != m || f.payload.size() != size_t(n) + kSha256Size) return Fail(ErrChunkBoundary);
  const TimePoint arrived = clock_->Now();
  ByteView data(f.payload.data() + kSha256Size, size_t(n));
  // With chunk progress the digest was built during arrival; otherwise it is computed here.
  const Sha256Digest d = arrivedDigest ? *arrivedDigest : Sha256(data);
  if (std::memcmp(d.data(), f.payload.data(), kSha256Size) != 0) return Fail(ErrChunkChecksum);
  // The order is write, commit callback, commit frame. The sender moves on when it gets the frame,
  // so it must not go out for data that is not yet written and recorded.
  auto w = dest.WriteAt(data.span(), m);
  if (!w || *w != size_t(n)) return Fail(ErrDestinationWrite);
  if (commit) {
    if (auto st = commit(m + n); !st) {
      if (errors::Is(st.error(), ErrTransportFileHandedOff)) return Fail(ErrReceiverHandoffInCommit);
      return st;
    }
  }
  if (auto st = writeFrame(ctx, kCommit, m + n, {}); !st) return st;
  // The time covers checksum, write, callback and sending the frame, but not the arrival of the
  // data.
  recordWindowCommit(m + n, clock_->Now() - arrived);
  return Ok();
}

Result<Frame> TransportPluginWire::readFileChunk(const Context& ctx, int64_t m, int64_t n,
                                                 std::optional<Sha256Digest>& dataDigest) {
  if (!chunkProgress_) {
    auto f = readFrame(ctx);
    // A frame that does not fit raises no progress and is still returned: the caller recognises a
    // handoff, and commitFileChunk refuses the rest.
    if (f && f->kind == kChunk && f->value == m && f->payload.size() == size_t(n) + kSha256Size) {
      notifyFileProgress(ctx, m + n);
    }
    return f;
  }
  // Written as a subtraction because m + n itself could overflow.
  if (m < 0 || n < 1 || n > kChunkSize || m > std::numeric_limits<int64_t>::max() - n) {
    return Fail(ErrChunkBoundary);
  }
  Frame f;
  Status st = boundedIO(ctx, [&](ProgressIO& io) -> Status {
    uint8_t raw[kFrameHeaderSize];
    if (auto rs = pluginReadFull(io, raw); !rs) return rs;
    const FrameHeader h = DecodeFrameHeader(raw);
    // Without handoff_ such a frame falls through to the chunk test and fails there.
    if (h.kind == kHandoffRequest && handoff_) {
      if (h.value != uint64_t(m) || h.length != 0) return Fail(ErrInvalidHandoffBoundary);
      f.kind = kHandoffRequest;
      f.value = m;
      return Ok();
    }
    // The length must match exactly before the payload is resized, so the header cannot make the
    // buffer larger than n plus the digest.
    if (h.kind != kChunk || h.value != uint64_t(m) || h.length != uint64_t(n) + kSha256Size) {
      return Fail(ErrChunkBoundary);
    }
    f.kind = kChunk;
    f.value = m;
    f.payload.resize(h.length);
    if (auto rs = pluginReadFull(io, std::span<uint8_t>(f.payload.data(), kSha256Size), true); !rs) return rs;
    // Hashed step by step as it arrives, so that only the write is left
    // once the last byte is in.
    Sha256Hasher hash;
    for (int64_t received = 0; received < n;) {
      const int64_t step = std::min<int64_t>(kProgressStep, n - received);
      uint8_t* at = f.payload.data() + kSha256Size + received;
      auto rs = pluginReadFull(io, std::span<uint8_t>(at, size_t(step)), true);
      if (!rs) return rs;
      hash.Update(ByteView(at, size_t(step)));
      received += step;
      notifyFileProgress(ctx, m + received);
      // No progress frame for the last step: the commit stands for it, and
      // readChunkAcknowledgement refuses a progress offset equal to the chunk's end.
      if (received < n) {
        if (auto ws = writeChunkProgress(io, m + received); !ws) return ws;
      }
    }
    // Set only when all n bytes arrived; it stays empty for a handoff.
    dataDigest = hash.Final();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return f;
}

Status TransportPluginWire::writeChunkProgress(ProgressIO& io, int64_t offset) {
  // Keeps the header in one piece against other writers that take the same lock.
  std::lock_guard lk(frameMu_);
  return pluginWriteChunkHeader(io, kChunkProgress, offset, 0);
}

}  // namespace pelorvane::core::pluginwire
