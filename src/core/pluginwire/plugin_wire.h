// The plugin wire: the framed protocol two clients speak over any reliable,
// ordered byte stream (a plugin program's standard input and output, a mesh
// connection, a data channel). One wire carries one session: a hello that
// proves both ends talk about the same transfer and settles the options, a
// probe that measures the round trip, then at most one file at a time.
//
// Every frame is a 13-byte big-endian header (kind, value, payload length)
// and its payload. Every exchange runs under a guard that closes the wire
// when the caller's context ends or no byte moved for the idle time-out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "common/transfer_window.h"

namespace pelorvane::core::pluginwire {

// ---------------------------------------------------------------- streams

// The byte stream under a wire. Read returns the bytes read (at least one)
// or 0 at the end of the stream; Write returns the bytes written. Close
// makes every blocked Read and Write fail and returns soon: the idle
// watchdog calls it from the clock's timer thread. Read and Write are safe
// to call from one reading and one writing thread at once.
class TransportPluginConn {
 public:
  virtual ~TransportPluginConn() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> buf) = 0;
  virtual Status Close() = 0;
};

// Optional abilities of a stream, found at run time: the sender closes a
// stream that has GracefulClose through it after the final frame; the
// receiver lets a stream that has FinishReceive finish its side.
class GracefulCloser {
 public:
  virtual ~GracefulCloser() = default;
  virtual Status GracefulClose() = 0;
};
class ReceiveFinisher {
 public:
  virtual ~ReceiveFinisher() = default;
  virtual Status FinishReceive(const Context& ctx) = 0;
};

// The source of a send: positioned reads; 0 bytes at or past the end.
class TransportPluginSource {
 public:
  virtual ~TransportPluginSource() = default;
  virtual Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
};
// The destination of a receive: positioned writes, and reads for the final
// digest.
class TransportPluginFile : public TransportPluginSource {
 public:
  virtual Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;
};

// ---------------------------------------------------------------- records

inline constexpr size_t kFrameHeaderSize = 13;
inline constexpr int64_t kChunkSize = 2097152;
inline constexpr int64_t kProgressStep = 65536;
inline constexpr size_t kProbeSize = 16384;
inline constexpr size_t kMaxStreamIO = 16384;
inline constexpr size_t kMaxHelloBytes = 4096;
inline constexpr int kMaxWindowChunks = 4;
// The largest window this build runs; the hello never settles on more.
inline constexpr int kSupportedWindowChunks = 4;
inline constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(120);

enum FrameKind : uint8_t {
  kHello = 1,
  kHelloReply = 2,
  kProbe = 3,
  kProbeEcho = 4,
  kResumeRequest = 5,
  kResumeAccepted = 6,
  kChunk = 7,
  kCommit = 8,
  kCompletion = 9,
  kConfirm = 10,
  kFinal = 11,
  kChunkProgress = 12,
  kHandoffRequest = 13,
  kHandoffAck = 14,
};

// The payload limit of a kind (0 for kinds outside 1 to 14).
size_t FrameLimit(uint8_t kind);
// The 13-byte header of a frame.
std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint8_t kind, uint64_t value, uint32_t length);

struct Frame {
  uint8_t kind = 0;
  int64_t value = 0;
  Bytes payload;
};

struct TransportPluginIdentity {
  std::string session_id;
  std::string nonce;
  std::string task_id;
  std::string offer_id;
  int64_t file_size = 0;

  bool Valid() const;
  bool operator==(const TransportPluginIdentity&) const = default;
};

// The payload of kinds 1 and 2; the four options are left out when false or 0.
struct TransportPluginHello {
  TransportPluginIdentity identity;
  bool request_chunk_progress = false;
  bool chunk_progress_accepted = false;
  int64_t request_window_chunks = 0;
  int64_t window_chunks_accepted = 0;
};
std::string EncodeTransportPluginHello(const TransportPluginHello& h);
// At most 4,096 bytes of one flat JSON object; unknown keys are ignored.
Result<TransportPluginHello> DecodeTransportPluginHello(ByteView payload);

// ---------------------------------------------------------------- errors

extern const Error ErrTransportFileHandedOff;  // "transport file handed off"
extern const Error ErrEndOfStream;             // "EOF": the stream ended before a frame
extern const Error ErrUnexpectedEndOfStream;   // "unexpected EOF": the stream ended inside a frame
extern const Error ErrShortWrite;              // "short write"
extern const Error ErrFrameExceedsLimit;       // "transport frame exceeds limit"
extern const Error ErrInvalidFrame;            // "invalid transport frame"
extern const Error ErrInvalidIdentity;         // "invalid transport session identity"
extern const Error ErrHandshakeFailed;         // "transport session handshake failed"
extern const Error ErrProbeFailed;             // "transport application probe failed"
extern const Error ErrIdentityMismatch;        // "transport session identity mismatch"
extern const Error ErrInvalidProbe;            // "invalid transport application probe"
extern const Error ErrHandoffNotEnabled;       // "transport handoff is not enabled"
extern const Error ErrInvalidHandoffAck;       // "invalid transport handoff acknowledgement"
extern const Error ErrInvalidHandoffBoundary;  // "invalid transport handoff boundary"
// The file transfer.
extern const Error ErrInvalidReceiverResume;    // "invalid receiver resume boundary"
extern const Error ErrInvalidLocalResume;       // "invalid local resume boundary"
extern const Error ErrResumeNegotiation;        // "transport resume negotiation failed"
extern const Error ErrSourceChanged;            // "source file changed or cannot be read"
extern const Error ErrChunkBoundary;            // "transport chunk boundary mismatch"
extern const Error ErrInvalidChunkAck;          // "invalid transport chunk acknowledgement"
extern const Error ErrInvalidChunkProgress;     // "invalid transport chunk progress"
extern const Error ErrChunkChecksum;            // "transport chunk checksum mismatch"
extern const Error ErrDestinationWrite;         // "transport destination write failed"
extern const Error ErrReceiverHandoffInCommit;  // "transport receiver cannot request handoff during commit"
extern const Error ErrInvalidFileCompletion;    // "invalid transport file completion"
extern const Error ErrFinalChecksumRead;        // "transport final checksum read failed"
extern const Error ErrFinalLength;              // "transport final length mismatch"
extern const Error ErrFinalDigest;              // "transport final SHA256 mismatch"
extern const Error ErrHandoffInFinalization;    // "transport file cannot hand off during finalization"
extern const Error ErrCompletionNotConfirmed;   // "file completion was not confirmed"
extern const Error ErrCompletionAck;            // "transport completion acknowledgement failed"
// The windowed transfer.
extern const Error ErrInvalidWindowAck;         // "invalid window acknowledgement"
extern const Error ErrInvalidDurableWindowAck;  // "invalid durable window acknowledgement"
extern const Error ErrOutOfWindowProgress;      // "out-of-window progress"
extern const Error ErrInvalidWindowProgress;    // "invalid window progress"
extern const Error ErrWindowReaderStopped;      // "window reader stopped before completion"

// ---------------------------------------------------------------- the wire

class TransportPluginWire : public common::DiagnosticWire {
 public:
  // Owns conn from here on. Chunk progress off, window 1, hand-off off, idle
  // time-out 120 s; timers run on clock (the real clock when null).
  explicit TransportPluginWire(std::unique_ptr<TransportPluginConn> conn, std::shared_ptr<Clock> clock = nullptr);
  ~TransportPluginWire() override;
  TransportPluginWire(const TransportPluginWire&) = delete;
  TransportPluginWire& operator=(const TransportPluginWire&) = delete;

  // The client half of the session opening: the round trip (at least 1 ms).
  Result<Duration> ClientProbe(const Context& ctx, const TransportPluginIdentity& identity);
  // The server half.
  Status ServerProbe(const Context& ctx, const TransportPluginIdentity& identity);
  // Allows hand-off frames; never cleared.
  void EnableHandoff();
  // Closes the stream once (its result the first time, no error later);
  // from any thread, waking every blocked call.
  Status Close();

  // Called with each new offset that arrived (receiver) or that the
  // receiver confirmed (sender); resets the reported offset to 0.
  void SetFileProgressHandler(std::function<void(int64_t)> handler);
  // Sends size bytes of source. ack (optional) gets the accepted resume
  // offset and every committed end; ErrTransportFileHandedOff from it asks
  // for a hand-off there.
  Status SendFile(const Context& ctx, TransportPluginSource& source, int64_t size,
                  std::function<Status(int64_t)> ack = nullptr);
  // Receives the file from resume on. commit (optional) gets each new
  // committed end before its commit frame; confirm (optional) runs after the
  // final digest matched.
  Status ReceiveFile(const Context& ctx, TransportPluginFile& dest, int64_t size, int64_t resume,
                     std::function<Status(int64_t)> commit = nullptr, std::function<Status()> confirm = nullptr);
  // A copy of the statistics of the current or last file, from any thread.
  common::TransferWindowStats WindowStats() override;

  bool ChunkProgress() const { return chunkProgress_.load(); }
  int WindowChunks() const { return windowChunks_.load(); }
  // Zero or negative: 120 s. Set before the first exchange.
  void SetIdleTimeout(Duration d) { idleTimeout_ = d; }

  // Frame input and output under the guard, for the transfer modes and for
  // tests that play a peer.
  Status writeFrame(const Context& ctx, uint8_t kind, int64_t value, ByteView payload);
  Result<Frame> readFrame(const Context& ctx);

  class ProgressIO;
  struct OutgoingChunk;
  struct Watchdog;

 private:
  Duration idleLimit() const;
  // Runs body with a touch function that resets the idle clock.
  Status boundedProgressIO(const Context& ctx, const std::function<Status(const std::function<void()>&)>& body);
  // The same with a 16 KiB progress view of the stream.
  Status boundedIO(const Context& ctx, const std::function<Status(ProgressIO&)>& body);
  Result<Frame> readFrameIn(ProgressIO& io);
  Status fileAcknowledged(const Context& ctx, int64_t committed, int64_t size, Error callbackErr);
  Status acceptFilePause(const Context& ctx, int64_t committed, int64_t value, ByteView payload);
  bool acceptsKind(uint8_t kind) const;
  Status writeChunkProgress(ProgressIO& io, int64_t offset);

  // The windowed transfer (plugin_window_transfer.cpp): up to WindowChunks()
  // chunks on the way, commits in file order.
  Result<std::string> sendFileWindow(const Context& ctx, TransportPluginSource& source, int64_t size, int64_t resume,
                                     const std::function<Status(int64_t)>& ack);
  Result<int64_t> receiveFileWindow(const Context& ctx, TransportPluginFile& dest, int64_t size, int64_t resume,
                                    const std::function<Status(int64_t)>& commit);
  struct SendWindowState;
  Status windowWriter(const Context& ctx, SendWindowState& s, TransportPluginSource& source, int64_t size,
                      int64_t resume, const std::function<void()>& touch);
  Status windowAckReader(const Context& ctx, SendWindowState& s, int64_t size, int64_t resume,
                         const std::function<Status(int64_t)>& ack, const std::function<void()>& touch,
                         int64_t& next, bool& paused);

  // The file transfer (plugin_file_transfer.cpp).
  Status sendFileLoop(const Context& ctx, TransportPluginSource& source, int64_t size, int64_t resume,
                      const std::function<Status(int64_t)>& ack, std::string& digest);
  // whileWaiting runs once the chunk is written, before its commit is awaited.
  Result<int64_t> sendFileChunk(const Context& ctx, int64_t offset, ByteView payload,
                                const std::function<void()>& whileWaiting);
  Status readChunkAcknowledgement(int64_t p, int64_t e, const std::function<void()>& touch, const Context& ctx);
  Status receiveFileLoop(const Context& ctx, TransportPluginFile& dest, int64_t size, int64_t resume,
                         const std::function<Status(int64_t)>& commit, const std::function<Status()>& confirm);
  // With chunk progress, dataDigest is the SHA-256 of the data as it arrived.
  Result<Frame> readFileChunk(const Context& ctx, int64_t m, int64_t n,
                              std::optional<std::array<uint8_t, 32>>& dataDigest);
  // Checks the chunk frame expected at m (n bytes), verifies, writes and
  // commits it.
  Status commitFileChunk(const Context& ctx, TransportPluginFile& dest, int64_t m, int64_t n, const Frame& f,
                         const std::optional<std::array<uint8_t, 32>>& arrivedDigest,
                         const std::function<Status(int64_t)>& commit);
  void notifyFileProgress(const Context& ctx, int64_t offset);
  void resetWindowStats(bool receiving, int64_t offset);
  void observeWindowReceived(int64_t offset);
  void recordWindowCommit(int64_t end, Duration took);
  void clearWindowFlight();
  void chunkWrote(OutgoingChunk& c, int64_t n);
  void chunkAcknowledge(OutgoingChunk& c);

  std::unique_ptr<TransportPluginConn> conn_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Watchdog> watchdog_;
  std::once_flag once_;
  Duration idleTimeout_{0};
  std::atomic<bool> chunkProgress_{false};
  std::function<void(int64_t)> fileProgressHandler_;
  int64_t fileProgressOffset_ = 0;
  std::atomic<bool> handoff_{false};
  std::mutex frameMu_;
  std::atomic<int> windowChunks_{1};
  std::mutex windowMu_;
  common::TransferWindowStats windowStats_;
  bool windowReceiving_ = false;
  int64_t windowReceived_ = 0;
  int64_t windowCommitted_ = 0;
  std::mutex progressMu_;  // fileProgressHandler_, fileProgressOffset_
};

}  // namespace pelorvane::core::pluginwire
