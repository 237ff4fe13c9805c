// Pieces of the wire shared by its source files: header decoding, the
// 16 KiB progress view of the stream and the whole-buffer helpers.
#pragma once

#include <functional>

#include "base/chan.h"
#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::core::pluginwire {

struct FrameHeader {
  uint8_t kind = 0;
  uint64_t value = 0;
  uint32_t length = 0;
};
FrameHeader DecodeFrameHeader(const uint8_t* header);

// Moves at most 16 KiB per call and touches the idle clock after every call
// that moved a byte.
class TransportPluginWire::ProgressIO : public TransportPluginConn {
 public:
  ProgressIO(TransportPluginConn& conn, const std::function<void()>& touch) : conn_(conn), touch_(touch) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Status Close() override { return conn_.Close(); }

 private:
  TransportPluginConn& conn_;
  const std::function<void()>& touch_;
};

// One chunk on the sender's side: the statistics and, in the windowed mode,
// where its progress stands and whether its bytes are all out.
struct TransportPluginWire::OutgoingChunk {
  std::mutex mu;  // sent, acknowledged
  int64_t offset = 0, end = 0;
  TimePoint started;
  int64_t sent = 0;
  bool acknowledged = false;
  int64_t progress = 0;  // under the window state's lock
  Chan<int> sentDone{1};  // closed once written or failed
  Status writeErr;        // set before sentDone closes
};

// Writes all of data: a write error as is, a write of no bytes or of more
// than asked as ErrShortWrite.
Status pluginWriteAll(TransportPluginConn& w, ByteView data);
// A 13-byte header only (no limit checked, no lock taken).
Status pluginWriteChunkHeader(TransportPluginConn& w, uint8_t kind, int64_t value, uint32_t length);
Status pluginWriteChunkFrame(TransportPluginConn& w, uint8_t kind, int64_t value, ByteView payload);
// Fills out: ErrEndOfStream when the stream ends before the first byte of a
// frame, ErrUnexpectedEndOfStream inside one (inFrame: out is not its start).
Status pluginReadFull(TransportPluginConn& r, std::span<uint8_t> out, bool inFrame = false);

}  // namespace pelorvane::core::pluginwire
