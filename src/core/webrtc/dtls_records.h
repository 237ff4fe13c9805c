// DTLS 1.2 records of a finished handshake protected without OpenSSL's
// record layer: AES-GCM with the connection's own keys (RFC 5288), the
// sequence number as the explicit nonce, and the receiver's replay window
// (RFC 6347 4.1.2.6). One record per call, into buffers the caller reuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

typedef struct ssl_st SSL;

namespace pelorvane::core::webrtc {

inline constexpr uint8_t kDtlsAlert = 21;
inline constexpr uint8_t kDtlsHandshake = 22;
inline constexpr uint8_t kDtlsApplicationData = 23;
inline constexpr size_t kDtlsRecordHeader = 13;

// A record's header as it stands on the wire.
struct DtlsRecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t seq = 0;  // 48 bits
  uint16_t length = 0;
};
// The header of the record at the start of d; empty when d is too short for
// the header or the length it states.
bool ReadDtlsRecordHeader(std::span<const uint8_t> d, DtlsRecordHeader* h);

class DtlsRecordProtection {
 public:
  // Epoch 1 of the connection's full handshake, for AES-128-GCM and
  // AES-256-GCM suites; null for any other suite or a resumed session.
  static std::unique_ptr<DtlsRecordProtection> FromSession(SSL* ssl, bool client);
  ~DtlsRecordProtection();
  DtlsRecordProtection(const DtlsRecordProtection&) = delete;
  DtlsRecordProtection& operator=(const DtlsRecordProtection&) = delete;

  // Sending and receiving are independent: one thread may seal while
  // another opens; each side on its own is not thread-safe.

  // The next record sealed gets this sequence number (sequence numbers
  // never go back: a lower one is ignored).
  void SetNextWriteSeq(uint64_t seq);
  // Appends the sealed record to out; false when the sequence numbers are
  // used up or the cipher fails.
  bool Seal(uint8_t type, std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  // Bytes a sealed record adds to its plaintext.
  static constexpr size_t kOverhead = kDtlsRecordHeader + 8 + 16;

  // Opens one epoch-1 record (header included) into out, which holds at
  // least the record's length; returns the plaintext's size, or nothing
  // when the record does not authenticate, was seen already or is too old
  // for the window. The window moves only for records that authenticate.
  std::optional<size_t> Open(const DtlsRecordHeader& h, std::span<const uint8_t> record, std::span<uint8_t> out);
  // Opens one epoch-1 record like Open, with no regard for the window and
  // leaving it as it is (a record of the handshake the peer sends again).
  std::optional<size_t> Decrypt(const DtlsRecordHeader& h, std::span<const uint8_t> record, std::span<uint8_t> out);

  struct Impl;

 private:
  explicit DtlsRecordProtection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::webrtc
